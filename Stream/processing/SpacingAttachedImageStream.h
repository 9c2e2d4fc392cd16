// SpacingAttachedImageStream: re-emits the first image of every frame of its input stream with a pixel spacing,
// given directly or as the physical size of the whole image, optionally mirrored. It starts and stops its
// input and waits for it; frames flow only while this stream is Running, on the input's emitting thread.
// The settings form one record under a small lock: a frame reads one copy, a writer replaces the whole record,
// so no frame mixes two writes. The stream watches its input's deletion and then forgets it: stopping
// succeeds (nothing to stop), opening and starting fail.
#pragma once

#include "Host/signal/SignalReceiver.h"
#include "Stream/core/ImageStream.h"

#include <Eigen/Core>

#include <memory>
#include <mutex>

namespace Veltrano
{
    class SpacingAttachedImageStream : public ImageStream, public SignalReceiver
    {
    public:
        struct Settings
        {
            bool isMetric = false;
            bool useDepth = false; // true: the spacing is derived from `dimensions`
            bool flipX = false;
            bool flipY = false;
            Eigen::Vector2d spacing{1.0, 1.0};
            Eigen::Vector2d dimensions{50.0, 50.0}; // physical width and height of the whole image
        };

        explicit SpacingAttachedImageStream(ImageStream* input);
        // Stops listening, forgets the input, then closes (the input keeps running).
        ~SpacingAttachedImageStream() override;

        Settings settings() const;
        void setSettings(const Settings& settings);

        // Null once the input is gone.
        ImageStream* input() const;

        // "isMetric", "useDepth", "spacing", "dimensions", "flipX", "flipY", in this order; absent keys change
        // nothing. Spacing and dimensions take two numbers, each from 0.000001 to 1000000 (millimetres): a pair
        // outside (an infinity too) is set to the nearest one within, with one warning naming the key and the
        // value; a value that is no pair of numbers (NaN, text) is refused with one warning, and the previous pair
        // stays. Null does
        // nothing.
        void configure(const Properties* record) override;
        // The same keys in the same order, each with its default; spacing and dimensions with their range. Null
        // does nothing.
        void configuration(Properties* record) const override;

        // The input's frame slot.
        void onStreamData(std::shared_ptr<const StreamData> frame);

    protected:
        bool openImpl() override;
        bool closeImpl() override;
        bool startImpl() override;
        bool stopImpl() override;
        NextCall doWork() override;

    private:
        mutable std::mutex m_inputMutex;
        ImageStream* m_input; // guarded by m_inputMutex; cleared when the input is deleted
        mutable std::mutex m_settingsMutex;
        Settings m_settings; // guarded by m_settingsMutex
    };
}
