// Shader generation without OpenGL: the operator texts, the naming of constants and their declarations, and
// the uploads, recorded by a GL::Program double. The assembled shaders of both trees also pass the reference
// GLSL compiler (glslangValidator) offline.
#include "Stream/imagemath/Expressions.h"

#include "Host/gl/Program.h"
#include "Host/imagemath/GpuEvaluator.h"
#include "ImageMathTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

using namespace Veltrano;
using namespace Veltrano::ImageMath;
using namespace Veltrano::ImageMath::internal;
using namespace Veltrano::ImageMathTest;

namespace
{
    using S = Scalar<double>;

    // Records every upload by uniform name.
    class RecordingProgram : public GL::Program
    {
    public:
        void setArgument(const char* name, double value) override { doubles[name] = value; }
        void setArgument(const char* name, const Eigen::Vector3d& value) override { vec3s[name] = value; }
        void setArgument(const char* name, const Eigen::Vector4d& value) override { vec4s[name] = value; }
        void setInt(const char* name, int value) override { ints[name] = value; }

        std::map<std::string, double> doubles;
        std::map<std::string, Eigen::Vector3d> vec3s;
        std::map<std::string, Eigen::Vector4d> vec4s;
        std::map<std::string, int> ints;
    };

    size_t count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
}

TEST(ImageMathShader, OperatorTexts)
{
    EXPECT_EQ(ImgOps::add().evalString("a", "b"), "(a)+(b)");
    EXPECT_EQ(ImgOps::minus().evalString("a", "b"), "(a)-(b)");
    EXPECT_EQ(ImgOps::mult().evalString("a", "b"), "(a)*(b)");
    EXPECT_EQ(ImgOps::divide().evalString("a", "b"), "(a)/(b)");
    EXPECT_EQ(ImgOps::greater().evalString("a", "b"), "greaterThan((a), (b))");
    EXPECT_EQ(ImgOps::less().evalString("a", "b"), "lessThan((a), (b))");
    EXPECT_EQ(ImgOps::pow2().evalString("x"), "(x)*(x)");
    // Comparisons of one-channel operands are widened to vectors and taken back to one float.
    const BinaryOpTpl<ImgOps::less, S, S> less(S(1), S(2), {});
    EXPECT_EQ(less.evalString(true), "float((lessThan((vec4(scalard0)), (vec4(scalard1)))).x)");
    const UnaryOpTpl<ImgOps::pow2, S> square(S(3), {});
    EXPECT_EQ(square.evalString(true), "(scalard0)*(scalard0)");
}

// Naming: an untagged scalar is "uninitialized"; tagging names it after its kind and the pass's counter;
// equal values in two leaves are two uniforms; channel-wise constants of 3 and 4 entries share a counter.
TEST(ImageMathShader, NamingAndDeclarations)
{
    const S alone(5);
    EXPECT_EQ(alone.evalString(false), "uninitialized");
    EXPECT_EQ(alone.evalString(true), "scalard0");

    const BinaryOpTpl<ImgOps::add, S, S> twins(S(2), S(2), {});
    EXPECT_EQ(twins.evalString(true), "(scalard0)+(scalard1)");
    std::string uniforms;
    std::vector<int> ints;
    twins.getUniformDefinitionList(uniforms, ints, "");
    EXPECT_EQ(uniforms, "uniform float scalard0;\nuniform float scalard1;\n");
    // A new pass numbers from 0 again.
    EXPECT_EQ(twins.evalString(true), "(scalard0)+(scalard1)");

    using C3 = ChannelWiseScalar<double, 3>;
    using C4 = ChannelWiseScalar<double, 4>;
    const BinaryOpTpl<ImgOps::add, C3, ChannelSwizzleViewTpl<C4>> mixed(
        C3({1, 2, 3}), ChannelSwizzleViewTpl<C4>(C4({1, 2, 3, 4}), {0, 1, 2}), {});
    EXPECT_EQ(mixed.evalString(true), "(channelWiseScalard0)+((channelWiseScalard1).xyz)");
    uniforms.clear();
    mixed.getUniformDefinitionList(uniforms, ints, "");
    EXPECT_EQ(uniforms, "uniform vec3 channelWiseScalard0;\nuniform vec4 channelWiseScalard1;\n");

    // A leaf visited twice in one pass finds its own entry and stops declaring.
    GlExprInterface::NameMap names;
    GlExprInterface::CounterMap counters;
    alone.tagAndAssignNames(names, counters, "");
    EXPECT_TRUE(alone.isDeclaring());
    alone.tagAndAssignNames(names, counters, "");
    EXPECT_FALSE(alone.isDeclaring());
    EXPECT_EQ(alone.glslName(), "scalard0");
    uniforms.clear();
    alone.getUniformDefinitionList(uniforms, ints, "");
    EXPECT_EQ(uniforms, "");
    RecordingProgram program;
    EXPECT_FALSE(alone.setArguments(program, ints, ""));
    EXPECT_TRUE(program.doubles.empty());
}

// Uploads under another prefix than the tagging one. Before the fix, every occurrence of the stored prefix was
// replaced: "sscalard0" tagged under "s" went up as "qqcalard0" under "q", the program had no such uniform, and
// the GPU used 0 for the constant. Now the prefix is taken off the front once.
TEST(ImageMathShader, UploadPrefixes)
{
    struct Row
    {
        const char* tagged;
        const char* uploaded;
        const char* expected;
    };
    const Row rows[] = {
        {"p", "q", "qscalard0"}, {"p", "", "scalard0"}, {"s", "q", "qscalard0"},
        {"a", "q", "qscalard0"}, {"0", "q", "qscalard0"}, {"", "q", "qscalard0"},
        {"s", "s", "sscalard0"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(row.tagged) + " -> " + row.uploaded);
        const S scalar(0.25);
        tagAndAssignNamesHelper(&scalar, row.tagged);
        EXPECT_EQ(scalar.glslName(), std::string(row.tagged) + "scalard0");
        RecordingProgram program;
        std::vector<int> ints;
        EXPECT_TRUE(scalar.setArguments(program, ints, row.uploaded));
        ASSERT_EQ(program.doubles.size(), 1u);
        EXPECT_EQ(program.doubles.begin()->first, row.expected);
        EXPECT_EQ(program.doubles.begin()->second, 0.25);
    }
    const ChannelWiseScalar<double, 4> colour({1, 2, 3, 4});
    tagAndAssignNamesHelper(&colour, "s");
    RecordingProgram program;
    std::vector<int> ints;
    colour.setArguments(program, ints, "q");
    ASSERT_EQ(program.vec4s.count("qchannelWiseScalard0"), 1u);
    EXPECT_EQ(program.vec4s["qchannelWiseScalard0"], Eigen::Vector4d(1, 2, 3, 4));
}

// The two trees of the stream: every constant leaf declares and uploads its own uniform (equal values twice),
// the image operand one sampler with its shift and scale, and the assembled shaders are valid GLSL 4.50.
TEST(ImageMathShader, StreamTrees)
{
    auto image = memoryImage(descriptor(PixelType::UByte, 64, 48, 1, 3, 10, 2));
    const Coordinates<SharedImage> coordinates(*image, PixelCoordinates);
    const FrameInputs in = frameInputs(image->descriptor(), 10);
    const auto checker = makeCheckerPattern(coordinates, in.amplitude, in.cellSize, in.threshold, in.levelScale, 3);
    const auto disc = makeDiscOverlay(*image, coordinates, in.discs[0].centre, in.discs[0].r2, in.discs[0].r2,
                                      in.shading, in.colour, in.indices, in.weight, in.outside);

    RecordingProgram checkerProgram;
    checker.evalString(true);
    std::vector<int> ints{0};
    checker.setArguments(checkerProgram, ints, "");
    EXPECT_EQ(checkerProgram.doubles.size(), 5u);
    EXPECT_EQ(checkerProgram.doubles["scalard0"], in.amplitude);
    EXPECT_EQ(checkerProgram.doubles["scalard1"], in.cellSize);
    EXPECT_EQ(checkerProgram.doubles["scalard2"], in.cellSize);

    RecordingProgram discProgram;
    const std::string discText = disc.evalString(true);
    std::string uniforms;
    disc.getUniformDefinitionList(uniforms, ints, "");
    EXPECT_EQ(count(uniforms, "uniform float scalard"), 5u);
    EXPECT_EQ(count(uniforms, "uniform vec3 channelWiseScalard"), 2u);
    EXPECT_EQ(count(uniforms, "uniform vec4 channelWiseScalard"), 1u);
    EXPECT_EQ(count(uniforms, "uniform sampler2D image0;"), 1u);
    ints = {0};
    disc.setArguments(discProgram, ints, "");
    EXPECT_EQ(discProgram.vec3s.size(), 2u);
    EXPECT_EQ(discProgram.vec4s.size(), 1u);
    EXPECT_EQ(discProgram.ints["image0"], 0);
    EXPECT_EQ(discProgram.doubles["image0_shift"], 10.0);
    EXPECT_EQ(discProgram.doubles["image0_scale"], 2.0);
    EXPECT_EQ(discProgram.doubles.size(), 7u);

    // Offline validation of the assembled shaders, for a 2D and a 3D target of each drawable type.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("imagemath-glsl-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    int n = 0;
    for (PixelType type : {PixelType::UByte, PixelType::UShort, PixelType::Byte, PixelType::Short, PixelType::Float,
                           PixelType::HalfFloat})
        for (int slices : {1, 12})
            for (int channels : {1, 4})
            {
                auto target = memoryImage(descriptor(type, 13, 11, slices, channels));
                const Coordinates<SharedImage> c(*target, PixelCoordinates);
                const FrameInputs f = frameInputs(target->descriptor(), 0);
                const Array<SharedImage> array(*target);
                const std::string texts[] = {
                    GpuEvaluator::fragmentShaderText(
                        array, makeCheckerPattern(c, f.amplitude, f.cellSize, f.threshold, f.levelScale, channels)),
                    GpuEvaluator::fragmentShaderText(
                        array, makeDiscOverlay(*target, c, f.discs[1].centre, f.discs[1].r2, f.discs[1].r2, f.shading,
                                               f.colour, f.indices, f.weight, f.outside)),
                    GpuEvaluator::vertexShaderText()};
                for (int k = 0; k < 3; ++k)
                {
                    ASSERT_FALSE(texts[k].empty());
                    const auto file = dir / ("shader" + std::to_string(n++) + (k == 2 ? ".vert" : ".frag"));
                    std::ofstream(file) << texts[k];
                    const std::string command = std::string(VELTRANO_GLSLANG) + " " + file.string() + " > " +
                                                (dir / "log.txt").string() + " 2>&1";
                    std::ifstream log;
                    const int status = std::system(command.c_str());
                    log.open(dir / "log.txt");
                    std::stringstream message;
                    message << log.rdbuf();
                    EXPECT_EQ(status, 0) << texts[k] << "\n" << message.str();
                }
            }
    std::filesystem::remove_all(dir);
}
