// The matcher's side of ncc_oracle.py: reads the script's JSON case list and raw 8-bit images, builds one
// ImageTemplate per case with the case's regions and prints "<name> <similarity>" (17 significant digits) per
// line. Exit code 2 for input it cannot use.
#include "Host/image/TypedImage.h"
#include "Host/templatematch/ImageTemplate.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstring>
#include <memory>

using namespace Veltrano;

namespace
{
    // Takes the file name, width, height and channel count from the JSON object and gives an image
    // of depth 1. Null means that the file could not be opened or does not have the expected size;
    // the caller treats both alike.
    std::unique_ptr<MemImage> readImage(const QJsonObject& spec)
    {
        QFile file(spec["file"].toString());
        if (!file.open(QIODevice::ReadOnly))
            return nullptr;
        const QByteArray bytes = file.readAll();
        auto image = std::make_unique<TypedImage<unsigned char>>(spec["w"].toInt(), spec["h"].toInt(), 1,
                                                                 spec["c"].toInt());
        // The raw file has no header, so its length is the only sign that the stated dimensions
        // fit. The equality also keeps the memcpy below within both buffers, as it copies
        // storageSize() bytes.
        if (static_cast<size_t>(bytes.size()) != image->storageSize())
            return nullptr;
        std::memcpy(image->rawPointer(), bytes.constData(), image->storageSize());
        return image;
    }
}

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s CASES.json\n", argv[0]);
        return 2;
    }
    QFile file(argv[1]);
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    const QJsonArray cases = QJsonDocument::fromJson(file.readAll()).object()["cases"].toArray();
    for (const QJsonValue& value : cases)
    {
        const QJsonObject c = value.toObject();
        std::unique_ptr<MemImage> templ = readImage(c["template"].toObject());
        std::unique_ptr<MemImage> frame = readImage(c["frame"].toObject());
        // The first unusable image ends the whole run. Results of earlier cases have already been
        // printed by then, so a caller has to look at the exit code as well as the output.
        if (!templ || !frame)
        {
            std::fprintf(stderr, "case %s: unreadable image\n", qPrintable(c["name"].toString()));
            return 2;
        }
        ImageTemplate matcher(std::move(templ), ImageTemplate::NORMALIZED_CROSS_CORRELATION, 1.0);
        for (const QJsonValue& r : c["regions"].toArray())
        {
            const QJsonArray box = r.toArray();
            ImageTemplate::Region region;
            // A box is a flat array of four numbers, the lower corner's x and y followed by the
            // upper corner's: [1, 2, 8, 9] becomes lower (1, 2) and upper (8, 9).
            region.lower = {box[0].toInt(), box[1].toInt()};
            region.upper = {box[2].toInt(), box[3].toInt()};
            matcher.regions.push_back(region);
        }
        // Seventeen significant digits are enough for a double to be read back as exactly the same
        // value, so a comparison by the script loses nothing to the printing.
        std::printf("%s %.17g\n", qPrintable(c["name"].toString()), matcher.match(*frame));
    }
    return 0;
}
