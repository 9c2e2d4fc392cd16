// The settings store's new files ("<file>.new-<pid>-<n>", written beside the file and renamed over it) when the
// process writing one is killed before its rename: a real store in a forked child, killed inside its write. And
// the settings lock under processes that take it all the time: stores in forked children and a child that takes
// and releases the lock in a loop.
#include "Host/config/Configurable.h"
#include "Host/config/GlobalSettings.h"
#include "Host/config/Parameter.h"
#include "Host/core/Log.h"

#include <gtest/gtest.h>

#include <QLockFile>
#include <QTemporaryDir>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using namespace Veltrano;

namespace
{
    class SettingsHolder : public Configurable
    {
    public:
        Parameter<int> count{"count", 1, this};
    };

    std::string textOf(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::vector<std::string> namesIn(const std::string& directory)
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Stores a changed count in a child process that may write no file past 4 KiB: the write of its new file
    // (a copy of the larger settings file) passes that limit, and the child is killed with SIGKILL right there,
    // its new file written in part. Returns the child's process id.
    pid_t storeKilledWhileWriting(const std::string& directory)
    {
        const pid_t child = ::fork();
        if (child != 0)
            return child;
        const rlimit size{4096, 4096}, noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::signal(SIGXFSZ, [](int) { ::kill(::getpid(), SIGKILL); });
        ::setrlimit(RLIMIT_FSIZE, &size);
        GlobalSettings::setLocation(directory);
        SettingsHolder settings;
        settings.count.setValue(2);
        GlobalSettings::store("TestGroup", &settings);
        ::_exit(0); // the store was not killed
    }
}

// Before the fix a store killed inside the write of its new file left that file for good (33 of 100 SIGKILLs of
// a run left "VeltranoHost.ini.new-<pid>-0", a full copy of the settings); no later run removed it. Now the next
// run's store removes every new file whose process no longer runs, keeps one whose process still runs, and the
// settings file holds what was stored.
TEST(GlobalSettingsStoreTest, ANewFileThatAKilledStoreLeftIsRemovedByTheNextRun)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const std::string directory = temporary.path().toStdString();
    const std::string file = directory + "/VeltranoHost.ini";
    // Larger than the killed child may write.
    std::string content = "; kept by hand\n[TestGroup]\ncount=1\n";
    for (int i = 0; i < 1000; ++i)
        content += "; a note kept by hand, line " + std::to_string(i) + "\n";
    std::ofstream(file, std::ios::binary) << content;

    // A process that still runs, and a new file that bears its id.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t live = ::fork();
    ASSERT_GE(live, 0);
    if (live == 0)
    {
        ::close(gate[1]);
        char byte = 0;
        [[maybe_unused]] const ssize_t read = ::read(gate[0], &byte, 1);
        ::_exit(0);
    }
    ::close(gate[0]);
    const std::string liveName = "VeltranoHost.ini.new-" + std::to_string(live) + "-0";
    std::ofstream(directory + "/" + liveName, std::ios::binary) << content;

    const pid_t killed = storeKilledWhileWriting(directory);
    ASSERT_GT(killed, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    const std::string leftName = "VeltranoHost.ini.new-" + std::to_string(killed) + "-0";
    const std::string left = directory + "/" + leftName;
    ASSERT_TRUE(std::filesystem::exists(left)) << "the killed store left its new file";
    EXPECT_EQ(std::filesystem::file_size(left), 4096u);
    EXPECT_EQ(textOf(file), content) << "the settings file is as it was";

    // The next run.
    GlobalSettings::setLocation(directory);
    SettingsHolder settings;
    settings.count.setValue(3);
    GlobalSettings::store("TestGroup", &settings);
    EXPECT_EQ(namesIn(directory), (std::vector<std::string>{"VeltranoHost.ini", liveName}))
        << "the killed store's new file is gone, the live process's stays";
    SettingsHolder loaded;
    GlobalSettings::load("TestGroup", &loaded);
    EXPECT_EQ(loaded.count.value(), 3);
    std::string expected = content;
    expected.replace(expected.find("count=1"), 7, "count=3");
    EXPECT_EQ(textOf(file), expected);
    GlobalSettings::setLocation("");

    ::close(gate[1]);
    ASSERT_EQ(::waitpid(live, &status, 0), live);
}

namespace
{
    // Stores `rounds` counts into `group`, each read back from the file at once. 0 when every store landed and
    // the settings said nothing, 1 when a store did not land, 2 when one was reported as failed.
    int storeInALoop(const std::string& directory, const std::string& group, int rounds)
    {
        GlobalSettings::setLocation(directory);
        int warnings = 0;
        const int sink = Log::addSink(
            [&warnings](const Log::Record& record) {
                if (record.category == "GlobalSettings" && record.level >= 3)
                {
                    ++warnings;
                    std::fprintf(stderr, "%s\n", record.message.c_str());
                }
            },
            false);
        int result = 0;
        for (int round = 1; round <= rounds && result == 0; ++round)
        {
            SettingsHolder settings;
            settings.count.setValue(round);
            GlobalSettings::store(group, &settings);
            SettingsHolder loaded;
            GlobalSettings::load(group, &loaded);
            if (warnings > 0)
                result = 2;
            else if (loaded.count.value() != round)
                result = 1;
        }
        Log::removeSink(sink);
        GlobalSettings::setLocation("");
        return result;
    }
}

// Before the fix a store looked at the lock's name twice (is it there, is it a file); a lock that another process
// removed between the two looks read as "not a file", and the store was refused with a warning ("cannot be locked
// (its lock '...' is not a file); ... not stored"): two hosts storing at once, 1 of 45 rounds, a process cycling
// the lock, 5 of 10 runs. And a store that met a lock held for a moment waited QLockFile's 100 ms at the least;
// twenty such used up the run's wait, and every store after them was refused ("another program holds its lock").
// Now two processes store 150 times each beside a third that takes and releases the lock in a loop: no warning,
// and every store is in the file right after it.
TEST(GlobalSettingsStoreTest, TwoProcessesTakingTheLockInALoopStoreEveryValueWithoutAWarning)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const std::string directory = temporary.path().toStdString();
    constexpr int kRounds = 150;
    // A child that does not end by itself ends here, so that every wait below is bounded.
    constexpr unsigned kBoundS = 120;

    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    const pid_t cycler = ::fork();
    ASSERT_GE(cycler, 0);
    if (cycler == 0)
    {
        ::alarm(kBoundS);
        ::close(stop[1]);
        QLockFile lock(QString::fromStdString(directory + "/VeltranoHost.ini.lock"));
        pollfd stopped{stop[0], POLLIN, 0};
        while (::poll(&stopped, 1, 0) == 0)
        {
            if (lock.tryLock(0))
                lock.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        ::_exit(0);
    }
    ::close(stop[0]);

    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0)
    {
        ::alarm(kBoundS);
        ::close(stop[1]);
        ::_exit(storeInALoop(directory, "OtherHost", kRounds));
    }
    EXPECT_EQ(storeInALoop(directory, "ThisHost", kRounds), 0) << "1: a store did not land, 2: a warning";
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the other process: status " << status << " (exit 1: a store did not land, 2: a warning)";
    ::close(stop[1]);
    ASSERT_EQ(::waitpid(cycler, &status, 0), cycler);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the cycling process: status " << status;

    GlobalSettings::setLocation(directory);
    for (const char* group : {"ThisHost", "OtherHost"})
    {
        SettingsHolder loaded;
        GlobalSettings::load(group, &loaded);
        EXPECT_EQ(loaded.count.value(), kRounds) << group;
    }
    GlobalSettings::setLocation("");
}
