// The multiple stream recorder over existing stream recorder algorithms: which ones it chooses, starting and
// stopping them together, the re-emitted signals, stream deletion, and a chosen algorithm the host destroys.
#include "Stream/recording/MultipleStreamRecorderAlgorithm.h"

#include "Stream/core/ImageStreamData.h"
#include "Stream/recording/StreamRecorderAlgorithm.h"
#include "tests/core/ImageStreamTestSupport.h"
#include "tests/recording/RecordingTestSupport.h"

#include "Host/config/GlobalSettings.h"
#include "Stream/gui/StreamSettings.h"
#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/image/SharedImageSet.h"

#include <gtest/gtest.h>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    // Builds an 8 by 8 single-image frame tied to the given stream, so a test can hand it straight
    // to a recorder without the stream emitting anything.
    std::shared_ptr<ImageStreamData> frameOf(Stream& stream)
    {
        SharedImageSet set;
        set.add(filledImage(8, 8, 1));
        return std::make_shared<ImageStreamData>(&stream, std::move(set));
    }

    // Algorithms are locals of each test, so they are destroyed before the streams, which are
    // fixture members. The temporary directory is declared first and therefore goes last.
    class MultipleStreamRecorderAlgorithmTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // The settings location moves to the temporary directory before StreamSettings is
            // created and changed below.
            GlobalSettings::setLocation(m_dir.path());
            // Recordings of this test go to its own directory.
            StreamSettings settings;
            settings.defaultStreamRecorderPath.setValue(Filesystem::Path(m_dir.path() + "/recordings"));
        }
        void TearDown() override { GlobalSettings::setLocation(""); }

        TempDir m_dir{"settings"};
        ScriptedImageStream s1{"one"};
        ScriptedImageStream s2{"two"};
        ScriptedImageStream s3{"three"};
    };
}

TEST_F(MultipleStreamRecorderAlgorithmTest, ChoiceFollowsInputsThenCandidates)
{
    // Only `other` and `both` are offered as candidates. `unrelated` records s2, which is an input
    // stream too, but it is never passed to setExistingRecorders().
    StreamRecorderAlgorithm other({&s3});
    StreamRecorderAlgorithm both({&s1, &s2});
    StreamRecorderAlgorithm unrelated({&s2});
    MultipleStreamRecorderAlgorithm multi({&s1, &s2, &s3});
    multi.setExistingRecorders({&other, nullptr, &both});
    // The null candidate is skipped, and `both` counts once although it matches s1 and s2: three
    // inputs, two recorders.
    EXPECT_EQ(multi.numStreamRecorders(), 2);
    // "both" comes first: it records the first input stream.
    multi.setSavePath(m_dir.file("x"));
    EXPECT_EQ(both.savePath(), m_dir.file("x"));
    EXPECT_EQ(other.savePath(), m_dir.file("x"));
    // Setting the path reaches the chosen recorders only, so recording an input stream is not
    // enough to receive it.
    EXPECT_NE(unrelated.savePath(), m_dir.file("x"));
    multi.start();
    // Frames go directly into the first recorder of each algorithm, the one for s1 and the one for
    // s3. The second recorder of `both`, for s2, stays empty and yields no output.
    both.recorder(0)->onStreamData(frameOf(s1));
    other.recorder(0)->onStreamData(frameOf(s3));
    auto order = [&] {
        multi.stop();
        return multi.takeOutput().size();
    };
    EXPECT_EQ(order(), 2u);  // the frames of s1 and s3; s2 had none

    // Capturing starts here, so the message counts below leave out the first half of the test.
    LogCapture log;
    MultipleStreamRecorderAlgorithm none({&s1});
    // `other` records s3 alone and the input is s1, so no candidate matches and the algorithm is
    // left without recorders.
    none.setExistingRecorders({&other});
    EXPECT_EQ(log.count(4, "", "Set recorders that dont much the chosen data!!"), 1);
    EXPECT_FALSE(none.hasRecorders());
    none.compute();
    // Without recorders compute() ends in status 3; the next test expects 0 once recorders are
    // set.
    EXPECT_EQ(none.status(), 3);
    EXPECT_EQ(log.count(4, "", "No existing recorders found, cannot record anything."), 1);
    EXPECT_EQ(none.recordedFrames(), 0);
    EXPECT_EQ(log.count(3, "MultipleStreamRecorderAlgorithm",
                        "Both stream recorders and ultrasound recorders vectors are empty. Cannot determine "
                        "recorded frames."),
              1);
}

TEST_F(MultipleStreamRecorderAlgorithmTest, StartsIdleOnesStopsAllAndReEmits)
{
    StreamRecorderAlgorithm a({&s1});
    StreamRecorderAlgorithm b({&s2});
    MultipleStreamRecorderAlgorithm multi({&s1, &s2});
    multi.setExistingRecorders({&a, &b});
    int outputs = 0;
    int parameters = 0;
    multi.signalOutputChanged.connect([&] { ++outputs; });
    multi.signalParametersChanged.connect([&] { ++parameters; });
    multi.compute();
    EXPECT_EQ(multi.status(), 0);

    // `a` is started on its own, ahead of the multiple recorder, to show that the later start()
    // does not begin its recording anew.
    a.start();
    a.recorder(0)->onStreamData(frameOf(s1));
    EXPECT_EQ(parameters, 1);  // a's per-sample update, re-emitted
    multi.start();              // a keeps its recording, b starts
    EXPECT_EQ(a.recordedFrames(), 1);
    EXPECT_TRUE(b.isRecording());
    // The frame count is the sum over the chosen recorders: 1 from `a` and 0 from `b`.
    EXPECT_EQ(multi.recordedFrames(), 1);
    b.stop();
    multi.stop();               // b is idle, its stop runs all the same
    EXPECT_FALSE(multi.isRecording());
    // Every stop leaves a pending output, even one without frames: `a` was stopped once, `b` once
    // directly and once through the multiple recorder.
    EXPECT_EQ(a.numPendingOutputs(), 1u);
    EXPECT_EQ(b.numPendingOutputs(), 2u);

    a.restart();
    // The counter has run since the connection above, so 1 is the total for the stops and the
    // restart together.
    EXPECT_EQ(outputs, 1);

    LogCapture log;
    // A rejected path leaves the previous one in force, and the message names that kept value.
    const std::string kept = multi.savePath();
    multi.setSavePath("");
    EXPECT_EQ(multi.savePath(), kept);
    EXPECT_EQ(log.count(3, "Core.Parameter",
                        "'savePath' is an empty text, which it does not take; using " + kept + "."),
              1);

    Properties record;
    multi.configuration(&record);
    // This instance has no recorders set, so the path it reports comes from its own configuration
    // and not from a chosen recorder.
    MultipleStreamRecorderAlgorithm again({&s1});
    again.configure(&record);
    EXPECT_EQ(again.savePath(), kept);
}

TEST_F(MultipleStreamRecorderAlgorithmTest, StreamDeletion)
{
    // A different object with the same name as s1, which separates matching by name from matching
    // by pointer.
    ScriptedImageStream sameName{"one"};
    StreamRecorderAlgorithm a({&s1, &s3});
    StreamRecorderAlgorithm b({&s2});
    StreamRecorderAlgorithm c({&sameName});
    MultipleStreamRecorderAlgorithm multi({&s1, &s2, &sameName});
    multi.setExistingRecorders({&a, &b, &c});
    ASSERT_EQ(multi.numStreamRecorders(), 3);
    EXPECT_TRUE(multi.survivesDataDeletion(&s1));
    EXPECT_TRUE(multi.survivesDataDeletion(nullptr));
    // `a` records s3, yet that alone does not count: a stream outside the inputs is refused and
    // all three recorders stay.
    EXPECT_FALSE(multi.onDataDeleting(&s3));  // not an input stream
    LogCapture log;
    EXPECT_TRUE(multi.onDataDeleting(&s1));   // drops a and c: both record a stream named "one"
    EXPECT_EQ(multi.numStreamRecorders(), 1);
    // Inputs are removed by pointer, so `sameName` remains although its recorder `c` was dropped
    // by name.
    EXPECT_EQ(multi.inputStreams(), (std::vector<Stream*>{&s2, &sameName}));
    // `b` is the last recorder and records s2, so nothing would be left to drive.
    EXPECT_FALSE(multi.survivesDataDeletion(&s2));
    // Still an input stream, but no remaining recorder matches it: the call returns false and logs
    // the message counted below.
    EXPECT_FALSE(multi.onDataDeleting(&sameName));
    EXPECT_EQ(log.count(4, "",
                        "Input Stream to be deleted was not found on the underlying recorders while it exists on the "
                        "MultipleStreamRedorder!!"),
              1);
}

// The host closes one chosen recording: every operation afterwards works on the survivor only.
TEST_F(MultipleStreamRecorderAlgorithmTest, DestroyedChosenAlgorithmIsDropped)
{
    // Each entry is the first call made on the multiple recorder after one of its chosen
    // algorithms is gone, so each has to cope with the dropped recorder by itself.
    const std::vector<std::function<void(MultipleStreamRecorderAlgorithm&)>> operations = {
        [](MultipleStreamRecorderAlgorithm& m) { m.start(); },
        [](MultipleStreamRecorderAlgorithm& m) { m.stop(); },
        [](MultipleStreamRecorderAlgorithm& m) { m.takeOutput(); },
        [](MultipleStreamRecorderAlgorithm& m) { m.isRecording(); },
        [](MultipleStreamRecorderAlgorithm& m) { m.passedTime(); },
        [](MultipleStreamRecorderAlgorithm& m) { m.recordedFrames(); },
        [](MultipleStreamRecorderAlgorithm& m) { m.recordedTrackingData(); },
        [this](MultipleStreamRecorderAlgorithm& m) { m.onDataDeleting(&s3); },
        [this](MultipleStreamRecorderAlgorithm& m) { m.survivesDataDeletion(&s1); },
        [this](MultipleStreamRecorderAlgorithm& m) { m.setSavePath(m_dir.file("y")); },
        [](MultipleStreamRecorderAlgorithm& m) { m.rebuildRecorders(); },
        [](MultipleStreamRecorderAlgorithm& m) { m.compute(); },
    };
    for (size_t i = 0; i < operations.size(); ++i)
    {
        // The index in a failure message identifies the operation: 0 is start(), 11 is compute().
        SCOPED_TRACE(i);
        // Everything is built anew for each operation, because some of them change the recording
        // state or the save path.
        StreamRecorderAlgorithm survivor({&s2});
        // Held by a unique_ptr so that it can be destroyed while the multiple recorder still has
        // it among its choices.
        auto doomed = std::make_unique<StreamRecorderAlgorithm>(std::vector<Stream*>{&s1});
        MultipleStreamRecorderAlgorithm multi({&s1, &s2});
        multi.setExistingRecorders({doomed.get(), &survivor});
        ASSERT_EQ(multi.numStreamRecorders(), 2);
        doomed.reset();
        operations[i](multi);
        EXPECT_EQ(multi.numStreamRecorders(), 1);
        // After the start() operation the survivor is already recording and simply stays so; after
        // the others this call starts it.
        multi.start();
        EXPECT_TRUE(survivor.isRecording());
        multi.stop();
        EXPECT_FALSE(survivor.isRecording());
    }
}
