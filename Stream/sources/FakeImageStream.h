// FakeImageStream: an image stream without a device. While Running, its worker draws one frame per period of
// "fps" (30 by default; at most 1000, a higher rate is set back with a warning; 0 or below draws nothing): a still checker pattern with five shaded discs, one pulsing in the centre and four at
// fixed places, in each of numImages() images of the descriptor's shape and pixel type, optionally with a fake
// ECG as a vitals component.
//
// Threads: the setters, getters, configure() and configuration() may be called from any thread (usually the
// GUI); they take the stream's lock only for as long as they read or replace the settings, never for a frame.
// A frame takes a copy of the settings (shape, image count, representation, the working images themselves)
// when it begins and is drawn without the lock, so a setter applies to the next frame; a rebuild replaces the
// working images with new ones and leaves the frame being drawn its own. A stop, pause or close asked for
// during a frame ends it after the image being drawn (the frame is then dropped). The worker owns an OpenGL
// context and evaluates on the GPU where the engine can; a thread without a context that calls updateImage()
// evaluates on the CPU. Frames are emitted on the worker; slots run there.
// Bad shapes are mended with a warning (category "Stream.FakeImageStream"), and a shape whose images cannot be
// allocated is refused, keeping the previous shape and images.
#pragma once

#include "Host/config/Parameter.h"
#include "Host/image/ImageDescriptor.h"
#include "Stream/core/ImageStream.h"
#include "Stream/sources/FramePacer_p.h"

#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Veltrano
{
    class ImageStreamData;
    class MemImage;
    class SharedImage;
    class SharedImageSet;

    class FakeImageStream : public ImageStream
    {
    public:
        // Which representations the emitted images keep.
        enum EmittedImageRepresentation : int32_t
        {
            MEM_IMAGE = 0,         // main memory only ("MemImage")
            GL_IMAGE = 1,          // OpenGL texture only ("GlImage")
            MEM_AND_GL_IMAGE = 2,  // both ("MemImage + GlImage")
        };

        // "Fake Image Stream": width x height x slices pixels of `channels` unsigned 8-bit channels, spacing 1,
        // one image per frame, representation GL_IMAGE, vitals off.
        FakeImageStream(int width, int height, int slices, int channels);
        // An unnamed stream of the image's shape (its pixels are overwritten by the first frame).
        explicit FakeImageStream(const MemImage& image);
        // Closes the stream and waits for it first.
        ~FakeImageStream() override;

        bool supportsPausing() const override { return true; }
        // The image count.
        int size() const override;

        // Replaces the shape (mended where invalid), sets the kind (image below 2 slices, else volume) and
        // rebuilds the working images. Refused (logged) when they cannot be allocated.
        void setDescriptor(ImageDescriptor descriptor);
        // The descriptor the working images are built from (hides ImageStream::descriptor(), the one of the
        // last emitted frame).
        ImageDescriptor descriptor() const;
        // As setDescriptor, for the extent and channel count only.
        void setImageSize(int width, int height, int slices, int channels);
        int width() const;
        int height() const;
        // Images per frame; negative counts become 0 (warned); 0 gives frames without images.
        void setNumImages(int count);
        int numImages() const;
        void setEmittedImageRepresentation(EmittedImageRepresentation representation);
        EmittedImageRepresentation emittedImageRepresentation() const;
        void setEmitVitalsData(bool emit);
        bool getEmitVitalsData() const;
        // Where in the one-second beat the fake ECG starts: drawn once per stream, in [0, 1).
        double vitalsPhase() const { return m_vitalsPhase; }
        // Sets the spacing of the current working images only (from the next frame on): the next rebuild takes
        // the descriptor's again.
        void setSpacing(const Eigen::Vector3d& spacing);
        // Called on the drawing thread before each image of a frame with its position in the frame, without any
        // lock of the stream held; it may call the setters. Lets a test hold a frame open. Empty: none.
        void setImageHook(std::function<void(int image)> hook);

        // Rebuilds the working images from the descriptor; the caller holds the stream's lock. False, with
        // the previous images kept and a level-4 line, when they cannot be allocated.
        bool createImage();
        // The next frame's images (clones of the freshly drawn working images). Takes the lock only to copy the
        // settings; frames on several threads are drawn one after the other. Throws what the engine throws; the
        // working images may then be half drawn.
        std::unique_ptr<SharedImageSet> updateImage();
        // Adds the fake ECG samples due up to the frame's arrival time to the frame, as one series.
        void addVitalsToImage(ImageStreamData& frame);

        // "fps", then "descriptor" (sub-record), "numImages", "emittedImageRepresentation", "emitVitalsData".
        // The older keys "width", "height", "slices", "channels" and "spacing" are read when there is no
        // "descriptor", over a reset 1 x 1 x 1 unsigned 8-bit shape; one of them present with a value that does
        // not read as its type (text, an empty value, beyond the int range) is named in a warning and keeps the
        // stream's current value. A shape value or image count outside what configuration() declares for it is
        // set to the nearest value it takes, with one warning (a pixel type: the nearest declared one). Null does
        // nothing.
        void configure(const Properties* record) override;
        void configuration(Properties* record) const override;
        // What configuration() writes, and the loose shape keys of older records (width, height, slices, channels,
        // spacing).
        void declaration(Properties* schema) const override;
        // Beside a "descriptor" record the loose shape keys of older records are none the stream takes: a record
        // that gives both is refused rather than one of them ignored.
        void declarationFor(const Properties& record, Properties* schema) const override;

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override;
        bool stopImpl() override { return true; }
        bool pauseImpl() override { return true; }
        bool resumeImpl() override;
        NextCall doWork() override;

    private:
        struct Impl;

        // A new rate wakes the worker, so that it applies from the next frame; one above what the stream can
        // give (1000 frames per second) is set back to that, with a warning. The representation takes its three
        // choices only.
        void setUpParameters();

        // Mends the shape (logging each change) and rebuilds with it and `count`; commits both only when the
        // rebuild succeeds. Caller holds the lock. Returns the kind to announce, or nothing on failure.
        std::optional<Data::Kind> applyShapeLocked(ImageDescriptor descriptor, int count);
        bool rebuildLocked(const ImageDescriptor& descriptor, int count);
        // Draws a frame from a copy of the settings. With `whileRunning`, gives up (null) between two images once
        // the stream leaves Running.
        std::unique_ptr<SharedImageSet> drawFrame(bool whileRunning);
        double ecgValue(int64_t microseconds) const;

        // Writes the keys whose values the stream reads by hand and judges by what they declare ("descriptor",
        // "numImages"), with what they take; the caller holds the lock.
        void handKeysLocked(Properties& record) const;
        void configurationLocked(Properties& record) const;

        Parameter<double> m_fps;
        Parameter<EmittedImageRepresentation> m_representation;
        std::atomic<unsigned> m_counter{0};        // read by the frame being drawn; advanced by the worker
        ImageDescriptor m_descriptor;              // guarded by the lock
        std::atomic<int> m_numImages{1};           // written under the lock
        // Guarded by the lock; a frame draws into the ones it copied, which a rebuild does not touch.
        std::vector<std::shared_ptr<SharedImage>> m_images;
        std::unique_ptr<Impl> m_impl;
        std::atomic<bool> m_emitVitals{false};
        const double m_vitalsPeriod = 1.0 / 300.0;  // seconds
        std::optional<int64_t> m_lastVitalsSample;  // microseconds since the epoch; worker only
        double m_vitalsPhase = 0.0;
        Sources::FramePacer m_pacer;                // worker only
    };
}
