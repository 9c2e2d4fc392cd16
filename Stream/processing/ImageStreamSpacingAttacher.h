// ImageStreamSpacingAttacher: puts a SpacingAttachedImageStream behind one 2D image stream and hands it to
// the caller once (takeOutput); its configuration is the stream's. The attacher never destroys the stream: it
// watches the stream's deletion, and the input's, and forgets either when it goes.
#pragma once

#include "Host/algorithm/Algorithm.h"
#include "Host/signal/SignalReceiver.h"

#include <memory>

namespace Veltrano
{
    class DataList;
    class ImageStream;
    class SpacingAttachedImageStream;

    class ImageStreamSpacingAttacher : public Algorithm, public SignalReceiver
    {
    public:
        // True when the list holds exactly one item and its first 2D image item is an image stream; with `out`
        // it stores a new attacher on that stream there.
        static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

        // Creates the stream, then configures defaults (so the stream starts metric).
        explicit ImageStreamSpacingAttacher(ImageStream* input);
        // Destroys the stream only when it was never handed over.
        ~ImageStreamSpacingAttacher() override;

        // Status 3 with an error line without an input, else 0.
        void compute() override;
        // The stream, once; later calls return an empty list.
        OwningDataList takeOutput() override;

        // Forwarded to the stream, which refuses a spacing or size that is not finite and above 0 (one warning,
        // the previous value stays); nothing for a null record or once the stream is gone.
        void configure(const Properties* record) override;
        void configuration(Properties* record) const override;

        // Null once deleted.
        SpacingAttachedImageStream* stream() const { return m_stream; }
        ImageStream* input() const { return m_input; }

    private:
        ImageStream* m_input;
        SpacingAttachedImageStream* m_stream = nullptr;
        std::unique_ptr<SpacingAttachedImageStream> m_owned; // until takeOutput
    };
}
