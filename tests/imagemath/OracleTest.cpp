// Both trees of the simulated stream against an independent numpy oracle (oracle.py), byte for byte: every
// pass of a frame (the checker, then five discs that overlap and make 8-bit stores wrap) for the eight element
// types and half float, with and without a shift and scale, on 2D images of 1 to 4 channels and on a volume of
// 12 slices. Each disc drawn within its box gives the bytes of the whole pass.
#include "Stream/imagemath/Expressions.h"

#include "ImageMathTestSupport.h"
#include "Host/testing/TestPaths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

using namespace Veltrano;
using namespace Veltrano::ImageMathTest;

TEST(ImageMathOracle, FramesMatchNumpy)
{
    struct Shape
    {
        int w, h, s, c;
    };
    const Shape shapes[] = {{7, 5, 1, 3}, {100, 100, 1, 1}, {64, 48, 1, 1}, {64, 48, 1, 2},
                            {64, 48, 1, 3}, {64, 48, 1, 4}, {13, 11, 12, 2}};
    const PixelType types[] = {PixelType::Byte,  PixelType::UByte, PixelType::Short,  PixelType::UShort,
                               PixelType::Int,   PixelType::UInt,  PixelType::Float,  PixelType::Double,
                               PixelType::HalfFloat};
    const std::pair<double, double> shiftScales[] = {{0, 1}, {10, 2}};

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("imagemath-oracle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream cases(dir / "cases.txt");
    cases << std::setprecision(17);
    int n = 0;
    for (const Shape& shape : shapes)
        for (PixelType type : types)
            for (const auto& [shift, scale] : shiftScales)
            {
                const ImageDescriptor d = descriptor(type, shape.w, shape.h, shape.s, shape.c, shift, scale);
                auto image = memoryImage(d);
                const FrameInputs in = frameInputs(d, (n * 37) % 360, n % 3);
                const std::string name = "case" + std::to_string(n++);
                std::ofstream out(dir / (name + ".bin"), std::ios::binary);
                auto write = [&] {
                    const auto b = bytes(*image);
                    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
                };
                // The same passes with each disc in its box (where the types allow one) give the same bytes.
                auto boxed = memoryImage(d);
                assignChecker(*image, in);
                assignChecker(*boxed, in);
                write();
                for (const Disc& disc : in.discs)
                {
                    assignDisc(*image, in, disc);
                    assignDiscInBox(*boxed, in, disc);
                    EXPECT_EQ(bytes(*boxed), bytes(*image)) << name;
                    write();
                }
                cases << name << " " << std::hex << static_cast<unsigned>(type) << std::dec << " " << shape.w << " "
                      << shape.h << " " << shape.s << " " << shape.c << " " << shift << " " << scale << " "
                      << in.cellSize << " " << in.discs.size();
                for (const Disc& disc : in.discs)
                    cases << " " << disc.centre[0] << " " << disc.centre[1] << " " << disc.centre[2] << " " << disc.r2;
                cases << "\n";
            }
    cases.close();

    const std::string oracle = Testing::sourcePath("tests/imagemath/oracle.py");
    const std::string command = std::string(VELTRANO_NUMPY_PYTHON) + " " + oracle + " " + dir.string() + " > " +
                                (dir / "oracle.txt").string() + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream report(dir / "oracle.txt");
    std::stringstream text;
    text << report.rdbuf();
    EXPECT_EQ(status, 0) << text.str();
    EXPECT_NE(text.str().find("126 case(s), 0 mismatching"), std::string::npos) << text.str();
    if (status == 0)
        std::filesystem::remove_all(dir);
}
