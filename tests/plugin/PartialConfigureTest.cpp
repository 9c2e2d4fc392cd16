// A record that holds some keys changes those and nothing else, for every algorithm the plug-in and the host
// register (found at run time, not named), the streams they make and take, and the data components the streams
// carry. Each setting is first given an awkward value (between a box's steps with many digits, at a declared
// end, the other flag, another choice) by a record of its key alone, and then a second one, so that every later
// record meets settings that differ from their defaults: after each, every other setting, sub-records included,
// is what it was. A record holding nothing changes nothing.
#include "Host/algorithm/Algorithm.h"
#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/config/GlobalSettings.h"
#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/core/LogCapture.h"
#include "Host/data/DataList.h"
#include "Host/data/LabelDataComponent.h"
#include "Host/data/components/TimestampDataComponent.h"
#include "Host/image/SharedImageSet.h"
#include "Host/plugin/PluginBase.h"
#include "Host/registry/FactoryRegistry.h"
#include "Host/registry/StandInProcessing.h"
#include "Stream/gui/InstrumentCalibrationDataComponent.h"
#include "Stream/gui/PolyDataStreamDisplayOptions.h"
#include "Stream/gui/TrackingStreamDisplayOptions.h"
#include "Stream/igtl/Connection.h"
#include "Stream/igtl/IgtlImageOutStream.h"
#include "Stream/plugin/StreamPlugin.h"
#include "Stream/processing/SpacingAttachedImageStream.h"
#include "Stream/sources/FakeImageStream.h"
#include "Stream/sources/FakePolyDataStream.h"
#include "Stream/sources/FakeTrackingStream.h"
#include "Stream/video/VideoFileStream.h"
#include "tests/plugin/PluginSuite.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano
{
    namespace
    {
        // Something configured by records: its name and how a fresh one is made.
        struct Subject
        {
            std::string id;
            std::function<std::unique_ptr<Configurable>()> create;
        };

        // Every value of a record by its place: "key", "Sub[0]/key" (the index tells sub-records of one name
        // apart), as text.
        void flatten(const Properties& record, const std::string& prefix, std::map<std::string, std::string>& out)
        {
            for (const std::string& key : record.params())
            {
                std::string text;
                if (const Properties::Value* value = record.value(key))
                    Properties::fromValue(*value, text);
                out[prefix + key] = text;
            }
            std::map<std::string, int> seen;
            for (const Properties* sub : record.subProperties())
            {
                const int index = seen[sub->name()]++;
                flatten(*sub, prefix + sub->name() + "[" + std::to_string(index) + "]/", out);
            }
        }

        std::map<std::string, std::string> valuesOf(const Configurable& object)
        {
            Properties record;
            object.configuration(&record);
            std::map<std::string, std::string> out;
            flatten(record, "", out);
            return out;
        }

        std::optional<double> bound(const Properties& schema, const std::string& key, const char* name)
        {
            return ValueCheck::numberAttribute(schema.paramAttributes(key), name);
        }

        // A number within [low, high] that no box steps onto and that needs every digit a double has.
        double awkwardBetween(double low, double high)
        {
            return low + (high - low) / 3.0;
        }

        // The two values the setting `key` of `schema` is given in turn, each differing from what it held:
        // empty for a setting the test cannot give another value (a choice of one).
        std::vector<std::string> awkwardValues(const Properties& schema, const std::string& key)
        {
            const Properties::Value* value = schema.value(key);
            if (!value)
                return {};
            std::string current;
            Properties::fromValue(*value, current);
            const std::vector<ValueCheck::Choice> choices = ValueCheck::choices(schema, key);
            if (!choices.empty())
            {
                std::vector<std::string> out;
                for (auto it = choices.rbegin(); it != choices.rend() && out.size() < 2; ++it)
                    if (it->key != current)
                        out.push_back(it->key);
                return out;
            }
            if (std::holds_alternative<bool>(*value))
                return {current == "true" ? "false" : "true", current};
            if (std::holds_alternative<std::string>(*value))
                return {current + " awkward text", current};
            const std::optional<double> low = bound(schema, key, "min");
            const std::optional<double> high = bound(schema, key, "max");
            if (!low || !high)
                return {};
            int elements = 1;
            if (std::holds_alternative<Eigen::Vector2d>(*value))
                elements = 2;
            else if (std::holds_alternative<Eigen::Vector3d>(*value))
                elements = 3;
            else if (!std::holds_alternative<double>(*value) && !std::holds_alternative<int>(*value) &&
                     !std::holds_alternative<uint64_t>(*value))
                return {};
            const bool whole = std::holds_alternative<int>(*value) || std::holds_alternative<uint64_t>(*value);
            // Between the ends, then at one of them (the lower, which costs least where a count builds shapes).
            double between = awkwardBetween(*low, *high);
            if (whole)
                between = std::floor(between);
            const auto vector = [elements](double d) {
                std::string text;
                for (int i = 0; i < elements; ++i)
                    text += (i ? " " : "") + ValueCheck::numberText(d);
                return text;
            };
            std::vector<std::string> out{vector(between), vector(*low)};
            if (out[1] == current || out[1] == out[0])
                out[1] = vector(*high);
            return out;
        }

        // Keys whose values follow from each other, so that a record of one changes the other as it says:
        // "subject id / key" -> the keys it moves, and why.
        const std::map<std::string, std::set<std::string>> kCoupled = {
            // The former name of saving, written beside it for the files of earlier versions.
            {"Stream.StreamRecorder/saveToFile", {"autoSave"}},
            {"Stream.StreamRecorder/autoSave", {"saveToFile"}},
            {"Stream.StreamRecorder/restartRecordingOnImageDescriptorsChanged", {"restartRecordingOnImageSizeChanged"}},
            {"Stream.StreamRecorder/numberOfDataToKeep", {"numberOfDataToKeepLimit"}},
            {"Stream.StreamRecorder/nSweepsData", {"numberOfDataToKeepLimit"}},
            // The mode chooses between a file and a device, each with settings of its own.
            {"Stream.VideoStreamIoFile/mode", {"*"}},
            {"Stream.VideoStreamIoDevice/mode", {"*"}},
            // The loose shape keys of older records describe a whole shape (a key they lack is 1), as the files
            // that hold them were written.
            {"FakeImageStream/width", {"descriptor[0]/*"}},
            {"FakeImageStream/height", {"descriptor[0]/*"}},
            {"FakeImageStream/slices", {"descriptor[0]/*"}},
            {"FakeImageStream/channels", {"descriptor[0]/*"}},
            {"FakeImageStream/spacing", {"descriptor[0]/*"}},
            // The rate given last is the one played; with evenly spaced stamps the other follows from it.
            {"Stream.Playback/Fps", {"Speed Factor"}},
            {"Stream.Playback/Speed Factor", {"Fps"}},
        };

        class PartialConfigure : public Testing::PluginSuite
        {
        protected:
            // Every registered algorithm, on the first data list it accepts; then the streams those lists hold
            // and a stream of each kind the processing makes; then the data components streams carry.
            static std::vector<Subject> subjects()
            {
                std::vector<Subject> out;
                std::vector<DataList> lists = s_inputs->lists();
                for (const AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
                    for (const AlgorithmFactory::Descriptor& d : factory->algorithmDescriptors())
                        if (const DataList* fit = Testing::PluginInputs::firstFit(d, lists))
                            out.push_back({d.id, [creator = d.creator, list = *fit] {
                                               return std::unique_ptr<Configurable>(creator(list));
                                           }});
                out.push_back({"FakeImageStream", [] { return std::make_unique<FakeImageStream>(16, 16, 1, 1); }});
                out.push_back({"FakeTrackingStream", [] { return std::make_unique<FakeTrackingStream>("t"); }});
                out.push_back({"FakePolyDataStream", [] { return std::make_unique<FakePolyDataStream>(); }});
                out.push_back({"SpacingAttachedImageStream",
                               [] { return std::make_unique<SpacingAttachedImageStream>(&s_inputs->image); }});
                out.push_back({"TrackingStreamDisplayOptions",
                               [] { return std::make_unique<TrackingStreamDisplayOptions>(); }});
                out.push_back({"TimestampDataComponent", [] { return std::make_unique<TimestampDataComponent>(); }});
                return out;
            }
        };
    } // namespace

    TEST_F(PartialConfigure, ARecordOfOneKeyChangesThatKeyAlone)
    {
        LogCapture quiet(5);
        size_t subjectsSeen = 0;
        size_t records = 0;
        std::vector<std::string> moved;
        for (const Subject& subject : subjects())
        {
            std::unique_ptr<Configurable> object = subject.create();
            ASSERT_NE(object, nullptr) << subject.id;
            ++subjectsSeen;
            Properties schema;
            object->declaration(&schema);
            for (int round = 0; round < 2; ++round)
                for (const std::string& key : schema.params())
                {
                    const std::vector<std::string> values = awkwardValues(schema, key);
                    if (values.size() <= static_cast<size_t>(round))
                        continue;
                    const std::string& value = values[static_cast<size_t>(round)];
                    const std::map<std::string, std::string> before = valuesOf(*object);
                    Properties record;
                    record.setParam(key, value);
                    object->configure(&record);
                    ++records;
                    const std::map<std::string, std::string> after = valuesOf(*object);
                    const auto coupled = kCoupled.find(subject.id + "/" + key);
                    // A coupled path ending in "*" names every path that begins with what stands before it.
                    const auto moves = [&coupled](const std::string& path) {
                        if (coupled == kCoupled.end())
                            return false;
                        for (const std::string& moved : coupled->second)
                            if (moved == path || (!moved.empty() && moved.back() == '*' &&
                                                  path.compare(0, moved.size() - 1, moved, 0, moved.size() - 1) == 0))
                                return true;
                        return false;
                    };
                    for (const auto& [path, text] : before)
                    {
                        if (path == key || moves(path))
                            continue;
                        const auto now = after.find(path);
                        const std::string shown = now == after.end() ? std::string("(gone)") : now->second;
                        if (shown != text)
                            moved.push_back(subject.id + ": " + key + "=\"" + value + "\" moved " + path + " from \"" +
                                            text + "\" to \"" + shown + "\"");
                    }
                }
            // A record of nothing changes nothing, lists of sub-records (devices, labels, calibrations) included.
            const std::map<std::string, std::string> before = valuesOf(*object);
            const Properties empty;
            object->configure(&empty);
            if (valuesOf(*object) != before)
                moved.push_back(subject.id + ": an empty record changed it");
        }
        std::string lines;
        for (const std::string& line : moved)
            lines += "\n  " + line;
        EXPECT_TRUE(moved.empty()) << moved.size() << " records changed what they did not hold:" << lines;
        EXPECT_GE(subjectsSeen, 30u);
        EXPECT_GE(records, 200u) << "records of one key given";
    }

    // The data components that hold lists: a record without the list keeps the one there is, a record with one
    // replaces it.
    TEST(PartialConfigureComponents, ARecordWithoutAListKeepsTheList)
    {
        LabelDataComponent labels;
        Properties two;
        for (int value : {3, 7})
        {
            Properties* label = two.addSubProperties("Label");
            label->setParam("value", value);
            label->setParam("name", "label " + std::to_string(value));
        }
        labels.configure(&two);
        ASSERT_EQ(labels.labels().size(), 2u);
        const Properties empty;
        labels.configure(&empty);
        EXPECT_EQ(labels.labels().size(), 2u);

        PolyDataStreamDisplayOptions options;
        Properties shapes;
        shapes.addSubProperties("PolyDataStreamMeshDisplayOptions");
        shapes.addSubProperties("PolyDataStreamMeshDisplayOptions");
        shapes.addSubProperties("PolyDataStreamPointCloudDisplayOptions");
        options.configure(&shapes);
        ASSERT_EQ(options.meshOptions.size(), 2u);
        ASSERT_EQ(options.pointCloudOptions.size(), 1u);
        Properties clouds;
        clouds.addSubProperties("PolyDataStreamPointCloudDisplayOptions");
        clouds.addSubProperties("PolyDataStreamPointCloudDisplayOptions");
        clouds.addSubProperties("PolyDataStreamPointCloudDisplayOptions");
        options.configure(&clouds);
        EXPECT_EQ(options.meshOptions.size(), 2u) << "a record of point clouds' options replaced the meshes'";
        EXPECT_EQ(options.pointCloudOptions.size(), 3u);
        options.configure(&empty);
        EXPECT_EQ(options.meshOptions.size(), 2u);
        EXPECT_EQ(options.pointCloudOptions.size(), 3u);
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
