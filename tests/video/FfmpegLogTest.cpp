// FFmpeg's messages and ours share stderr, as a host's merged output does: each line must reach it in one
// write, or a line of one can land inside a line of the other when a thread is preempted between the pieces.
// Stderr goes to a sequenced-packet socket here, which keeps every write a record of its own.
#include "Stream/video/FfmpegLog.h"

#include "Host/core/Log.h"

#include <gtest/gtest.h>

extern "C"
{
#include <libavutil/log.h>
}

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace Veltrano;

namespace
{
    AVClass makeClass()
    {
        AVClass avClass{};
        avClass.class_name = "Prober";
        avClass.item_name = av_default_item_name;
        avClass.version = LIBAVUTIL_VERSION_INT;
        return avClass;
    }
    const AVClass kClass = makeClass();
    struct Context
    {
        const AVClass* avClass = &kClass;
    };

    // Points stderr at a sequenced-packet socket for its lifetime and collects each write as one record.
    class CapturedStderr
    {
    public:
        CapturedStderr()
        {
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, m_pair), 0);
            m_saved = ::dup(STDERR_FILENO);
            ::dup2(m_pair[1], STDERR_FILENO);
            ::close(m_pair[1]);
            m_reader = std::async(std::launch::async, [fd = m_pair[0]] {
                std::vector<std::string> records;
                char buffer[8192];
                for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                    records.emplace_back(buffer, static_cast<size_t>(n));
                return records;
            });
        }
        // Restores stderr; the socket's last writer is then gone, which ends the reader.
        std::vector<std::string> finish()
        {
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            EXPECT_EQ(m_reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            std::vector<std::string> records = m_reader.get();
            ::close(m_pair[0]);
            return records;
        }

    private:
        int m_pair[2] = {-1, -1};
        int m_saved = -1;
        std::future<std::vector<std::string>> m_reader;
    };
}

TEST(FfmpegLog, LinesOfBothLogsStayWholeWhenWrittenFromTwoThreads)
{
    FfmpegLog::writeWholeLines();
    FfmpegLog::writeWholeLines();  // a second call keeps the first
    av_log_set_level(AV_LOG_INFO);
    constexpr int kLines = 3000;

    CapturedStderr captured;
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::thread ffmpeg([started] {
        Context context;
        started.wait();
        for (int k = 0; k < kLines; ++k)
            av_log(&context, AV_LOG_WARNING, "ffmpeg line %d\n", k);
        av_log(&context, AV_LOG_DEBUG, "below the level\n");
    });
    go.set_value();
    for (int k = 0; k < kLines; ++k)
        Log::log(2, "Test", "our line " + std::to_string(k));
    ffmpeg.join();
    const std::vector<std::string> writes = captured.finish();

    const std::regex ours(R"(\[INFO\] Test: our line \d+\n)");
    const std::regex theirs(R"(\[Prober @ 0x[0-9a-f]+\] ffmpeg line \d+\n)");
    int ourLines = 0, theirLines = 0, broken = 0;
    for (const std::string& write : writes)
    {
        if (std::regex_match(write, ours))
            ++ourLines;
        else if (std::regex_match(write, theirs))
            ++theirLines;
        else if (++broken <= 3)
            ADD_FAILURE() << "not one whole line: \"" << write << '"';
    }
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(ourLines, kLines);
    EXPECT_EQ(theirLines, kLines);
}
