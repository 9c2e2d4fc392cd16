// Lists the parameters of every algorithm the Stream plug-in and the host register, for the job tests that must
// cover every algorithm of a kind (those with a path to write to, say) rather than the ones known when they were
// written. It loads the plug-in as the host does (its entry, then init()), adds the host's own algorithms, and
// creates each registered algorithm on the first data list of a few that its compatibility test accepts: none,
// a 2D image stream, a tracking stream, both, a poly-data stream, an image set. Nothing is computed. One JSON
// document on stdout: [{"id": ..., "input": ..., "keys": [...], "texts": {key: value}}], where a key of a
// sub-record is "A/B/key" and "texts" holds the keys whose value is a free text (no choice among named values),
// with that value; an algorithm no list fits has input null and no keys.
#include "Host/algorithm/Algorithm.h"
#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/config/Properties.h"
#include "Host/data/DataList.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/plugin/PluginBase.h"
#include "Host/registry/FactoryRegistry.h"
#include "Host/registry/StandInProcessing.h"
#include "Stream/plugin/StreamPlugin.h"
#include "Stream/sources/FakeImageStream.h"
#include "Stream/sources/FakePolyDataStream.h"
#include "Stream/sources/FakeTrackingStream.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace
{
    using namespace Veltrano;

    void collectKeys(const Properties& record, const std::string& prefix, QJsonArray& keys, QJsonObject& texts)
    {
        for (const std::string& key : record.params())
        {
            keys.append(QString::fromStdString(prefix + key));
            // A text that is no choice among named values: where a path can go.
            const Properties::Value* value = record.value(key);
            const int type = record.paramType(key);
            if (value && std::holds_alternative<std::string>(*value) && type != 8 && type != 9)
                texts[QString::fromStdString(prefix + key)] = QString::fromStdString(std::get<std::string>(*value));
        }
        for (const Properties* sub : record.subProperties())
            collectKeys(*sub, prefix + sub->name() + "/", keys, texts);
    }
} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    std::unique_ptr<PluginBase> plugin(veltranoCreatePlugin());
    if (!plugin || plugin->init() != 0)
    {
        std::fprintf(stderr, "the Stream plug-in did not initialise\n");
        return 1;
    }
    registerStandInProcessing();

    FakeImageStream image(64, 48, 1, 1);
    FakeTrackingStream tracking("Tracking");
    FakePolyDataStream polyData;
    SharedImageSet images("Images");
    images.add(std::make_unique<SharedImage>(ImageDescriptor(PixelType::UByte, 8, 8)));
    const std::vector<std::pair<const char*, DataList>> inputs = {
        {"none", DataList()},
        {"image stream", DataList(std::vector<Data*>{&image})},
        {"tracking stream", DataList(std::vector<Data*>{&tracking})},
        {"image and tracking streams", DataList(std::vector<Data*>{&image, &tracking})},
        {"poly-data stream", DataList(std::vector<Data*>{&polyData})},
        {"image set", DataList(std::vector<Data*>{&images})},
    };

    QJsonArray out;
    for (const AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
    {
        for (const AlgorithmFactory::Descriptor& descriptor : factory->algorithmDescriptors())
        {
            QJsonObject entry;
            entry["id"] = QString::fromStdString(descriptor.id);
            entry["input"] = QJsonValue(QJsonValue::Null);
            QJsonArray keys;
            QJsonObject texts;
            for (const auto& [name, data] : inputs)
            {
                if (!descriptor.compatibilityTest || !descriptor.creator || !descriptor.compatibilityTest(data))
                    continue;
                try
                {
                    std::unique_ptr<Algorithm> algorithm = descriptor.creator(data);
                    if (!algorithm)
                        continue;
                    Properties record;
                    algorithm->configuration(&record);
                    collectKeys(record, "", keys, texts);
                }
                catch (const std::exception& e)
                {
                    std::fprintf(stderr, "%s on %s: %s\n", descriptor.id.c_str(), name, e.what());
                    continue;
                }
                entry["input"] = name;
                break;
            }
            entry["keys"] = keys;
            entry["texts"] = texts;
            out.append(entry);
        }
    }
    const QByteArray text = QJsonDocument(out).toJson(QJsonDocument::Indented);
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    return 0;
}
