// The host services the simulated, playback, recording and processing code relies on, one row each: a log
// message is built only when accepted; registered parameters come before a class's own keys and announce only
// real changes; a record leaves the target of an absent key alone, keeps a parameter's default and its
// attributes.
#include "Host/config/Configurable.h"
#include "Host/config/Parameter.h"
#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Veltrano;

namespace
{
    // Registered parameters, then a key of its own written after them.
    class Settings : public Configurable
    {
    public:
        void configuration(Properties* record) const override
        {
            Configurable::configuration(record);
            if (record)
                record->setParam("own", 7);
        }
        Parameter<double> rate{"rate", 30.0, this};
        Parameter<bool> loop{"loop", true, this};
    };

    struct Row
    {
        const char* name;
        std::function<void()> check;
    };
}

TEST(HostFrameworkServices, WhatThePartsRelyOn)
{
    const std::vector<Row> rows{
        {"a log message is built only when its level is accepted",
         [] {
             LogCapture log(3);  // level 3 and above
             int built = 0;
             auto text = [&] {
                 ++built;
                 return std::string("text");
             };
             VELTRANO_LOG(1, "Stream.PlaybackStreamBase", text());
             EXPECT_EQ(built, 0);
             EXPECT_FALSE(Log::isAccepted(1, "Stream.PlaybackStreamBase"));
             VELTRANO_LOG(4, "Stream.PlaybackStreamBase", text());
             EXPECT_EQ(built, 1);
             EXPECT_EQ(log.count(4, "Stream.PlaybackStreamBase", "text"), 1);
         }},
        {"registered parameters come first and announce only real changes",
         [] {
             Settings settings;
             int changes = 0;
             auto connection = settings.signalParametersChanged.connect([&] { ++changes; });
             settings.rate = 30.0;
             EXPECT_EQ(changes, 0);
             settings.rate = 25.0;
             EXPECT_EQ(changes, 1);
             Properties record;
             settings.configuration(&record);
             EXPECT_EQ(record.params(), (std::vector<std::string>{"rate", "loop", "own"}));
             Properties input;
             input.setParam("loop", false);
             settings.configure(&input);
             EXPECT_EQ(changes, 2);
             EXPECT_FALSE(settings.loop.value());
             EXPECT_EQ(settings.rate.value(), 25.0);  // absent: kept
             connection->disconnect();
         }},
        {"param leaves the target of an absent key alone and says so",
         [] {
             Properties record;
             record.setParam("Fps", 25.0);
             double fps = 1.0;
             bool loop = true;
             EXPECT_FALSE(record.param("Loop", loop));
             EXPECT_TRUE(loop);
             EXPECT_TRUE(record.param("Fps", fps));
             EXPECT_EQ(fps, 25.0);
         }},
        {"setParam with a default keeps both; attributes stay with their key",
         [] {
             Properties record;
             record.setParam("Delay Start", false, false);
             record.setParam("Loop", true);
             record.setParamAttributes("Delay Start", "hidden: 'true'");
             ASSERT_TRUE(record.defaultValue("Delay Start").has_value());
             EXPECT_FALSE(record.defaultValue("Loop").has_value());
             EXPECT_EQ(record.paramAttributes("Delay Start").at("hidden"), "true");
             EXPECT_TRUE(record.paramAttributes("Loop").empty());
         }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        row.check();
    }
}
