// Numbers in reports, log lines, shaders and typed values under a locale whose decimal point is a comma: a Qt
// application sets the process locale from the environment, after which std::to_string and printf write
// "1,000000". The fixture builds a German locale of its own with localedef (no root: LOCPATH points at it) and
// skips where the machine has no locale sources to build it from.
#include "Host/core/String.h"

#include "Host/config/ValueText.h"
#include "Host/core/ByteSize.h"
#include "Host/imagemath/GlslText.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <string>

namespace Veltrano
{
    namespace
    {
        class LocaleNumbersTest : public ::testing::Test
        {
        protected:
            void SetUp() override
            {
                std::error_code error;
                m_folder = std::filesystem::temp_directory_path(error) /
                           ("veltrano-locale-" + std::to_string(::getpid()));
                std::filesystem::create_directories(m_folder, error);
                const std::string command = "localedef -i de_DE -f UTF-8 '" + (m_folder / "de_DE.UTF-8").string() +
                                            "' >/dev/null 2>&1";
                if (error || std::system(command.c_str()) != 0)
                    GTEST_SKIP() << "no de_DE locale can be built here (localedef or its sources are missing)";
                ::setenv("LOCPATH", m_folder.c_str(), 1);
                if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
                    GTEST_SKIP() << "the de_DE locale built does not load";
                // The hazard is live: a standard conversion writes a comma now.
                ASSERT_EQ(std::to_string(1.5), "1,500000");
            }

            void TearDown() override
            {
                std::setlocale(LC_ALL, "C");
                ::unsetenv("LOCPATH");
                std::error_code error;
                std::filesystem::remove_all(m_folder, error);
            }

            std::filesystem::path m_folder;
        };
    } // namespace

    TEST_F(LocaleNumbersTest, WrittenNumbersKeepTheirPoint)
    {
        struct Row
        {
            const char* what;
            std::string written;
            const char* expected;
        };
        // One row per formatter that reaches a report, the log, a shader or a peer.
        const Row rows[] = {
            {"a report's spacing", String::fixed(1.0, 6), "1.000000"},
            {"a negative fixed number", String::fixed(-0.125, 3), "-0.125"},
            {"a byte count", ByteSize::toString(1572864), "1.5 MB"},
            {"a shader literal", ImageMath::internal::glsl::literal(0.5), "0.5"},
            {"a whole shader literal", ImageMath::internal::glsl::literal(2.0), "2.0"},
            {"a small shader literal", ImageMath::internal::glsl::literal(1.25e-7), "1.25e-07"},
            {"nine significant digits", String::significant(1.0 / 3.0, 9), "0.333333333"},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.what);
            EXPECT_EQ(row.written, row.expected);
        }
    }

    TEST_F(LocaleNumbersTest, TypedNumbersReadTheSame)
    {
        EXPECT_EQ(ValueText::number("1.5"), std::optional<double>(1.5));
        EXPECT_FALSE(ValueText::number("1,5").has_value()) << "a comma is no decimal point in any locale";
        EXPECT_TRUE(ValueText::wholeNumber("1e3").has_value());
    }
} // namespace Veltrano
