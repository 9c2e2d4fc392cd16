// The settings store's new files ("<file>.new-<pid>-<n>", written beside the file and renamed over it) when the
// process writing one is killed before its rename: a real store in a forked child, killed inside its write.
#include "Host/config/Configurable.h"
#include "Host/config/GlobalSettings.h"
#include "Host/config/Parameter.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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
