// StreamToVideoAlgorithm: records a live 2D image stream into a video file. The first compute starts a
// recording with the parameters as they are, the next finishes the file, and so on. The frames are encoded on
// the stream's emitting thread (StreamToVideoRecorder). The stream must outlive the algorithm. Each file is told
// to the file report once it is finished, or, when it could not be written (opened, a frame, its end) or got no
// frame, with the reason: such a file is removed, unless a decoder still reads frames from it, when it is kept
// and told as cut with their count.
#pragma once

#include "Host/algorithm/Algorithm.h"
#include "Host/config/Parameter.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano
{
    class DataList;
    class ImageStream;
    class StreamToVideoRecorder;

    class StreamToVideoAlgorithm : public Algorithm
    {
    public:
        // Exactly one item, an image stream of 2D images (kind 5).
        static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

        // The size comes from the stream's cached image, the rate from a camera's meter. GUI thread (the cache).
        explicit StreamToVideoAlgorithm(ImageStream* stream);
        // Finishes a recording still running.
        ~StreamToVideoAlgorithm() override;

        // Starts a recording, or finishes the running one. Status 0 when the recording started or its file is
        // complete; 1 when the recorder could not be initialised (logged, and nothing records), the file failed
        // or it got no frame.
        void compute() override;
        // Finishes a recording still running, as the next compute would.
        void finishWriting() override;

        bool isRecording() const { return m_recorder != nullptr; }

        // "key1=value1 ; key2=value2": the trimmed pairs up to the first malformed piece, which is logged.
        static std::vector<std::pair<std::string, std::string>> parseEncoderParameters(const std::string& text);

        Parameter<int> p_width{"width", 1920, this};
        Parameter<int> p_height{"height", 1080, this};
        Parameter<int> p_fps{"fps", 30, this};
        Parameter<std::string> p_format{"format", "matroska", this};
        Parameter<std::string> p_encoder{"encoder", "h264_nvenc", this};
        Parameter<std::string> p_encoderParameters{"encoderParameters", "crf=18", this};
        Parameter<std::string> p_outputPath{"outputPath", "recording.mkv", this};

    private:
        // Finishes the running recording and tells the file report; whether the file is complete.
        bool finishRecording();

        std::unique_ptr<StreamToVideoRecorder> m_recorder;
        // The running recording's file, absolute.
        std::string m_recordingPath;
        ImageStream* m_stream;
    };
} // namespace Veltrano
