// ImageStream: the base of every stream whose frames are image frames (ImageStreamData). It follows its own
// frames: a handler connected in the constructor, so ahead of every later slot, reads the focused image of each
// frame on the emitting thread and keeps the stream's descriptor, modality and kind (2D image or volume) up to
// date. kind(), modality(), descriptor() and describe() may be called from any thread. The worker thread of an
// image stream has its own OpenGL context (workerThreadRequiresOpenGl()).
#pragma once

#include "Host/data/Selectable.h"
#include "Host/image/ImageDescriptor.h"
#include "Stream/core/Stream.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Veltrano
{
    class ImageStream : public Stream, public Selectable
    {
    public:
        // Kind KIND_IMAGE, modality none, no descriptor yet; the frame handler is connected.
        explicit ImageStream(const std::string& name);
        // Cuts the frame handler first; the cut waits for a frame being handled, so none reaches it later.
        ~ImageStream() override;

        Data::Kind kind() const override;
        Data::Modality modality() const override;
        // "<modality>image with resolution W x H, [spacing ..., ]N bit [signed ]integer|float[, C channels]"
        // (volumes: "...volume with ..."), then " | " and Stream::describe(). The image part is empty until a
        // frame with a valid descriptor was seen.
        std::string describe() const override;

        // Whether the images are stored top row first; true.
        virtual bool topDown() const;
        // The number of selectable elements per frame; 1.
        int size() const override;

        // Stores the kind and emits signalKindChanged with it, unless it is the current kind already. Of several
        // threads setting the same new kind, exactly one emits.
        void setKind(Data::Kind kind);
        // The descriptor of the focused image of the last frame; empty until one with a valid descriptor.
        std::optional<ImageDescriptor> descriptor() const;

        // The new kind, on the thread that emitted the frame or called setKind. Thread-safe, because receivers
        // connect and disconnect from the GUI thread while frames arrive: its lock is held while the slots run,
        // so a slot must not wait for a thread that connects to this signal.
        SignalImpl<true, Data::Kind> signalKindChanged;
        // The stream's modality. The frame handler sets it from each frame's focused image (modality 0 never
        // clears it); other classes may write it directly, from any thread.
        std::atomic<Data::Modality> m_modality{MODALITY_NONE};

    protected:
        bool workerThreadRequiresOpenGl() const override;

    private:
        void onStreamData(const std::shared_ptr<const StreamData>& frame);

        std::atomic<Data::Kind> m_kind{KIND_IMAGE};
        std::shared_ptr<SignalConnection> m_frameConnection;
        mutable std::mutex m_descriptorMutex;
        ImageDescriptor m_descriptor; // guarded by m_descriptorMutex
    };
} // namespace Veltrano
