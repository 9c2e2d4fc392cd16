/*
 * A software camera: a scripted device list offered through a backend named "Test", and a stream
 * that draws numbered frames on its own thread. Setting values sit behind one lock in Settings;
 * the interface objects and the two apply methods change them, and the capture loop reads rate and
 * region afresh for each frame. Opening needs a valid format position, which setFormat stores.
 * Configuration, apply and getSettings calls are also logged, under a separate lock, so that a
 * test can check them afterwards.
 */
#include "tests/video/support/TestCamera.h"

#include "Host/image/ImageDescriptor.h"
#include "Host/image/MemImage.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/video/VideoCameraIoFactory.h"

#include <algorithm>
#include <cstring>

namespace Veltrano::Testing
{
    namespace
    {
        using ROI = VideoStreamSettings::RegionOfInterest::ROI;

        std::mutex g_devicesMutex;
        std::vector<Device> g_devices;

        // Sorting works on the copy, so g_devices keeps the order it was given. Callers can use
        // the result without the lock.
        std::vector<Device> scriptedDevices()
        {
            std::lock_guard<std::mutex> lock(g_devicesMutex);
            std::vector<Device> devices = g_devices;
            for (Device& d : devices)
                d.sortResolutions();
            return devices;
        }

        // An unknown path gives a default Device, not an error. If two devices share an id, the
        // first one is used.
        Device deviceFor(const std::string& path)
        {
            for (const Device& d : scriptedDevices())
                if (d.uniqueId == path)
                    return d;
            return Device();
        }

        // For example, 30 with step 4 gives 30 - 2 = 28. This rounds down only for values of zero
        // or more, which clamp() ensures before calling it.
        int32_t roundDown(int32_t value, int32_t step)
        {
            return value - value % step;
        }
    } // namespace

    Format makeFormat(int32_t index, uint64_t width, uint64_t height, double fps)
    {
        Format f;
        f.index = index;
        f.width = width;
        f.height = height;
        f.fps = fps;
        f.bitsPerPixel = 24;
        f.fourcc = "RGB3";
        return f;
    }

    // Affects later listings and streams created by path; a stream that already exists keeps its
    // own copy of its device.
    void setTestCameraDevices(std::vector<Device> devices)
    {
        std::lock_guard<std::mutex> lock(g_devicesMutex);
        g_devices = std::move(devices);
    }

    // Both callbacks read the device list when they are called, so devices may be set before or
    // after registration.
    bool registerTestCameraBackend()
    {
        return VideoCameraIoFactory::get()->registerBackend(
            "Test", [] { return scriptedDevices(); },
            [](const std::string& path) -> std::unique_ptr<VideoCameraStream> {
                return std::make_unique<TestCameraStream>(path);
            });
    }

    // The camera's setting values and the four interface objects over them. The lock guards the values, which
    // the capture thread reads.
    class TestCameraStream::Settings
    {
    public:
        // One implementation serves the three numeric settings: the member pointer picks which
        // double in Settings an object reads and writes.
        template <typename Interface> class Number : public Interface
        {
        public:
            Number(Settings& owner, double Settings::*field, double minimum, double maximum)
                : m_owner(owner), m_field(field), m_minimum(minimum), m_maximum(maximum)
            {
            }
            bool set(double value) override
            {
                // Written as a negated range test so that NaN is refused too: each comparison with
                // NaN is false.
                if (!(value >= m_minimum && value <= m_maximum))
                    return false;
                {
                    std::lock_guard<std::mutex> lock(m_owner.mutex);
                    if (m_owner.*m_field == value)
                        return true;
                    m_owner.*m_field = value;
                }
                // Emitted after the lock is released, because a slot that calls value() locks the
                // same non-recursive mutex. Setting the current value again returns true earlier
                // and emits nothing.
                m_owner.stream.changed();
                return true;
            }
            double value() const override
            {
                std::lock_guard<std::mutex> lock(m_owner.mutex);
                return m_owner.*m_field;
            }
            double minimum() const override { return m_minimum; }
            double maximum() const override { return m_maximum; }
            double clamp(double value) const { return std::clamp(value, m_minimum, m_maximum); }

        private:
            Settings& m_owner;
            double Settings::*m_field;
            double m_minimum;
            double m_maximum;
        };

        class Region : public VideoStreamSettings::RegionOfInterest
        {
        public:
            explicit Region(Settings& owner) : m_owner(owner) {}
            // All four fields are accepted or refused together; a refused region leaves the stored
            // one untouched.
            bool set(ROI& roi) override
            {
                {
                    std::lock_guard<std::mutex> lock(m_owner.mutex);
                    if (!m_owner.fits(roi))
                        return false;
                    if (m_owner.roi == roi)
                        return true;
                    m_owner.roi = roi;
                }
                m_owner.stream.changed();
                return true;
            }
            ROI value() const override
            {
                std::lock_guard<std::mutex> lock(m_owner.mutex);
                return m_owner.roi;
            }
            // The steps and minimum sizes here are repeated as plain numbers in fits() and
            // clamp(), so a change must be made in all of them.
            ROI increment() const override { return ROI{2, 2, 4, 4}; }
            ROI minimum() const override { return ROI{0, 0, 16, 16}; }
            ROI maximum() const override
            {
                std::lock_guard<std::mutex> lock(m_owner.mutex);
                // Each field has its own limit: a 640x480 frame gives {624, 464, 640, 480}. The
                // four cannot be used at once, since fits() also requires x + w and y + h to stay
                // inside the frame.
                return ROI{m_owner.width - 16, m_owner.height - 16, m_owner.width, m_owner.height};
            }

        private:
            Settings& m_owner;
        };

        explicit Settings(TestCameraStream& s) : stream(s) {}

        // Whether the region is allowed for the current frame size; expects the lock held.
        bool fits(const ROI& r) const
        {
            return r.w >= 16 && r.h >= 16 && r.x >= 0 && r.y >= 0 && r.x % 2 == 0 && r.y % 2 == 0 && r.w % 4 == 0 &&
                   r.h % 4 == 0 && r.x + r.w <= width && r.y + r.h <= height;
        }
        // The nearest allowed region at or below each field; expects the lock held. False when the frame is
        // smaller than the minimum region.
        bool clamp(ROI& r) const
        {
            // Must come first, since std::clamp is undefined when its lower bound exceeds its
            // upper one.
            if (width < 16 || height < 16)
                return false;
            r.w = roundDown(std::clamp(r.w, 16, width), 4);
            r.h = roundDown(std::clamp(r.h, 16, height), 4);
            // The origin's limit depends on the size, so the size is settled first. In a frame 640
            // wide, x 633 with w 30 becomes w 28, and then x is limited to 640 - 28 = 612.
            r.x = roundDown(std::clamp(r.x, 0, width - r.w), 2);
            r.y = roundDown(std::clamp(r.y, 0, height - r.h), 2);
            return fits(r);
        }

        TestCameraStream& stream;
        mutable std::mutex mutex;
        double framerate = 30.0;
        double gain = 1.0;
        double exposure = 10.0;
        // Zero until setFormat succeeds; until then no region fits.
        int32_t width = 0;
        int32_t height = 0;
        ROI roi;

        // These objects hold references into this Settings, so it must stay at one address for as
        // long as they are used. The framerate range is repeated in setFormat().
        Number<VideoStreamSettings::Framerate> framerateSetting{*this, &Settings::framerate, 1.0, 120.0};
        Number<VideoStreamSettings::Gain> gainSetting{*this, &Settings::gain, 0.0, 10.0};
        Number<VideoStreamSettings::Exposure> exposureSetting{*this, &Settings::exposure, 0.1, 100.0};
        Region regionSetting{*this};
    };

    namespace
    {
        const char* const kName = "Test Video Camera";
        const char* const kRoiFields[] = {"x", "y", "w", "h"};

        // The index order must match kRoiFields. Returning a reference lets callers both read a
        // field and fill it in.
        int32_t& field(ROI& roi, int i)
        {
            return i == 0 ? roi.x : i == 1 ? roi.y : i == 2 ? roi.w : roi.h;
        }
    } // namespace

    TestCameraStream::TestCameraStream(const std::string& devicePath) : TestCameraStream(deviceFor(devicePath)) {}

    TestCameraStream::TestCameraStream(Device device)
        : ImageStream(kName), VideoCameraStream(kName), m_settings(std::make_unique<Settings>(*this))
    {
        device.sortResolutions();
        m_deviceInfo = std::move(device);
    }

    TestCameraStream::~TestCameraStream()
    {
        // Closes while this class's overrides and m_settings still exist; once the base
        // destructors run, virtual calls no longer reach this class.
        closeAsync().wait();
    }

    void TestCameraStream::record(Call call) const
    {
        std::lock_guard<std::mutex> lock(m_callsMutex);
        m_calls.push_back(std::move(call));
    }

    std::vector<TestCameraStream::Call> TestCameraStream::calls() const
    {
        std::lock_guard<std::mutex> lock(m_callsMutex);
        return m_calls;
    }

    void TestCameraStream::clearCalls()
    {
        std::lock_guard<std::mutex> lock(m_callsMutex);
        m_calls.clear();
    }

    void TestCameraStream::changed()
    {
        signalParametersChanged.emitSignal();
    }

    void TestCameraStream::setArrivalInterval(std::chrono::microseconds interval)
    {
        m_arrivalIntervalUs = interval.count();
    }

    bool TestCameraStream::setFormat(size_t position)
    {
        // The device's formats are indexed below only after the base class has accepted the
        // position.
        if (!VideoCameraStream::setFormat(position))
            return false;
        m_formatPosition = static_cast<int32_t>(position);
        const Format chosen = m_deviceInfo.formats[position];
        {
            std::lock_guard<std::mutex> lock(m_settings->mutex);
            m_settings->width = static_cast<int32_t>(chosen.width);
            m_settings->height = static_cast<int32_t>(chosen.height);
            // Keeps the rate within the setting's range: a format with fps 0 runs at 1, one with
            // 240 at 120. The region goes back to the full frame, while gain and exposure keep
            // their values.
            m_settings->framerate = std::clamp(chosen.fps, 1.0, 120.0);
            m_settings->roi = ROI{0, 0, m_settings->width, m_settings->height};
        }
        changed();
        return true;
    }

    void TestCameraStream::configuration(Properties* record) const
    {
        if (!record)
            return;
        {
            std::lock_guard<std::mutex> lock(m_settings->mutex);
            record->setParam("gain", m_settings->gain);
            record->setParam("exposure", m_settings->exposure);
            Properties* roi = record->subProperties("Roi", true);
            for (int i = 0; i < 4; ++i)
                roi->setParam(kRoiFields[i], field(m_settings->roi, i));
        }
        // The parameter hides the method of the same name, hence this->. The logged copy includes
        // whatever the caller's record held before.
        this->record(Call{"configuration", *record, ""});
    }

    // Brings values into range instead of refusing them, and answers only with the fields that
    // were given, as applied. A gain of 25 is set to 10 and reported as 10.
    Properties TestCameraStream::tryApplySettings(const Properties* settings)
    {
        record(Call{"tryApplySettings", settings ? *settings : Properties(), ""});
        Properties answer;
        if (!settings)
            return answer;
        double value = 0.0;
        if (settings->param("gain", value))
        {
            const double applied = m_settings->gainSetting.clamp(value);
            m_settings->gainSetting.set(applied);
            answer.setParam("gain", applied);
        }
        if (settings->param("exposure", value))
        {
            const double applied = m_settings->exposureSetting.clamp(value);
            m_settings->exposureSetting.set(applied);
            answer.setParam("exposure", applied);
        }
        // Starts from the current region so that fields not given keep their values. These still
        // limit the others: with a full 640x480 region and only x = 100 given, w stays 640, x is
        // cut to 0, and the answer says 0.
        ROI roi = m_settings->regionSetting.value();
        bool given[4] = {false, false, false, false};
        bool any = false;
        for (int i = 0; i < 4; ++i)
        {
            given[i] = settings->param(std::string("Roi/") + kRoiFields[i], field(roi, i));
            any = any || given[i];
        }
        if (any)
        {
            bool clamped = false;
            {
                // The lock covers only the clamping, because regionSetting.set() below takes it
                // again.
                std::lock_guard<std::mutex> lock(m_settings->mutex);
                clamped = m_settings->clamp(roi);
            }
            if (clamped && m_settings->regionSetting.set(roi))
            {
                for (int i = 0; i < 4; ++i)
                    if (given[i])
                        answer.setParam(std::string("Roi/") + kRoiFields[i], field(roi, i));
            }
        }
        return answer;
    }

    // Passes values on without clamping, so one out of range is refused and the old value stays.
    // The answer holds gain, exposure and all four region fields as they now stand, which lets the
    // caller see what was not taken.
    Properties TestCameraStream::forceApplySettings(const Properties* settings)
    {
        record(Call{"forceApplySettings", settings ? *settings : Properties(), ""});
        if (settings)
        {
            double value = 0.0;
            if (settings->param("gain", value))
                m_settings->gainSetting.set(value);
            if (settings->param("exposure", value))
                m_settings->exposureSetting.set(value);
            ROI roi = m_settings->regionSetting.value();
            bool any = false;
            // The param() call stands before "|| any" so that it runs for each field; the other
            // way round, short-circuiting would skip the fields after the first one found.
            for (int i = 0; i < 4; ++i)
                any = settings->param(std::string("Roi/") + kRoiFields[i], field(roi, i)) || any;
            if (any)
                m_settings->regionSetting.set(roi);
        }
        Properties answer;
        {
            std::lock_guard<std::mutex> lock(m_settings->mutex);
            answer.setParam("gain", m_settings->gain);
            answer.setParam("exposure", m_settings->exposure);
            for (int i = 0; i < 4; ++i)
                answer.setParam(std::string("Roi/") + kRoiFields[i], field(m_settings->roi, i));
        }
        return answer;
    }

    // std::any_cast needs the exact stored type, so each object is stored as a pointer to its
    // interface. The pointers refer into m_settings and are valid only while the stream lives. An
    // unknown name gives an empty any, but is logged too.
    std::any TestCameraStream::getSettings(const std::string& name)
    {
        record(Call{"getSettings", Properties(), name});
        using namespace VideoStreamSettings;
        if (name == "Framerate")
            return static_cast<Framerate*>(&m_settings->framerateSetting);
        if (name == "Gain")
            return static_cast<Gain*>(&m_settings->gainSetting);
        if (name == "Exposure")
            return static_cast<Exposure*>(&m_settings->exposureSetting);
        if (name == "RegionOfInterest")
            return static_cast<RegionOfInterest*>(&m_settings->regionSetting);
        return std::any();
    }

    // Writes the counter's low 16 bits as a 4x4 grid of 32-pixel squares on grey, white for 1 and
    // black for 0, lowest bit at the top left. Counter 5 turns the first and third squares of the
    // top row white. A frame smaller than 128 pixels shows only the squares that fit: 64x48 has
    // bits 0, 1, 4 and 5, the last two cut off at half height.
    std::vector<uint8_t> TestCameraStream::drawFrame(uint64_t counter, uint64_t width, uint64_t height)
    {
        std::vector<uint8_t> pixels(static_cast<size_t>(width * height * 3), 128);
        for (uint64_t y = 0; y < height && y < 128; ++y)
        {
            for (uint64_t x = 0; x < width && x < 128; ++x)
            {
                const uint64_t bit = (y / 32) * 4 + x / 32;
                const uint8_t value = ((counter >> bit) & 1u) ? 255 : 0;
                uint8_t* p = &pixels[static_cast<size_t>((y * width + x) * 3)];
                p[0] = p[1] = p[2] = value;
            }
        }
        return pixels;
    }

    bool TestCameraStream::openImpl()
    {
        const int32_t position = m_formatPosition.load();
        return position >= 0 && static_cast<size_t>(position) < m_deviceInfo.formats.size();
    }

    bool TestCameraStream::closeImpl()
    {
        return true;
    }

    bool TestCameraStream::startImpl()
    {
        m_captureThread = std::make_unique<std::thread>([this] { captureLoop(); });
        return true;
    }

    bool TestCameraStream::stopImpl()
    {
        if (m_captureThread)
        {
            // Returns once the loop sees a state other than Starting or Running, so the state must
            // have changed before this call. The loop may first sleep out its frame period, up to
            // a second at 1 fps.
            m_captureThread->join();
            m_captureThread.reset();
        }
        return true;
    }

    Stream::NextCall TestCameraStream::doWork()
    {
        // No work is scheduled here; frames come from the capture thread.
        return std::nullopt;
    }

    void TestCameraStream::captureLoop()
    {
        using Clock = std::chrono::steady_clock;
        // Copied once, so the frame size stays the same for the whole run.
        const Format format = formatCopy();
        if (format.width == 0 || format.height == 0)
            return;
        Clock::time_point next = Clock::now();
        uint64_t index = 0;
        uint64_t firstArrival = 0;
        // Starting counts: the state becomes Running only after startImpl has returned.
        auto running = [this] {
            const State state = currentState();
            return state == Starting || state == Running;
        };
        while (running())
        {
            std::this_thread::sleep_until(next);
            // The state may have changed during the sleep; without this second test one more frame
            // would go out after a stop.
            if (!running())
                break;
            double rate = 30.0;
            ROI roi;
            {
                std::lock_guard<std::mutex> lock(m_settings->mutex);
                rate = m_settings->framerate;
                roi = m_settings->roi;
            }
            // A region set for another format is cut to this one.
            const int64_t x0 = std::min<int64_t>(roi.x, static_cast<int64_t>(format.width));
            const int64_t y0 = std::min<int64_t>(roi.y, static_cast<int64_t>(format.height));
            // A size of zero or less stands for the whole format. With a format 320 wide, x 100
            // and w 640 are cut to w = 320 - 100 = 220.
            int64_t w = roi.w > 0 ? roi.w : static_cast<int64_t>(format.width);
            int64_t h = roi.h > 0 ? roi.h : static_cast<int64_t>(format.height);
            w = std::min<int64_t>(w, static_cast<int64_t>(format.width) - x0);
            h = std::min<int64_t>(h, static_cast<int64_t>(format.height) - y0);

            const std::vector<uint8_t> full = drawFrame(index, format.width, format.height);
            std::unique_ptr<MemImage> image = MemImage::create(
                ImageDescriptor(PixelType::UByte, static_cast<int>(w), static_cast<int>(h), 1, 3));
            auto* out = static_cast<uint8_t*>(image->rawPointer());
            // Output rows are packed at w * 3 bytes, while source rows are a full format width
            // apart. For width 640, x0 10 and y0 2, the first row starts at byte (2 * 640 + 10) *
            // 3 = 3870.
            for (int64_t row = 0; row < h; ++row)
                std::memcpy(out + row * w * 3, &full[static_cast<size_t>(((y0 + row) * static_cast<int64_t>(format.width) + x0) * 3)],
                            static_cast<size_t>(w * 3));

            auto frame = std::make_shared<ImageStreamData>(this, image.get());
            // The device timestamp is the frame index, not a time; it starts at 0 in each run.
            frame->setTimestampDevice(index);
            const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
            const int64_t interval = m_arrivalIntervalUs.load();
            if (index == 0)
                firstArrival = static_cast<uint64_t>(now.time_since_epoch().count() / 1000);
            // A positive interval gives evenly spaced arrival times in milliseconds, counted from
            // the first frame's real time. Multiplying before dividing keeps rounding from adding
            // up: at 33333 µs, frame 3 lies 99999 / 1000 = 99 ms after the first.
            if (interval > 0)
                frame->setTimestampArrival(firstArrival + index * static_cast<uint64_t>(interval) / 1000);
            else
                frame->setTimestampArrival(now);
            signalStreamData.emitSignal(std::shared_ptr<const StreamData>(std::move(frame)));
            ++m_framesEmitted;
            ++index;
            // Counts on from the planned time, not from now, so a late frame is followed by
            // quicker ones until the schedule is met again. The rate is at least 1 here, as both
            // setFormat and the setting enforce; 30 fps gives steps of 33333 µs.
            next += std::chrono::microseconds(static_cast<int64_t>(1e6 / rate));
        }
    }
} // namespace Veltrano::Testing
