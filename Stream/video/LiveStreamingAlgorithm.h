// Serves one local 2D image stream as compressed live video to one remote client: a binary video server and
// a text control server on two ports of one host address.
// A connection becomes the video or control client only once its WebSocket upgrade request has come; one that
// sends none within 5 s is closed unseen. Video goes at the pace the client takes it: when more waits for the
// client than it takes in about a second (or a few MB), frames are dropped until the next key frame, which the
// encoder is asked for, so the client resumes with a picture it can decode. A client that takes no byte for 10 s is
// closed, which frees its slot.
// The input stream may be deleted before the algorithm: the signal of its deletion stops both servers and ends
// every tie to it, and the algorithm then serves nothing more. A stream sends that signal only from the end of its
// destruction (~Data), after its own parts are gone: until then the servers run and may still reach it.
// Starting and stopping a run (a viewer coming or going) never makes the input's thread wait for more than the
// switch of one flag.
// The log lines that clients cause (connections, refusals and departures on either port, the runs they start and
// stop, and the WebSocket servers' own lines about them) pass one log source of this server's (LogSource), those
// about a client naming it: every client of ordinary use is named, and a peer that connects and leaves in a loop
// on both ports, whatever it sends, costs a bounded number of lines with a count of those held back.
#pragma once

#include "Host/algorithm/Algorithm.h"
#include "Host/config/Parameter.h"
#include "Host/config/Properties.h"
#include "Stream/core/StreamFps.h"
#include "Stream/video/KeyFrameGate.h"
#include "Stream/video/VideoEncoder.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Veltrano
{
    class ByteBuffer;
    class ImageStream;
    class SignalConnection;
    class StreamData;

    namespace Network
    {
        template <typename T> class WebsocketServer;
    }

    class LiveStreamingAlgorithm : public Algorithm
    {
    public:
        explicit LiveStreamingAlgorithm(ImageStream& inputStream);
        ~LiveStreamingAlgorithm() override;

        static bool createCompatible(const DataList& data, Algorithm** out);

        void compute() override;

        void setVideoTransferPort(int port);
        int videoTransferPort() const { return p_videoPort.value(); }
        void setControlTransferPort(int port);
        int controlTransferPort() const { return p_controlPort.value(); }
        void setHost(const std::string& host) { p_host = host; }
        std::string host() const { return p_host.value(); }
        void setPreset(VideoEncoder::Preset preset) { p_preset = static_cast<int>(preset); }
        VideoEncoder::Preset preset() const { return static_cast<VideoEncoder::Preset>(p_preset.value()); }
        void setEncoderId(VideoEncoder::Codec codec) { m_encoderId = codec; }

        bool isServerRunning() const;
        bool isCurrentlyStreaming() const { return m_streaming.load(); }

        bool startStreaming();
        void stopStreaming();
        void stopServers();

    private:
        struct ClientLines;

        // A run started or stopped, by a client or the server's own call: a line about the server itself.
        bool startRun();
        void stopRun();

        void heartbeatControlChannelLoop();
        // From the input's deletion (GUI thread): stops the servers and cuts every tie to the input.
        void onInputDeleted();
        void onStreamData(const std::shared_ptr<const StreamData>& frame);
        void onReceiveMessage(const std::string& message);
        void onVideoClientConnectionChanged(bool connected, const std::string& ip, int port, bool* refused);
        void onControlClientConnectionChanged(bool connected, const std::string& ip, int port, bool* refused);
        void onPacket(std::unique_ptr<ByteBuffer> packet, bool keyFrame);
        // Whether the video client has room for a packet of this size (see onPacket).
        bool videoClientHasRoom(size_t packetBytes) const;
        void sendControl(const std::string& text);

        // Null once the input was deleted; only the GUI thread clears it, after the servers are gone.
        ImageStream* m_inputStream;
        // The ports take 1025 to 65535 and the preset 0 to 3: the encoder treats a preset it does not know as
        // one without options.
        Parameter<std::string> p_host{"Host", "127.0.0.1", this};
        Parameter<int> p_videoPort{"VideoPort", 3888, this};
        Parameter<int> p_controlPort{"ControlPort", 4051, this};
        Parameter<int> p_preset{"Preset", VideoEncoder::LowLatency, this};
        std::unique_ptr<std::thread> m_heartbeatThread;
        std::atomic<bool> m_streaming{false};
        std::shared_ptr<SignalConnection> m_dataConnection;
        std::shared_ptr<SignalConnection> m_controlMessageConnection;
        std::shared_ptr<SignalConnection> m_parameterConnection;
        std::shared_ptr<SignalConnection> m_deletionConnection;
        // Serialises startStreaming and stopStreaming, which start and end the encoder and the heartbeat; the
        // frame path never takes it.
        std::mutex m_runMutex;
        // Held by onStreamData while it feeds the encoder, and by a run's start and stop only to switch
        // m_streaming: once the switch to false is made, no frame reaches the encoder any more.
        std::mutex m_mutex;
        // Wakes the heartbeat when a run ends, so that its end is not held up by the heartbeat's pause.
        std::mutex m_heartbeatMutex;
        std::condition_variable m_heartbeatWake;
        VideoEncoder m_encoder;
        std::atomic<VideoEncoder::Codec> m_encoderId{VideoEncoder::HEVC_NVENC};
        mutable std::mutex m_serverMutex;  // guards the two server pointers; held only to send or swap
        std::unique_ptr<Network::WebsocketServer<ByteBuffer>> m_videoServer;
        std::unique_ptr<Network::WebsocketServer<std::string>> m_controlServer;
        std::mutex m_clientMutex;  // guards the four client registrations
        std::string m_controlClientHost;
        std::string m_videoClientHost;
        int32_t m_controlClientPort = -1;
        int32_t m_videoClientPort = -1;
        std::unique_ptr<StreamFps> m_fps;
        // Only on the encoder thread: frames are being dropped until a key frame fits, and how many.
        KeyFrameGate m_keyFrameGate;
        int64_t m_droppedFrames = 0;
        // The limited kinds of lines that clients cause; every thread.
        std::unique_ptr<ClientLines> m_lines;
    };

    // An OpenGL image's texture as 8-bit RGBA bytes in a new 4-channel CPU image (one slice); null when the
    // image has no usable texture.
    std::unique_ptr<MemImage> downloadAsRgba(const class Image& glImage);
} // namespace Veltrano
