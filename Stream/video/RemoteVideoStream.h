// The receiving end of the live video link: frames decoded from a live streaming server's video channel, and
// the remote camera's settings answered by asking the server over the control channel. Closing (and
// destruction) releases both channels together: a server that stalls holds it for one closing limit (0.3 s).
// A connection that does not come up, or a channel the server closes, is logged once as a warning with the
// reason, which linkProblem() answers too. configuration() never waits for the server: it answers the server's
// last answer and asks again on a thread of its own; an answer that differs is announced with
// signalParametersChanged (on that thread).
#pragma once

#include "Host/config/Properties.h"
#include "Host/image/ImageDescriptor.h"
#include "Stream/core/PeerLink.h"
#include "Stream/core/Signal.h"
#include "Stream/video/VideoCameraStream.h"

#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Veltrano
{
    class ByteBuffer;
    class VideoDecoder;

    namespace Network
    {
        template <typename T> class WebsocketClient;
    }

    class RemoteVideoStream : public VideoCameraStream, public PeerLink
    {
    public:
        RemoteVideoStream();
        ~RemoteVideoStream() override;

        void configure(const Properties* record) override;
        void configuration(Properties* record) const override;
        std::string describe() const override;
        Properties tryApplySettings(const Properties* settings) override;
        Properties forceApplySettings(const Properties* settings) override;
        std::any getSettings(const std::string& name) override;

        // Connects the control channel, then the video channel (5 s each), and starts the stream. Blocks, for
        // at most about one time-out when a host does not answer. A failure is logged once, with its reason.
        bool tryConnect(const std::string& host, int videoPort, int controlPort);

        // Why the link is not up: the reason the last tryConnect failed, or the channel the server closed since
        // it came up; empty while both channels are up and before the first attempt. Any thread; the first call
        // that finds a channel closed by the server logs it (once a connection).
        std::string linkProblem() const;
        // The reason the last tryConnect failed, until one succeeds; empty before the first.
        std::string linkFailure() const override;

        std::string host() const;
        int videoPort() const;
        int controlPort() const;

        void setUseHardwareAcceleration(bool use);
        bool useHardwareAcceleration() const;

        int width() const;
        int height() const;
        ImageDescriptor descriptor() const;

        uint64_t estimatedBytesPerSeconds() const;
        // Frames the stream delivers per second, measured now (its own meter, updateRate): it falls once frames
        // stop and rises once they come back.
        double estimatedFPS() const;
        // Packets the decoder dropped since the last connection because it fell behind; 0 without a decoder.
        uint64_t droppedPackets() const;

        // One request/reply exchange on the control channel; none on time-out or "NotImplemented".
        std::unique_ptr<Properties> sendMessageAndWaitForReply(const std::string& message, int timeoutMs) const;

        void onReceivedControlMessage(const std::string& message);

        // Every accepted control text (heartbeats excluded), on the control channel's thread.
        SignalImpl<true, const std::string&> signalControlMessage;

    protected:
        bool openImpl() override;
        bool closeImpl() override;
        bool startImpl() override;
        bool stopImpl() override;
        bool pauseImpl() override;
        bool resumeImpl() override;
        bool supportsPausing() const override;
        NextCall doWork() override;

    private:
        struct Impl;

        Properties applySettings(const Properties* settings, const char* request);
        void releaseChannels();
        // Asks the server for its configuration on the asking thread, unless a question is open or the last was
        // asked less than a second ago.
        void askForConfiguration() const;
        // Ends the asking thread (its question ends with the channels' release).
        void joinAsking() const;
        void setLinkProblem(const std::string& host, const std::string& problem);
        void onDecodedImage(const std::shared_ptr<class SharedImage>& image);

        mutable std::mutex m_connectionMutex;  // guards host, ports and the three owned parts below
        std::string m_host = "127.0.0.1";
        int32_t m_videoPort = 3888;
        int32_t m_controlPort = 4051;
        bool m_useHardwareAcceleration = true;
        std::unique_ptr<Impl> m_impl;
        std::shared_ptr<Network::WebsocketClient<ByteBuffer>> m_videoChannel;
        std::shared_ptr<Network::WebsocketClient<std::string>> m_controlChannel;
        std::shared_ptr<VideoDecoder> m_decoder;
        mutable std::mutex m_descriptorMutex;
        ImageDescriptor m_descriptor{PixelType::UByte, 1280, 720, 1, 3};
    };
} // namespace Veltrano
