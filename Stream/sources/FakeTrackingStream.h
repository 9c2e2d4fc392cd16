// FakeTrackingStream: a tracking stream whose instruments are driven by simulated devices. While Running, its
// worker advances a simulated time T by one frame period per step ("fps", 1 to 1000, default 30; the period is
// trunc(10^6 / fps) us; a rate above 1000 is set back to it with a warning, and a new rate applies from the next
// step) and sets every active instrument to its device's pose and quality at T, with the
// timestamp T in whole milliseconds; the base then emits a frame of all instruments. T is counted in whole
// microseconds, so every stamp is exact however long the stream runs: at 200 Hz every step is 5 ms. T restarts
// at 0 with every open and survives stop and start; an unusable rate (0) holds it where it is.
//
// Threads: addDevice, removeDevice, configureDevice, configurationDevice, devicesCopy, configure and
// configuration may be called from any thread. Each is one or a few operations of the instrument store, whose
// lock is held while a device computes or reads its record. Instrument-set changes are announced on the
// calling thread after the store's lock is released; frames are emitted on the worker.
#pragma once

#include "Host/config/Configurable.h"
#include "Host/config/Parameter.h"
#include "Host/core/Clonable.h"
#include "Stream/core/ThreadSafeInstruments.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/sources/FramePacer_p.h"

#include <Eigen/Core>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Veltrano
{
    class FakeTrackingStream : public TrackingStream
    {
    public:
        // A simulated device: a pose and a quality as pure functions of the simulated time t (seconds). Its
        // fields are parameters that hold their ranges, so that a device set from code, a stored record or a panel
        // gets one verdict, and the stream's declaration is what they declare: "speed" (-10000 to 10000) first,
        // then the kind's fields in the order they are written; positions and directions in millimetres (each
        // element from -1e6 to 1e6), qualities as fractions, angles in degrees (-360 to 360).
        // Not synchronised: the stream's store calls it under its lock.
        class Device : public Clonable, public Configurable
        {
        public:
            ~Device() override;
            virtual double quality(double t) const = 0;
            virtual Eigen::Matrix4d matrix(double t) const = 0;
            // "OscillatingDevice", "SweepDevice" or "ConstantDevice".
            virtual std::string deviceTypeName() const = 0;
            double speed() const { return m_speed.value(); }
            void setSpeed(double speed) { m_speed = speed; }

        protected:
            explicit Device(double speed);
            // Copies every field (value and range) into the copy's own parameters.
            Device(const Device& other);
            Device& operator=(const Device&) = delete;

            // Whether an axis counts as zero (all components zero).
            static bool isZero(const Eigen::Vector3d& axis);
            // Declares the range of a position or direction field, written without a default as it always was.
            static void holdPosition(Parameter<Eigen::Vector3d>& field);
            // Declares the range of a field that is a fraction (a quality), written without a default.
            static void holdFraction(Parameter<double>& field);

            Parameter<double> m_speed;
        };

        // Circles its center on an ellipse (5 along x, 25 along y) at the speed (radians per second) while
        // turning about its axis by a tenth of that phase; the quality swings between the minimum quality and 1
        // with t alone. A zero axis: identity pose, quality 1. Keys "center", "axis", "minimumQuality".
        class OscillatingDevice : public Device
        {
        public:
            OscillatingDevice(const Eigen::Vector3d& center, const Eigen::Vector3d& axis, double speed);
            OscillatingDevice(const OscillatingDevice& other);
            std::unique_ptr<Clonable> clone() const override;
            double quality(double t) const override;
            Eigen::Matrix4d matrix(double t) const override;
            std::string deviceTypeName() const override { return "OscillatingDevice"; }

            Parameter<Eigen::Vector3d> center{"center", Eigen::Vector3d::Zero(), this};
            Parameter<Eigen::Vector3d> axis{"axis", Eigen::Vector3d::UnitX(), this};
            Parameter<double> minimumQuality{"minimumQuality", 0.0, this};
        };

        // Swings about its center along the translation axis (p = center - sin(speed t) A d) while its angle
        // about the rotation axis swings around the base angle by the angle amplitude (both in degrees). A zero
        // rotation axis: translation only. Quality 1. Keys "center", "rotationAxis", "translationAxis",
        // "translationAmplitude" (-1e6 to 1e6), "angleAmplitude", "baseAngle".
        class SweepDevice : public Device
        {
        public:
            SweepDevice(const Eigen::Vector3d& center, const Eigen::Vector3d& rotationAxis,
                        const Eigen::Vector3d& translationAxis, double translationAmplitude,
                        double angleAmplitudeDegrees, double baseAngleDegrees, double speed);
            SweepDevice(const SweepDevice& other);
            std::unique_ptr<Clonable> clone() const override;
            double quality(double t) const override;
            Eigen::Matrix4d matrix(double t) const override;
            std::string deviceTypeName() const override { return "SweepDevice"; }

            Parameter<Eigen::Vector3d> center{"center", Eigen::Vector3d::Zero(), this};
            Parameter<Eigen::Vector3d> rotationAxis{"rotationAxis", Eigen::Vector3d::UnitX(), this};
            Parameter<Eigen::Vector3d> translationAxis{"translationAxis", Eigen::Vector3d::UnitY(), this};
            Parameter<double> translationAmplitude{"translationAmplitude", 0.0, this};
            Parameter<double> angleAmplitude{"angleAmplitude", 0.0, this}; // degrees
            Parameter<double> baseAngle{"baseAngle", 0.0, this};           // degrees
        };

        // Stands at its center with the given quality. Speed 0. Keys "center", "quality".
        class ConstantDevice : public Device
        {
        public:
            explicit ConstantDevice(const Eigen::Vector3d& center);
            ConstantDevice(const ConstantDevice& other);
            std::unique_ptr<Clonable> clone() const override;
            double quality(double t) const override;
            Eigen::Matrix4d matrix(double t) const override;
            std::string deviceTypeName() const override { return "ConstantDevice"; }

            Parameter<Eigen::Vector3d> center{"center", Eigen::Vector3d::Zero(), this};
            Parameter<double> qualityValue{"quality", 1.0, this};
        };

        // A closed stream without instruments.
        explicit FakeTrackingStream(const std::string& name);
        // Closes the stream and waits for it first.
        ~FakeTrackingStream() override;

        // A new active instrument "faketrk-<smallest free number>" named after the device's kind, driven by
        // the device (taken over); announced. The first instrument becomes the main one.
        void addDevice(std::unique_ptr<Device> device);
        // Removes the instrument and its device and announces it; true when it existed. An unknown id is logged
        // by the store.
        bool removeDevice(const std::string& id);
        // Applies a device block ("enabled", the device's keys, "name") to that instrument; not announced (the
        // next frame shows it). An unknown id does nothing.
        void configureDevice(const std::string& id, const Properties& record);
        // Writes that instrument's device block (record name = the kind, the device's keys, "name"); an unknown
        // id leaves the record untouched.
        void configurationDevice(const std::string& id, Properties& record) const;
        // Copies of every device, by instrument id.
        std::map<std::string, std::unique_ptr<Device>> devicesCopy() const;

        // "fps", then "Devices" with one block per instrument (named after its kind; the device's keys, "name",
        // "enabled"). Loading "Devices" replaces every instrument, creating the kinds in the order oscillating,
        // sweep, constant (so ids restart at faketrk-0); without it the instruments stay. Null does nothing.
        void configure(const Properties* record) override;
        void configuration(Properties* record) const override;
        // What configure() takes: "fps", and under "Devices" one block of every kind it creates (whatever
        // instruments the stream holds now), each with the kind's keys and ranges, "name" and "enabled".
        void declaration(Properties* schema) const override;
        // The block of the declaration under "Devices" for the kind ("OscillatingDevice", "SweepDevice",
        // "ConstantDevice"), named after it; an empty record for any other name.
        static Properties deviceDeclaration(const std::string& kind);

    protected:
        bool openImpl() override;
        bool closeImpl() override { return true; }
        bool startImpl() override;
        bool stopImpl() override { return true; }
        NextCall doWork() override;

    private:
        Parameter<double> m_fps;
        int64_t m_timeMicros = 0;                     // the simulated time T; worker and openImpl only
        ThreadSafeInstruments<Device>* m_devices;     // owned by the base as its store
        Sources::FramePacer m_pacer;                  // worker only
        // The next step is a run's first: its frame goes out even when no pose changed since the last run (or the
        // devices' start), so that the run's first frame comes at its start; worker only.
        bool m_firstStepOfRun = false;
    };
}
