// Test support for the stream algorithm executor and its controller: an image stream that emits chosen frames
// from the calling thread and records its lifecycle calls, frames of tagged 8-bit images, a scripted per-image
// processor and two algorithms that fail in the two ways creation can fail, all registered once in the host's
// factory registry next to the stand-in's own processors.
#pragma once

#include "Host/algorithm/Algorithm.h"
#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/algorithm/SequentialImageProcessor.h"
#include "Host/config/Properties.h"
#include "Host/data/DataComponent.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/SyncObject.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/registry/FactoryRegistry.h"
#include "Host/registry/StandInProcessing.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "tests/core/ScriptedStream.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Veltrano::Testing
{
    // Provides frames whose content reveals their origin, and algorithms whose behaviour a test
    // sets in advance. taggedFrame() encodes an image's index in both its pixels and its FrameTag,
    // TestImageStream sends the frame, and ScriptedProcessor consults ProcessorScript for each
    // image and records what it saw. The scripts are static objects because the factory creates
    // the algorithms, so a test has no instance to set up. registerTestProcessing() has to run
    // before the algorithms can be created through the registry.
    class FrameTag : public DataComponent<FrameTag>
    {
    public:
        FrameTag() = default;
        explicit FrameTag(int v) : value(v) {}
        // Default-constructs the base instead of copying it, so only the value passes to the copy;
        // the assignment below likewise leaves the base alone.
        FrameTag(const FrameTag& other) : DataComponent<FrameTag>(), value(other.value) {}
        FrameTag& operator=(const FrameTag& other)
        {
            value = other.value;
            return *this;
        }
        std::string id() const override { return "FrameTag"; }
        int value = 0;
    };

    // Emits frames on the calling thread; records start, stop, pause and resume.
    class TestImageStream : public ImageStream
    {
    public:
        TestImageStream() : ImageStream("Input") {}
        // Closes here, while closeImpl() and m_calls still exist; in the base destructor the
        // virtual calls would no longer reach this class. The wait is bounded, so a stuck close
        // cannot hang the test run.
        ~TestImageStream() override { closeAsync().wait_for(waitBound); }

        bool supportsPausing() const override { return true; }
        // Does not look at the stream's state itself. The frame is moved on, so a caller that
        // needs it later keeps its own pointer.
        void emitFrame(std::shared_ptr<const StreamData> frame) { signalStreamData.emitSignal(std::move(frame)); }

        // Returns a copy made under the lock, so a test can read it while another thread records a
        // call.
        std::vector<std::string> calls() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_calls;
        }

    protected:
        bool openImpl() override { return record("open"); }
        bool closeImpl() override { return record("close"); }
        bool startImpl() override { return record("start"); }
        bool stopImpl() override { return record("stop"); }
        bool pauseImpl() override { return record("pause"); }
        bool resumeImpl() override { return record("resume"); }
        // Produces nothing and returns an empty NextCall; frames come from emitFrame() alone.
        NextCall doWork() override { return std::nullopt; }

    private:
        // Returns true so that each lifecycle step reports success.
        bool record(const std::string& call)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(call);
            return true;
        }
        mutable std::mutex m_mutex;
        std::vector<std::string> m_calls;
    };

    // An 8-bit image whose every element is `value`.
    inline std::shared_ptr<SharedImage> filledImage(int value, int width = 4, int height = 3, int slices = 1,
                                                    int channels = 1)
    {
        auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelType::UByte, width, height, slices, channels));
        // memset writes bytes, which works because a UByte element is one byte. Only the low 8
        // bits count: image 25 of a tagged frame would get 260, stored as 4.
        std::memset(image->mem()->rawPointer(), value, image->mem()->storageSize());
        // The write went through a raw pointer, so the image has to be told that its memory
        // changed.
        image->setDirtyMem();
        return image;
    }

    // A frame of `count` images filled with 10, 20, 30, ..., image i tagged i.
    inline std::shared_ptr<ImageStreamData> taggedFrame(Stream* stream, int count, uint64_t device = 0,
                                                        uint64_t arrival = 0, int slices = 1)
    {
        SharedImageSet set;
        for (int i = 0; i < count; ++i)
        {
            set.add(filledImage(10 * (i + 1), 4, 3, slices));
            // Image i must already be in the set, since its components are reached by index.
            set.components(i).add(std::make_unique<FrameTag>(i));
        }
        auto frame = std::make_shared<ImageStreamData>(stream, std::move(set));
        frame->setTimestampDevice(device);
        frame->setTimestampArrival(arrival);
        return frame;
    }

    // What the scripted processor does and saw; one per process, reset by each test.
    struct ProcessorScript
    {
        // processImage() fills this by position, so reordering the fields, above all the two
        // bools, would silently swap what is recorded.
        struct Call
        {
            std::thread::id thread;
            bool hasContext;
            bool hasGl;
            int firstValue;
            // A running total for the thread, so a test compares two calls to see the waits
            // between them.
            unsigned long fenceWaits; // fences waited on by the calling thread so far
        };

        // Call it while no processor is running: clearing the calls also restarts the call index
        // at 0.
        void reset()
        {
            std::lock_guard<std::mutex> lock(mutex);
            noneFor.clear();
            // No call has the index -1, so this switches the failure off.
            throwOnCall = -1;
            gate.reset();
            gateOnCall = -1;
            calls.clear();
            configures.clear();
            sequentialModes.clear();
        }
        std::vector<Call> callList() const
        {
            std::lock_guard<std::mutex> lock(mutex);
            return calls;
        }

        mutable std::mutex mutex;
        // Matched by fill value, not by call: 20 drops the second image of every tagged frame.
        std::set<int> noneFor; // values of images that yield nothing (10, 20, ...)
        // Counts across frames since the last reset: with three images per frame processed in
        // order, 4 is the second image of the second frame.
        int throwOnCall = -1;  // the call index that throws
        std::shared_ptr<Gate> gate;
        int gateOnCall = -1; // the call index that waits on the gate
        std::vector<Call> calls;
        std::vector<Properties> configures;
        std::vector<bool> sequentialModes;
    };

    inline ProcessorScript& processorScript()
    {
        static ProcessorScript script;
        return script;
    }

    class ScriptedProcessor : public Algorithm, public SequentialImageProcessor
    {
    public:
        static bool createCompatible(const DataList& data, Algorithm** out)
        {
            // Accepts exactly one item, which must be an image set.
            if (data.size() != 1 || !dynamic_cast<SharedImageSet*>(data[0]))
                return false;
            // A null `out` only asks about compatibility. Otherwise the caller receives a raw
            // pointer to the new object.
            if (out)
                *out = new ScriptedProcessor();
            return true;
        }
        void compute() override {}
        void configure(const Properties* record) override
        {
            if (!record)
                return;
            std::lock_guard<std::mutex> lock(processorScript().mutex);
            processorScript().configures.push_back(*record);
        }
        void setSequentialMode(bool sequential) override
        {
            // The base still gets the mode, so the processor behaves normally besides recording
            // it.
            SequentialImageProcessor::setSequentialMode(sequential);
            std::lock_guard<std::mutex> lock(processorScript().mutex);
            processorScript().sequentialModes.push_back(sequential);
        }

        std::pair<std::shared_ptr<SharedImage>, DataComponentList> processImage(
            const SharedImage& image, const DataComponentList& components) override
        {
            ProcessorScript& script = processorScript();
            // Read before sharedMem() asks for the pixels in main memory, so the record shows the
            // image as it arrived.
            const bool hasGl = image.hasGl();
            // One element is enough to identify an image from filledImage(), which is uniform.
            const int value = static_cast<const unsigned char*>(image.sharedMem()->rawPointer())[0];
            std::shared_ptr<Gate> gate;
            int index = 0;
            bool none = false;
            bool fail = false;
            {
                // Everything is decided under the lock, which is released before the gate. Waiting
                // while holding it would block a test that calls callList() or reset() in the
                // meantime.
                std::lock_guard<std::mutex> lock(script.mutex);
                // Taken before the push, so the first call has index 0.
                index = static_cast<int>(script.calls.size());
                script.calls.push_back({std::this_thread::get_id(), GL::ContextManager::get().hasCurrent(), hasGl, value,
                                        GL::SyncObject::waitsOnThisThread()});
                none = script.noneFor.count(value) > 0;
                fail = index == script.throwOnCall;
                if (index == script.gateOnCall)
                    gate = script.gate;
            }
            // The local pointer keeps the gate alive even if the script drops it. The wait comes
            // first, so one call can both wait and then throw.
            if (gate)
                gate->arriveAndWait();
            if (fail)
                throw std::runtime_error("scripted failure");
            // The call was already recorded, so a dropped image still counts towards the indexes.
            if (none)
                return {nullptr, DataComponentList()};
            // The input is const, so the result is a clone. Passing the components through lets a
            // test tell by the FrameTag which input an output came from.
            return {std::shared_ptr<SharedImage>(image.clone()), components};
        }
    };

    // A created algorithm that cannot process images one at a time.
    class NotSequential : public Algorithm
    {
    public:
        // Accepts any data, even none; what it creates does not derive from
        // SequentialImageProcessor.
        static bool createCompatible(const DataList&, Algorithm** out)
        {
            if (out)
                *out = new NotSequential();
            return true;
        }
        void compute() override {}
    };

    // Accepts the data but creates nothing; optionally waits on a gate first.
    struct NullCreatorScript
    {
        // Atomic, so a test can read it while another thread is creating. Pure compatibility
        // queries are not counted.
        std::atomic<int> calls{0};
        // Not guarded by a lock, so set it before a creation can start on another thread.
        std::shared_ptr<Gate> gate;
    };
    inline NullCreatorScript& nullCreatorScript()
    {
        static NullCreatorScript script;
        return script;
    }
    class NullCreated : public Algorithm
    {
    public:
        static bool createCompatible(const DataList&, Algorithm** out)
        {
            if (out)
            {
                nullCreatorScript().calls.fetch_add(1);
                if (auto gate = nullCreatorScript().gate)
                    gate->arriveAndWait();
            }
            // Reports success with *out untouched, so the caller sees whatever it had put there.
            return true;
        }
        void compute() override {}
    };

    // Registers the stand-in's processors and the test algorithms once per process.
    inline void registerTestProcessing()
    {
        static std::once_flag once;
        // Tests can each call this; a second registration would add another factory with the same
        // ids.
        std::call_once(once, [] {
            registerStandInProcessing();
            // The factory name prefixes the ids, as in "Test.Scripted".
            auto factory = std::make_unique<AlgorithmFactory>("Test");
            factory->registerAlgorithm<ScriptedProcessor>("Scripted", "Testing;Scripted", {}, std::nullopt);
            factory->registerAlgorithm<NotSequential>("NotSequential", "Testing;Not Sequential", {}, std::nullopt);
            factory->registerAlgorithm<NullCreated>("NullCreated", "Testing;Null Creator", {}, std::nullopt);
            // The registry takes ownership, so the algorithms must be registered before the move
            // leaves `factory` null.
            FactoryRegistry::get().addAlgorithmFactory(std::move(factory));
        });
    }
} // namespace Veltrano::Testing
