// The stream-to-video recorder as the tables of containers and encoders drive it: fed by a stream the test drives,
// writing one container with one encoder into a folder of its own, with what it told of its file.
#pragma once

#include "Stream/video/StreamToVideoAlgorithm.h"
#include "LiveVideoTestSupport.h"
#include "VideoTestSupport.h"

#include <string>
#include <utility>
#include <vector>

namespace Veltrano::Testing
{
    struct PairRecording
    {
        // Frames scaled to width x height, into "video.out" whatever the container.
        PairRecording(const std::string& format, const std::string& encoder, int width, int height)
            : path(dir.path("video.out")), algorithm(&input)
        {
            algorithm.p_width = width;
            algorithm.p_height = height;
            algorithm.p_format = format;
            algorithm.p_encoder = encoder;
            algorithm.p_encoderParameters = std::string();
            algorithm.p_outputPath = path;
            algorithm.setFileReport([this](const std::string& file, const std::string& failure, long long) {
                told.emplace_back(file, failure);
            });
        }

        TempDir dir;
        const std::string path;
        ManualImageStream input;
        // (file, failure) as the file report heard them.
        std::vector<std::pair<std::string, std::string>> told;
        StreamToVideoAlgorithm algorithm;
    };
}
