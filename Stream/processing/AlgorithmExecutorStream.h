// AlgorithmExecutorStream: the output of a StreamAlgorithmExecutor. It produces nothing itself: the executor
// emits the processed frames on it, on the thread that processed them, whatever its state. Its lifecycle
// follows the input: start, stop, pause and resume run the same operation on the input and wait for it; open
// and close touch only this stream. It watches the input's deletion and then forgets it: start and stop
// succeed (nothing to do), pause and resume fail. Its destructor closes it and then announces itself gone on
// signalDestroyed, which the executor follows to stop processing for good.
#pragma once

#include "Host/signal/SignalReceiver.h"
#include "Stream/core/ImageStream.h"

#include <atomic>
#include <mutex>

namespace Veltrano
{
    class AlgorithmExecutorStream : public ImageStream, public SignalReceiver
    {
    public:
        AlgorithmExecutorStream(bool topDown, Data::Kind kind, ImageStream* input);
        ~AlgorithmExecutorStream() override;

        bool supportsPausing() const override;
        bool topDown() const override;
        // The number of images of the last input frame (1 until one came).
        int size() const override;
        void setSize(int size) { m_size.store(size); }

        // Null once the input is gone.
        ImageStream* input() const;

        // Emitted by the destructor after the stream was closed, on the destroying thread.
        SignalImpl<true> signalDestroyed;

    protected:
        bool openImpl() override;
        bool closeImpl() override;
        bool startImpl() override;
        bool stopImpl() override;
        bool pauseImpl() override;
        bool resumeImpl() override;
        NextCall doWork() override;

    private:
        const bool m_topDown;
        std::atomic<int> m_size{1};
        mutable std::mutex m_inputMutex;
        ImageStream* m_input; // guarded by m_inputMutex; cleared when the input is deleted
    };
} // namespace Veltrano
