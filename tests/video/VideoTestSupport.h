// Test support for the video codec tests: synthetic frames that carry their own number, independent tools
// (ffmpeg, ffprobe, Python) run as bounded child processes, CLI-encoded reference streams cut into packets
// with libavcodec's parser, framing of payloads into video-channel messages, and stderr captured write by write.
#pragma once

#include "Host/core/ByteBuffer.h"
#include "Host/image/MemImage.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Veltrano::Testing
{
    // An 8-bit RGB (3) or RGBA (4) image with a moving gradient and the 16-bit `counter` drawn as 16 black or
    // white 32x32 blocks, two rows of eight from the top-left corner (bit 0 first). Needs at least 256 x 64.
    std::unique_ptr<MemImage> makeFrame(int width, int height, int channels, int counter);
    // The counter drawn into a packed 8-bit RGB picture (`channels` per pixel), read at the blocks' centres.
    int readCounter(const uint8_t* pixels, int width, int channels);

    // The output of a program run to its end: exit status (empty when it did not end within the bound) and
    // its stdout lines.
    struct ToolResult
    {
        std::optional<int> status;
        std::vector<std::string> lines;
    };
    ToolResult runTool(std::vector<std::string> argv, std::chrono::milliseconds bound = std::chrono::seconds(60));

    // ffprobe's `entries` (as its -show_entries names them) of the file, its frames counted, for the streams that
    // `streams` selects (every one when empty): each "key=value" line as a field; none when ffprobe failed.
    std::map<std::string, std::string> probeFields(const std::string& path, const std::string& entries,
                                                   const std::string& streams = "");

    // A fresh directory under the system's temporary directory, removed with its files on destruction.
    class TempDir
    {
    public:
        TempDir();
        ~TempDir();
        TempDir(const TempDir&) = delete;
        TempDir& operator=(const TempDir&) = delete;
        std::string path(const std::string& name) const { return m_path + "/" + name; }

    private:
        std::string m_path;
    };

    bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> readFile(const std::string& path);

    // A video-channel message: the header fields and the payload.
    std::unique_ptr<ByteBuffer> frameMessage(int codec, int frameId, int width, int height,
                                             const std::vector<uint8_t>& payload);

    // The packets of a raw elementary stream file ("h264", "hevc" or "mpeg4"), cut by libavcodec's parser.
    std::vector<std::vector<uint8_t>> parsePackets(const std::string& codecName, const std::string& path);

    // Encodes `frames` frames of the testsrc pattern at width x height with the CLI into `path` as a raw
    // stream: "libx264" (h264), "libx265" (hevc) or "mpeg4" (m4v), no B-frames, frames 0 and 1 key frames.
    bool encodeReferenceStream(const std::string& encoder, int width, int height, int frames, const std::string& path);
    // The CLI's own decode of a stream into packed RGB frames (fast bilinear conversion).
    std::vector<std::vector<uint8_t>> decodeWithCli(const std::string& path, int width, int height);

    // Decodes payloads with libavcodec's decoder of that name into packed RGB frames (fast bilinear), one
    // frame per payload that gave one.
    std::vector<std::vector<uint8_t>> decodePayloads(const std::string& decoderName,
                                                     const std::vector<std::vector<uint8_t>>& payloads);
    // The packed RGB pixels of a 3- or 4-channel 8-bit image (the fourth byte dropped).
    std::vector<uint8_t> rgbOf(const MemImage& image);

    // Mean absolute difference and PSNR (dB) of two packed pictures of equal size.
    double meanAbsoluteDifference(const uint8_t* a, const uint8_t* b, size_t count);
    double psnr(const uint8_t* a, const uint8_t* b, size_t count);

    // Points stderr (the descriptor, so FFmpeg's writes and ours alike) at a sequenced-packet socket for its
    // lifetime and collects each write as one record, on a reader thread of its own.
    class CapturedStderr
    {
    public:
        CapturedStderr();
        ~CapturedStderr();
        CapturedStderr(const CapturedStderr&) = delete;
        CapturedStderr& operator=(const CapturedStderr&) = delete;
        // Restores stderr; the socket's last writer is then gone, which ends the reader. Once only.
        std::vector<std::string> finish();

    private:
        int m_pair[2] = {-1, -1};
        int m_saved = -1;
        std::future<std::vector<std::string>> m_reader;
    };
}
