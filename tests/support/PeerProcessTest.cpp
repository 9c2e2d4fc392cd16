// PeerProcess: both outputs are read, a chatty stderr does not stall the stdout the test waits for, and only
// absolute program paths start.
#include "PeerProcess.h"

#include <gtest/gtest.h>

#include <string>

using Veltrano::Testing::PeerProcess;

namespace
{
    const std::string kShell = "/bin/sh";
}

TEST(PeerProcessTest, ReadsStdoutAndStderrApart)
{
    PeerProcess peer({kShell, "-c", "echo out-1; echo err-1 >&2; echo out-2; echo err-2 >&2; exit 3"});
    ASSERT_TRUE(peer.started()) << peer.startError();
    EXPECT_EQ(peer.waitForErrorLine("err-2"), std::optional<std::string>("err-2"));
    EXPECT_EQ(peer.readLine(), std::optional<std::string>("out-1"));
    EXPECT_EQ(peer.waitForLine("out-2"), std::optional<std::string>("out-2"));
    EXPECT_EQ(peer.waitForExit(), std::optional<int>(3));
    EXPECT_EQ(peer.errorLines(), (std::vector<std::string>{"err-1", "err-2"}));
}

// Before stderr was read, a peer that wrote more than a pipe holds to stderr before its stdout line blocked
// for good and the test's wait ran into its bound.
TEST(PeerProcessTest, LargeStderrDoesNotBlockStdout)
{
    PeerProcess peer({kShell, "-c", "head -c 300000 /dev/zero | tr '\\0' x >&2; echo >&2; echo ready"});
    ASSERT_TRUE(peer.started()) << peer.startError();
    peer.setEchoErrors(false);
    EXPECT_EQ(peer.waitForLine("ready"), std::optional<std::string>("ready"));
    EXPECT_EQ(peer.waitForExit(), std::optional<int>(0));
}

TEST(PeerProcessTest, StartsOnlyByAbsolutePath)
{
    PeerProcess relative({"sh", "-c", "true"});
    EXPECT_FALSE(relative.started());
    EXPECT_NE(relative.startError().find("absolute"), std::string::npos);

    const std::string found = PeerProcess::findProgram("sh");
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0], '/');
    PeerProcess absolute({found, "-c", "echo $0 >&2", "named"});
    ASSERT_TRUE(absolute.started()) << absolute.startError();
    EXPECT_EQ(absolute.readErrorLine(), std::optional<std::string>("named"));
    EXPECT_EQ(absolute.waitForExit(), std::optional<int>(0));

    EXPECT_TRUE(PeerProcess::findProgram("no-such-program-here").empty());
    PeerProcess missing({"/nonexistent/program"});
    EXPECT_FALSE(missing.started());
}
