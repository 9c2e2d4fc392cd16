// The remote video stream's side of the control channel against a scripted server: two WebSocket servers on
// 127.0.0.1 whose control side answers each request by its record name with the texts the test gives, so that
// what the stream sends, which text it takes as the reply and what it caches are seen exactly.
#include "Host/config/PropertiesIO.h"
#include "Host/core/ByteBuffer.h"
#include "Host/core/LogCapture.h"
#include "Stream/network/WebsocketServer.h"
#include "Stream/video/RemoteVideoStream.h"
#include "LiveVideoTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using namespace std::chrono_literals;
        using namespace VideoStreamSettings;

        const char* const category = "Stream.RemoteVideoStream";

        std::string text(const Properties& record)
        {
            return PropertiesIO::saveToString(record, 1, "").value_or(std::string());
        }

        // One text the server sends, and how long it lets pass before the next (pacing its own sends only).
        struct Step
        {
            std::string text;
            std::chrono::milliseconds pauseAfter{0};
        };

        std::vector<Step> repeated(const std::string& text, int times, std::chrono::milliseconds pause)
        {
            return std::vector<Step>(static_cast<size_t>(times), Step{text, pause});
        }

        // A video server that sends nothing (absent with `withVideo` false) and a control server that plays, for
        // every request, the steps given for its record name (none: no answer). Every request text is kept.
        class ScriptedServer
        {
        public:
            explicit ScriptedServer(bool withVideo = true)
            {
                std::tie(videoPort, controlPort) = Testing::twoFreePorts();
                if (withVideo)
                {
                    m_video = std::make_unique<Network::WebsocketServer<ByteBuffer>>("127.0.0.1", videoPort, 1);
                    EXPECT_TRUE(m_video->run());
                }
                m_control = std::make_unique<Network::WebsocketServer<std::string>>("127.0.0.1", controlPort, 1);
                m_control->signalClientConnectionChanged.connect([this](bool connected, std::string, int, bool*) {
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        ++(connected ? m_connections : m_disconnections);
                    }
                    m_condition.notify_all();
                });
                m_control->signalReceived.connect([this](std::shared_ptr<const std::string> request) {
                    if (!request)
                        return;
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_requests.push_back(*request);
                        m_pending.push_back(*request);
                    }
                    m_condition.notify_all();
                });
                EXPECT_TRUE(m_control->run());
                m_player = std::thread([this] { play(); });
            }

            ~ScriptedServer()
            {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_stop = true;
                }
                m_condition.notify_all();
                m_player.join();
                m_control->signalReceived.disconnectAll();
                m_control->signalClientConnectionChanged.disconnectAll();
                m_control->stop();
                if (m_video)
                    m_video->stop();
            }

            void answer(const std::string& requestName, std::vector<Step> steps)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_scripts[requestName] = std::move(steps);
            }
            std::vector<std::string> requests() const
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                return m_requests;
            }
            // The last request as a record; an empty record when there is none or it does not parse.
            Properties lastRequest() const
            {
                const auto all = requests();
                if (all.empty())
                    return Properties();
                auto record = PropertiesIO::loadFromString(all.back(), 1);
                return record ? *record : Properties();
            }
            // Waits (bounded) until the control server announced that many connections and disconnections.
            bool waitForClients(int connections, int disconnections, std::chrono::milliseconds bound = 10s)
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                return m_condition.wait_for(lock, bound, [&] {
                    return m_connections == connections && m_disconnections == disconnections;
                });
            }

            int videoPort = 0;
            int controlPort = 0;

        private:
            void play()
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                for (;;)
                {
                    m_condition.wait(lock, [&] { return m_stop || !m_pending.empty(); });
                    if (m_stop)
                        return;
                    const std::string request = m_pending.front();
                    m_pending.pop_front();
                    const auto record = PropertiesIO::loadFromString(request, 1);
                    const auto script = record ? m_scripts.find(record->name()) : m_scripts.end();
                    if (script == m_scripts.end())
                        continue;
                    const std::vector<Step> steps = script->second;
                    for (const Step& step : steps)
                    {
                        m_control->sendMessage(step.text);
                        if (step.pauseAfter.count() > 0 && m_condition.wait_for(lock, step.pauseAfter, [&] {
                                return m_stop;
                            }))
                            return;
                    }
                }
            }

            mutable std::mutex m_mutex;
            std::condition_variable m_condition;
            std::map<std::string, std::vector<Step>> m_scripts;
            std::vector<std::string> m_requests;
            std::deque<std::string> m_pending;
            int m_connections = 0;
            int m_disconnections = 0;
            bool m_stop = false;
            std::unique_ptr<Network::WebsocketServer<ByteBuffer>> m_video;
            std::unique_ptr<Network::WebsocketServer<std::string>> m_control;
            std::thread m_player;
        };

        // A remote stream connected to a scripted server and running. The stream asks for the server's
        // configuration as it connects, on a thread of its own; the test begins once that question has been
        // answered, so that it comes before the test's own requests and its reply is not among their texts.
        class ScriptedLink : public ::testing::Test
        {
        protected:
            void SetUp() override
            {
                server.answer("configuration", {{text(Properties("configuration"))}});
                auto answered = std::make_shared<std::promise<void>>();
                auto once = std::make_shared<std::once_flag>();
                auto connection = remote.signalParametersChanged.connect([answered, once] {
                    std::call_once(*once, [&] { answered->set_value(); });
                });
                ASSERT_TRUE(remote.tryConnect("127.0.0.1", server.videoPort, server.controlPort));
                ASSERT_EQ(remote.startAsync().wait_for(30s), std::future_status::ready);
                ASSERT_EQ(remote.currentState(), Stream::Running);
                ASSERT_EQ(answered->get_future().wait_for(10s), std::future_status::ready);
                remote.signalParametersChanged.disconnect(connection.get());
                server.answer("configuration", {});
            }
            void TearDown() override { remote.closeAsync().wait_for(10s); }

            ScriptedServer server;
            RemoteVideoStream remote;
        };

        // The texts the stream passes on as control messages, in order.
        class ControlMessages
        {
        public:
            explicit ControlMessages(RemoteVideoStream& remote)
                : m_connection(remote.signalControlMessage.connect([this](const std::string& message) {
                      std::lock_guard<std::mutex> lock(m_mutex);
                      m_texts.push_back(message);
                  })),
                  m_remote(remote)
            {
            }
            ~ControlMessages() { m_remote.signalControlMessage.disconnect(m_connection.get()); }
            std::vector<std::string> texts() const
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                return m_texts;
            }

        private:
            mutable std::mutex m_mutex;
            std::vector<std::string> m_texts;
            std::shared_ptr<SignalConnection> m_connection;
            RemoteVideoStream& m_remote;
        };
    } // namespace

    // Texts of 1 to 3 characters (the heartbeat "a" among them), sent while a request waits, neither end the
    // wait nor replace its reply; a text of 4 characters is taken as the reply and ends the wait (it is no
    // record, so the answer is none).
    TEST_F(ScriptedLink, ShortTextsNeverReachAWaitingRequestAndOneOfFourDoes)
    {
        Properties reply;
        reply.setParam("fps", 12.5);
        const std::string replyText = text(reply);
        struct Case
        {
            const char* name;
            std::vector<Step> steps;
            bool answered;
            std::vector<std::string> passedOn;
        };
        auto then = [](std::vector<Step> steps, const std::vector<Step>& more) {
            steps.insert(steps.end(), more.begin(), more.end());
            return steps;
        };
        const std::vector<Case> cases = {
            {"heartbeats for 100 ms, then the reply", then(repeated("a", 20, 5ms), {{replyText}}), true, {replyText}},
            {"texts of two characters first", then(repeated("ab", 20, 5ms), {{replyText}}), true, {replyText}},
            {"texts of three characters first", then(repeated("abc", 20, 5ms), {{replyText}}), true, {replyText}},
            {"short texts right after the reply", {{replyText}, {"a"}, {"ab"}, {"abc"}, {"a"}}, true, {replyText}},
            {"a text of four characters and no reply", {{"abcd"}}, false, {"abcd"}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            server.answer("configuration", c.steps);
            ControlMessages messages(remote);
            // A wait far longer than the bound below: a wait that a text did not end shows as not ready.
            auto request = std::async(std::launch::async, [&] {
                return remote.sendMessageAndWaitForReply(text(Properties("configuration")), 20000);
            });
            ASSERT_EQ(request.wait_for(10s), std::future_status::ready);
            const auto answer = request.get();
            ASSERT_EQ(answer != nullptr, c.answered);
            if (answer)
            {
                EXPECT_EQ(*answer, reply);
            }
            // Only texts of 4 characters or more are passed on to the waiting request.
            EXPECT_EQ(messages.texts(), c.passedOn);
        }
    }

    // The cached settings against what the server answers: "NotImplemented" (record or bare text) leaves a
    // setting unanswered and its caches as they were; a negative cache logs on reading; framerate set(30)
    // caches 30 whatever the answer and succeeds only on "setFramerateSuccess"; other names send nothing.
    TEST_F(ScriptedLink, SettingsAnswersAndCaches)
    {
        Properties gainReply;
        gainReply.setParam("value", 2.5);
        gainReply.setParam("maximum", 10.0);
        gainReply.setParam("minimum", 0.5);
        server.answer("GainSettings", {{text(gainReply)}});
        auto* gain = remote.settings<Gain>();
        ASSERT_NE(gain, nullptr);
        EXPECT_EQ(server.lastRequest(), Properties("GainSettings"));

        for (const std::string& notImplemented : {std::string("NotImplemented"), text(Properties("NotImplemented"))})
        {
            SCOPED_TRACE(notImplemented);
            server.answer("GainSettings", {{notImplemented}});
            LogCapture log(1);
            EXPECT_FALSE(remote.getSettings("Gain").has_value());
            EXPECT_EQ(gain->value(), 2.5);
            EXPECT_EQ(gain->maximum(), 10.0);
            EXPECT_EQ(gain->minimum(), 0.5);
            // The stream's own errors only: the decoder probes for hardware on its own thread meanwhile, and
            // FFmpeg's lines about that may fall into the capture on a busy machine.
            for (const Log::Record& record : log.recordsAtLeast(4))
                EXPECT_NE(record.category, "Stream.RemoteVideoStream") << record.message;
        }

        // A setting whose caches hold -1.0 answers them and says each is not set.
        Properties unset;
        unset.setParam("value", -1.0);
        unset.setParam("maximum", -1.0);
        unset.setParam("minimum", -1.0);
        server.answer("ExposureSettings", {{text(unset)}});
        auto* exposure = remote.settings<Exposure>();
        ASSERT_NE(exposure, nullptr);
        {
            LogCapture log(1);
            EXPECT_EQ(exposure->minimum(), -1.0);
            EXPECT_EQ(log.count(4, category, " RemoteStream  min value is not set, use setLocal before calling"), 1);
            EXPECT_EQ(exposure->maximum(), -1.0);
            EXPECT_EQ(log.count(4, category, " RemoteStream  max value is not set, use setLocal before calling"), 1);
            EXPECT_EQ(exposure->value(), -1.0);
            EXPECT_EQ(log.count(4, category, " RemoteStream  value is not set, use setLocal before calling"), 1);
        }

        Properties framerateReply;
        framerateReply.setParam("value", 25.0);
        framerateReply.setParam("maximum", 60.0);
        framerateReply.setParam("minimum", 1.0);
        struct Case
        {
            const char* name;
            std::vector<Step> answer;
            bool succeeds;
        };
        const Case cases[] = {
            {"success", {{text(Properties("setFramerateSuccess"))}}, true},
            {"failure", {{text(Properties("setFramerateFailed"))}}, false},
            {"another request's success", {{text(Properties("setGainSuccess"))}}, false},
            {"NotImplemented", {{"NotImplemented"}}, false},
            {"no answer", {}, false},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            server.answer("FramerateSettings", {{text(framerateReply)}});
            auto* framerate = remote.settings<Framerate>();
            ASSERT_NE(framerate, nullptr);
            EXPECT_EQ(framerate->value(), 25.0);

            server.answer("setFramerate", c.answer);
            EXPECT_EQ(framerate->set(30), c.succeeds);
            const Properties request = server.lastRequest();
            EXPECT_EQ(request.name(), "setFramerate");
            EXPECT_EQ(request.params(), std::vector<std::string>{"value"});
            double value = 0.0;
            EXPECT_TRUE(request.param("value", value));
            EXPECT_EQ(value, 30.0);
            EXPECT_EQ(framerate->value(), 30.0);
        }

        const size_t sent = server.requests().size();
        EXPECT_FALSE(remote.getSettings("Brightness").has_value());
        EXPECT_EQ(server.requests().size(), sent) << "another name sends nothing";
    }

    // A video port where nothing listens: tryConnect fails, the stream is Open and its control channel stays
    // connected until the stream closes.
    TEST(RemoteVideoStreamUnreachable, AnUnreachableVideoPortLeavesTheControlChannelConnected)
    {
        ScriptedServer server(false);
        RemoteVideoStream remote;
        EXPECT_FALSE(remote.tryConnect("127.0.0.1", server.videoPort, server.controlPort));
        EXPECT_EQ(remote.currentState(), Stream::Open);
        EXPECT_TRUE(server.waitForClients(1, 0));
        EXPECT_EQ(remote.describe(), "Remote Video Stream");
        ASSERT_TRUE(remote.closeAsync().get());
        EXPECT_TRUE(server.waitForClients(1, 1)) << "the close ends the control channel";
    }
} // namespace Veltrano
