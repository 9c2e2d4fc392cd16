/*
 * Compresses single 8-bit images to FFV1 packets and turns such packets back into images through
 * libavcodec. An encoder is set up for one width, height and channel count and keeps its context,
 * packet, frame and buffer pool from call to call; each encode copies the pixels into a pooled
 * buffer, sends it and returns the packet's bytes. Decoding keeps no state: it opens a context per
 * call and takes the layout from the caller's descriptor. Both directions have to agree on the
 * channel mapping, where three channels travel as four bytes per pixel.
 */
#include "Host/file/Ffv1Codec_p.h"

#include "Host/image/MemImage.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/macros.h>
}

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace Veltrano
{
    // The destructor does not run when a constructor throws, so each throw after the allocations
    // calls release() first. The throws before them have nothing to free.
    Ffv1Encoder::Ffv1Encoder(int width, int height, int channels)
        : m_width(width), m_height(height), m_channels(channels), m_format(AV_PIX_FMT_NONE)
    {
        switch (channels)
        {
        case 1: m_format = AV_PIX_FMT_GRAY8; break;
        case 2: m_format = AV_PIX_FMT_YA8; break;
        case 3: m_format = AV_PIX_FMT_BGR0; break;
        case 4: m_format = AV_PIX_FMT_BGRA; break;
        default: throw std::runtime_error("FFV1 takes images of 1 to 4 channels, not " + std::to_string(channels));
        }
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
        if (!codec)
            throw std::runtime_error("The FFV1 encoder is not available");
        m_context = avcodec_alloc_context3(codec);
        m_packet = av_packet_alloc();
        m_frame = av_frame_alloc();
        const int outChannels = channels == 3 ? 4 : channels;
        // Rows are padded to a multiple of 64 bytes: 100 pixels of 3 channels take 100 * 4 = 400
        // bytes and get a stride of 448.
        m_stride = FFALIGN(width * outChannels, 64);
        // An empty size gets no pool and does not count as out of memory below; it goes on to
        // avcodec_open2 for judgement.
        m_buffers = width > 0 && height > 0
                        ? av_buffer_pool_init(static_cast<size_t>(m_stride) * static_cast<size_t>(height), nullptr)
                        : nullptr;
        if (!m_context || !m_packet || !m_frame || (width > 0 && height > 0 && !m_buffers))
        {
            release();
            throw std::bad_alloc();
        }
        m_context->width = width;
        m_context->height = height;
        m_context->pix_fmt = static_cast<AVPixelFormat>(m_format);
        m_context->time_base = AVRational{1, 1000};
        // Makes every frame a key frame, so that each packet decodes without the ones before it.
        m_context->gop_size = 1;
        m_context->level = 1;
        m_context->thread_count = 1;
        if (avcodec_open2(m_context, codec, nullptr) < 0)
        {
            release();
            throw std::runtime_error("The FFV1 encoder refused the image layout");
        }
    }

    Ffv1Encoder::~Ffv1Encoder()
    {
        release();
    }

    void Ffv1Encoder::release()
    {
        // The free functions accept null and reset the pointer, so this also works on a half-built
        // encoder and when called twice.
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        avcodec_free_context(&m_context);
        // Buffers still referenced go when their last reference does.
        av_buffer_pool_uninit(&m_buffers);
    }

    std::vector<uint8_t> Ffv1Encoder::encode(const uint8_t* pixels)
    {
        AVFrame* frame = m_frame;
        // The fields are filled in anew on each call because av_frame_unref below resets the
        // frame, its format and size included.
        frame->buf[0] = av_buffer_pool_get(m_buffers);
        if (!frame->buf[0])
            throw std::bad_alloc();
        frame->data[0] = frame->buf[0]->data;
        frame->linesize[0] = m_stride;
        frame->format = m_format;
        frame->width = m_width;
        frame->height = m_height;
        frame->pts = m_pts++;
        const int outChannels = m_channels == 3 ? 4 : m_channels;
        for (int y = 0; y < m_height; ++y)
        {
            // The source is tightly packed while the destination steps by the padded stride, so
            // the copy goes row by row.
            const uint8_t* src = pixels + static_cast<size_t>(y) * m_width * m_channels;
            uint8_t* dst = frame->data[0] + static_cast<size_t>(y) * frame->linesize[0];
            if (outChannels == m_channels)
                std::memcpy(dst, src, static_cast<size_t>(m_width) * m_channels);
            else
                for (int x = 0; x < m_width; ++x)
                {
                    dst[4 * x] = src[3 * x];
                    dst[4 * x + 1] = src[3 * x + 1];
                    dst[4 * x + 2] = src[3 * x + 2];
                    dst[4 * x + 3] = 0;
                }
        }
        const int sent = avcodec_send_frame(m_context, frame);
        // The encoder holds its own reference to the buffer for as long as it needs the pixels.
        av_frame_unref(frame);
        // One frame in has to give one packet out at once; a packet that is not ready yet counts
        // as a failure too.
        if (sent < 0 || avcodec_receive_packet(m_context, m_packet) < 0)
            throw std::runtime_error("FFV1 could not encode the frame");
        std::vector<uint8_t> out(m_packet->data, m_packet->data + m_packet->size);
        av_packet_unref(m_packet);
        return out;
    }

    bool Ffv1Encoder::fits(int width, int height, int channels) const
    {
        return width == m_width && height == m_height && channels == m_channels;
    }

    bool Ffv1Encoder::takes(const ImageDescriptor& d)
    {
        return d.pixelType == PixelType::UByte && d.slices == 1 && d.channels >= 1 && d.channels <= 4;
    }

    std::shared_ptr<MemImage> decodeFfv1(const uint8_t* data, size_t size, const ImageDescriptor& d)
    {
        // Also keeps d.channels within 1 to 4, which the lookup expected[d.channels - 1] depends
        // on.
        if (!Ffv1Encoder::takes(d))
            return nullptr;
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_FFV1);
        if (!codec)
            return nullptr;
        AVCodecContext* context = avcodec_alloc_context3(codec);
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        std::shared_ptr<MemImage> result;
        if (context && packet && frame)
        {
            // A level 1 packet does not carry the picture size, so the decoder has to get it here,
            // before it is opened.
            context->width = d.width;
            context->height = d.height;
            context->thread_count = 1;
            // libavcodec may read past the end of its input and requires zeroed padding there. The
            // packet only points into this vector and does not own it.
            std::vector<uint8_t> padded(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            std::memcpy(padded.data(), data, size);
            packet->data = padded.data();
            packet->size = static_cast<int>(size);
            const AVPixelFormat expected[] = {AV_PIX_FMT_GRAY8, AV_PIX_FMT_YA8, AV_PIX_FMT_BGR0, AV_PIX_FMT_BGRA};
            // `result` stays null unless every step succeeds and the picture has the expected size
            // and format, so the copy below can rely on the layout.
            if (avcodec_open2(context, codec, nullptr) >= 0 && avcodec_send_packet(context, packet) >= 0 &&
                avcodec_receive_frame(context, frame) >= 0 && frame->width == d.width &&
                frame->height == d.height && frame->format == expected[d.channels - 1])
            {
                // Every pixel is copied from the picture below, so the block is not cleared first.
                result = MemImage::createUninitialised(d);
                auto* out = static_cast<uint8_t*>(result->rawPointer());
                const int stored = d.channels == 3 ? 4 : d.channels;
                for (int y = 0; y < d.height; ++y)
                {
                    const uint8_t* row = frame->data[0] + static_cast<size_t>(y) * frame->linesize[0];
                    // Drops the fourth byte of three-channel pixels: pixel 2 of a row is read at
                    // byte 8 and written at byte 6 of the packed row.
                    for (int x = 0; x < d.width; ++x)
                        std::memcpy(out + (static_cast<size_t>(y) * d.width + x) * d.channels, row + x * stored,
                                    static_cast<size_t>(d.channels));
                }
            }
        }
        // Reached on success and on decoding failure alike; the image holds its own copy of the
        // pixels, so freeing the frame does not affect it.
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
        return result;
    }
}
