/*
 * Turns the frames of one image stream into frames of another by running a per-image algorithm
 * over them. onStreamData wraps a frame with its timestamps and an optional OpenGL fence, then
 * queues it or runs it inline; both ways end in process, which has the algorithm made if there is
 * none, collects its results and emits them on m_output. Settings that arrive before the algorithm
 * exists wait in m_storedConfig and are applied at its creation. m_mutex is not recursive, so
 * methods that lock it release it before they call each other, disconnect signals or emit results.
 */
#include "Stream/processing/StreamAlgorithmExecutor.h"

#include "Host/algorithm/SequentialImageProcessor.h"
#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/core/Log.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlFunctions.h"
#include "Host/image/SharedImageSet.h"
#include "Host/registry/FactoryRegistry.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/processing/AlgorithmExecutorStream.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Veltrano
{
    namespace
    {
        const char* const category = "StreamAlgorithmExecutor";
        constexpr int kSmallestQueue = 1;
        constexpr int kLargestQueue = 99;
    }

    bool StreamAlgorithmExecutor::createCompatible(const DataList& data, Algorithm** out)
    {
        if (data.size() != 1)
            return false;
        auto* input = dynamic_cast<ImageStream*>(data[0]);
        if (!input || static_cast<int>(input->kind()) == 15)
            return false;
        if (out)
            *out = new StreamAlgorithmExecutor(*input);
        return true;
    }

    Data::Kind StreamAlgorithmExecutor::outputKind(int resultSetKind)
    {
        switch (resultSetKind)
        {
        case 1:
        case 3: return Data::KIND_IMAGE;
        case 2:
        case 4: return Data::KIND_VOLUME;
        default: return Data::KIND_ANY;
        }
    }

    // The order matters: the output and the queue must exist before connectInput, because a frame
    // may arrive on another thread as soon as the input is connected, and onStreamData uses both.
    StreamAlgorithmExecutor::StreamAlgorithmExecutor(ImageStream& input, std::unique_ptr<Algorithm> algorithm)
        : m_input(&input), m_algorithm(std::move(algorithm))
    {
        m_output = new AlgorithmExecutorStream(input.topDown(), input.kind(), &input);
        // As the panel's box offers it: at least the frame in work, at most what a few seconds of frames hold.
        queueSize.setRange(kSmallestQueue, kLargestQueue);
        if (m_algorithm)
        {
            // With m_processor set here, process skips instantiateAlgorithm, so a passed-in
            // algorithm works from the first frame without the registry.
            if (auto* processor = dynamic_cast<SequentialImageProcessor*>(m_algorithm.get()))
            {
                processor->setSequentialMode(true);
                m_processor = processor;
            }
            m_name = m_algorithm->factoryInfo().name;
        }
        m_queue = std::make_unique<BackgroundThreadQueue<StreamAlgorithmExecutorPayload>>(
            this, std::max(1, queueSize.value()));

        // Once the output is gone nothing is emitted any more: stop listening and processing for good.
        m_outputDestroyedConnection = m_output->signalDestroyed.connect([this] {
            std::shared_ptr<SignalConnection> input;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Set under the lock that connectInput takes for its check, so a connection being
                // made at this moment is either seen here and cut, or dropped there.
                m_ended = true;
                input = m_inputConnection;
            }
            if (input)
                input->disconnect();
            m_queue->stop();
        });
        m_queue->start(true);
        connectInput();
        queueSize.signalValueChanged.connect(this, [this] {
            const int wanted = queueSize.value();
            if (m_queue->maxSize() != wanted)
                m_queue->setMaxSize(wanted);
        });
        // The input's deletion: forget it, and never reconnect to it.
        input.signalDeleted.connect(this, [this](const Data*) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_input = nullptr;
        });
    }

    StreamAlgorithmExecutor::~StreamAlgorithmExecutor()
    {
        disconnectAll();
        std::shared_ptr<SignalConnection> input;
        std::shared_ptr<SignalConnection> outputDestroyed;
        bool ownsOutput = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            input = m_inputConnection;
            outputDestroyed = m_outputDestroyedConnection;
            ownsOutput = m_ownsOutput;
        }
        // First the input: cutting it waits for an inline process in progress.
        if (input)
            input->disconnect();
        // Cut before the delete below, or destroying an output still owned here would run the
        // handler that stops the queue in the middle of this destructor.
        if (outputDestroyed)
            outputDestroyed->disconnect();
        // process emits on m_output from the queue thread, so the queue is stopped before the
        // output is deleted.
        m_queue->stop();
        if (ownsOutput)
            delete m_output;
        m_output = nullptr;
    }

    void StreamAlgorithmExecutor::connectInput()
    {
        // Connected without the lock (an emission in progress holds the signal's lock and may wait for ours),
        // then stored unless the executor ended or got a connection meanwhile.
        ImageStream* input = inputStream();
        if (!input)
            return;
        std::shared_ptr<SignalConnection> connection = input->signalStreamData.connect(
            [this](std::shared_ptr<const StreamData> frame) { onStreamData(std::move(frame)); });
        bool keep = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            keep = !m_ended && !m_inputConnection;
            if (keep)
                m_inputConnection = connection;
        }
        if (!keep && connection)
            connection->disconnect();
    }

    Stream* StreamAlgorithmExecutor::stream()
    {
        return m_output;
    }

    OwningDataList StreamAlgorithmExecutor::takeOutput()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Cleared before the list is handed out: from here on the destructor leaves the output
            // to whoever holds it.
            m_ownsOutput = false;
        }
        return StreamAlgorithmBase::takeOutput();
    }

    void StreamAlgorithmExecutor::resetStream()
    {
        m_output = nullptr;
    }

    ImageStream* StreamAlgorithmExecutor::inputStream() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_input;
    }

    // The lock covers only the read of the pointer. The executor keeps the ownership, so a caller
    // must not use the result beyond the executor's life.
    Algorithm* StreamAlgorithmExecutor::streamAlgorithm() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_algorithm.get();
    }

    // Can block for the length of a frame, since process holds the mutex through its whole image
    // loop.
    std::string StreamAlgorithmExecutor::streamAlgorithmName() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_name;
    }

    uint64_t StreamAlgorithmExecutor::droppedFrames() const
    {
        return m_queue->droppedCount();
    }

    int StreamAlgorithmExecutor::queueCapacity() const
    {
        return m_queue->maxSize();
    }

    void StreamAlgorithmExecutor::compute()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_algorithm && m_name.empty())
        {
            VELTRANO_LOG(4, category, "Algorithm name required to instantiate algorithm!");
            setStatus(2);
            return;
        }
        // The failure was logged when it happened; a compute after it does not report success.
        setStatus(m_creationFailed ? 2 : 0);
    }

    // Settings go straight to a live algorithm of the same name; otherwise they are stored until
    // instantiateAlgorithm applies them. With no algorithm yet and the name "A", a record holding
    // only "algorithmConfig" keeps "A" and is copied onto the stored settings, while one naming
    // "B" first drops what was stored for "A" and clears an earlier creation failure.
    void StreamAlgorithmExecutor::configure(const Properties* record)
    {
        if (!record)
            return;
        // Runs before the lock: a parameter change may reach listeners at once, and the panel's
        // updateGUI asks for streamAlgorithmName, which takes the same mutex.
        Configurable::configure(record);
        const Properties* sub = record->subProperties("algorithmConfig");
        std::lock_guard<std::mutex> lock(m_mutex);
        // A record without a name keeps the algorithm chosen, and its settings change only where it gives them.
        std::string name = m_name;
        record->param("algorithmName", name);
        if (m_algorithm && name == m_name)
        {
            if (sub)
                m_algorithm->configure(sub);
            m_storedConfig.reset();
            return;
        }
        if (name != m_name)
        {
            m_name = name;
            m_creationFailed = false;
            m_storedConfig.reset();
        }
        if (sub && m_storedConfig)
            m_storedConfig->copyFrom(*sub);
        else if (sub)
            m_storedConfig = std::make_unique<Properties>(*sub);
    }

    // Before the algorithm exists this gives back the chosen name and the stored settings, so a
    // record saved before the first frame keeps both. Once it exists, its own factory name and
    // current settings are written instead.
    void StreamAlgorithmExecutor::configuration(Properties* record) const
    {
        if (!record)
            return;
        Configurable::configuration(record);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_algorithm)
        {
            record->setParam("algorithmName", m_algorithm->factoryInfo().name);
            m_algorithm->configuration(record->addSubProperties("algorithmConfig"));
            return;
        }
        record->setParam("algorithmName", m_name);
        if (m_storedConfig)
        {
            record->addSubProperties("algorithmConfig")->copyFrom(*m_storedConfig);
        }
    }

    void StreamAlgorithmExecutor::declaration(Properties* schema) const
    {
        declarationFor(Properties(), schema);
    }

    void StreamAlgorithmExecutor::declarationFor(const Properties& record, Properties* schema) const
    {
        if (!schema)
            return;
        Algorithm::declaration(schema);
        std::string name;
        // The base declaration above has already run on the schema, so a record without a name
        // falls back to the one found there.
        if (!record.param("algorithmName", name))
            schema->param("algorithmName", name);
        Properties* nested = schema->subProperties("algorithmConfig", true);
        // Emptied because settings already in it need not be those of the algorithm the record
        // names. It stays empty when there is no name.
        nested->clear();
        const Properties* given = record.subProperties("algorithmConfig");
        const Properties none;
        if (name.empty())
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_algorithm && (name == m_name || name == m_algorithm->factoryInfo().name ||
                                name == m_algorithm->factoryInfo().id))
            {
                m_algorithm->declarationFor(given ? *given : none, nested);
                nested->setName("algorithmConfig");
                return;
            }
        }
        // Asked outside the lock: the registry makes an instance of its own to answer.
        const AlgorithmFactory::Descriptor descriptor = FactoryRegistry::get().algorithmDescriptor(name, true);
        std::optional<Properties> declared =
            descriptor.declaration && !descriptor.isIoAlgorithm ? descriptor.declaration(given ? *given : none) : std::nullopt;
        if (declared)
        {
            *nested = std::move(*declared);
            nested->setName("algorithmConfig");
            return;
        }
        // The per-frame algorithms the registry can make: those that take a set of images.
        SharedImageSet images;
        images.add(std::make_shared<SharedImage>(ImageDescriptor(PixelType::UByte, 8, 8)));
        std::vector<std::string> known;
        for (const AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
            for (const AlgorithmFactory::Descriptor& d : factory->algorithmDescriptors())
                if (!d.isIoAlgorithm && d.compatibilityTest && d.compatibilityTest(DataList{&images}))
                    known.push_back(d.id);
        ValueCheck::declareChoices(*schema, "algorithmName", known);
    }

    void StreamAlgorithmExecutor::setStreamAlgorithmName(const std::string& name)
    {
        bool reconnect = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_name = name;
            m_creationFailed = false;
            m_storedConfig.reset();
            // An empty connection is the trace of a failed creation, which cuts the input. If "X"
            // could not be made, naming "Y" clears the failure, connects again, and the next frame
            // tries "Y". After a refusal for not working image by image the connection is still
            // there, and clearing the flag is enough.
            reconnect = !m_inputConnection && !m_ended && m_input;
        }
        if (reconnect)
            connectInput();
    }

    void StreamAlgorithmExecutor::waitUntilCompleted()
    {
        // Without the running test this could loop forever once the queue was stopped with tasks
        // left, as may happen when the output is destroyed.
        while (m_queue->size() != 0 && m_queue->isRunning())
        {
            m_queue->wake();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void StreamAlgorithmExecutor::onStreamData(std::shared_ptr<const StreamData> frame)
    {
        const auto* imageFrame = dynamic_cast<const ImageStreamData*>(frame.get());
        if (!imageFrame || imageFrame->size() == 0)
            return;
        const bool hasContext = GL::ContextManager::get().hasCurrent();
        std::optional<GL::SyncObject> sync;
        if (imageFrame->containsGlImage())
        {
            if (hasContext)
            {
                // The fence is made on the emitting thread's context, after the commands that
                // produced the images, and process waits on it before using them. The flush is
                // needed because a fence still sitting in this context's command buffer may never
                // become signalled for another context.
                sync.emplace();
                GL::flush();
            }
            else
            {
                VELTRANO_LOG(3, category,
                             "ImageStreamData contains GL images, but the emitting thread does not have a GL context. "
                             "Cannot synchronize GL contexts. Results may be incomplete");
            }
        }
        if (m_output)
            m_output->setSize(static_cast<int>(imageFrame->size()));

        auto payload = std::make_shared<StreamAlgorithmExecutorPayload>(imageFrame->shallowCloneToSharedImageSet(),
                                                                        std::move(sync));
        auto task = TimestampedPayload<StreamAlgorithmExecutorPayload>::fromFrame(*imageFrame, std::move(payload));
        // Read for each frame, so a change takes effect with the next one. Frames queued earlier
        // are still left to the queue thread, and the mutex in process keeps both threads from
        // using the processor at the same time.
        if (!forceBlocking.value())
        {
            m_queue->enqueue(std::move(task));
            return;
        }
        // The lambda holds the task by reference, so runWithOpenGL has to run it before returning;
        // a deferred call would need the task moved in.
        if (hasContext)
            process(std::move(task));
        else
            GL::ContextManager::get().runWithOpenGL([this, &task] { process(std::move(task)); }, false);
    }

    void StreamAlgorithmExecutor::process(TimestampedPayload<StreamAlgorithmExecutorPayload> task)
    {
        if (!task.payload || !task.payload->images)
            return;
        const std::shared_ptr<const SharedImageSet>& images = task.payload->images;
        if (task.payload->sync)
            task.payload->sync->wait();
        if (processOnGpu.value())
            images->uploadGl();

        bool haveProcessor = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            haveProcessor = m_processor != nullptr;
        }
        if (!haveProcessor)
            instantiateAlgorithm(images);

        SharedImageSet result;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Still null when there is no name or the creation failed: the frame ends here and
            // nothing is emitted.
            if (!m_processor)
                return;
            const ElementwiseDataComponentList& lists = images->elementwiseComponents();
            const DataComponentList none;
            for (int i = 0; i < images->size(); ++i)
            {
                const SharedImage* image = images->get(i);
                if (!image)
                    continue;
                // The component lists may be shorter than the set: with 3 images and 2 lists,
                // image 2 gets the empty list.
                const DataComponentList& components =
                    static_cast<size_t>(i) < lists.size() ? lists[static_cast<size_t>(i)] : none;
                auto processed = m_processor->processImage(*image, components);
                if (!processed.first)
                    continue;
                result.add(std::move(processed.first));
                // Results are indexed by their own position, not the input's: if image 1 of 3
                // yields nothing, image 2 becomes result 1 and its components go to index 1.
                result.components(result.size() - 1) = processed.second;
            }
        }
        if (result.size() == 0 || !m_output)
            return;

        // Kind and modality are set before the emission so that a receiver reading the stream sees
        // what fits this frame. A result set of kind 3, for example, makes the output KIND_IMAGE.
        m_output->setKind(outputKind(static_cast<int>(result.kind())));
        m_output->m_modality = result.modality();
        auto frame = std::make_shared<ImageStreamData>(m_output, std::move(result));
        frame->setTimestampDevice(task.timestampDevice);
        frame->setTimestampArrival(task.timestampArrival);
        m_output->signalStreamData.emitSignal(std::move(frame));
    }

    void StreamAlgorithmExecutor::instantiateAlgorithm(const std::shared_ptr<const SharedImageSet>& images)
    {
        std::shared_ptr<SignalConnection> cut;
        bool created = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A failed creation is remembered, so later frames leave here at once instead of
            // asking the registry and logging again.
            if (m_processor || m_creationFailed)
                return;
            if (m_name.empty())
            {
                setStatus(2);
                return;
            }
            std::shared_ptr<SharedImageSet> clone = images->clone(SharedImage::CLONE_SHALLOW);
            if (clone->size() >= 2)
                clone->remove(1, clone->size() - 1);
            // The algorithm is created on a raw pointer to the clone, so the clone must live as
            // long as it does. m_algorithmInput is declared before m_algorithm and is therefore
            // destroyed after it.
            m_algorithmInput = clone;

            const AlgorithmFactory::Descriptor descriptor = FactoryRegistry::get().algorithmDescriptor(m_name, true);
            // A name the registry does not list has no creator: that is a failed creation, not an error that
            // ends processing.
            m_algorithm = descriptor.creator ? descriptor.creator(DataList{clone.get()}) : nullptr;
            if (!m_algorithm)
            {
                // The input is cut after the lock is released: an inline process holds the input signal's
                // lock while it waits for ours.
                cut = std::move(m_inputConnection);
                m_inputConnection.reset();
                m_storedConfig.reset();
                m_processor = nullptr;
                m_algorithmInput.reset();
                VELTRANO_LOG(4, category, "Could not factory-create algorithm " << m_name);
                m_creationFailed = true;
                setStatus(2);
            }
            else
            {
                VELTRANO_LOG(2, category, "Created algorithm: " << m_algorithm->factoryInfo().id);
                // Applied under the same lock as the creation, so no image is processed before the
                // stored settings are in place.
                if (m_storedConfig)
                {
                    m_algorithm->configure(m_storedConfig.get());
                    m_storedConfig.reset();
                }
                if (auto* processor = dynamic_cast<SequentialImageProcessor*>(m_algorithm.get()))
                {
                    m_processor = processor;
                    processor->setSequentialMode(true);
                    created = true;
                }
                else
                {
                    // Unlike a failed creation this leaves the input connected; frames keep
                    // arriving and end at the null m_processor test in process.
                    VELTRANO_LOG(4, category,
                                 "Algorithm " << m_name
                                              << " is not capable of processing images sequentially. Implement the "
                                                 "SequentialImageProcessor interface.");
                    m_algorithm.reset();
                    m_algorithmInput.reset();
                    m_creationFailed = true;
                    setStatus(2);
                }
            }
        }
        if (cut)
            cut->disconnect();
        // Emitted after the lock is released, as the panel answers by calling streamAlgorithm,
        // which takes it.
        if (created)
            signalOutputChanged.emitSignal();
    }
} // namespace Veltrano
