// The remote video stream against servers that misbehave, on 127.0.0.1: hosts that never answer a connection
// cost the GUI thread at most one connection time-out, and a hand-written server (hostile_video_server.py)
// that floods the video channel with one-byte messages, with garbage behind valid headers, or with real
// packets faster than a slow receiver decodes them leaves memory, the log and the rate figure bounded and the
// process idle once the flood ends; a server that changes the codec id with every packet leaves the log at a
// line a second per kind; and a server that stops answering holds the stream's close for one closing limit.
// Connections that never come up are reported once, with their reason, and a stalled server never holds the
// GUI thread. And the other way round: clients that flood the live streaming server's two channels with
// connections, refusals and messages leave its log at about a line a second per kind, its memory flat and the
// server usable.
// VELTRANO_FLOOD_SECONDS sets the flood's length (3 s by default); the figures are printed as "FIGURE" lines.
#include "Stream/video/RemoteVideoStream.h"
#include "Stream/video/RemoteVideoStreamController.h"

#include "../network/NetworkTestSupport.h"
#include "../network/SocketTestSupport.h"
#include "DecoderTestSupport.h"
#include "FreePort.h"
#include "LiveVideoTestSupport.h"
#include "VideoTestSupport.h"

#include "Host/core/ByteBuffer.h"
#include "Host/core/LogCapture.h"
#include "Host/testing/LogLineBound.h"
#include "Host/core/ScopeGuard.h"
#include "Host/testing/TestPaths.h"
#include "PeerProcess.h"
#include "RawSocketPeer.h"
#include "SilentHost.h"
#include "Host/config/PropertiesIO.h"
#include "ResidentPeak.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/network/WebsocketServer.h"
#include "Stream/video/LiveStreamingAlgorithm.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELTRANO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELTRANO_TEST_SANITIZED 1
#endif
#endif

namespace Veltrano
{
    namespace
    {
        using namespace std::chrono_literals;
        using Testing::PeerProcess;
        using Testing::RawSocketPeer;

#ifdef VELTRANO_TEST_SANITIZED
        constexpr bool kSanitized = true;
#else
        constexpr bool kSanitized = false;
#endif
        const char* const decoderCategory = "Stream.VideoDecoder";
        // What one channel's connection may take from the GUI thread: its time-out, and slack for a loaded
        // machine and the sanitizers.
        constexpr auto kConnectTimeOut = 5000ms;
        constexpr auto kSlack = kSanitized ? 3000ms : 1500ms;
        // The GUI thread only starts the attempt; the rest is a loaded machine's scheduling.
        constexpr auto kGuiGap = kSanitized ? 2500ms : 1000ms;

        double processCpuSeconds()
        {
            timespec t{};
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
        }

        int floodSeconds()
        {
            const char* text = std::getenv("VELTRANO_FLOOD_SECONDS");
            const int seconds = text ? std::atoi(text) : 0;
            return seconds > 0 ? seconds : 3;
        }

        // Real packets for the hostile server: a 48-frame MPEG-4 stream (key frames at 0, 1 and every 12th), each
        // packet as a 4-byte little-endian length and the payload. Empty on failure.
        std::string writePacketFile(const Testing::TempDir& dir, std::vector<std::vector<uint8_t>>* packetsOut)
        {
            const std::string stream = dir.path("ref.m4v");
            if (!Testing::encodeReferenceStream("mpeg4", 320, 240, 48, stream))
                return {};
            const auto packets = Testing::parsePackets("mpeg4", stream);
            if (packets.size() != 48u)
                return {};
            std::vector<uint8_t> file;
            for (const auto& p : packets)
            {
                const auto n = static_cast<uint32_t>(p.size());
                for (int b = 0; b < 4; ++b)
                    file.push_back(static_cast<uint8_t>(n >> (8 * b)));
                file.insert(file.end(), p.begin(), p.end());
            }
            const std::string packetFile = dir.path("packets.bin");
            if (!Testing::writeFile(packetFile, file))
                return {};
            if (packetsOut)
                *packetsOut = packets;
            return packetFile;
        }

        // The hostile server's ports from its "PORTS <video> <control>" line; (0, 0) when it did not come.
        std::pair<int, int> serverPorts(PeerProcess& peer)
        {
            const auto ports = peer.waitForLine("PORTS ");
            int videoPort = 0, controlPort = 0;
            if (ports)
                std::istringstream(ports->substr(6)) >> videoPort >> controlPort;
            return {videoPort, controlPort};
        }

        // What stays the same across the lines of one kind: for FFmpeg's lines ("[h264 @ 0x55d0...] no frame!")
        // the context's name and the text up to its first figure or colon; for ours the category and the same
        // part of the text. A summary line counts for the kind of the line it ends with.
        std::string kindOf(const std::string& category, std::string text)
        {
            static const std::string summaryMark = " similar lines held back, the last: ";
            const size_t summary = text.find(summaryMark);
            if (summary != std::string::npos)
                text = text.substr(summary + summaryMark.size());
            std::string prefix = category;
            // "[<name> @ 0x<address>] <text>", the name without blanks.
            const size_t at = text.find(" @ 0x");
            const size_t end = at == std::string::npos ? at : text.find("] ", at);
            if (!text.empty() && text[0] == '[' && end != std::string::npos && text.find(' ') == at)
            {
                prefix = "FFmpeg " + text.substr(1, at - 1);
                text = text.substr(end + 2);
            }
            return prefix + " | " + text.substr(0, text.find_first_of("0123456789:"));
        }

        // The count a summary line stands for; 1 for any other line.
        uint64_t linesStoodFor(const std::string& text)
        {
            const size_t at = text.find(" similar lines held back, the last: ");
            if (at == std::string::npos)
                return 1;
            return std::stoull(text.substr(0, text.find(' ')));
        }
    } // namespace

    namespace
    {
        // A log line's shape: its category and text with every run of digits as '#'; a summary line counts for
        // the shape of the line it ends with.
        std::string shapeOf(const Log::Record& record)
        {
            static const std::string summaryMark = " similar lines held back, the last: ";
            std::string text = record.message;
            const size_t summary = text.find(summaryMark);
            if (summary != std::string::npos)
                text = text.substr(summary + summaryMark.size());
            std::string shape = record.category + " | ";
            for (size_t i = 0; i < text.size() && text[i] != '\n' && shape.size() < 160; ++i)
            {
                if (std::isdigit(static_cast<unsigned char>(text[i])))
                {
                    shape += '#';
                    while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))
                        ++i;
                }
                else
                    shape += text[i];
            }
            return shape;
        }

        struct ServerFloodRow
        {
            const char* name;
            bool videoChannel;      // the flood's connections go to the video port, else to the control port
            bool holdControl;       // a control client holds the control slot throughout
            bool holdVideo;         // a video client holds the video slot (a run) throughout
            bool messages;          // the held control client sends messages instead of connections coming
            std::function<void(RawSocketPeer&)> act;  // after an upgrade that succeeded, before the end
            bool resetAtEnd;
            // Lines of ours of the kinds the flood caused: the limiter summarised one of them, or the gate of
            // the server's clients counted them.
            std::vector<std::string> floodedLines;
        };
    } // namespace

    // Each row floods a fresh live streaming server (MPEG-4, fed 50 frames a second) for the set time from two
    // threads. Every kind of line of the server and its encoder goes out about once a second (the first, then
    // one a second with the count; one more when the servers stop), the kind the flood causes was summarised,
    // resident memory grows by less than 64 MiB, and afterwards a remote video stream connects and gets
    // pictures. Every line counted is printed by shape, with the lines of the network layer beside them.
    TEST(LiveStreamingServerHostile, ClientFloodsLeaveTheLogAtALineASecondPerKind)
    {
        const int seconds = floodSeconds();
        const std::string reconfiguration =
            PropertiesIO::saveToString(Properties("someSetting"), 1, "").value_or(std::string());
        const ServerFloodRow rows[] = {
            {"control: upgrade, unmasked frame, close", false, false, false, false,
             [](RawSocketPeer& peer) { peer.sendUnmasked("hello"); }, false,
             {"Established control channel to remote host: ", "Control client "}},
            {"control: upgrade, reset", false, false, false, false, [](RawSocketPeer&) {}, true,
             {"Established control channel to remote host: ", "Control client "}},
            {"control: refused while another client holds the slot", false, true, false, false, [](RawSocketPeer&) {},
             false,
             {"is trying to connect, but another client is already registered",
              "Ignoring disconnection from control client "}},
            {"video: upgrade, close (a run each)", true, false, false, false, [](RawSocketPeer&) {}, false,
             {"Starting streaming to video client ", "start streaming: ", "Stopping streaming.",
              "stopped streaming: "}},
            {"video: refused while another client is served", true, false, true, false, [](RawSocketPeer&) {}, false,
             {"is trying to connect while we are streaming", "Ignoring disconnection from video client "}},
            {"control: reconfiguring messages while a client is served", false, true, true, true, [](RawSocketPeer&) {},
             false, {"[Server] Reconfiguring VideoEncoder to: "}},
        };
        for (const ServerFloodRow& row : rows)
        {
            SCOPED_TRACE(row.name);
            Testing::ManualImageStream input;
            input.openAsync().wait();
            input.startAsync().wait();
            LiveStreamingAlgorithm server(input);
            int videoPort = 0;
            int controlPort = 0;
            std::tie(videoPort, controlPort) = Testing::serveOnFreePorts(server);
            ASSERT_EQ(server.status(), 0);
            Testing::FrameFeeder feeder(input, [](int counter) { return Testing::makeFrame(320, 240, 3, counter); },
                                        20ms);

            std::vector<Log::Record> records;
            std::atomic<uint64_t> rounds{0};
            double runSeconds = 0.0;
            size_t bound = 0;
            long long growth = 0;
            {
                const Testing::LogLineBound lineBound;
                LogCapture capture(1);
                Testing::ResidentPeak resident;
                const auto begin = std::chrono::steady_clock::now();
                std::unique_ptr<RawSocketPeer> heldControl;
                std::unique_ptr<RawSocketPeer> heldVideo;
                if (row.holdControl)
                {
                    heldControl = std::make_unique<RawSocketPeer>(controlPort);
                    ASSERT_TRUE(heldControl->upgrade());
                }
                if (row.holdVideo)
                {
                    heldVideo = std::make_unique<RawSocketPeer>(videoPort);
                    ASSERT_TRUE(heldVideo->upgrade());
                    ASSERT_TRUE(Testing::eventually([&] { return server.isCurrentlyStreaming(); }));
                }
                const auto deadline = begin + std::chrono::seconds(seconds);
                std::vector<std::thread> flooders;
                if (row.messages)
                {
                    // One client's messages, a thousand a second: each one reconfigures the input and reopens the
                    // encoder at its next frame.
                    flooders.emplace_back([&] {
                        while (std::chrono::steady_clock::now() < deadline && heldControl->sendMasked(reconfiguration))
                        {
                            ++rounds;
                            std::this_thread::sleep_for(1ms);
                        }
                    });
                }
                else
                {
                    for (int t = 0; t < 2; ++t)
                        flooders.emplace_back([&] {
                            const int port = row.videoChannel ? videoPort : controlPort;
                            while (std::chrono::steady_clock::now() < deadline)
                            {
                                RawSocketPeer peer(port);
                                if (peer.upgrade())
                                    row.act(peer);
                                if (row.resetAtEnd)
                                    peer.reset();
                                ++rounds;
                            }
                        });
                }
                for (std::thread& flooder : flooders)
                    flooder.join();
                heldControl.reset();
                heldVideo.reset();
                growth = resident.growth();

                // Afterwards a viewer is served: its slot comes free once the held clients' departures are seen,
                // so a refused first attempt is tried again.
                RemoteVideoStream remote;
                remote.setUseHardwareAcceleration(false);
                Testing::FrameCollector frames(remote, false);
                bool connected = false;
                for (int attempt = 0; attempt < 3 && !connected; ++attempt)
                    connected = remote.tryConnect("127.0.0.1", videoPort, controlPort);
                EXPECT_TRUE(connected);
                EXPECT_TRUE(frames.waitFor(3));
                remote.closeAsync().wait_for(30s);
                server.stopServers();
                runSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
                records = capture.records();
                bound = lineBound.perKey();
            }

            struct Kind
            {
                int lines = 0;
                uint64_t stoodFor = 0;
            };
            std::map<std::string, Kind> ours;
            std::map<std::string, Kind> others;
            for (const Log::Record& record : records)
            {
                const bool mine = record.category == "Stream.LiveStreamingAlgorithm" ||
                                  record.category == "Stream.VideoEncoder";
                Kind& kind = (mine ? ours : others)[shapeOf(record)];
                ++kind.lines;
                kind.stoodFor += record.count;
            }
            int ourLines = 0, otherLines = 0, ourShown = 0, otherShown = 0;
            for (const Log::Record& record : records)
            {
                const bool mine = record.category == "Stream.LiveStreamingAlgorithm" ||
                                  record.category == "Stream.VideoEncoder";
                (mine ? ourLines : otherLines) += 1;
                // What the log shows by default (info and above).
                if (record.level >= 2)
                    (mine ? ourShown : otherShown) += 1;
            }
            std::cout << "FIGURE server flood '" << row.name << "': " << rounds.load() << " rounds in " << seconds
                      << " s (" << runSeconds << " s with the viewer afterwards); " << ourLines
                      << " lines of the server and its encoder (" << ourShown << " at info and above), "
                      << otherLines << " of the network layer (" << otherShown
                      << " at info and above); resident growth " << growth / (1024 * 1024)
                      << " MiB; per shape (lines, events they stand for):" << std::endl;
            for (const auto* table : {&ours, &others})
                for (const auto& [name, kind] : *table)
                    std::cout << "FIGURE   " << name << ": " << kind.lines << ", " << kind.stoodFor << std::endl;

            // A sanitized run starts a run (and its encoder) far more slowly.
            EXPECT_GT(rounds.load(), static_cast<uint64_t>(seconds) * (kSanitized ? 5 : 20)) << "the flood did not flow";
            // Each kind within what the log's repeat limit lets a kind write in the time it had.
            for (const auto& [name, kind] : ours)
                EXPECT_LE(size_t(kind.lines), bound) << name;
            // The limit held the flood's lines back: a count of a kind the flood caused, or of the gate that the
            // server's lines about its clients pass with its WebSocket servers' (so its last line may be theirs).
            bool summarised = false;
            for (const auto& [name, kind] : ours)
                for (const std::string& line : row.floodedLines)
                    summarised = summarised ||
                                 (name.find(line) != std::string::npos && kind.stoodFor > uint64_t(kind.lines));
            for (const Log::Record& record : records)
                summarised = summarised || (record.count > 1 && record.message.find(" held back") != std::string::npos &&
                                            record.message.find(", the last: ") != std::string::npos);
            EXPECT_TRUE(summarised) << "no summary for '" << row.floodedLines.front() << "' or its kind";
            if (!kSanitized)
            {
                EXPECT_LT(growth, 64LL * 1024 * 1024);
            }
        }
    }

    // Connections to hosts that do not answer. Through the panel the GUI thread is never away for long, the
    // panel returns to "Start", and the stream keeps the state its contract names (unchanged after a failed
    // control connection, Open after a failed video connection); a panel refreshed while it connects keeps
    // Start disabled, so a press then starts nothing; a direct tryConnect returns after the silent channel's
    // time-out.
    TEST(RemoteVideoStreamConnect, SilentHostsAreGivenUpAfterTheTimeOutAndNotOnTheGuiThread)
    {
        // The stream takes ports up to 50000 only.
        Testing::SilentHost silent(kConnectTimeOut, Testing::SilentHost::PortRange{20000, 49999});
        ASSERT_GT(silent.port(), 0);
        ASSERT_TRUE(silent.full());
        const auto [freeVideo, controlPort] = Testing::twoFreePorts();
        (void)freeVideo;
        Network::WebsocketServer<std::string> control("127.0.0.1", controlPort, 1);
        ASSERT_TRUE(control.run());

        const struct
        {
            const char* name;
            int videoPort;
            int controlPort;
            Stream::State after;
            // The selection changes while the attempt runs, which refreshes the panel; Start is pressed then.
            bool reselected;
        } rows[] = {
            {"silent control channel", controlPort, silent.port(), Stream::Closed, false},
            {"silent video channel", silent.port(), controlPort, Stream::Open, false},
            {"silent control channel, selected again while connecting", controlPort, silent.port(), Stream::Closed,
             true},
        };
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            RemoteVideoStream remote;
            RemoteVideoStreamController panel(&remote);
            panel.init();
            auto* button = panel.findChild<QPushButton*>("pushButtonStart");
            ASSERT_NE(button, nullptr);
            panel.findChild<QSpinBox*>("spinBoxVideoPort")->setValue(row.videoPort);
            panel.findChild<QSpinBox*>("spinBoxControlPort")->setValue(row.controlPort);

            // A 10 ms tick on the GUI thread: the longest time between two ticks is how long the thread was away.
            Testing::GapProbe probe(10ms);
            button->click();
            if (row.reselected)
            {
                panel.onSelectedDataChanged(DataList{&remote});
                EXPECT_FALSE(button->isEnabled());
                EXPECT_EQ(button->text(), "Connecting ...");
                EXPECT_FALSE(panel.findChild<QSpinBox*>("spinBoxVideoPort")->isEnabled());
                button->click();
            }
            ASSERT_TRUE(Testing::spinGuiUntil([&] { return button->isEnabled(); }, 30s));
            const qint64 longestGap = probe.longestUntilNow();
            std::cout << "FIGURE GUI thread's longest gap while connecting (" << row.name << "): " << longestGap
                      << " ms" << std::endl;
            EXPECT_EQ(button->text(), "Start");
            EXPECT_LE(longestGap, kGuiGap.count());
            EXPECT_EQ(remote.currentState(), row.after);
            remote.closeAsync().wait_for(10s);
            if (row.reselected)
                continue;

            RemoteVideoStream direct;
            const auto begin = std::chrono::steady_clock::now();
            EXPECT_FALSE(direct.tryConnect("127.0.0.1", row.videoPort, row.controlPort));
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
            std::cout << "FIGURE tryConnect towards a " << row.name << ": " << took.count() << " ms" << std::endl;
            EXPECT_GE(took, kConnectTimeOut - 100ms);
            EXPECT_LE(took, kConnectTimeOut + kSlack);
            EXPECT_EQ(direct.currentState(), row.after);
            direct.closeAsync().wait_for(10s);
        }
        control.stop();
    }

    // Connections that never come up, pressed through the panel: within the connect time-out (and slack) the
    // stream logs exactly one warning naming the channel and the reason, the panel's status line shows that
    // text, and nothing more is logged about it while the panel refreshes afterwards.
    TEST(RemoteVideoStreamConnect, ConnectionsThatNeverComeUpSayWhyOnce)
    {
        const struct
        {
            const char* name;
            const char* mode;  // of hostile_video_server.py; null: nothing listens on either port
            const char* channel;
            const char* what;  // what the warning says became of the channel
        } rows[] = {
            {"nothing listens", nullptr, "control", " did not come up: connect: Connection refused"},
            {"both connections accepted, no handshake answered", "mute", "control",
             " did not come up within 5 s: no answer to the opening handshake yet"},
            {"the video handshake is not answered", "mute-video", "video",
             " did not come up within 5 s: no answer to the opening handshake yet"},
            {"the video connection is closed at once", "close-video", "video",
             " did not come up: handshake: "},
            // It came up: what ended it is said, not a time-out it never waited for.
            {"the video connection is closed right after its handshake", "close-after-handshake", "video",
             " came up, then ended: closed by the server"},
        };
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            std::unique_ptr<PeerProcess> peer;
            int videoPort = 0, controlPort = 0;
            if (row.mode)
            {
                peer = std::make_unique<PeerProcess>(PeerProcess::python(
                    Testing::sourcePath("tests/video/hostile_video_server.py"), {row.mode, "0"}));
                ASSERT_TRUE(peer->started()) << peer->startError();
                std::tie(videoPort, controlPort) = serverPorts(*peer);
            }
            else
                std::tie(videoPort, controlPort) = Testing::twoFreePorts();
            ASSERT_GT(videoPort, 0);

            LogCapture capture(2);
            RemoteVideoStream remote;
            remote.setUseHardwareAcceleration(false);
            RemoteVideoStreamController panel(&remote);
            panel.init();
            auto* button = panel.findChild<QPushButton*>("pushButtonStart");
            auto* status = panel.findChild<QLabel*>("labelStatus");
            ASSERT_NE(status, nullptr);
            panel.findChild<QSpinBox*>("spinBoxVideoPort")->setValue(videoPort);
            panel.findChild<QSpinBox*>("spinBoxControlPort")->setValue(controlPort);

            const auto warnings = [&] {
                std::vector<std::string> texts;
                for (const Log::Record& record : capture.records())
                    if (record.category == "Stream.RemoteVideoStream" && record.level == 3)
                        texts.push_back(record.message);
                return texts;
            };
            const auto begin = std::chrono::steady_clock::now();
            button->click();
            ASSERT_TRUE(Testing::spinGuiUntil([&] { return !warnings().empty(); }, kConnectTimeOut + 2 * kSlack));
            const auto tookMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
            ASSERT_TRUE(Testing::spinGuiUntil([&] { return button->isEnabled(); }, 30s));
            // Two refreshes of the panel: neither repeats the warning.
            panel.updateStats();
            panel.updateStats();
            const std::vector<std::string> lines = warnings();
            std::cout << "FIGURE " << row.name << ": after " << tookMs.count() << " ms: "
                      << (lines.empty() ? std::string("(none)") : lines.front()) << std::endl;
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_LE(tookMs, kConnectTimeOut + kSlack);
            EXPECT_NE(lines.front().find(std::string("The ") + row.channel + " channel to 127.0.0.1:"),
                      std::string::npos);
            EXPECT_NE(lines.front().find(row.what), std::string::npos);
            EXPECT_EQ(status->text().toStdString(), lines.front());
            EXPECT_EQ(remote.linkProblem(), lines.front());
            EXPECT_EQ(button->text(), "Start");
            EXPECT_NE(remote.currentState(), Stream::Running);
            remote.closeAsync().wait_for(10s);
            if (peer)
                peer->closeInput();
        }
    }

    // A server that goes away after the link came up (the process ends, closing both connections): the first
    // look at the link reports the closed channel with one warning, and later looks repeat the text, not the
    // line.
    TEST(RemoteVideoStreamConnect, AChannelTheServerClosesIsReportedOnce)
    {
        PeerProcess peer(PeerProcess::python(Testing::sourcePath("tests/video/hostile_video_server.py"),
                                             {"one-byte", "0"}));
        ASSERT_TRUE(peer.started()) << peer.startError();
        const auto [videoPort, controlPort] = serverPorts(peer);
        ASSERT_GT(videoPort, 0);
        RemoteVideoStream remote;
        remote.setUseHardwareAcceleration(false);
        ASSERT_TRUE(remote.tryConnect("127.0.0.1", videoPort, controlPort));
        ASSERT_TRUE(peer.waitForLine("FLOODED "));
        EXPECT_EQ(remote.linkProblem(), "");

        LogCapture capture(3);
        peer.closeInput();
        ASSERT_TRUE(peer.waitForExit());
        ASSERT_TRUE(Testing::eventually([&] { return !remote.linkProblem().empty(); }));
        const std::string problem = remote.linkProblem();
        EXPECT_EQ(remote.linkProblem(), problem);
        int lines = 0;
        for (const Log::Record& record : capture.records())
            lines += record.category == "Stream.RemoteVideoStream" && record.message == problem ? 1 : 0;
        std::cout << "FIGURE server gone: " << problem << std::endl;
        EXPECT_EQ(lines, 1);
        EXPECT_EQ(problem.rfind("The server closed the ", 0), 0u) << problem;
        remote.closeAsync().wait_for(30s);
        EXPECT_EQ(remote.linkProblem(), problem) << "a close of ours does not clear what happened";
    }

    // A server that stops answering (SIGSTOP, as a hung process) while the stream runs: what the GUI thread
    // does with the stream (the host's end-of-loop report reads its configuration, the panel refreshes, and
    // then Stop closes it against the stalled server) never holds the event loop longer than 100 ms; the
    // configuration read answers at once. The longest gap is printed.
    TEST(RemoteVideoStreamStall, AStalledServerNeverHoldsTheGuiThread)
    {
        constexpr qint64 kGapBound = kSanitized ? 300 : 100;
        PeerProcess peer(PeerProcess::python(Testing::sourcePath("tests/video/hostile_video_server.py"),
                                             {"one-byte", "0"}));
        ASSERT_TRUE(peer.started()) << peer.startError();
        const auto [videoPort, controlPort] = serverPorts(peer);
        ASSERT_GT(videoPort, 0);

        RemoteVideoStream remote;
        remote.setUseHardwareAcceleration(false);
        RemoteVideoStreamController panel(&remote);
        panel.init();
        auto* button = panel.findChild<QPushButton*>("pushButtonStart");
        panel.findChild<QSpinBox*>("spinBoxVideoPort")->setValue(videoPort);
        panel.findChild<QSpinBox*>("spinBoxControlPort")->setValue(controlPort);
        button->click();
        ASSERT_TRUE(Testing::spinGuiUntil([&] { return button->isEnabled(); }, 30s));
        ASSERT_EQ(button->text(), "Stop");
        ASSERT_TRUE(peer.waitForLine("FLOODED "));
        ASSERT_TRUE(Testing::spinGuiUntil([&] { return remote.currentState() == Stream::Running; }, 10s));
        ASSERT_EQ(::kill(peer.pid(), SIGSTOP), 0);
        Utils::ScopeGuard resume([&] { ::kill(peer.pid(), SIGCONT); });

        Testing::GapProbe probe(10ms);
        // The reads a host and its panels make, several a second, for three seconds.
        qint64 longestRead = 0;
        QTimer reads;
        QObject::connect(&reads, &QTimer::timeout, [&] {
            QElapsedTimer clock;
            clock.start();
            Properties settings;
            remote.configuration(&settings);
            (void)remote.describe();
            panel.updateStats();
            longestRead = std::max(longestRead, clock.elapsed());
        });
        reads.start(100);
        QElapsedTimer window;
        window.start();
        ASSERT_TRUE(Testing::spinGuiUntil([&] { return window.elapsed() >= 3000; }, 10s));
        reads.stop();
        const qint64 readsGap = probe.longestUntilNow();

        button->click();
        ASSERT_TRUE(Testing::spinGuiUntil([&] { return button->isEnabled(); }, 30s));
        const qint64 longestGap = probe.longestUntilNow();
        std::cout << "FIGURE stalled server: GUI thread's longest gap " << readsGap << " ms while reading, "
                  << longestGap << " ms with the close; longest read " << longestRead << " ms" << std::endl;
        EXPECT_EQ(button->text(), "Start");
        EXPECT_EQ(remote.currentState(), Stream::Closed);
        EXPECT_LE(longestRead, kGapBound);
        EXPECT_LE(longestGap, kGapBound);
    }

    // A server that stalls with the link open and then sends again, at 30 frames a second: the stream's own rate
    // figure is measured now, falling once frames stop and rising once they come back (it showed the decoder's
    // last 3-second window: 30 for about 3 s into the stall, 0 for about 3 s after frames resumed), and the watch
    // says the stall once and the resume once. Then a server whose messages keep coming but never decode: the
    // watch counts frames, not messages, so it is called silent while its flood still runs.
    TEST(RemoteVideoStreamStall, TheRateAndTheWatchFollowDecodedFramesThroughAStall)
    {
        using Clock = std::chrono::steady_clock;
        Testing::TempDir dir;
        const std::string packetFile = writePacketFile(dir, nullptr);
        ASSERT_FALSE(packetFile.empty());
        LogCapture capture(2);
        const auto linesWith = [&](const std::string& text) {
            int count = 0;
            for (const Log::Record& record : capture.records())
                count += record.category == "Stream.RemoteVideoStream" &&
                         record.message.find(text) != std::string::npos;
            return count;
        };
        std::mutex mutex;
        std::vector<Clock::time_point> arrivals;
        const auto arrivalsCopy = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return arrivals;
        };
        RemoteVideoStream remote;
        remote.setUseHardwareAcceleration(false);
        remote.signalStreamData.connect([&](std::shared_ptr<const StreamData>) {
            std::lock_guard<std::mutex> lock(mutex);
            arrivals.push_back(Clock::now());
        });
        PeerProcess peer(PeerProcess::python(Testing::sourcePath("tests/video/hostile_video_server.py"),
                                             {"stall", "3", packetFile}));
        ASSERT_TRUE(peer.started()) << peer.startError();
        const auto [videoPort, controlPort] = serverPorts(peer);
        ASSERT_GT(videoPort, 0);
        ASSERT_TRUE(remote.tryConnect("127.0.0.1", videoPort, controlPort));

        ASSERT_TRUE(peer.waitForLine("STALLED", 60s));
        ASSERT_TRUE(Testing::eventually([&] { return linesWith("has delivered no frame for") == 1; }, 20s));
        // The time since the last frame is taken before the rate: the stream's meter saw that frame no later,
        // so its own time since is at least as long, and its rate at most one frame per that time.
        const std::vector<Clock::time_point> beforeStall = arrivalsCopy();
        ASSERT_GE(beforeStall.size(), 11u);
        const double since = std::chrono::duration<double>(Clock::now() - beforeStall.back()).count();
        const double inStall = remote.estimatedFPS();
        std::cout << "FIGURE stall: " << since << " s after the last frame the stream shows " << inStall << " fps"
                  << std::endl;
        ASSERT_GE(since, 1.0) << "the watch speaks after 2 s without a frame";
        EXPECT_LE(inStall, 1.0 / since + 0.05);

        ASSERT_TRUE(peer.waitForLine("RESUMED", 30s));
        const size_t resumedAt = beforeStall.size();
        ASSERT_TRUE(Testing::eventually([&] { return arrivalsCopy().size() >= resumedAt + 15; }, 30s));
        const double resumed = remote.estimatedFPS();
        const std::vector<Clock::time_point> after = arrivalsCopy();
        // What the same frames give when the test counts them: the last ten intervals.
        const double own = 10.0 / std::chrono::duration<double>(after.back() - after[after.size() - 11]).count();
        std::cout << "FIGURE resume: " << after.size() - resumedAt << " frames after the stall the stream shows "
                  << resumed << " fps, the frames themselves " << own << " fps" << std::endl;
        EXPECT_GE(resumed, own * 0.5);
        EXPECT_LE(resumed, own * 2.0);
        EXPECT_TRUE(Testing::eventually([&] { return linesWith("delivers frames again after") == 1; }, 10s));
        EXPECT_EQ(linesWith("has delivered no frame for"), 1);
        remote.closeAsync().wait_for(30s);
        peer.closeInput();

        // Messages that never decode: silent while they keep coming.
        capture.clear();
        const int floodFor = kSanitized ? 20 : 8;
        PeerProcess garbage(PeerProcess::python(Testing::sourcePath("tests/video/hostile_video_server.py"),
                                                {"one-byte", std::to_string(floodFor)}));
        ASSERT_TRUE(garbage.started()) << garbage.startError();
        const auto [garbageVideo, garbageControl] = serverPorts(garbage);
        ASSERT_GT(garbageVideo, 0);
        RemoteVideoStream undecoded;
        undecoded.setUseHardwareAcceleration(false);
        ASSERT_TRUE(undecoded.tryConnect("127.0.0.1", garbageVideo, garbageControl));
        ASSERT_TRUE(Testing::eventually([&] { return linesWith("has delivered no frame for") == 1; },
                                        std::chrono::seconds(floodFor + 20)));
        EXPECT_FALSE(garbage.waitForLine("FLOODED ", 1ms)) << "the flood was still running";
        EXPECT_EQ(undecoded.estimatedFPS(), 0.0);
        undecoded.closeAsync().wait_for(30s);
        garbage.closeInput();
    }

    namespace
    {
        struct FloodRow
        {
            const char* mode;
            bool slowReceiver;     // every frame takes 20 ms on the decode thread
            bool picturesExpected; // the flood holds decodable pictures
        };
    } // namespace

    // Each flood runs for the set time against a fresh stream. Bounds: resident memory grows by less than
    // 64 MiB (not under the sanitizers, whose allocators keep freed memory); the decoder logs at most a few
    // warning or error lines a second; the rate shown never exceeds the pictures the stream delivered; a
    // receiver that falls behind drops packets and counts them, and never sees an undecodable one; and within
    // a few seconds after the flood the process is idle.
    TEST(RemoteVideoStreamHostile, FloodsLeaveMemoryLogAndRateBounded)
    {
        Testing::TempDir dir;
        std::vector<std::vector<uint8_t>> packets;
        const std::string packetFile = writePacketFile(dir, &packets);
        ASSERT_FALSE(packetFile.empty());

        // Decoding loads libraries and makes an OpenGL context on its thread (tens of MiB, once): a first
        // decoder does that before memory is measured.
        {
            VideoDecoder warmUp;
            warmUp.setUseHardwareAcceleration(false);
            Testing::ImageCollector images(warmUp);
            ASSERT_TRUE(warmUp.start());
            warmUp.feedByteBuffer(Testing::frameMessage(6, 0, 320, 240, packets[0]));
            ASSERT_TRUE(images.waitFor(1));
            warmUp.stop();
        }

        const int seconds = floodSeconds();
        const FloodRow rows[] = {
            {"one-byte", false, false},
            {"garbage", false, false},
            {"legit", true, true},
        };
        for (const FloodRow& row : rows)
        {
            SCOPED_TRACE(row.mode);
            const Testing::LogLineBound lineBound;
            LogCapture capture(3);
            std::atomic<uint64_t> frames{0};
            RemoteVideoStream remote;
            remote.setUseHardwareAcceleration(false);
            remote.signalStreamData.connect(
                [&](std::shared_ptr<const StreamData>)
                {
                    ++frames;
                    // Work that takes longer than the sender's pace; the decode thread is held meanwhile.
                    if (row.slowReceiver)
                        std::this_thread::sleep_for(20ms);
                });

            PeerProcess peer(PeerProcess::python(Testing::sourcePath("tests/video/hostile_video_server.py"),
                                                 {row.mode, std::to_string(seconds), packetFile}));
            ASSERT_TRUE(peer.started()) << peer.startError();
            const auto [videoPort, controlPort] = serverPorts(peer);
            ASSERT_GT(videoPort, 0);

            const long long before = Testing::ResidentPeak::residentBytes();
            // Samples memory from here until the process is idle again.
            Testing::ResidentPeak resident;
            ASSERT_TRUE(remote.tryConnect("127.0.0.1", videoPort, controlPort));
            std::optional<std::string> flooded;
            const auto begin = std::chrono::steady_clock::now();
            while (!flooded && std::chrono::steady_clock::now() - begin < std::chrono::seconds(seconds + 60))
                flooded = peer.waitForLine("FLOODED ", 100ms);
            ASSERT_TRUE(flooded) << "the flood did not end";
            const double floodTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

            // The peer has handed its last bytes to its socket; what the kernel still buffers (some MiB on
            // loopback) is read after that. The decoder's queue holds about a second of work. So the process
            // must fall idle within a few seconds: CPU time is measured in one-second windows (measured time,
            // not a wait for an event) until one stays below a tenth of a core. Not under a sanitizer: there
            // each of the buffered messages (a million of one byte) costs many times its work, so how long
            // they take says nothing about a loop that never rests; the normal build measures it.
            const auto idleBound = 15s;
            const auto floodEnd = std::chrono::steady_clock::now();
            double cpuShare = kSanitized ? 0.0 : 1.0;
            std::vector<double> shares;
            while (cpuShare >= 0.1 && std::chrono::steady_clock::now() - floodEnd < idleBound)
            {
                const double cpuBegin = processCpuSeconds();
                const auto wallBegin = std::chrono::steady_clock::now();
                std::this_thread::sleep_for(1s);
                cpuShare = (processCpuSeconds() - cpuBegin) /
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBegin).count();
                shares.push_back(cpuShare);
            }
            const double toIdle = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodEnd).count();

            const double fps = remote.estimatedFPS();
            const uint64_t dropped = remote.droppedPackets();
            size_t decoderLines = 0;
            int undecodable = 0;
            const std::vector<Log::Record> records = capture.records();
            const size_t bound = lineBound.perKey();
            for (const Log::Record& record : records)
            {
                if (record.category != decoderCategory)
                    continue;
                ++decoderLines;
                if (record.message.find("undecodable") != std::string::npos ||
                    record.message.find("failed on") != std::string::npos ||
                    record.message.find("invalid video packet") != std::string::npos)
                    ++undecodable;
            }
            const double growthMiB = static_cast<double>(resident.growth()) / (1024.0 * 1024.0);
            std::cout << "FIGURE " << row.mode << ": " << flooded->substr(8) << " messages in " << seconds
                      << " s (over " << floodTime << " s after the connect); resident memory " << before / (1024 * 1024) << " MiB, peak growth "
                      << static_cast<long long>(growthMiB) << " MiB; CPU in the seconds after the flood (% of a core):";
            for (double share : shares)
                std::cout << " " << static_cast<int>(share * 100.0 + 0.5);
            std::cout << "; idle " << toIdle << " s after it; " << decoderLines
                      << " decoder warning/error lines; rate shown " << fps << " fps; " << frames.load()
                      << " pictures delivered; " << dropped << " packets dropped" << std::endl;

            if (!kSanitized)
            {
                EXPECT_LT(growthMiB, 64.0);
            }
            EXPECT_LT(cpuShare, 0.1) << "still busy " << toIdle << " s after the flood";
            // The decoder's warnings and errors, of two kinds at most, each within what the log's repeat limit
            // lets a kind write in the time it had.
            EXPECT_LE(decoderLines, 2 * bound);
            // The rate covers the last 3-second window, all of whose pictures were delivered. A sanitizer
            // stretches the decoder's time per picture so far that the window's ends fall elsewhere: the normal
            // build holds this.
            if (!kSanitized)
            {
                EXPECT_LE(fps * 3.0, static_cast<double>(frames.load()) + 0.5);
            }
            if (row.picturesExpected)
            {
                EXPECT_GT(frames.load(), 0u);
                EXPECT_GT(dropped, 0u);
                EXPECT_EQ(undecodable, 0);
            }
            else
            {
                EXPECT_EQ(frames.load(), 0u);
                EXPECT_EQ(fps, 0.0);
                EXPECT_GE(undecodable, 1);
            }
            remote.closeAsync().wait_for(30s);
            peer.closeInput();
        }
    }

    // A server that changes the codec id with every packet makes the decoder reopen for each: the warning
    // about the missing hardware device, the opening's own lines, and FFmpeg's complaints about packets of the
    // wrong codec, hundreds a second before. Every kind, ours and FFmpeg's, now goes out once a second at most
    // (over the whole run, the closing included, and one more for the count flushed when the decoder stops),
    // and what was held back is counted in summary lines.
    TEST(RemoteVideoStreamHostile, CodecFlipsLeaveTheLogAtOneLineASecondPerKind)
    {
        Testing::TempDir dir;
        const std::string packetFile = writePacketFile(dir, nullptr);
        ASSERT_FALSE(packetFile.empty());
        const int seconds = floodSeconds();

        PeerProcess peer(PeerProcess::python(Testing::sourcePath("tests/video/hostile_video_server.py"),
                                             {"flip", std::to_string(seconds), packetFile}));
        ASSERT_TRUE(peer.started()) << peer.startError();
        const auto [videoPort, controlPort] = serverPorts(peer);
        ASSERT_GT(videoPort, 0);

        std::vector<Log::Record> records;
        std::vector<std::string> ffmpegWrites;
        double runSeconds = 0.0;
        size_t bound = 0;
        {
            const Testing::LogLineBound lineBound;
            LogCapture capture(2);
            // FFmpeg writes to the descriptor itself; our log stays off stderr while the capture lives.
            Testing::CapturedStderr stderrCapture;
            const auto begin = std::chrono::steady_clock::now();
            {
                RemoteVideoStream remote;  // with the hardware wish, as by default: each opening looks for a device
                ASSERT_TRUE(remote.tryConnect("127.0.0.1", videoPort, controlPort));
                std::optional<std::string> flooded;
                while (!flooded && std::chrono::steady_clock::now() - begin < std::chrono::seconds(seconds + 60))
                    flooded = peer.waitForLine("FLOODED ", 100ms);
                ASSERT_TRUE(flooded) << "the flood did not end";
                const auto closed = remote.closeAsync();
                ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
            }
            runSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            ffmpegWrites = stderrCapture.finish();
            records = capture.records();
            bound = lineBound.perKey();
        }
        peer.closeInput();

        struct Kind
        {
            int lines = 0;
            int summaries = 0;
            uint64_t stoodFor = 0;
        };
        std::map<std::string, Kind> kinds;
        for (const Log::Record& record : records)
        {
            Kind& kind = kinds[kindOf(record.category, record.message)];
            ++kind.lines;
            kind.stoodFor += linesStoodFor(record.message);
            kind.summaries += linesStoodFor(record.message) > 1 ? 1 : 0;
        }
        int ffmpegLines = 0;
        for (const std::string& write : ffmpegWrites)
        {
            // A line's later pieces are no lines of their own; other writers' lines are not counted.
            if (write.find(" @ 0x") == std::string::npos || write.rfind("[", 0) != 0)
                continue;
            ++ffmpegLines;
            std::string text = write;
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
            Kind& kind = kinds[kindOf("", text)];
            ++kind.lines;
            ++kind.stoodFor;
        }

        std::cout << "FIGURE codec flips for " << seconds << " s, " << runSeconds << " s with the close: "
                  << records.size() << " lines of our log, " << ffmpegLines << " written by FFmpeg; per kind "
                  << "(lines, summaries, lines they stand for):" << std::endl;
        // The openings' lines are two kinds of the decoder's (an opening for another codec id, and one for
        // another size or on request) that share their text, each held to the limit. The close no longer waits
        // 5 s for a server that never answers it, so the run is too short to hide that.
        const std::string openingsKind = kindOf(decoderCategory, "[Client] Configuring VideoDecoder to: ");
        for (const auto& [name, kind] : kinds)
        {
            std::cout << "FIGURE   " << name << ": " << kind.lines << ", " << kind.summaries << ", " << kind.stoodFor
                      << std::endl;
            EXPECT_LE(size_t(kind.lines), name == openingsKind ? 2 * bound : bound) << name;
        }
        // The decoder's kinds pass one gate, its stream's: the flood of openings and of device look-ups was held
        // back, and a count of the source stood for lines beyond its own.
        int decoderLines = 0;
        int decoderSummaries = 0;
        uint64_t decoderStoodFor = 0;
        for (const Log::Record& record : records)
        {
            if (record.category != decoderCategory)
                continue;
            ++decoderLines;
            decoderStoodFor += linesStoodFor(record.message);
            decoderSummaries += linesStoodFor(record.message) > 1 ? 1 : 0;
        }
        EXPECT_GE(decoderSummaries, 1);
        EXPECT_GT(decoderStoodFor, static_cast<uint64_t>(decoderLines));
        // FFmpeg's decoders complained, and were held back too: the count came to our log.
        int ffmpegSummaries = 0;
        for (const Log::Record& record : records)
            ffmpegSummaries += record.category == "FFmpeg" && linesStoodFor(record.message) > 1 ? 1 : 0;
        EXPECT_GE(ffmpegSummaries, 1);
    }

    // A server that stops answering after the opening handshakes (silent, or stopped with SIGSTOP as a hung
    // process is) answers neither channel's closing handshake: the stream's close waits for both together, one
    // closing limit (5 s), where one channel after the other took twice that.
    TEST(RemoteVideoStreamClose, AStalledServerHoldsTheCloseForOneClosingLimit)
    {
        constexpr auto kCloseBound = 6s;
        const struct
        {
            const char* name;
            bool stopped;
        } rows[] = {{"silent server", false}, {"stopped server", true}};
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            PeerProcess peer(PeerProcess::python(Testing::sourcePath("tests/video/hostile_video_server.py"),
                                                 {"one-byte", "0"}));
            ASSERT_TRUE(peer.started()) << peer.startError();
            const auto [videoPort, controlPort] = serverPorts(peer);
            ASSERT_GT(videoPort, 0);

            RemoteVideoStream remote;
            remote.setUseHardwareAcceleration(false);
            ASSERT_TRUE(remote.tryConnect("127.0.0.1", videoPort, controlPort));
            // Both channels are open; the server sends nothing from here on.
            ASSERT_TRUE(peer.waitForLine("FLOODED "));
            ASSERT_TRUE(Testing::eventually([&] { return remote.currentState() == Stream::Running; }));
            if (row.stopped)
            {
                ASSERT_EQ(::kill(peer.pid(), SIGSTOP), 0);
            }
            Utils::ScopeGuard resume([&] {
                if (row.stopped)
                    ::kill(peer.pid(), SIGCONT);
            });

            const auto begin = std::chrono::steady_clock::now();
            const auto closed = remote.closeAsync();
            const auto status = closed.wait_for(kCloseBound);
            // A close that overran still ends before the stream goes.
            ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
            std::cout << "FIGURE close towards a " << row.name << ": " << took.count() << " ms" << std::endl;
            EXPECT_EQ(status, std::future_status::ready);
            EXPECT_TRUE(closed.get());
            EXPECT_EQ(remote.currentState(), Stream::Closed);
        }
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
