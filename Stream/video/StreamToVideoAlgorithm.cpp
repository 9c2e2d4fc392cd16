/*
 * Makes successive compute calls start and finish a video recording, with m_recorder telling which
 * is due. A start reads the parameters, parses the encoder options and hands them to a new
 * recorder, which takes its frames straight from the stream. Compute, finishWriting and the
 * destructor all end a recording through finishRecording, so a file is reported once and the
 * recorder is then released.
 */
#include "Stream/video/StreamToVideoAlgorithm.h"

#include "Host/core/Log.h"
#include "Host/data/DataList.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Stream/core/ImageStream.h"
#include "Stream/gui/ImageStreamCache.h"
#include "Stream/gui/StreamSharedImageSet.h"
#include "Stream/video/StreamToVideoRecorder.h"
#include "Stream/video/VideoCameraStream.h"

#include <system_error>

namespace Veltrano
{
    namespace
    {
        const char* const category = "StreamToVideoAlgorithm";
        const char* const blanks = " \t\f\v\r\n";

        std::string trimmed(const std::string& text)
        {
            const size_t first = text.find_first_not_of(blanks);
            // Past this check a non-blank character exists, so the second search must succeed: "
            // crf " gives first 1, last 3 and thus 3 characters.
            if (first == std::string::npos)
                return std::string();
            const size_t last = text.find_last_not_of(blanks);
            return text.substr(first, last - first + 1);
        }

        // Empty pieces are kept, so n separators give n + 1 pieces: "a;b;" gives "a", "b" and "".
        std::vector<std::string> split(const std::string& text, char separator)
        {
            std::vector<std::string> pieces;
            size_t start = 0;
            for (;;)
            {
                const size_t at = text.find(separator, start);
                pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
                if (at == std::string::npos)
                    return pieces;
                start = at + 1;
            }
        }
    } // namespace

    bool StreamToVideoAlgorithm::createCompatible(const DataList& data, Algorithm** out)
    {
        if (data.size() != 1)
            return false;
        auto* stream = dynamic_cast<ImageStream*>(data[0]);
        if (!stream || stream->kind() != Data::KIND_IMAGE)
            return false;
        if (out)
            *out = new StreamToVideoAlgorithm(stream);
        return true;
    }

    StreamToVideoAlgorithm::StreamToVideoAlgorithm(ImageStream* stream) : m_stream(stream)
    {
        // A frame the encoders can take; a rate as the simulated sources give.
        for (Parameter<int>* extent : {&p_width, &p_height})
            extent->setRange(1, 16384);
        p_fps.setRange(1, 1000);
        if (!m_stream)
            return;
        {
            const StreamSharedImageSet cached = ImageStreamCache::ref().image(m_stream);
            if (cached)
            {
                if (const SharedImage* image = cached->get(-1))
                {
                    const ImageDescriptor descriptor = image->descriptor();
                    p_width = descriptor.width;
                    p_height = descriptor.height;
                }
            }
        }
        if (auto* camera = dynamic_cast<VideoCameraStream*>(m_stream))
        {
            // Rounds to the nearest whole rate: 29.97 becomes 30. A reading below 0.5 gives 0, and
            // the default stays.
            const int fps = static_cast<int>(camera->measuredFps() + 0.5);
            if (fps > 0)
                p_fps = fps;
        }
    }

    StreamToVideoAlgorithm::~StreamToVideoAlgorithm()
    {
        finishRecording();
    }

    void StreamToVideoAlgorithm::finishWriting()
    {
        // Only a failed finish changes the status; otherwise it stays as the last compute left it.
        if (m_recorder && !finishRecording())
            setStatus(Error);
    }

    bool StreamToVideoAlgorithm::finishRecording()
    {
        if (!m_recorder)
            return true;
        const bool complete = m_recorder->finalize();
        // Reason and count are read after finalize, which can still change them, and before the
        // reset destroys their holder.
        const std::string failure = m_recorder->failure();
        const long long kept = m_recorder->framesKept();
        m_recorder.reset();
        reportFile(m_recordingPath, complete ? FileOutcome::written() : FileOutcome::cut(failure, kept));
        return complete;
    }

    std::vector<std::pair<std::string, std::string>> StreamToVideoAlgorithm::parseEncoderParameters(
        const std::string& text)
    {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const std::string& piece : split(text, ';'))
        {
            const std::vector<std::string> parts = split(trimmed(piece), '=');
            // A trailing semicolon is malformed too: "crf=18;" yields the pair crf, 18, then an
            // empty piece with a single part, which ends the loop. A value containing '=' makes
            // three parts and also stops it.
            if (parts.size() != 2)
            {
                VELTRANO_LOG(3, category, "Invalid parameters format, expected 'key1=value1 ; key2=value2 ; ...");
                break;
            }
            pairs.emplace_back(trimmed(parts[0]), trimmed(parts[1]));
        }
        return pairs;
    }

    void StreamToVideoAlgorithm::compute()
    {
        // Error stands until a path below succeeds, so the return after a failed start keeps it.
        setStatus(Error);
        if (m_recorder)
        {
            // Returns before any parameter is read, so edits made during a recording count only
            // from the next start.
            setStatus(finishRecording() ? Success : Error);
            return;
        }
        const auto pairs = parseEncoderParameters(p_encoderParameters.value());
        const std::string path = p_outputPath.value();
        m_recordingPath = path;
        m_recorder = std::make_unique<StreamToVideoRecorder>(m_stream);
        if (!m_recorder->initialize(p_width.value(), p_height.value(), p_fps.value(), p_format.value(),
                                    p_encoder.value(), pairs, path))
        {
            VELTRANO_LOG(4, category, "Failed to initialize recorder");
            reportFile(m_recordingPath, FileOutcome::failed(m_recorder->failure()));
            // Without this reset the next compute would try to finish a recording that never
            // started.
            m_recorder.reset();
            return;
        }
        setStatus(Success);
    }
} // namespace Veltrano
