// In a process of its own: the set of version pairs already warned about is process-wide.
#include "Stream/core/Serialization.h"

#include "Host/core/Framework.h"
#include "Host/core/LogCapture.h"
#include "Host/mesh/Mesh.h"

#include <gtest/gtest.h>

#include <string>

namespace Veltrano
{
    // Before the fix every distinct version pair stayed in the set for the life of the process, so a peer
    // sending buffers with arbitrary versions grew it without bound. Now it holds 64 pairs; pairs beyond are
    // warned about on every read.
    TEST(SerializationWarnedSetTest, SetStopsGrowingAt64Pairs)
    {
        Mesh mesh("item");
        auto written = Serialization::dataToByteBuffer(DataList{&mesh});
        ASSERT_TRUE(written.has_value());
        const Utils::Version running = Framework::version();

        LogCapture log;
        for (int round = 0; round < 2; ++round)
            for (int minor = 1000; minor < 1070; ++minor)
            {
                ByteBuffer buffer = *written;
                for (int i = 0; i < 8; ++i)
                    buffer.data()[16 + i] = static_cast<uint8_t>(uint64_t(minor) >> (8 * i));
                const auto items = Serialization::dataFromByteBuffer(buffer);
                ASSERT_TRUE(items.has_value());
                ASSERT_EQ(items->size(), 1u);
            }

        for (int minor = 1000; minor < 1070; ++minor)
        {
            const std::string text =
                "SDK versions do not match: Serialization with SDK version " + std::to_string(running.major) + "." +
                std::to_string(minor) + "." + std::to_string(running.patch) +
                " might not be compatible with the deserialization with this SDK version " + running.toString() +
                ". Deserialization might fail due to mismatching protocols.";
            const int expected = minor < 1064 ? 1 : 2;
            EXPECT_EQ(log.count(3, "Serialization::dataFromByteBuffer", text), expected) << "minor " << minor;
        }
    }
} // namespace Veltrano
