// StreamAlgorithmExecutor: runs one host per-image algorithm, created by name through the factory registry on
// the first frame after the name is set, on every frame of a live image stream, and emits the results on its
// own output stream (AlgorithmExecutorStream). Frames are handed to a bounded background queue whose thread
// has its own OpenGL context (the oldest waiting frames are dropped when processing lags), or, with
// "forceBlocking", processed at once on the emitting thread.
// Threads: onStreamData on the input's emitting thread; process on the queue thread or inline; everything
// else on the GUI thread. The executor mutex guards the name, the stored configuration and the per-frame
// algorithm; no signal is connected or cut while it is held, since an inline process waits for it while
// holding the input signal's lock. The executor watches the input's deletion (then forgets it and never
// reconnects) and its output's destruction (then stops processing for good).
#pragma once

#include "Host/config/Parameter.h"
#include "Stream/core/BackgroundThreadQueue.h"
#include "Stream/core/StreamAlgorithm.h"
#include "Stream/processing/StreamAlgorithmExecutorPayload.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Veltrano
{
    class AlgorithmExecutorStream;
    class DataList;
    class ImageStream;
    class Properties;
    class SequentialImageProcessor;
    class SharedImageSet;
    class SignalConnection;
    class StreamData;

    class StreamAlgorithmExecutor : public StreamAlgorithm,
                                    public BackgroundThreadConsumer<StreamAlgorithmExecutorPayload>
    {
    public:
        // True for exactly one image stream whose kind is not 15; with `out` it stores a new executor on it,
        // without an algorithm.
        static bool createCompatible(const DataList& data, Algorithm** out = nullptr);
        // The output kind for a result set's kind: 1 and 3 give 5 (image), 2 and 4 give 6 (volume), others 0.
        static Data::Kind outputKind(int resultSetKind);

        // A passed-in algorithm is kept; its name becomes the algorithm name.
        explicit StreamAlgorithmExecutor(ImageStream& input, std::unique_ptr<Algorithm> algorithm = nullptr);
        // Cuts the input and the output's destruction watch, stops the queue, destroys an output not handed
        // over. Holds the executor mutex for none of it.
        ~StreamAlgorithmExecutor() override;

        Stream* stream() override;
        OwningDataList takeOutput() override;
        void resetStream() override;

        // Status 2 with a logged error when there is neither an algorithm nor a name; 0 otherwise. Starts
        // nothing: the frames drive processing.
        void compute() override;
        // The three parameters, then "algorithmName" and "algorithmConfig". Null does nothing.
        void configure(const Properties* record) override;
        void configuration(Properties* record) const override;
        // What configuration() writes, "algorithmConfig" holding what the algorithm named takes.
        void declaration(Properties* schema) const override;
        // "algorithmConfig" as the algorithm the record names (else the one named now) declares it, asked of the
        // registry without an image when none is created yet; a name the registry does not know is refused
        // with the names it knows. Without a name there are no such settings.
        void declarationFor(const Properties& record, Properties* schema) const override;

        void process(TimestampedPayload<StreamAlgorithmExecutorPayload> payload) override;

        // Replaces the name and drops a stored configuration; reconnects the input after a failed creation. An
        // existing algorithm stays.
        void setStreamAlgorithmName(const std::string& name);
        std::string streamAlgorithmName() const;

        // Null once the input was deleted.
        ImageStream* inputStream() const;
        AlgorithmExecutorStream* outputStream() const { return m_output; }
        // The per-frame algorithm; null until created.
        Algorithm* streamAlgorithm() const;

        // Returns once the queue holds no task, or its thread has ended; polls every 20 ms.
        void waitUntilCompleted();
        // Frames the queue dropped unprocessed, since construction.
        uint64_t droppedFrames() const;
        // The queue's capacity.
        int queueCapacity() const;

        // The input's frame slot.
        void onStreamData(std::shared_ptr<const StreamData> frame);
        // Creates the per-frame algorithm on a one-image shallow clone of the set, unless one exists.
        void instantiateAlgorithm(const std::shared_ptr<const SharedImageSet>& images);

        Parameter<bool> forceBlocking{"forceBlocking", false, this};
        Parameter<bool> processOnGpu{"processOnGpu", false, this};
        Parameter<int> queueSize{"queueSize", 5, this};

    private:
        void connectInput();

        mutable std::mutex m_mutex;
        std::unique_ptr<BackgroundThreadQueue<StreamAlgorithmExecutorPayload>> m_queue;
        std::shared_ptr<SignalConnection> m_outputDestroyedConnection; // guarded by m_mutex
        ImageStream* m_input;                                           // guarded by m_mutex
        std::shared_ptr<SharedImageSet> m_algorithmInput;               // guarded by m_mutex
        std::shared_ptr<SignalConnection> m_inputConnection;            // guarded by m_mutex; may be empty
        std::unique_ptr<Algorithm> m_algorithm;                         // guarded by m_mutex
        SequentialImageProcessor* m_processor = nullptr;                // guarded by m_mutex
        // Set at construction; cleared (GUI thread) once the handed-over output was deleted, when nothing
        // else uses it any more.
        AlgorithmExecutorStream* m_output = nullptr;
        bool m_ownsOutput = true;                     // guarded by m_mutex
        std::string m_name;                           // guarded by m_mutex
        // The named algorithm could not be made (or cannot process frame by frame): no frame tries again until
        // a name is given. The name stays, so that a panel never offers another algorithm than the configured one.
        bool m_creationFailed = false;                // guarded by m_mutex
        std::unique_ptr<Properties> m_storedConfig;   // guarded by m_mutex
        bool m_ended = false;                         // guarded by m_mutex; the output is gone
    };
} // namespace Veltrano
