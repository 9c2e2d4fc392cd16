// The host's stand-in per-image processors ("Basic Processing", "Common Filters") against numpy
// (tests/processing/filters_oracle.py): pixel types, channels, slices and sizes, for the mean, the binomial
// and Basic Processing with its defaults and with exact halves.
#include "Host/algorithm/processors/BasicProcessingAlgorithm.h"
#include "Host/algorithm/processors/CommonFiltersAlgorithm.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/testing/TestPaths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

using namespace Veltrano;

namespace
{
    // Pairs a pixel type with the dtype string that index.json carries for it. The two must agree,
    // because the raw files hold no type of their own.
    struct Type
    {
        PixelType type;
        const char* numpy;
    };

    // Random elements over the whole range of integer types, and signed floats with fractions.
    std::shared_ptr<SharedImage> randomImage(const ImageDescriptor& d, std::mt19937& random)
    {
        // The generator comes in by reference, so successive images continue one sequence instead
        // of repeating the same content.
        auto image = std::make_shared<SharedImage>(d);
        MemImage& mem = *image->mem();
        auto* bytes = static_cast<unsigned char*>(mem.rawPointer());
        // Floats are drawn as values, since random bit patterns would include NaN and infinities.
        if (d.pixelType == PixelType::Float)
        {
            auto* values = static_cast<float*>(mem.rawPointer());
            std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
            for (size_t i = 0; i < d.numElements(); ++i)
                values[i] = dist(random);
        }
        else
        {
            // Each draw keeps its low 8 bits. Filling byte by byte reaches the whole range of
            // wider integers too: two independent bytes make any int16.
            for (size_t i = 0; i < mem.storageSize(); ++i)
                bytes[i] = static_cast<unsigned char>(random());
        }
        // The content went in through the raw pointer, which the image cannot notice by itself.
        image->setDirtyMem();
        return image;
    }

    // Dumps the elements without a header, so size and type have to come from the index. The
    // temporary stream closes at the end of the statement, which completes the file before the
    // script starts.
    void write(const std::filesystem::path& path, const MemImage& mem)
    {
        std::ofstream(path, std::ios::binary)
            .write(static_cast<const char*>(mem.rawPointer()), static_cast<std::streamsize>(mem.storageSize()));
    }
} // namespace

TEST(StandInProcessorsOracle, AgainstNumpy)
{
    const std::vector<Type> types = {{PixelType::UByte, "uint8"}, {PixelType::Byte, "int8"},
                                     {PixelType::UShort, "uint16"}, {PixelType::Short, "int16"},
                                     {PixelType::Int, "int32"}, {PixelType::Float, "float32"}};
    struct Operation
    {
        const char* name;
        int filter;       // CommonFilters' "filter", or -1 for Basic Processing
        // Mean and binomial take no scale or offset; their zeros only fill the index entry.
        double scale;
        double offset;
    };
    // With -1 and 255 an input of 10 becomes 245. With 0.5 and -0.5 an input of 4 becomes 1.5, an
    // exact half, while 3 becomes 1.
    const std::vector<Operation> operations = {
        {"mean", 0, 0, 0}, {"binomial", 1, 0, 0}, {"basic", -1, -1.0, 255.0}, {"basic", -1, 0.5, -0.5}};
    // In 1 x 1 and 2 x 3 each pixel lies on a border, so edge handling decides the result; 37 x 23
    // adds an interior.
    const std::vector<std::pair<int, int>> sizes = {{1, 1}, {2, 3}, {37, 23}};

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("veltrano-filters-oracle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The fixed seed makes runs repeatable, but a row added in the middle of a table changes the
    // data of the cases after it.
    std::mt19937 random(20261213);
    std::ostringstream index;
    index << "[";
    // Names the files, places the commas and gives the total expected from the script: 6 types x 2
    // channel counts x 2 slice counts x 3 sizes x 4 operations = 288.
    int count = 0;
    for (const Type& type : types)
        for (int channels : {1, 3})
            for (int slices : {1, 3})
                for (const auto& [w, h] : sizes)
                    for (const Operation& op : operations)
                    {
                        // The descriptor takes slices before channels, the reverse of the loop
                        // order.
                        const ImageDescriptor d(type.type, w, h, slices, channels);
                        auto image = randomImage(d, random);
                        std::pair<std::shared_ptr<SharedImage>, DataComponentList> result;
                        if (op.filter >= 0)
                        {
                            CommonFiltersAlgorithm filters;
                            filters.filter.setValue(op.filter);
                            result = filters.processImage(*image, DataComponentList());
                        }
                        else
                        {
                            BasicProcessingAlgorithm basic;
                            basic.scale.setValue(op.scale);
                            basic.offset.setValue(op.offset);
                            result = basic.processImage(*image, DataComponentList());
                        }
                        ASSERT_NE(result.first, nullptr);
                        // The index states one dtype per case, for the input and the output file
                        // alike.
                        ASSERT_EQ(result.first->descriptor().pixelType, type.type);
                        const std::string name = "case" + std::to_string(count);
                        // Saved after processing, so the comparison relies on processImage leaving
                        // its input unchanged.
                        write(dir / (name + ".in"), *image->mem());
                        write(dir / (name + ".out"), *result.first->mem());
                        index << (count ? "," : "") << "{\"name\":\"" << name << "\",\"dtype\":\"" << type.numpy
                              << "\",\"width\":" << w << ",\"height\":" << h << ",\"slices\":" << slices
                              << ",\"channels\":" << channels << ",\"op\":\"" << op.name << "\",\"scale\":" << op.scale
                              << ",\"offset\":" << op.offset << "}";
                        ++count;
                    }
    index << "]";
    std::ofstream(dir / "index.json") << index.str();

    const std::string report = (dir / "oracle.txt").string();
    // The error stream follows the output into the report, so a script that fails to run explains
    // itself in the assertion text.
    const std::string command = "/usr/bin/python3 " + Testing::sourcePath("tests/processing/filters_oracle.py") + " " +
                                dir.string() + " > " + report + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(status, 0) << text.str();
    // The exit status alone would not show that the script saw each case; the line must name the
    // full count.
    EXPECT_NE(text.str().find(std::to_string(count) + " case(s), 0 mismatching"), std::string::npos) << text.str();
    // After a failing status the directory stays, with the files needed to repeat the comparison.
    if (status == 0)
        std::filesystem::remove_all(dir);
}
