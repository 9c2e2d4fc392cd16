#include "Stream/video/RemoteVideoStream.h"

#include "Host/config/PropertiesIO.h"
#include "Host/core/ByteBuffer.h"
#include "Host/core/ByteSize.h"
#include "Host/core/Log.h"
#include "Host/core/LogOwner.h"
#include "Host/core/LogSource.h"
#include "Host/image/SharedImage.h"
#include "Stream/core/DeliveryWatch.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/network/WebsocketClient.h"
#include "Stream/video/VideoDecoder.h"

#include <atomic>
#include <chrono>
#include <future>
#include <iomanip>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

namespace Veltrano
{
    namespace
    {
        const char* const category = "Stream.RemoteVideoStream";
        const int readTimeoutMs = 2000;
        const int setTimeoutMs = 300;
        const int connectTimeoutMs = 5000;
        // The server is asked for its configuration at most this often, however often it is read.
        const auto askingInterval = std::chrono::seconds(1);

        // What became of a channel's connect that answered false, for the one warning that says so: a
        // connection the server closed at once came up, and is not reported as one that never answered.
        template <typename Channel>
        std::string channelProblem(const char* channel, const std::string& host, int port, const Channel& client)
        {
            using Kind = typename Channel::Outcome::Kind;
            const typename Channel::Outcome outcome = client.outcome();
            const std::string where =
                std::string("The ") + channel + " channel to " + host + ":" + std::to_string(port);
            switch (outcome.kind)
            {
            case Kind::Ended:
                return where + " came up, then ended: " + outcome.reason;
            case Kind::Failed:
                return where + " did not come up: " + outcome.reason;
            default:
                return where + " did not come up within " + std::to_string(connectTimeoutMs / 1000) +
                       " s: " + (outcome.reason.empty() ? std::string("no answer") : outcome.reason);
            }
        }

        std::string recordText(const Properties& record)
        {
            return PropertiesIO::saveToString(record, 1, "").value_or(std::string());
        }

        bool hasAnyParameter(const Properties& record)
        {
            return !record.paramsRecursive().empty();
        }
    } // namespace

    // The remote settings answer from caches that getSettings and set fill; each guards its cache itself,
    // since the GUI thread and a re-serving server's I/O thread may use one setting together.
    class ROISettings : public VideoStreamSettings::RegionOfInterest
    {
    public:
        explicit ROISettings(RemoteVideoStream* stream) : m_stream(stream) {}

        bool set(ROI& roi) override
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_value = roi;
            }
            Properties request("setRoiSettings");
            request.setParam("x", roi.x);
            request.setParam("y", roi.y);
            request.setParam("w", roi.w);
            request.setParam("h", roi.h);
            const auto reply = m_stream->sendMessageAndWaitForReply(recordText(request), setTimeoutMs);
            return reply && reply->name() == "setRoiSettingsSuccess";
        }

        ROI value() const override
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_value;
        }
        ROI increment() const override { return checked(m_increment, "increment"); }
        ROI minimum() const override { return checked(m_minimum, "minimum"); }
        ROI maximum() const override { return checked(m_maximum, "maximum"); }

        void store(const ROI& value, const ROI& increment, const ROI& maximum, const ROI& minimum)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_value = value;
            m_increment = increment;
            m_maximum = maximum;
            m_minimum = minimum;
        }

    private:
        ROI checked(const ROI& field, const char* what) const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (field.h < 0)
                VELTRANO_LOG(4, category, what << " ROI is not set, use setLocal before calling");
            return field;
        }

        RemoteVideoStream* m_stream;
        mutable std::mutex m_mutex;
        ROI m_value{-1, -1, -1, -1};
        ROI m_increment{-1, -1, -1, -1};
        ROI m_maximum{-1, -1, -1, -1};
        ROI m_minimum{-1, -1, -1, -1};
    };

    class RemoteStreamSettingsBase
    {
    public:
        RemoteStreamSettingsBase(RemoteVideoStream* stream, std::string name) : m_stream(stream), m_name(std::move(name))
        {
        }

        bool setImpl(double value)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_value = value;
            }
            const std::string requestName = "set" + m_name;
            Properties request(requestName);
            request.setParam("value", value);
            const auto reply = m_stream->sendMessageAndWaitForReply(recordText(request), setTimeoutMs);
            return reply && reply->name() == requestName + "Success";
        }

        double valueImpl() const { return checked(m_value, " value is not set, use setLocal before calling"); }
        double minimumImpl() const { return checked(m_minimum, " min value is not set, use setLocal before calling"); }
        double maximumImpl() const { return checked(m_maximum, " max value is not set, use setLocal before calling"); }

        void store(double value, double maximum, double minimum)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_value = value;
            m_maximum = maximum;
            m_minimum = minimum;
        }

        const std::string& name() const { return m_name; }

    private:
        double checked(const double& field, const char* text) const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (field < 0)
                VELTRANO_LOG(4, category, " RemoteStream " << text);
            return field;
        }

        RemoteVideoStream* m_stream;
        const std::string m_name;
        mutable std::mutex m_mutex;
        double m_value = -1.0;
        double m_minimum = -1.0;
        double m_maximum = -1.0;
    };

    template <typename Interface> class RemoteStreamSetting : public virtual Interface, public RemoteStreamSettingsBase
    {
    public:
        RemoteStreamSetting(RemoteVideoStream* stream, std::string name)
            : RemoteStreamSettingsBase(stream, std::move(name))
        {
        }
        bool set(double value) override { return setImpl(value); }
        double value() const override { return valueImpl(); }
        double minimum() const override { return minimumImpl(); }
        double maximum() const override { return maximumImpl(); }
    };

    using RemoteStreamFramerate = RemoteStreamSetting<VideoStreamSettings::Framerate>;
    using RemoteStreamGain = RemoteStreamSetting<VideoStreamSettings::Gain>;
    using RemoteStreamExposure = RemoteStreamSetting<VideoStreamSettings::Exposure>;

    struct RemoteVideoStream::Impl
    {
        explicit Impl(RemoteVideoStream* stream)
            : roi(stream), framerate(stream, "Framerate"), gain(stream, "Gain"), exposure(stream, "Exposure")
        {
        }

        ROISettings roi;
        RemoteStreamFramerate framerate;
        RemoteStreamGain gain;
        RemoteStreamExposure exposure;

        // Replies carry no request id: one request waits on the control channel at a time, so that no
        // request takes another's reply.
        std::mutex requestMutex;
        // Counts the releases of the channels: a request still waiting then gives up at once.
        std::atomic<uint64_t> channelReleases{0};

        std::mutex configurationMutex;
        std::optional<Properties> configuration;  // the server's last answer, guarded by configurationMutex

        std::mutex askingMutex;  // guards the four below
        std::thread asking;      // the thread that asks the server for its configuration
        bool askingRuns = false; // cleared by the asking thread as its last step
        bool askingEnded = false; // set for good by the destructor: no thread is started any more
        std::optional<std::chrono::steady_clock::time_point> askedAt;

        // Every line a server causes (its channels', its decoder's, this stream's about the link) goes through
        // this one source: what one server does keeps one bound.
        const LogSource lines{category, this, "servers"};

        // Set when the channels are released by us and cleared when new ones are made: a request that finds
        // no channel then is part of a close, not something to warn of.
        std::atomic<bool> channelsReleased{false};

        std::mutex linkMutex;  // guards the three below
        std::string linkProblem;
        bool linkUp = false;  // both channels came up, and no channel closed by the server was reported since
        bool attemptFailed = false;  // the last tryConnect failed: linkProblem says why
    };

    RemoteVideoStream::RemoteVideoStream()
        : ImageStream("Remote Camera Stream"), VideoCameraStream("Remote Camera Stream"),
          m_impl(std::make_unique<Impl>(this))
    {
    }

    RemoteVideoStream::~RemoteVideoStream()
    {
        // tryConnect does not wait for the start it requests.
        closeAfterTransitionsEnd();
        {
            std::lock_guard<std::mutex> lock(m_impl->askingMutex);
            m_impl->askingEnded = true;
        }
        releaseChannels();
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        m_decoder.reset();
    }

    void RemoteVideoStream::joinAsking() const
    {
        std::thread asking;
        {
            std::lock_guard<std::mutex> lock(m_impl->askingMutex);
            asking = std::move(m_impl->asking);
        }
        if (asking.joinable())
            asking.join();
    }

    void RemoteVideoStream::askForConfiguration() const
    {
        std::lock_guard<std::mutex> lock(m_impl->askingMutex);
        const auto now = std::chrono::steady_clock::now();
        if (m_impl->askingEnded || m_impl->askingRuns ||
            (m_impl->askedAt && now - *m_impl->askedAt < askingInterval))
            return;
        // The last question has been answered; its thread has ended or is about to.
        if (m_impl->asking.joinable())
            m_impl->asking.join();
        m_impl->askingRuns = true;
        m_impl->askedAt = now;
        // configuration() is const for its readers; the question it starts changes only the cache of the answer
        // and announces a new one.
        auto* self = const_cast<RemoteVideoStream*>(this);
        try
        {
            m_impl->asking = std::thread([self] {
                LogOwner::Scope scope(self->logOwner());
                const auto reply =
                    self->sendMessageAndWaitForReply(recordText(Properties("configuration")), readTimeoutMs);
                bool changed = false;
                if (reply)
                {
                    std::lock_guard<std::mutex> lock(self->m_impl->configurationMutex);
                    auto& known = self->m_impl->configuration;
                    changed = !known || recordText(*known) != recordText(*reply);
                    known = *reply;
                }
                if (changed)
                    self->signalParametersChanged.emitSignal();
                std::lock_guard<std::mutex> lock(self->m_impl->askingMutex);
                self->m_impl->askingRuns = false;
            });
        }
        catch (const std::system_error&)
        {
            // No thread to be had: the question is asked at the next read.
            m_impl->askingRuns = false;
            m_impl->askedAt.reset();
        }
    }

    void RemoteVideoStream::setLinkProblem(const std::string& host, const std::string& problem)
    {
        m_impl->lines.logAbout(3, "links that did not come up", host, problem);
        std::lock_guard<std::mutex> lock(m_impl->linkMutex);
        m_impl->linkProblem = problem;
        m_impl->linkUp = false;
        m_impl->attemptFailed = true;
    }

    std::string RemoteVideoStream::linkFailure() const
    {
        std::lock_guard<std::mutex> lock(m_impl->linkMutex);
        return m_impl->attemptFailed ? m_impl->linkProblem : std::string();
    }

    std::string RemoteVideoStream::linkProblem() const
    {
        std::shared_ptr<Network::WebsocketClient<ByteBuffer>> video;
        std::shared_ptr<Network::WebsocketClient<std::string>> control;
        std::string host;
        int videoPort = 0, controlPort = 0;
        {
            std::lock_guard<std::mutex> lock(m_connectionMutex);
            video = m_videoChannel;
            control = m_controlChannel;
            host = m_host;
            videoPort = m_videoPort;
            controlPort = m_controlPort;
        }
        std::string closed;
        {
            std::lock_guard<std::mutex> lock(m_impl->linkMutex);
            if (!m_impl->linkUp)
                return m_impl->linkProblem;
            if (video && !video->isConnected())
                closed = "video";
            else if (control && !control->isConnected())
                closed = "control";
            else
                return m_impl->linkProblem;
            m_impl->linkUp = false;
            m_impl->linkProblem =
                "The server closed the " + closed + " channel (" + host + ":" +
                std::to_string(closed == "video" ? videoPort : controlPort) +
                (closed == "video" ? "): no more frames come" : "): the camera's settings cannot be asked or set");
            closed = m_impl->linkProblem;
        }
        m_impl->lines.logAbout(3, "channels the server closed", host, closed);
        return closed;
    }

    void RemoteVideoStream::releaseChannels()
    {
        {
            // Released by us, not closed by the server: nothing to report.
            std::lock_guard<std::mutex> lock(m_impl->linkMutex);
            m_impl->linkUp = false;
        }
        std::shared_ptr<Network::WebsocketClient<ByteBuffer>> video;
        std::shared_ptr<Network::WebsocketClient<std::string>> control;
        {
            std::lock_guard<std::mutex> lock(m_connectionMutex);
            video = std::move(m_videoChannel);
            control = std::move(m_controlChannel);
            m_impl->channelsReleased = true;
        }
        // A question waiting for the server ends now; its thread goes before the channels do.
        ++m_impl->channelReleases;
        joinAsking();
        // Each release may wait its channel's closing limit (0.3 s) for a server that stalls; the two wait
        // together, so such a server costs one limit. The control channel goes on a thread of its own, and both
        // are joined before this returns: then no packet reaches the decoder and no text reaches this stream.
        std::future<void> controlReleased;
        if (control)
        {
            try
            {
                controlReleased =
                    std::async(std::launch::async, [channel = std::move(control), owner = logOwner()]() mutable {
                        LogOwner::Scope scope(owner);
                        channel.reset();
                    });
            }
            catch (const std::system_error&)
            {
                // No thread to be had: the channel was released here, as the failed call dropped it.
            }
        }
        video.reset();
        if (controlReleased.valid())
            controlReleased.get();
    }

    bool RemoteVideoStream::tryConnect(const std::string& host, int videoPort, int controlPort)
    {
        if (videoPort == controlPort)
        {
            VELTRANO_LOG(4, category, "video port must be different to control port");
            std::lock_guard<std::mutex> lock(m_impl->linkMutex);
            m_impl->linkProblem = "video port must be different to control port";
            m_impl->attemptFailed = true;
            return false;
        }
        if (videoPort < 1025 || videoPort > 50000 || controlPort < 1025 || controlPort > 50000)
        {
            VELTRANO_LOG(4, category, "video and control port must be between: " << 1025 << " and " << 50000);
            std::lock_guard<std::mutex> lock(m_impl->linkMutex);
            m_impl->linkProblem = "video and control port must be between: 1025 and 50000";
            m_impl->attemptFailed = true;
            return false;
        }

        // The old channels may still feed the old decoder; they go (joining their I/O threads) before it does.
        releaseChannels();

        auto decoder = std::make_shared<VideoDecoder>();
        auto video = std::make_shared<Network::WebsocketClient<ByteBuffer>>(host, videoPort);
        auto control = std::make_shared<Network::WebsocketClient<std::string>>(host, controlPort);
        VideoDecoder* decoderPointer = decoder.get();
        decoder->setLogOwner(m_impl->lines);
        video->setLogOwner(m_impl->lines);
        control->setLogOwner(m_impl->lines);
        // A server that stops sending frames with the link open (stopped, its input stalled, or sending only
        // what does not decode) is said once, and again when its frames come back; decoded frames count, from
        // the first message on. The decoder's statistics thread is the clock.
        auto delivery = std::make_shared<DeliveryWatch>(
            category, "Remote video stream from " + host + ":" + std::to_string(videoPort), "frame");
        decoder->setTick([this, delivery](std::chrono::steady_clock::time_point now) {
            bool connected = false;
            {
                // Whoever holds the lock may be stopping this very decoder (and so joining this thread): the
                // look is skipped then, and taken again at the next tick.
                std::unique_lock<std::mutex> lock(m_connectionMutex, std::try_to_lock);
                if (!lock)
                    return;
                connected = m_videoChannel && m_videoChannel->isConnected();
            }
            if (connected)
                delivery->check(now);
        });
        decoder->signalDecodedImage.connect([this, delivery](std::shared_ptr<SharedImage> image) {
            delivery->delivered(std::chrono::steady_clock::now());
            onDecodedImage(image);
        });
        video->signalReceived.connect([decoderPointer, delivery](std::shared_ptr<const ByteBuffer> message) {
            if (!message)
                return;
            delivery->expect(std::chrono::steady_clock::now());
            decoderPointer->feedByteBuffer(std::make_unique<ByteBuffer>(*message));
        });
        control->signalReceived.connect([this](std::shared_ptr<const std::string> message) {
            if (message)
                onReceivedControlMessage(*message);
        });

        std::shared_ptr<VideoDecoder> oldDecoder;
        {
            std::lock_guard<std::mutex> lock(m_connectionMutex);
            decoder->setUseHardwareAcceleration(m_useHardwareAcceleration);
            oldDecoder = std::move(m_decoder);
            m_decoder = decoder;
            m_videoChannel = video;
            m_controlChannel = control;
            m_impl->channelsReleased = false;
        }
        oldDecoder.reset();
        {
            // Another server may answer differently.
            std::lock_guard<std::mutex> lock(m_impl->configurationMutex);
            m_impl->configuration.reset();
        }
        {
            std::lock_guard<std::mutex> lock(m_impl->askingMutex);
            m_impl->askedAt.reset();
        }
        if (!control->connect(connectTimeoutMs))
        {
            setLinkProblem(host, channelProblem("control", host, controlPort, *control));
            return false;
        }

        decoder->start();
        std::shared_future<bool> started = startAsync();

        if (video->connect(connectTimeoutMs))
        {
            {
                std::lock_guard<std::mutex> lock(m_connectionMutex);
                m_host = host;
                m_videoPort = videoPort;
                m_controlPort = controlPort;
            }
            {
                std::lock_guard<std::mutex> lock(m_impl->linkMutex);
                m_impl->linkProblem.clear();
                m_impl->linkUp = true;
                m_impl->attemptFailed = false;
            }
            // The server's configuration is known before anyone reads it, as far as the server answers.
            askForConfiguration();
            return true;
        }
        setLinkProblem(host, channelProblem("video", host, videoPort, *video) + "; the stream stops");

        // A stop requested while the start still runs would be refused, so the start finishes first.
        started.wait_for(std::chrono::seconds(10));
        stopAsync().wait_for(std::chrono::seconds(10));
        decoder->stop();
        return false;
    }

    void RemoteVideoStream::onDecodedImage(const std::shared_ptr<SharedImage>& image)
    {
        if (!image || !isStateOneOf({Starting, Running}))
            return;
        std::shared_ptr<ImageStreamData> frame;
        {
            std::lock_guard<std::mutex> lock(m_descriptorMutex);
            m_descriptor = image->descriptor();
            frame = std::make_shared<ImageStreamData>(this, image);
            frame->setTimestampArrival(static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count()));
        }
        signalStreamData.emitSignal(frame);
    }

    void RemoteVideoStream::onReceivedControlMessage(const std::string& message)
    {
        if (!isStateOneOf({Starting, Running}))
            return;
        if (message.size() <= 3)
            return;
        signalControlMessage.emitSignal(message);
    }

    std::unique_ptr<Properties> RemoteVideoStream::sendMessageAndWaitForReply(const std::string& message,
                                                                              int timeoutMs) const
    {
        std::shared_ptr<Network::WebsocketClient<std::string>> control;
        {
            std::lock_guard<std::mutex> lock(m_connectionMutex);
            control = m_controlChannel;
        }
        if (!control)
        {
            // A question that meets the close (the host reading the configuration, the asking thread) has no
            // one to warn.
            VELTRANO_LOG(m_impl->channelsReleased ? 1 : 3, category, "could not send message, client not connected");
            return nullptr;
        }
        VELTRANO_LOG(1, category, "sending request message: " << message);

        // The slot and the caller share the cell; cutting the connection waits for a slot still running, so
        // no slot touches the cell after this call has returned.
        struct ReplyCell
        {
            std::mutex mutex;
            std::optional<std::string> text;
        };
        std::lock_guard<std::mutex> request(m_impl->requestMutex);
        const uint64_t releases = m_impl->channelReleases.load();
        auto cell = std::make_shared<ReplyCell>();
        auto connection = signalControlMessage.connect([cell](const std::string& text) {
            std::lock_guard<std::mutex> lock(cell->mutex);
            cell->text = text;
        });
        control->sendMessage(message);

        std::optional<std::string> reply;
        if (timeoutMs >= 5)
        {
            for (int poll = 0; poll < timeoutMs / 5; ++poll)
            {
                {
                    std::lock_guard<std::mutex> lock(cell->mutex);
                    reply = cell->text;
                }
                if (reply || m_impl->channelReleases.load() != releases)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        signalControlMessage.disconnect(connection.get());
        if (!reply)
        {
            std::lock_guard<std::mutex> lock(cell->mutex);
            reply = cell->text;
        }

        if (!reply || *reply == "NotImplemented")
            return nullptr;
        auto record = PropertiesIO::loadFromString(*reply, 1);
        if (!record || record->name() == "NotImplemented")
            return nullptr;
        return record;
    }

    void RemoteVideoStream::configure(const Properties* record)
    {
        if (!record || !isStateOneOf({Starting, Running}))
            return;
        std::shared_ptr<Network::WebsocketClient<std::string>> control;
        std::shared_ptr<VideoDecoder> decoder;
        {
            std::lock_guard<std::mutex> lock(m_connectionMutex);
            if (!m_videoChannel || !m_controlChannel || !m_decoder)
                return;
            control = m_controlChannel;
            decoder = m_decoder;
        }
        const std::string text = recordText(*record);
        control->sendMessage(text);
        VELTRANO_LOG(1, category, "configure received: " << text);
        decoder->restartDecoder();
        // The server takes messages in order: the next question is answered with the new configuration.
        {
            std::lock_guard<std::mutex> lock(m_impl->askingMutex);
            m_impl->askedAt.reset();
        }
        askForConfiguration();
    }

    void RemoteVideoStream::configuration(Properties* record) const
    {
        if (!record || !isStateOneOf({Starting, Running}))
            return;
        {
            std::lock_guard<std::mutex> lock(m_connectionMutex);
            if (!m_videoChannel || !m_controlChannel || !m_decoder)
                return;
        }
        // The GUI thread reads this (panels, the host's report): the last answer, never a wait for the server.
        {
            std::lock_guard<std::mutex> lock(m_impl->configurationMutex);
            if (m_impl->configuration)
                record->copyFrom(*m_impl->configuration);
        }
        askForConfiguration();
    }

    Properties RemoteVideoStream::applySettings(const Properties* settings, const char* request)
    {
        if (!settings)
            return Properties();
        Properties copy(*settings);
        copy.setName(request);
        const auto reply = sendMessageAndWaitForReply(recordText(copy), readTimeoutMs);
        if (!reply)
            return Properties();
        if (hasAnyParameter(*reply))
        {
            // The configuration changed: the readers the signal sends back get the new one as soon as it comes.
            {
                std::lock_guard<std::mutex> lock(m_impl->askingMutex);
                m_impl->askedAt.reset();
            }
            signalParametersChanged.emitSignal();
        }
        return *reply;
    }

    Properties RemoteVideoStream::tryApplySettings(const Properties* settings)
    {
        return applySettings(settings, "tryApplySettings");
    }

    Properties RemoteVideoStream::forceApplySettings(const Properties* settings)
    {
        return applySettings(settings, "forceApplySettings");
    }

    std::any RemoteVideoStream::getSettings(const std::string& name)
    {
        using namespace VideoStreamSettings;
        if (name == "RegionOfInterest")
        {
            const auto reply = sendMessageAndWaitForReply(recordText(Properties("roiSettings")), readTimeoutMs);
            if (!reply)
                return std::any();
            auto read = [&reply](const std::string& prefix) {
                RegionOfInterest::ROI roi;
                reply->param(prefix + "x", roi.x);
                reply->param(prefix + "y", roi.y);
                reply->param(prefix + "w", roi.w);
                reply->param(prefix + "h", roi.h);
                return roi;
            };
            m_impl->roi.store(read(""), read("Increment/"), read("Maximum/"), read("Minimum/"));
            return std::any(static_cast<RegionOfInterest*>(&m_impl->roi));
        }

        RemoteStreamSettingsBase* setting = nullptr;
        std::any answer;
        if (name == "Framerate")
        {
            setting = &m_impl->framerate;
            answer = static_cast<Framerate*>(&m_impl->framerate);
        }
        else if (name == "Gain")
        {
            setting = &m_impl->gain;
            answer = static_cast<Gain*>(&m_impl->gain);
        }
        else if (name == "Exposure")
        {
            setting = &m_impl->exposure;
            answer = static_cast<Exposure*>(&m_impl->exposure);
        }
        else
            return std::any();

        const auto reply = sendMessageAndWaitForReply(recordText(Properties(name + "Settings")), readTimeoutMs);
        if (!reply)
            return std::any();
        double value = 0.0, maximum = 0.0, minimum = 0.0;
        reply->param("value", value);
        reply->param("maximum", maximum);
        reply->param("minimum", minimum);
        setting->store(value, maximum, minimum);
        return answer;
    }

    std::string RemoteVideoStream::host() const
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        return m_host;
    }

    int RemoteVideoStream::videoPort() const
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        return m_videoPort;
    }

    int RemoteVideoStream::controlPort() const
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        return m_controlPort;
    }

    void RemoteVideoStream::setUseHardwareAcceleration(bool use)
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        m_useHardwareAcceleration = use;
        if (m_decoder)
            m_decoder->setUseHardwareAcceleration(use);
    }

    bool RemoteVideoStream::useHardwareAcceleration() const
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        return m_decoder ? m_decoder->useHardwareAcceleration() : m_useHardwareAcceleration;
    }

    int RemoteVideoStream::width() const
    {
        std::lock_guard<std::mutex> lock(m_descriptorMutex);
        return m_descriptor.width;
    }

    int RemoteVideoStream::height() const
    {
        std::lock_guard<std::mutex> lock(m_descriptorMutex);
        return m_descriptor.height;
    }

    ImageDescriptor RemoteVideoStream::descriptor() const
    {
        std::lock_guard<std::mutex> lock(m_descriptorMutex);
        return m_descriptor;
    }

    uint64_t RemoteVideoStream::estimatedBytesPerSeconds() const
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        return m_decoder ? m_decoder->estimatedBytesPerSeconds() : 0;
    }

    double RemoteVideoStream::estimatedFPS() const
    {
        // The stream's own meter, as the host measures it: it falls as soon as frames stop and rises as soon as
        // they come back, where the decoder's figure covers its last completed 3-second window.
        return updateRate();
    }

    uint64_t RemoteVideoStream::droppedPackets() const
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        return m_decoder ? m_decoder->droppedPackets() : 0;
    }

    std::string RemoteVideoStream::describe() const
    {
        std::shared_ptr<VideoDecoder> decoder;
        {
            std::lock_guard<std::mutex> lock(m_connectionMutex);
            decoder = m_decoder;
        }
        if (currentState() != Running || !decoder)
            return "Remote Video Stream";
        const auto size = decoder->detectedImageSize();
        std::ostringstream text;
        text << "Remote video with resolution: w: " << size.first << ", h: " << size.second << " | FPS: " << std::fixed
             << std::setprecision(1) << updateRate() << " | "
             << ByteSize::toString(decoder->estimatedBytesPerSeconds()) << "/s";
        return text.str();
    }

    bool RemoteVideoStream::openImpl()
    {
        return true;
    }

    bool RemoteVideoStream::closeImpl()
    {
        releaseChannels();
        std::shared_ptr<VideoDecoder> decoder;
        {
            std::lock_guard<std::mutex> lock(m_connectionMutex);
            decoder = std::move(m_decoder);
        }
        if (decoder && !decoder->stop())
            VELTRANO_LOG(3, category, "could not stop VideoDecoder properly");
        return true;
    }

    bool RemoteVideoStream::startImpl()
    {
        return true;
    }

    bool RemoteVideoStream::stopImpl()
    {
        return true;
    }

    bool RemoteVideoStream::pauseImpl()
    {
        return false;
    }

    bool RemoteVideoStream::resumeImpl()
    {
        return false;
    }

    bool RemoteVideoStream::supportsPausing() const
    {
        return true;
    }

    Stream::NextCall RemoteVideoStream::doWork()
    {
        return std::nullopt;
    }
} // namespace Veltrano
