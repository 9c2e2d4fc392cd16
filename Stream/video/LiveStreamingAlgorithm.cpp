#include "Stream/video/LiveStreamingAlgorithm.h"

#include "Host/config/PropertiesIO.h"
#include "Host/core/ByteBuffer.h"
#include "Host/core/Log.h"
#include "Host/core/LogSource.h"
#include "Host/data/DataList.h"
#include "Host/gl/GlImage.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/thread/ThreadName.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/network/WebsocketServer.h"
#include "Stream/video/VideoCameraStream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <sstream>
#include <typeindex>
#include <vector>

namespace Veltrano
{
    namespace
    {
        const char* const category = "Stream.LiveStreamingAlgorithm";
        const int minPort = 1025;
        const int maxPort = 65535;

        // What may wait for the video client: frames up to a second old, and no more bytes than it takes in
        // about a second (at least a few frames' worth while its pace is unknown), and never more than a few MB.
        const std::chrono::milliseconds maxVideoDelay(1000);
        const size_t maxVideoQueueBytes = size_t(4) * 1024 * 1024;
        const size_t minVideoQueueBytes = 64 * 1024;

        // Both channels: only a finished upgrade request takes a slot, within 5 s; a client that takes no byte
        // for 10 s is closed. Messages are limited to what each channel carries: control records of a few
        // hundred bytes (1 MiB leaves room for any configuration), and nothing but close frames from a video
        // client. The queue limits only back up the video pacing and the control channel's heartbeats.
        template <typename T>
        typename Network::WebsocketServer<T>::Limits channelLimits(size_t maxMessageBytes, size_t maxQueuedBytes)
        {
            typename Network::WebsocketServer<T>::Limits limits;
            limits.maxMessageBytes = maxMessageBytes;
            limits.maxQueuedBytes = maxQueuedBytes;
            limits.handshakeTimeout = std::chrono::seconds(5);
            limits.sendStallTimeout = std::chrono::seconds(10);
            limits.socketUnsentBytes = 16 * 1024;
            limits.announceOnUpgradeRequest = true;
            return limits;
        }

        std::string recordText(const Properties& record)
        {
            return PropertiesIO::saveToString(record, 1, "").value_or(std::string());
        }

        // Why a server does not run (": bind: Address already in use"), for the error line that fails compute.
        template <typename T>
        std::string reasonOf(const Network::WebsocketServer<T>& server)
        {
            const std::string reason = server.setupError();
            return reason.empty() ? reason : ": " + reason;
        }
    } // namespace

    // The lines clients cause. Their comings and goings (on either port, refused or served) name the client and
    // pass this server's one gate, which its two WebSocket servers' lines pass too (ConnectionBase::setLogOwner):
    // every client of ordinary use is named, one address that connects in a loop leaves the others their lines,
    // and all of it together costs a bounded number of lines on both ports. The runs, which name the server's
    // own host and ports, and the rest are lines of the server itself.
    struct LiveStreamingAlgorithm::ClientLines
    {
        explicit ClientLines(const LiveStreamingAlgorithm* owner) : source(category, owner) {}

        // `client`: the address (no port) of the client that caused the line. Whether the line went out now.
        bool visit(std::string_view kind, const std::string& client, const std::string& text) const
        {
            return source.logAbout(2, kind, client, text);
        }

        const LogSource source;
    };

    std::unique_ptr<MemImage> downloadAsRgba(const Image& image)
    {
        const auto* gl = dynamic_cast<const GlImage*>(&image);
        if (!gl || !gl->isValid())
            return nullptr;
        const ImageDescriptor& source = gl->descriptor();
        if (source.pixelType != PixelType::UByte || source.channels < 1 || source.channels > 4)
            return nullptr;
        // Neither image is cleared first: the download, and the conversion after it, write every element.
        auto rgba =
            MemImage::createUninitialised(ImageDescriptor(PixelType::UByte, source.width, source.height, 1, 4));
        if (source.channels == 4 && source.slices == 1)
            return gl->download(*rgba) ? std::move(rgba) : nullptr;

        auto raw = MemImage::createUninitialised(source);
        if (!gl->download(*raw))
            return nullptr;
        const auto* in = static_cast<const uint8_t*>(raw->rawPointer());
        auto* out = static_cast<uint8_t*>(rgba->rawPointer());
        const size_t pixels = static_cast<size_t>(source.width) * static_cast<size_t>(source.height);
        const int channels = source.channels;
        for (size_t i = 0; i < pixels; ++i)
        {
            const uint8_t* p = in + i * channels;
            uint8_t* q = out + i * 4;
            // One channel is grey, two are grey and alpha, as OpenGL reads such textures back as RGBA.
            q[0] = p[0];
            q[1] = channels >= 3 ? p[1] : p[0];
            q[2] = channels >= 3 ? p[2] : p[0];
            q[3] = channels == 4 ? p[3] : channels == 2 ? p[1] : 255;
        }
        return rgba;
    }

    LiveStreamingAlgorithm::LiveStreamingAlgorithm(ImageStream& inputStream)
        : m_inputStream(&inputStream),
          m_encoder([this](std::unique_ptr<ByteBuffer> packet, bool, bool keyFrame) {
              onPacket(std::move(packet), keyFrame);
          }),
          m_fps(std::make_unique<StreamFps>()),
          m_lines(std::make_unique<ClientLines>(this))
    {
        // An empty text is no address to listen on.
        p_host.setNotEmpty();
        p_videoPort.setRange(minPort, maxPort);
        p_controlPort.setRange(minPort, maxPort);
        p_preset.setRange(int(VideoEncoder::LowLatency), int(VideoEncoder::HighQuality) + 1);
        m_fps->setNumberOfFrames(60);
        m_fps->setUpdateInterval(2.0);
        m_fps->setRounding(1);
        m_fps->connect(m_inputStream);
        m_dataConnection = m_inputStream->signalStreamData.connect(
            [this](std::shared_ptr<const StreamData> frame) { onStreamData(frame); });
        m_parameterConnection = m_inputStream->signalParametersChanged.connect([this] {
            if (m_streaming.load())
                m_encoder.restartEncoder();
        });
        m_deletionConnection = m_inputStream->signalDeleted.connect([this](const Data*) { onInputDeleted(); });
    }

    LiveStreamingAlgorithm::~LiveStreamingAlgorithm()
    {
        // The handles may outlive their signals: cutting one of a deleted input does nothing.
        if (m_deletionConnection)
            m_deletionConnection->disconnect();
        if (m_dataConnection)
            m_dataConnection->disconnect();
        if (m_parameterConnection)
            m_parameterConnection->disconnect();
        stopServers();
        // The meter's own connections end with it, without a look at the input, which may be gone.
        m_fps.reset();
    }

    void LiveStreamingAlgorithm::onInputDeleted()
    {
        if (!m_inputStream)
            return;
        VELTRANO_LOG(2, category, "The input stream is being deleted: the servers stop");
        // The servers go first: once they are, no control message and no run start can reach the input.
        stopServers();
        if (m_dataConnection)
            m_dataConnection->disconnect();
        if (m_parameterConnection)
            m_parameterConnection->disconnect();
        m_fps->disconnectAll();
        m_inputStream = nullptr;
    }

    bool LiveStreamingAlgorithm::createCompatible(const DataList& data, Algorithm** out)
    {
        if (data.size() != 1)
            return false;
        const std::vector<ImageStream*> streams = data.getAll<ImageStream>();
        if (streams.size() != 1 || streams.front()->kind() != Data::KIND_IMAGE)
            return false;
        if (out)
            *out = new LiveStreamingAlgorithm(*streams.front());
        return true;
    }

    void LiveStreamingAlgorithm::compute()
    {
        setStatus(Error);
        if (!m_inputStream)
        {
            VELTRANO_LOG(4, category, "The input stream was deleted: nothing to serve");
            return;
        }
        if (m_streaming.load())
        {
            VELTRANO_LOG(3, category, "currently streaming ... cannot start a new stream");
            return;
        }
        // Taken once: a setting changed meanwhile applies to the next servers.
        const std::string host = p_host.value();
        const int videoPort = p_videoPort.value();
        const int controlPort = p_controlPort.value();
        if (videoPort == controlPort)
        {
            VELTRANO_LOG(4, category, "Video port must be different to control port");
            return;
        }

        std::unique_ptr<Network::WebsocketServer<ByteBuffer>> video;
        std::unique_ptr<Network::WebsocketServer<std::string>> control;
        bool haveVideo = false;
        bool haveControl = false;
        {
            std::lock_guard<std::mutex> lock(m_serverMutex);
            haveVideo = m_videoServer != nullptr;
            haveControl = m_controlServer != nullptr;
        }
        // A server that cannot listen must not be reported as serving: what this call created goes again.
        try
        {
            if (!haveVideo)
            {
                try
                {
                    video = std::make_unique<Network::WebsocketServer<ByteBuffer>>(host, videoPort, 1);
                    video->setLimits(channelLimits<ByteBuffer>(4 * 1024, 2 * maxVideoQueueBytes));
                    video->setLogOwner(m_lines->source);
                }
                catch (const std::exception& e)
                {
                    VELTRANO_LOG(4, category, "Cannot create server on host '" << host << "': " << e.what());
                    return;
                }
                video->signalClientConnectionChanged.connect(
                    [this](bool connected, std::string ip, int port, bool* refused) {
                        onVideoClientConnectionChanged(connected, ip, port, refused);
                    });
                if (!video->run())
                {
                    VELTRANO_LOG(4, category, "Cannot run video server on " << host << ":" << videoPort
                                                                             << reasonOf(*video));
                    video->signalClientConnectionChanged.disconnectAll();
                    return;
                }
            }
            if (!haveControl)
            {
                try
                {
                    control = std::make_unique<Network::WebsocketServer<std::string>>(host, controlPort, 1);
                    control->setLimits(channelLimits<std::string>(1024 * 1024, 1024 * 1024));
                    control->setLogOwner(m_lines->source);
                }
                catch (const std::exception& e)
                {
                    VELTRANO_LOG(4, category, "Cannot create server on host '" << host << "': " << e.what());
                    throw;
                }
                control->signalClientConnectionChanged.connect(
                    [this](bool connected, std::string ip, int port, bool* refused) {
                        onControlClientConnectionChanged(connected, ip, port, refused);
                    });
                m_controlMessageConnection = control->signalReceived.connect(
                    [this](std::shared_ptr<const std::string> message) {
                        if (message)
                            onReceiveMessage(*message);
                    });
                if (!control->run())
                {
                    VELTRANO_LOG(4, category, "Cannot run control server on " << host << ":" << controlPort
                                                                               << reasonOf(*control));
                    throw std::runtime_error("control server");
                }
            }
        }
        catch (const std::exception&)
        {
            if (control)
            {
                control->signalClientConnectionChanged.disconnectAll();
                control->signalReceived.disconnectAll();
                control->stop();
            }
            if (video)
            {
                video->signalClientConnectionChanged.disconnectAll();
                video->stop();
            }
            return;
        }

        {
            std::lock_guard<std::mutex> lock(m_serverMutex);
            if (video)
                m_videoServer = std::move(video);
            if (control)
                m_controlServer = std::move(control);
        }
        setStatus(Success);
    }

    void LiveStreamingAlgorithm::setVideoTransferPort(int port)
    {
        p_videoPort = port;
    }

    void LiveStreamingAlgorithm::setControlTransferPort(int port)
    {
        p_controlPort = port;
    }

    bool LiveStreamingAlgorithm::isServerRunning() const
    {
        std::lock_guard<std::mutex> lock(m_serverMutex);
        if (m_videoServer)
            return true;
        if (!m_controlServer)
            return false;
        VELTRANO_LOG(3, category, "data server is not running while control server is running");
        return true;
    }

    bool LiveStreamingAlgorithm::startStreaming()
    {
        return startRun();
    }

    void LiveStreamingAlgorithm::stopStreaming()
    {
        stopRun();
    }

    bool LiveStreamingAlgorithm::startRun()
    {
        std::lock_guard<std::mutex> run(m_runMutex);
        if (m_streaming.load())
            return false;
        int fps = static_cast<int>(m_fps->fps());
        if (fps < 2)
            fps = 1;
        if (fps >= 1000)
            fps = 999;
        // Set before the encoder thread starts, which owns it from then on.
        m_keyFrameGate.reset();
        const auto preset = this->preset();
        std::ostringstream line;
        line << "start streaming: Host: " << p_host.value() << " | FPS: " << fps << " | Video Port: "
             << p_videoPort.value() << " | Control Port: " << p_controlPort.value()
             << " | preset: " << static_cast<int>(preset);
        // The encoder's opening completes this line: held back with it, it is not told either.
        const bool told = m_lines->source.log(2, "runs started", line.str());
        if (!m_encoder.start(m_encoderId.load(), fps, preset, told))
        {
            m_lines->source.log(3, "runs whose encoder did not start", "failed to start encoder for streaming");
            m_encoder.stop();
            return false;
        }
        {
            std::lock_guard<std::mutex> frames(m_mutex);
            m_streaming = true;
        }
        m_heartbeatThread = std::make_unique<std::thread>([this] { heartbeatControlChannelLoop(); });
        return true;
    }

    void LiveStreamingAlgorithm::stopRun()
    {
        std::lock_guard<std::mutex> run(m_runMutex);
        if (!m_streaming.load())
            return;
        m_lines->source.log(2, "runs stopped",
                            "stopped streaming: Host: " + p_host.value() +
                                " | Video Port: " + std::to_string(p_videoPort.value()) +
                                " | Control Port: " + std::to_string(p_controlPort.value()));
        {
            // A frame being fed finishes first; none follows. The joins and the encoder's end below then run
            // without the frame path's lock, so the input's thread never waits for them.
            std::lock_guard<std::mutex> frames(m_mutex);
            m_streaming = false;
        }
        {
            // Taken once so that a heartbeat between its check and its wait cannot miss the wake-up.
            std::lock_guard<std::mutex> heartbeat(m_heartbeatMutex);
        }
        m_heartbeatWake.notify_all();
        if (m_heartbeatThread && m_heartbeatThread->joinable())
            m_heartbeatThread->join();
        m_heartbeatThread.reset();
        m_encoder.stop();
    }

    void LiveStreamingAlgorithm::stopServers()
    {
        // The handlers go first (a running one is waited for), so no client can start a run while the
        // servers are torn down. No lock of ours is held meanwhile: a running handler may be sending through
        // the servers under m_serverMutex, or stopping a run. Only this thread replaces the pointers, so
        // reading them here needs no lock.
        if (m_videoServer)
            m_videoServer->signalClientConnectionChanged.disconnectAll();
        if (m_controlServer)
        {
            m_controlServer->signalClientConnectionChanged.disconnectAll();
            m_controlServer->signalReceived.disconnectAll();
        }
        stopStreaming();
        {
            std::lock_guard<std::mutex> lock(m_clientMutex);
            m_controlClientHost.clear();
            m_videoClientHost.clear();
            m_controlClientPort = -1;
            m_videoClientPort = -1;
        }
        std::unique_ptr<Network::WebsocketServer<ByteBuffer>> video;
        std::unique_ptr<Network::WebsocketServer<std::string>> control;
        {
            std::lock_guard<std::mutex> lock(m_serverMutex);
            video = std::move(m_videoServer);
            control = std::move(m_controlServer);
        }
        if (video)
        {
            video->stop();
            video.reset();
        }
        if (control)
        {
            control->stop();
            if (m_controlMessageConnection)
                m_controlMessageConnection->disconnect();
            m_controlMessageConnection.reset();
            control.reset();
        }
    }

    void LiveStreamingAlgorithm::heartbeatControlChannelLoop()
    {
        Threading::setCurrentThreadName("LiveHeartbeat");
        std::unique_lock<std::mutex> lock(m_heartbeatMutex);
        while (m_streaming.load())
        {
            lock.unlock();
            sendControl("a");
            lock.lock();
            m_heartbeatWake.wait_for(lock, std::chrono::milliseconds(100), [this] { return !m_streaming.load(); });
        }
    }

    void LiveStreamingAlgorithm::sendControl(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_serverMutex);
        if (m_controlServer)
            m_controlServer->sendMessage(text);
    }

    bool LiveStreamingAlgorithm::videoClientHasRoom(size_t packetBytes) const
    {
        const auto backlog = m_videoServer->backlog();
        if (backlog.messages == 0)
            return true;
        // About a second of what the client takes, once its pace is known (a stalled client's is nil).
        const size_t second = std::max(backlog.bytesPerSecond, minVideoQueueBytes);
        return backlog.oldest < maxVideoDelay &&
               backlog.bytes + packetBytes <= std::min(maxVideoQueueBytes, second);
    }

    // On the encoder thread. A frame is sent only when it fits behind what waits for the client; once one did
    // not, every frame up to the next key frame that fits is dropped, since the frames between depend on the
    // dropped one. The encoder is asked for that key frame as soon as there is room for it.
    void LiveStreamingAlgorithm::onPacket(std::unique_ptr<ByteBuffer> packet, bool keyFrame)
    {
        if (!packet)
            return;
        std::lock_guard<std::mutex> lock(m_serverMutex);
        if (!m_videoServer)
            return;
        const bool room = videoClientHasRoom(packet->size());
        switch (m_keyFrameGate.next(room, [keyFrame] { return keyFrame; }))
        {
        case KeyFrameGate::Step::Resume:
            m_lines->source.log(2, "times the video client caught up",
                                "The video client takes frames again, from a key frame, after " +
                                    std::to_string(m_droppedFrames) + " dropped frames");
            [[fallthrough]];
        case KeyFrameGate::Step::Take:
            m_videoServer->sendMessage(std::move(*packet));
            return;
        case KeyFrameGate::Step::StartDropping:
        {
            std::string client;
            {
                std::lock_guard<std::mutex> clientLock(m_clientMutex);
                client = m_videoClientHost + ":" + std::to_string(m_videoClientPort);
            }
            m_lines->source.logAbout(
                3, "times the video client fell behind", client,
                "Video client " + client +
                    " takes frames slower than they come: dropping frames until the next key frame");
            m_droppedFrames = 0;
            [[fallthrough]];
        }
        case KeyFrameGate::Step::KeepDropping:
            ++m_droppedFrames;
            if (room)
                m_encoder.requestKeyFrame();
            return;
        }
    }

    void LiveStreamingAlgorithm::onVideoClientConnectionChanged(bool connected, const std::string& ip, int port,
                                                                bool* refused)
    {
        const std::string client = ip + ":" + std::to_string(port);
        if (connected)
        {
            bool registered = false;
            {
                std::lock_guard<std::mutex> lock(m_clientMutex);
                registered = !m_videoClientHost.empty() || m_videoClientPort != -1;
            }
            if (m_streaming.load())
            {
                m_lines->visit("video clients refused while streaming", ip,
                               "Video client " + client +
                                   " is trying to connect while we are streaming. Ignoring request.");
                if (refused)
                    *refused = true;
                return;
            }
            if (registered)
            {
                m_lines->visit(
                    "video clients refused beside another", ip,
                    "Video client " + client +
                        " is trying to connect, but another client is already registered. Ignoring request.");
                if (refused)
                    *refused = true;
                return;
            }
            m_lines->visit("video clients served", ip, "Starting streaming to video client " + client);
            if (startRun())
            {
                std::lock_guard<std::mutex> lock(m_clientMutex);
                m_videoClientHost = ip;
                m_videoClientPort = port;
            }
            return;
        }

        bool ours = false;
        {
            std::lock_guard<std::mutex> lock(m_clientMutex);
            ours = ip == m_videoClientHost && port == m_videoClientPort;
        }
        if (!ours)
        {
            m_lines->visit("departures of other video clients", ip,
                           "Ignoring disconnection from video client " + ip + " : " + std::to_string(port) +
                               " which we are not streaming to");
            return;
        }
        m_lines->visit("video clients that left", ip, "Video client " + client + " disconnected. Stopping streaming.");
        stopRun();
        std::lock_guard<std::mutex> lock(m_clientMutex);
        m_videoClientHost.clear();
        m_videoClientPort = -1;
    }

    void LiveStreamingAlgorithm::onControlClientConnectionChanged(bool connected, const std::string& ip, int port,
                                                                  bool* refused)
    {
        const std::string client = ip + ":" + std::to_string(port);
        std::lock_guard<std::mutex> lock(m_clientMutex);
        const bool registered = !m_controlClientHost.empty() || m_controlClientPort != -1;
        if (connected)
        {
            if (registered)
            {
                m_lines->visit(
                    "control clients refused", ip,
                    "Control client " + client +
                        " is trying to connect, but another client is already registered. Ignoring request.");
                if (refused)
                    *refused = true;
                return;
            }
            m_lines->visit("control clients registered", ip, "Established control channel to remote host: " + client);
            m_controlClientHost = ip;
            m_controlClientPort = port;
            return;
        }
        if (registered && ip == m_controlClientHost && port == m_controlClientPort)
        {
            m_lines->visit("control clients that left", ip, "Control client " + client + " disconnected.");
            m_controlClientHost.clear();
            m_controlClientPort = -1;
            return;
        }
        m_lines->visit("departures of other control clients", ip,
                       "Ignoring disconnection from control client " + ip + " : " + std::to_string(port) +
                           " which we are not streaming to");
    }

    void LiveStreamingAlgorithm::onStreamData(const std::shared_ptr<const StreamData>& frame)
    {
        const auto* images = dynamic_cast<const ImageStreamData*>(frame.get());
        if (!images)
        {
            VELTRANO_LOG(4, category, "LiveStreamingAlgorithm: received data is not of type ImageStreamData");
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_streaming.load())
            return;
        const VideoEncoder::Codec codec = m_encoderId.load();
        const bool nvenc = codec == VideoEncoder::HEVC_NVENC || codec == VideoEncoder::H264_NVENC ||
                           codec == VideoEncoder::AV1_NVENC;
        for (const auto& image : images->images())
        {
            if (!image)
                continue;
            const ImageDescriptor descriptor = image->descriptor();
            if (descriptor.slices > 1)
            {
                VELTRANO_LOG(3, category, "Ignoring images with multiple slices");
                continue;
            }
            if (descriptor.pixelType != PixelType::UByte)
            {
                VELTRANO_LOG(3, category, "Ignoring non-8bit image");
                continue;
            }
            if (descriptor.channels != 3 && descriptor.channels != 4)
            {
                VELTRANO_LOG(4, category, "Only image with 3 or 4 channels are supported");
                return;
            }
            if (nvenc && image->hasGl() && !image->hasMem())
            {
                const auto gl = image->representation(std::type_index(typeid(GlImage)));
                if (gl)
                {
                    if (auto rgba = downloadAsRgba(*gl))
                        m_encoder.feedFrame(std::move(rgba));
                    continue;
                }
            }
            const MemImage* mem = image->mem();
            if (mem)
                m_encoder.feedFrame(mem->clone());
        }
    }

    void LiveStreamingAlgorithm::onReceiveMessage(const std::string& message)
    {
        if (message.size() <= 4)
            return;
        // Debug only: the text (up to 1 MiB) is not copied into a line that is not wanted.
        if (m_lines->source.accepted(1))
        {
            // Only the registered control client's messages are taken: the line is about it, not the server.
            std::string client;
            {
                std::lock_guard<std::mutex> lock(m_clientMutex);
                client = m_controlClientHost;
            }
            m_lines->source.logAbout(1, "control messages", client, "message received: " + message);
        }
        const auto record = PropertiesIO::loadFromString(message, 1);
        if (!record || !m_streaming.load())
            return;

        using namespace VideoStreamSettings;
        Properties reply("NotImplemented");
        auto* camera = dynamic_cast<VideoCameraStream*>(m_inputStream);
        const std::string& name = record->name();

        auto doubleSetting = [camera](const std::string& kind) -> VideoCameraSettingDouble* {
            if (!camera)
                return nullptr;
            if (kind == "Framerate")
                return camera->settings<Framerate>();
            if (kind == "Gain")
                return camera->settings<Gain>();
            return camera->settings<Exposure>();
        };

        if (name == "configuration")
        {
            reply = Properties();
            m_inputStream->configuration(&reply);
        }
        else if (name == "roiSettings")
        {
            if (auto* roi = camera ? camera->settings<RegionOfInterest>() : nullptr)
            {
                reply = Properties();
                auto write = [&reply](const std::string& prefix, const RegionOfInterest::ROI& r) {
                    reply.setParam(prefix + "x", r.x);
                    reply.setParam(prefix + "y", r.y);
                    reply.setParam(prefix + "w", r.w);
                    reply.setParam(prefix + "h", r.h);
                };
                write("", roi->value());
                write("Increment/", roi->increment());
                write("Maximum/", roi->maximum());
                write("Minimum/", roi->minimum());
            }
        }
        else if (name == "FramerateSettings" || name == "GainSettings" || name == "ExposureSettings")
        {
            if (auto* setting = doubleSetting(name.substr(0, name.size() - 8)))
            {
                reply = Properties();
                reply.setParam("value", setting->value());
                reply.setParam("maximum", setting->maximum());
                reply.setParam("minimum", setting->minimum());
            }
        }
        else if (name == "setRoiSettings")
        {
            auto* roi = camera ? camera->settings<RegionOfInterest>() : nullptr;
            bool accepted = false;
            if (roi)
            {
                // Values the request lacks keep the region's current ones.
                RegionOfInterest::ROI value = roi->value();
                record->param("x", value.x);
                record->param("y", value.y);
                record->param("w", value.w);
                record->param("h", value.h);
                accepted = roi->set(value);
            }
            reply = Properties(accepted ? "setRoiSettingsSuccess" : "setRoiSettingsFailed");
            sendControl(recordText(reply));
            m_encoder.restartEncoder();
            return;
        }
        else if (name == "setFramerate" || name == "setGain" || name == "setExposure")
        {
            bool accepted = false;
            if (auto* setting = doubleSetting(name.substr(3)))
            {
                double value = setting->value();
                record->param("value", value);
                accepted = setting->set(value);
            }
            reply = Properties(name + (accepted ? "Success" : "Failed"));
        }
        else if (name == "tryApplySettings" || name == "forceApplySettings")
        {
            if (camera)
                reply = name == "tryApplySettings" ? camera->tryApplySettings(record.get())
                                                   : camera->forceApplySettings(record.get());
            else
            {
                sendControl(recordText(reply));
                m_encoder.restartEncoder();
                return;
            }
        }
        else
        {
            m_inputStream->configure(record.get());
            m_encoder.restartEncoder();
            return;
        }
        sendControl(recordText(reply));
    }
} // namespace Veltrano
