// VideoStreamExtractionAlgorithm: copies a range of frames of a video file stream into an image set that the
// host keeps as ordinary data: from "startFrame" to "endFrame", taking one frame and then passing over "skip"
// frames. The parameters start from the stream's selection. compute() stops a playing stream for the length of
// the extraction and restarts it afterwards; it runs on the caller's thread (the GUI thread: the estimate reads
// the image stream cache) and blocks until done. The stream must outlive the algorithm.
#pragma once

#include "Host/algorithm/Algorithm.h"
#include "Host/config/Parameter.h"

#include <cstdint>
#include <memory>

namespace Veltrano
{
    class DataList;
    class Selection;
    class SharedImageSet;
    class VideoFileStream;

    class VideoStreamExtractionAlgorithm : public Algorithm
    {
    public:
        // Exactly one item, a video file stream.
        static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

        explicit VideoStreamExtractionAlgorithm(VideoFileStream* stream);
        // Releases an output not taken.
        ~VideoStreamExtractionAlgorithm() override;

        // "startFrame" = the first selected frame, "endFrame" = the selection's range - 1 (its last selected
        // frame), "skip" = its skip; each parameter tells its listeners only when it changes.
        void setSelection(const Selection& selection);

        // The result's size in bytes: the stream's cached frame times the frames the parameters count. 0 when
        // the cache holds no frame of the video's size (logged as an error), and for a skip of -1.
        uint64_t estimateMemoryRequirement() const;

        // Extracts the frames into a new image set, which replaces an output not yet taken; warns beforehand when
        // that takes more than 2 GiB. Status 0 once done, also when nothing could be extracted (an empty set).
        void compute() override;
        // The image set of the last compute; nothing once taken.
        OwningDataList takeOutput() override;

        Parameter<int> p_startFrame{"startFrame", 0, this};
        Parameter<int> p_endFrame{"endFrame", 0, this};
        Parameter<int> p_skip{"skip", 0, this};

    private:
        VideoFileStream* m_stream;
        std::unique_ptr<SharedImageSet> m_output;
    };
} // namespace Veltrano
