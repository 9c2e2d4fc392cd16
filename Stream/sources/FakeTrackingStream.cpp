// FakeTrackingStream: the simulation step, device management, the three device kinds and the configuration.
#include "Stream/sources/FakeTrackingStream.h"

#include "Host/config/Properties.h"
#include "Host/tracking/Math.h"
#include "Stream/core/TrackingStreamData.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace Veltrano
{
    namespace
    {
        // Simulates tracked instruments whose poses are functions of time. Each device computes a
        // matrix and a quality for a time t; doWork() counts that time in microseconds, writes the
        // results into the active instruments and sends a frame. The devices live in one container
        // next to their instruments, and adding, removing and configuring go through it. Saved
        // blocks are turned back into devices by createDefaultDevice(), which deviceDeclaration()
        // also uses to describe each kind.
        constexpr double kPi = 3.141592653589793;
        const char* const kPrefix = "faketrk-";
        // As the device panel's speed box offers it.
        constexpr double kFastestSpeed = 10000.0;
        // The reach of a position, a direction's element or an amplitude, in millimetres.
        constexpr double kFarthest = 1e6;
        constexpr double kWidestAngle = 360.0;

        // Creates a device of the named kind with the starting values of a new block; null for other names.
        std::unique_ptr<FakeTrackingStream::Device> createDefaultDevice(const std::string& kind)
        {
            // Both configure() and deviceDeclaration() start from these values, so a change here
            // alters what is declared as well as what a block begins with.
            const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
            // The same three kind names are listed in configure(), configurationDevice() and
            // declaration(); a new kind has to be added in each of these places.
            if (kind == "OscillatingDevice")
                return std::make_unique<FakeTrackingStream::OscillatingDevice>(zero, Eigen::Vector3d::UnitX(), 1.0);
            if (kind == "SweepDevice")
                return std::make_unique<FakeTrackingStream::SweepDevice>(
                    zero, Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), 2.0, 22.5, 0.0, 0.1);
            if (kind == "ConstantDevice")
                return std::make_unique<FakeTrackingStream::ConstantDevice>(zero);
            return nullptr;
        }

        double radians(double degrees)
        {
            return degrees * kPi / 180;
        }
    }

    // ---- Device ----

    FakeTrackingStream::Device::Device(double speed) : m_speed("speed", 5.0, this)
    {
        // Set before the value is assigned, so that the speed passed in is subject to the range
        // too.
        m_speed.setRange(-kFastestSpeed, kFastestSpeed);
        m_speed = speed;
    }

    // The parameter is built anew with this device as its owner, and only the value is taken from
    // the other one.
    FakeTrackingStream::Device::Device(const Device& other)
        : Clonable(other), Configurable(other), m_speed("speed", 5.0, this)
    {
        m_speed = other.m_speed;
    }

    FakeTrackingStream::Device::~Device() = default;

    bool FakeTrackingStream::Device::isZero(const Eigen::Vector3d& axis)
    {
        const double n = axis.squaredNorm();
        return n <= std::min(n, 0.0) * 1e-24;
    }

    // The constructors call this before they assign the starting value, so that value is subject
    // to the range as well.
    void FakeTrackingStream::Device::holdPosition(Parameter<Eigen::Vector3d>& field)
    {
        field.setStoreDefault(false);
        field.setRange(-kFarthest, kFarthest);
    }

    void FakeTrackingStream::Device::holdFraction(Parameter<double>& field)
    {
        field.setStoreDefault(false);
        field.setRange(0.0, 1.0);
    }

    // ---- OscillatingDevice ----

    FakeTrackingStream::OscillatingDevice::OscillatingDevice(const Eigen::Vector3d& center,
                                                             const Eigen::Vector3d& axis, double speed)
        : Device(speed)
    {
        // The arguments have the same names as the fields and hide them, so this-> is needed to
        // reach the parameters.
        holdPosition(this->center);
        holdPosition(this->axis);
        holdFraction(minimumQuality);
        this->center = center;
        this->axis = axis;
    }

    FakeTrackingStream::OscillatingDevice::OscillatingDevice(const OscillatingDevice& other) : Device(other)
    {
        // Device's copy constructor ran before the fields of this class existed, so their values
        // can be taken over only here.
        Configurable::operator=(other);
    }

    std::unique_ptr<Clonable> FakeTrackingStream::OscillatingDevice::clone() const
    {
        return std::make_unique<OscillatingDevice>(*this);
    }

    // Swings between 1 and the minimum, independent of the speed. With a minimum of 0.4 it is 1 at
    // t = 0 and falls to 0.4 at t = 5 pi, about 15.7 s, where the cosine is 0. A zero axis gives a
    // constant 1, matching the fixed pose from matrix().
    double FakeTrackingStream::OscillatingDevice::quality(double t) const
    {
        if (isZero(axis.value()))
            return 1.0;
        const double lowest = minimumQuality.value();
        return lowest + (1.0 - lowest) * std::abs(std::cos(t / 10.0));
    }

    // Moves on an ellipse around the center, 5 along x and 25 along y, while turning about the
    // axis at a tenth of the phase. At speed 1 a circuit takes 2 pi, about 6.3 s, and a full turn
    // ten circuits; t = 0 gives center + (0, 25, 0). With a zero axis the result is the identity,
    // so the center has no effect either.
    Eigen::Matrix4d FakeTrackingStream::OscillatingDevice::matrix(double t) const
    {
        const Eigen::Vector3d turn = axis.value();
        if (isZero(turn))
            return Eigen::Matrix4d::Identity();
        const double phase = speed() * t;
        const Eigen::Vector3d position =
            center.value() + Eigen::Vector3d(5 * std::sin(phase), 25 * std::cos(phase), 0);
        // The rotation is applied first, so the device turns about its own origin; the other order
        // would swing it around the origin of the world.
        return Math::translationMatrix(position) * Math::rotationMatrix(turn, phase / 10);
    }

    // ---- SweepDevice ----

    FakeTrackingStream::SweepDevice::SweepDevice(const Eigen::Vector3d& center, const Eigen::Vector3d& rotationAxis,
                                                 const Eigen::Vector3d& translationAxis, double translationAmplitude,
                                                 double angleAmplitudeDegrees, double baseAngleDegrees, double speed)
        : Device(speed)
    {
        // Ranges come first and values afterwards, as in the other devices.
        for (Parameter<Eigen::Vector3d>* field : {&this->center, &this->rotationAxis, &this->translationAxis})
            holdPosition(*field);
        this->translationAmplitude.setStoreDefault(false);
        this->translationAmplitude.setRange(-kFarthest, kFarthest);
        for (Parameter<double>* angle : {&angleAmplitude, &baseAngle})
        {
            angle->setStoreDefault(false);
            angle->setRange(-kWidestAngle, kWidestAngle);
        }
        this->center = center;
        this->rotationAxis = rotationAxis;
        this->translationAxis = translationAxis;
        this->translationAmplitude = translationAmplitude;
        angleAmplitude = angleAmplitudeDegrees;
        baseAngle = baseAngleDegrees;
    }

    FakeTrackingStream::SweepDevice::SweepDevice(const SweepDevice& other) : Device(other)
    {
        // Fills the seven fields' counterparts beyond the speed, which the Device part has already
        // copied.
        Configurable::operator=(other);
    }

    std::unique_ptr<Clonable> FakeTrackingStream::SweepDevice::clone() const
    {
        return std::make_unique<SweepDevice>(*this);
    }

    double FakeTrackingStream::SweepDevice::quality(double) const
    {
        return 1.0;
    }

    // One sine drives both the shift and the turn, so they reach their extremes together. With the
    // starting values of createDefaultDevice(), sin(0.1 t) is 1 at about 15.7 s: the position is
    // then center - (0, 2, 0) and the angle 22.5 degrees. The translation axis is not normalised,
    // so its length scales the amplitude.
    Eigen::Matrix4d FakeTrackingStream::SweepDevice::matrix(double t) const
    {
        const double w = std::sin(speed() * t);
        const Eigen::Vector3d p = center.value() - w * translationAmplitude.value() * translationAxis.value();
        const Eigen::Vector3d turn = rotationAxis.value();
        // Without a rotation axis the shift still applies, unlike in OscillatingDevice, where a
        // zero axis stops everything.
        if (isZero(turn))
            return Math::translationMatrix(p);
        // The two angles are stored in degrees and converted here; the base angle is the middle of
        // the sweep.
        return Math::translationMatrix(p) *
               Math::rotationMatrix(turn, radians(baseAngle.value()) + w * radians(angleAmplitude.value()));
    }

    // ---- ConstantDevice ----

    FakeTrackingStream::ConstantDevice::ConstantDevice(const Eigen::Vector3d& center) : Device(0.0)
    {
        holdPosition(this->center);
        holdFraction(qualityValue);
        this->center = center;
    }

    FakeTrackingStream::ConstantDevice::ConstantDevice(const ConstantDevice& other) : Device(other)
    {
        Configurable::operator=(other);
    }

    std::unique_ptr<Clonable> FakeTrackingStream::ConstantDevice::clone() const
    {
        return std::make_unique<ConstantDevice>(*this);
    }

    double FakeTrackingStream::ConstantDevice::quality(double) const
    {
        return qualityValue.value();
    }

    Eigen::Matrix4d FakeTrackingStream::ConstantDevice::matrix(double) const
    {
        return Math::translationMatrix(center.value());
    }

    // ---- FakeTrackingStream ----

    FakeTrackingStream::FakeTrackingStream(const std::string& name)
        : TrackingStream(name), m_fps("fps", 30.0, this)
    {
        auto store = std::make_unique<ThreadSafeInstruments<Device>>();
        // The typed pointer must be taken before the move, which leaves store null. It doesn't own
        // the container; m_instrumentStore does.
        m_devices = store.get();
        m_instrumentStore = std::move(store);
        // 0 sends no frame (the stream stays Running), as the panel's frequency box offers it.
        m_fps.setRange(0, 1000);
        // The rate is kept within its range by the parameter itself; a new one takes effect at once.
        m_fps.signalValueChanged.connect([this] { rescheduleWork(); });
    }

    FakeTrackingStream::~FakeTrackingStream()
    {
        // Waits while the members the worker uses still exist and doWork() is still this class's
        // own.
        closeAsync().wait();
    }

    bool FakeTrackingStream::openImpl()
    {
        // The simulated time restarts on opening, not on starting, so after a stop and a new start
        // the devices go on from where they were.
        m_timeMicros = 0;
        return true;
    }

    bool FakeTrackingStream::startImpl()
    {
        m_pacer.reset();
        // Makes the first step of each run send a frame even if no pose changed, for instance
        // without any device.
        m_firstStepOfRun = true;
        return true;
    }

    Stream::NextCall FakeTrackingStream::doWork()
    {
        const double fps = m_fps.value();
        const auto entry = Sources::FramePacer::Entry::now();
        std::optional<std::chrono::microseconds> period;
        // The period is cut to whole microseconds: 30 frames per second give 33333. A rate that
        // isn't usable leaves it empty, and the step ends below without advancing the time.
        if (Sources::FramePacer::usableRate(fps))
            period = Sources::FramePacer::periodFromMicros(std::trunc(1e6 / fps));
        if (!period)
            return m_pacer.schedule(entry, std::nullopt);
        period = std::max(*period, Sources::FramePacer::shortestPeriod);
        // A call before the next frame is due, as a changed rate can cause, returns here, so the
        // devices and the simulated time stay as they were.
        if (auto wait = m_pacer.early(entry, *period))
            return *wait;

        // A time kept as a sum of periods in seconds would drift off the microsecond grid, and its stamp, cut to
        // whole milliseconds, would come out one low every so often (steps of 4 and 6 ms at 200 Hz). The count is
        // exact; the devices get the nearest double of it.
        const int64_t micros = m_timeMicros;
        const double t = static_cast<double>(micros) / 1e6;
        // Integer division cuts to whole milliseconds: at 30 frames per second the steps 0, 33333
        // and 66666 give the stamps 0, 33 and 66.
        const auto stamp = static_cast<uint64_t>(micros / 1000);
        const InstrumentModifications flags =
            m_devices->modifyAll([t, stamp](const std::string&, TrackingInstrument& instrument, Device& device) {
                // An inactive instrument keeps its last matrix, quality and timestamp. Time runs
                // on meanwhile, so once active again it jumps to the pose of the current time.
                if (!instrument.active)
                    return;
                instrument.matrix = device.matrix(t);
                instrument.quality = device.quality(t);
                instrument.timestamp = stamp;
            });
        // Advanced after the devices have been posed, so the first step after opening is computed
        // for t = 0.
        m_timeMicros = micros + period->count();
        const auto out = Sources::FramePacer::Entry::now();
        // The frame is made here rather than by emitSignals, to take the pacer's stamp: strictly after the
        // previous frame's, also for a catch-up frame in the same millisecond.
        emitSignals(InstrumentModifications(flags).remove(InstrumentModification::PosesChanged));
        // Read and cleared in a statement of its own: inside the condition below, a changed pose
        // would skip the exchange and leave the flag set for the next step.
        const bool firstOfRun = std::exchange(m_firstStepOfRun, false);
        if (flags.test(InstrumentModification::PosesChanged) || firstOfRun)
        {
            std::unique_ptr<TrackingStreamData> frame = createTrackingStreamData();
            frame->setTimestampArrival(m_pacer.stamp(out.system));
            signalStreamData.emitSignal(std::shared_ptr<const StreamData>(std::move(frame)));
        }
        return m_pacer.schedule(entry, period, out.steady);
    }

    void FakeTrackingStream::addDevice(std::unique_ptr<Device> device)
    {
        if (!device)
            return;
        // Read before the call below, since the order in which arguments are evaluated is not
        // fixed and the device might already have been moved from.
        const std::string name = device->deviceTypeName();
        emitSignals(m_devices->createWithPrefix(kPrefix, name, std::move(device), "", true));
    }

    bool FakeTrackingStream::removeDevice(const std::string& id)
    {
        const InstrumentModifications flags = m_devices->remove(id);
        emitSignals(flags);
        // Tells whether the list of instruments really changed, so the caller can tell a removal
        // from a call without effect.
        return flags.test(InstrumentModification::InstrumentsChanged);
    }

    void FakeTrackingStream::configureDevice(const std::string& id, const Properties& record)
    {
        m_devices->modify(id, [&record](const std::string&, TrackingInstrument& instrument, Device& device) {
            // Writes straight into the instrument; a record without "enabled" leaves its state as
            // it is.
            record.param("enabled", instrument.active);
            device.configure(&record);
            std::string name;
            // Only the display name changes and only when the record has one; the ID by which the
            // device is found stays the same.
            if (record.param("name", name))
                instrument.id.setName(name);
        });
    }

    void FakeTrackingStream::configurationDevice(const std::string& id, Properties& record) const
    {
        m_devices->modify(id, [&record](const std::string&, TrackingInstrument& instrument, Device& device) {
            const std::string kind = device.deviceTypeName();
            // The record's name is what configure() later searches for, so it is set only for
            // kinds that createDefaultDevice() can build again.
            if (kind == "OscillatingDevice" || kind == "SweepDevice" || kind == "ConstantDevice")
                record.setName(kind);
            device.configuration(&record);
            record.setParam("name", instrument.id.name());
        });
    }

    std::map<std::string, std::unique_ptr<FakeTrackingStream::Device>> FakeTrackingStream::devicesCopy() const
    {
        return m_devices->getAllSpecials();
    }

    void FakeTrackingStream::configure(const Properties* record)
    {
        if (!record)
            return;
        Configurable::configure(record);
        // A record without "Devices" keeps the present devices, while an empty "Devices" removes
        // them.
        const Properties* devices = record->subProperties("Devices");
        if (!devices)
            return;
        InstrumentModifications flags = m_devices->clear();
        // Devices are created kind by kind, not in the order of the record: a sweep block written
        // before an oscillating one still comes after it.
        for (const char* kind : {"OscillatingDevice", "SweepDevice", "ConstantDevice"})
        {
            for (const Properties* block : devices->subPropertiesAll(kind))
            {
                // Not null here, as the loop names exactly the kinds that createDefaultDevice()
                // knows.
                std::unique_ptr<Device> device = createDefaultDevice(kind);
                device->configure(block);
                // A block without "enabled" (written by hand) makes an active instrument, as addDevice does.
                bool enabled = true;
                block->param("enabled", enabled);
                // The type name serves as the instrument's name unless the block gives one. Both
                // are read before the device is moved into the container.
                std::string name = device->deviceTypeName();
                block->param("name", name);
                flags |= m_devices->createWithPrefix(kPrefix, name, std::move(device), "", enabled);
            }
        }
        // The flags of clearing and creating are gathered and signalled once, so listeners are not
        // told of each device in turn while the list is half built.
        emitSignals(flags);
    }

    void FakeTrackingStream::configuration(Properties* record) const
    {
        if (!record)
            return;
        Configurable::configuration(record);
        Properties* devices = record->subProperties("Devices", true);
        for (const TrackingInstrument& instrument : m_devices->instruments())
        {
            // Filled as a local record first: an unnamed sub-record cannot be added directly.
            Properties block;
            configurationDevice(instrument.id.ID(), block);
            // configurationDevice() writes the name and the device's fields but not this state, so
            // it is added here; configure() reads it back.
            block.setParam("enabled", instrument.active);
            devices->addSubProperties(block);
        }
    }
}

namespace Veltrano
{
    void FakeTrackingStream::declaration(Properties* schema) const
    {
        if (!schema)
            return;
        Configurable::declaration(schema);
        Properties* devices = schema->subProperties("Devices", true);
        // Emptied first, so that the schema ends up with exactly one block per kind, whatever
        // blocks it held before.
        devices->clear();
        for (const char* kind : {"OscillatingDevice", "SweepDevice", "ConstantDevice"})
            devices->addSubProperties(deviceDeclaration(kind));
    }

    Properties FakeTrackingStream::deviceDeclaration(const std::string& kind)
    {
        const std::unique_ptr<Device> device = createDefaultDevice(kind);
        // An unknown kind yields an empty record instead of an error.
        if (!device)
            return Properties();
        Properties block(kind);
        // The kind's fields with the ranges they hold.
        device->declaration(&block);
        // The name and the enabled state belong to the instrument, not to the device, so the
        // device's own declaration can't supply them. The values match what configure() assumes
        // for a block without them.
        block.setParam("name", kind);
        block.setParam("enabled", true);
        return block;
    }
}
