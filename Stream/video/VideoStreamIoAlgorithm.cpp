/*
 * Turns a configuration record, or a mode with a location or device path, into a running video
 * stream. configure() takes over the record and prepares a file or camera stream; compute() makes
 * one if none is prepared, then opens and starts it, and takeOutput() gives it away. One pointer
 * owns the stream, and the typed pointers beside it are cleared before it is released or handed
 * over. A camera's format is found by narrowing a list of positions by size, rate and codec.
 */
#include "Stream/video/VideoStreamIoAlgorithm.h"

#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/core/Log.h"
#include "Host/data/DataList.h"
#include "Stream/core/ImageStream.h"
#include "Stream/video/VideoCameraIoFactory.h"
#include "Stream/video/VideoFileStream.h"

#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>

namespace Veltrano
{
    namespace
    {
        const char* const kCategory = "Stream.VideoStreamIoAlgorithm";

        // Shared by the plain algorithm and its File variant, so that both offer the same files.
        std::vector<std::string> videoFileExtensions()
        {
            return {"avi", "mkv", "mov", "mp4", "wmv", "ogv", "gif"};
        }

        // A format as a camera may offer it: 0 for any width or height (the largest) or rate (the fastest).
        constexpr double kLargestExtent = 16384;
        constexpr double kHighestRate = 1000;
        // Positions in a camera's format list; -1 names none.
        constexpr double kMostFormats = 9999;

        // Serves the written record and the schema alike, so that both state the same limits.
        // chooseFormat() does not rely on them and tests the signs itself.
        void declareFormat(Properties& record)
        {
            ValueCheck::declareRange(record, "width", 0, kLargestExtent);
            ValueCheck::declareRange(record, "height", 0, kLargestExtent);
            ValueCheck::declareRange(record, "fps", 0, kHighestRate);
        }

        // The modes a record may name, each with its label: declared on the record and the only ones configure()
        // takes.
        const std::vector<std::pair<int64_t, std::string>>& modeChoices()
        {
            static const std::vector<std::pair<int64_t, std::string>> choices{
                {VideoStreamIoAlgorithm::File, "File"}, {VideoStreamIoAlgorithm::Device, "Device"}};
            return choices;
        }

        // Guards the cast to StreamingMode in configure(), since a record holds a plain int.
        bool isDeclaredMode(int mode)
        {
            return std::any_of(modeChoices().begin(), modeChoices().end(),
                               [mode](const auto& choice) { return choice.first == mode; });
        }

        // A format position from a record's int: a negative value becomes a position past every list, so that
        // setFormat refuses it like any other position outside the formats.
        size_t positionFrom(int value)
        {
            return value < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(value);
        }
    } // namespace

    // Needs an empty data list, as the stream does not come from existing data; a null `out` only
    // asks whether that holds. The new algorithm starts in Device mode, and a record can switch it
    // to File.
    bool VideoStreamIoAlgorithm::createCompatible(const DataList& data, Algorithm** out)
    {
        if (!data.empty())
            return false;
        if (out)
            *out = new VideoStreamIoAlgorithm(Device);
        return true;
    }

    VideoStreamIoAlgorithm::VideoStreamIoAlgorithm(StreamingMode mode) : IoAlgorithm(0, 1), m_mode(mode) {}

    VideoStreamIoAlgorithm::~VideoStreamIoAlgorithm() = default;

    void VideoStreamIoAlgorithm::discardStream()
    {
        // Both point at the object that m_stream owns, so they are cleared before it is destroyed.
        m_fileStream = nullptr;
        m_cameraStream = nullptr;
        m_stream.reset();
    }

    void VideoStreamIoAlgorithm::configure(const Properties* record)
    {
        if (!record)
            return;
        IoAlgorithm::configure(record);
        record->param("backend", m_backend);
        int mode = 0;
        // Without a mode, the current mode and a prepared stream stay as they are; only the base
        // class's settings and the back end have been taken over by then.
        if (!record->param("mode", mode))
            return;
        if (!isDeclaredMode(mode))
        {
            VELTRANO_LOG(4, kCategory, "Unknown mode");
            return;
        }
        m_mode = static_cast<StreamingMode>(mode);
        if (m_mode == File)
        {
            std::string location;
            // "displayString" is tried only when "filename" yields nothing; with neither, the
            // location stays as it is.
            if (record->param("filename", location) || record->param("displayString", location))
                setLocation(location);
        }

        // Comes after the mode check, so that a record with an unknown mode does not cost the
        // prepared stream, and before the new stream is made, so that this object never holds two.
        discardStream();

        if (m_mode == File)
        {
            // Keeps its constructor's name: only a stream that compute makes is named after its file.
            auto stream = std::make_unique<VideoFileStream>();
            stream->setFilename(location());
            // Taken before the move, which leaves `stream` null; the object itself stays at its
            // address.
            m_fileStream = stream.get();
            m_stream = std::move(stream);
            return;
        }

        if (record->param("devicePath", m_devicePath))
        {
            std::unique_ptr<VideoCameraStream> camera = createCameraStream(m_devicePath);
            m_cameraStream = camera.get();
            m_stream = std::move(camera);
        }
        // The record names no device, or no back end lists it. m_stream stays null, so compute()
        // will ask the back end named in m_backend for the device directly.
        if (!m_cameraStream)
            return;

        size_t position = 0;
        if (!chooseFormat(*record, position))
        {
            discardStream();
            return;
        }
        m_cameraStream->setFormat(position);
        // Read back from the stream instead of the list, so that it is the format in effect even
        // when setFormat refused the position. configuration() uses this copy when there is no
        // camera stream.
        m_format = m_cameraStream->format();
    }

    // An explicit "formatIdx" decides alone, and a record without a width gets position 0.
    // Otherwise the candidates are narrowed by size, then rate, then codec, and the first one left
    // wins. False only when a width is given and the camera lists no formats.
    bool VideoStreamIoAlgorithm::chooseFormat(const Properties& record, size_t& position)
    {
        int index = 0;
        if (record.param("formatIdx", index))
        {
            position = positionFrom(index);
            return true;
        }
        int width = 0;
        if (!record.param("width", width))
        {
            position = 0;
            return true;
        }
        const std::vector<VideoCameraStream::VideoStreamFrameFormat>& formats = m_cameraStream->deviceInfo().formats;
        if (formats.empty())
        {
            VELTRANO_LOG(4, kCategory, "Camera cannot be opened. No supported formats");
            return false;
        }

        // Positions into the format list, which is sorted largest first.
        std::vector<size_t> candidates;
        // The sign is tested before the cast, which would turn a negative width into a huge one. A
        // width of 0 matches no format of positive width, so the choice then ends at position 0.
        const auto widthMatches = [&](size_t i) {
            return width >= 0 && formats[i].width == static_cast<uint64_t>(width);
        };
        int height = 0;
        if (record.param("height", height) && height != 0)
        {
            // The height must match exactly; a negative one matches nothing, which leads to the
            // fallback at the end.
            for (size_t i = 0; i < formats.size(); ++i)
                if (widthMatches(i) && height > 0 && formats[i].height == static_cast<uint64_t>(height))
                    candidates.push_back(i);
        }
        else
        {
            // Without a height, or with 0, the tallest format of that width counts: for a width of
            // 1920 and formats 1920x1080, 1920x800 and 1280x720, `largest` becomes 1080 and only
            // the first stays.
            uint64_t largest = 0;
            for (size_t i = 0; i < formats.size(); ++i)
                if (widthMatches(i))
                    largest = std::max(largest, formats[i].height);
            for (size_t i = 0; i < formats.size(); ++i)
                if (widthMatches(i) && formats[i].height == largest)
                    candidates.push_back(i);
        }

        double fps = 0.0;
        if (record.param("fps", fps))
        {
            if (candidates.size() > 1 && fps > 0.0)
            {
                // The tolerance lets a rounded rate find its format: 30 accepts 29.97 but not
                // 29.5, which is exactly 0.5 away. If no rate is close, the wish is dropped and
                // the candidates of the right size stay.
                std::vector<size_t> close;
                for (size_t i : candidates)
                    if (std::abs(formats[i].fps - fps) < 0.5)
                        close.push_back(i);
                if (!close.empty())
                    candidates = std::move(close);
            }
        }
        else if (!candidates.empty())
        {
            // No rate in the record, so the fastest formats stay. Comparing with == is exact here,
            // because `highest` is a copy of one of the compared values.
            double highest = formats[candidates.front()].fps;
            for (size_t i : candidates)
                highest = std::max(highest, formats[i].fps);
            std::vector<size_t> fastest;
            for (size_t i : candidates)
                if (formats[i].fps == highest)
                    fastest.push_back(i);
            candidates = std::move(fastest);
        }

        if (candidates.size() > 1)
        {
            std::string codec;
            if (record.param("codec", codec))
            {
                // If no candidate has the codec, all of them stay and the first is taken below.
                for (size_t i : candidates)
                {
                    if (formats[i].fourcc == codec)
                    {
                        // Replaces the vector that the loop is walking, so the break has to follow
                        // at once.
                        candidates = {i};
                        break;
                    }
                }
            }
            else
                candidates.resize(1);
        }

        if (candidates.empty())
        {
            VELTRANO_LOG(3, kCategory, "Did not find requested format. Falling back to default format");
            position = 0;
        }
        else
            position = candidates.front();
        return true;
    }

    void VideoStreamIoAlgorithm::configuration(Properties* record) const
    {
        if (!record)
            return;
        IoAlgorithm::configuration(record);
        if (!location().empty())
            record->setParam("location", location());
        record->setParam("mode", static_cast<int>(m_mode));
        ValueCheck::declareChoices(*record, "mode", modeChoices());
        if (m_mode == File)
        {
            // The location again, under the key that configure() looks for first.
            record->setParam("filename", location());
            return;
        }

        record->setParam("backend", m_backend);
        // No choices: an empty name asks for the first capture library there is, and a recording may name one this
        // machine lacks, which opening the device then reports.
        record->setParam("displayString", m_cameraStream ? m_cameraStream->deviceInfo().name : std::string("Camera"));
        // Without a camera stream, for example after takeOutput(), the remembered path and
        // m_format are written, so the record still names the device.
        record->setParam("devicePath", m_cameraStream ? m_cameraStream->deviceInfo().uniqueId : m_devicePath);
        const VideoCameraStream::VideoStreamFrameFormat& format = m_cameraStream ? m_cameraStream->format() : m_format;
        record->setParam("width", format.width);
        record->setParam("height", format.height);
        // Rate and codec are left out when unknown, because chooseFormat() reads a missing rate as
        // a wish for the fastest format and a missing codec as no preference.
        if (format.fps > 0.0)
            record->setParam("fps", format.fps);
        if (!format.fourcc.empty())
            record->setParam("codec", format.fourcc);
        declareFormat(*record);
    }

    void VideoStreamIoAlgorithm::declaration(Properties* schema) const
    {
        if (!schema)
            return;
        IoAlgorithm::declaration(schema);
        // Keeps a value that the schema already has, be it from the base class or the caller.
        const auto add = [&](const char* key, const auto& value) {
            if (!schema->hasParam(key))
                schema->setParam(key, value);
        };
        add("location", std::string());
        add("filename", std::string());
        add("backend", m_backend);
        add("displayString", std::string());
        add("devicePath", m_devicePath);
        add("width", uint64_t(0));
        add("height", uint64_t(0));
        add("fps", 0.0);
        add("codec", std::string());
        add("formatIdx", -1);
        declareFormat(*schema);
        ValueCheck::declareRange(*schema, "formatIdx", -1, kMostFormats);
    }

    void VideoStreamIoAlgorithm::compute()
    {
        // Set first, so that every early return and failure leaves Error behind.
        setStatus(Error);
        // A stream prepared by configure() is used as it is. One made here leaves the typed
        // pointers null, so configuration() then describes a camera from m_devicePath and
        // m_format.
        if (!m_stream)
        {
            if (m_mode == Device)
                m_stream = VideoCameraIoFactory::get()->openDevice(m_backend, m_devicePath);
            else if (m_mode == File)
            {
                auto stream = std::make_unique<VideoFileStream>();
                stream->setFilename(location());
                // The file name without its folder and its last extension: "a.b" for "/data/a.b.mkv".
                stream->setName(QFileInfo(QString::fromStdString(location())).completeBaseName().toStdString());
                m_stream = std::move(stream);
            }
            else
                return;
        }

        // m_stream is tested again because openDevice may have given none. Each get() blocks until
        // the operation is done, and a stream that failed to open is not started.
        if (m_stream && m_stream->openAsync().get() && m_stream->startAsync().get())
        {
            setStatus(Success);
            return;
        }
        // A failed stream is not kept, so the next compute() makes a new one instead of trying
        // this one again.
        discardStream();
        VELTRANO_LOG(4, kCategory, "Could not open video stream");
    }

    // Hands over ownership and forgets the typed pointers, as the receiver may delete the stream
    // whenever it likes. A later compute() finds m_stream null and makes another.
    OwningDataList VideoStreamIoAlgorithm::takeOutput()
    {
        OwningDataList output;
        m_fileStream = nullptr;
        m_cameraStream = nullptr;
        output.add(std::move(m_stream));
        return output;
    }

    std::vector<std::string> VideoStreamIoAlgorithm::supportedFileExtensions() const
    {
        return videoFileExtensions();
    }

    std::unique_ptr<VideoCameraStream> VideoStreamIoAlgorithm::createCameraStream(const std::string& devicePath)
    {
        // Opens the device through the first back end that lists the path, in the registry's
        // order; the back end named in the record is not consulted. Null when none lists it.
        VideoCameraIoFactory* registry = VideoCameraIoFactory::get();
        for (const std::string& backend : registry->backends(true))
            for (const VideoCameraStream::VideoCameraDeviceInfo& device : registry->devices(backend))
                if (device.uniqueId == devicePath)
                    return registry->openDevice(backend, devicePath);
        return nullptr;
    }

    // Joins the lists of the back ends in the registry's order. Duplicates are not removed, so a
    // camera listed by two back ends appears twice.
    std::vector<VideoCameraStream::VideoCameraDeviceInfo> VideoStreamIoAlgorithm::enumerateCameraStreams()
    {
        VideoCameraIoFactory* registry = VideoCameraIoFactory::get();
        std::vector<VideoCameraStream::VideoCameraDeviceInfo> all;
        for (const std::string& backend : registry->backends(true))
        {
            std::vector<VideoCameraStream::VideoCameraDeviceInfo> devices = registry->devices(backend);
            all.insert(all.end(), std::make_move_iterator(devices.begin()), std::make_move_iterator(devices.end()));
        }
        return all;
    }

    // For File the test of M ends the condition early, so the camera registry is not asked at all.
    template <VideoStreamIoAlgorithm::StreamingMode M>
    bool VideoStreamIoAlgorithmHelper<M>::createCompatible(const DataList& data, Algorithm** out)
    {
        if (!data.empty())
            return false;
        // A device algorithm is offered once any back end could list a camera, whether it lists one now or not.
        if (M == Device && VideoCameraIoFactory::get()->backends(false).empty())
            return false;
        if (out)
            *out = new VideoStreamIoAlgorithmHelper<M>();
        return true;
    }

    // The Device variant answers an empty list, so it claims no file type.
    template <VideoStreamIoAlgorithm::StreamingMode M>
    std::vector<std::string> VideoStreamIoAlgorithmHelper<M>::supportedFileExtensions() const
    {
        if (M == File)
            return videoFileExtensions();
        return {};
    }

    // The member definitions above are visible only in this source file, so other code links
    // against these two instantiations; a further mode would need its own line.
    template class VideoStreamIoAlgorithmHelper<VideoStreamIoAlgorithm::File>;
    template class VideoStreamIoAlgorithmHelper<VideoStreamIoAlgorithm::Device>;
} // namespace Veltrano
