// The simulated streams created by id through the plug-in's algorithm factory: each computes, opens and starts
// the stream the registration table names, with its constructor arguments and configuration.
#include "Stream/sources/FakeStreamIoAlgorithms.h"

#include "Host/config/Properties.h"
#include "Host/image/SharedImage.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/plugin/StreamAlgorithmFactory.h"
#include "tests/sources/SourcesTestSupport.h"

#include <gtest/gtest.h>

using namespace Veltrano;
using namespace Veltrano::SourcesTest;

TEST(FakeStreamAlgorithms, FakeImageById)
{
    StreamAlgorithmFactory factory;
    std::unique_ptr<Algorithm> algorithm = factory.instantiateAlgorithm("Stream.CreateStreamIoFakeImage", {});
    ASSERT_NE(algorithm, nullptr);
    // The cast names the exact template arguments, so it gives null if the id is registered with
    // another stream type or other flags.
    auto* io = dynamic_cast<CreateStreamIoAlgorithm<FakeImageStream, true, true>*>(algorithm.get());
    ASSERT_NE(io, nullptr);
    io->compute();
    ASSERT_EQ(io->status(), 0);
    auto* stream = dynamic_cast<FakeImageStream*>(io->stream());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->name(), "Fake Image Stream");
    EXPECT_EQ(stream->currentState(), Stream::Running);
    // The stream is already running when the collector connects, so entry 0 is the next frame to
    // come and not necessarily the first one sent. The checks below therefore rely on nothing but
    // what the frames have in common.
    FrameCollector frames(*stream);
    ASSERT_TRUE(frames.waitFor(2));
    auto frame = std::dynamic_pointer_cast<const ImageStreamData>(frames.entries()[0].frame);
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->images().size(), 1u);
    const ImageDescriptor d = frame->images()[0]->descriptor();
    EXPECT_EQ(d, ImageDescriptor(PixelType::UByte, 100, 100, 1, 1));
    EXPECT_TRUE(frame->images()[0]->hasGl());
    EXPECT_FALSE(frame->images()[0]->hasMem()) << "representation 1 by default";
    // Nothing has stopped the stream, so the collector lets go of it explicitly before the locals
    // are destroyed.
    frames.disconnect();
}

TEST(FakeStreamAlgorithms, FakeTrackingById)
{
    StreamAlgorithmFactory factory;
    std::unique_ptr<Algorithm> algorithm = factory.instantiateAlgorithm("Stream.CreateStreamIoFakeTracking", {});
    ASSERT_NE(algorithm, nullptr);
    Properties record;
    // The device is described before compute, when the algorithm has no stream yet. The algorithm
    // has to keep the record and apply it to the stream it creates; the frames awaited at the end
    // show that it did.
    Properties* block = record.subProperties("Devices", true)->addSubProperties("OscillatingDevice");
    block->setParam("speed", 1.0);
    algorithm->configure(&record);
    algorithm->compute();
    ASSERT_EQ(algorithm->status(), 0);
    auto* io = dynamic_cast<CreateStreamIoAlgorithm<FakeTrackingStream, true, true>*>(algorithm.get());
    ASSERT_NE(io, nullptr);
    auto* stream = dynamic_cast<FakeTrackingStream*>(io->stream());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->name(), "Fake Tracking Stream");
    EXPECT_EQ(stream->currentState(), Stream::Running);
    const ParameterBase* fps = stream->parameter("fps");
    ASSERT_NE(fps, nullptr);
    // Attributes are held as text, so the limits are compared as strings.
    EXPECT_EQ(fps->attributes().at("min"), "0");
    EXPECT_EQ(fps->attributes().at("max"), "1000");
    Properties saved;
    stream->configuration(&saved);
    double rate = 0;
    EXPECT_TRUE(saved.param("fps", rate));
    // The record given above sets no rate, so this is the default, and 30 is exact as a double.
    EXPECT_EQ(rate, 30.0);
    FrameCollector frames(*stream);
    ASSERT_TRUE(frames.waitFor(2)) << "the configured device drives an instrument";
    frames.disconnect();
}
