// VideoStreamSettings: the camera setting interfaces a VideoCameraStream hands out through getSettings. A
// camera that supports a setting keeps one object implementing the interface and owns it for its lifetime;
// callers never delete what they were given. Which thread may call a setting is the camera's matter.
#pragma once

#include <cstdint>

namespace Veltrano::VideoStreamSettings
{
    class VideoStreamSettingsBase
    {
    public:
        virtual ~VideoStreamSettingsBase();
    };

    // One number with its range.
    class VideoCameraSettingDouble : public VideoStreamSettingsBase
    {
    public:
        ~VideoCameraSettingDouble() override;
        // True when the camera accepted the value.
        virtual bool set(double value) = 0;
        virtual double value() const = 0;
        virtual double minimum() const = 0;
        virtual double maximum() const = 0;
    };

    class Framerate : public virtual VideoCameraSettingDouble
    {
    public:
        ~Framerate() override;
    };

    class Gain : public virtual VideoCameraSettingDouble
    {
    public:
        ~Gain() override;
    };

    class Exposure : public virtual VideoCameraSettingDouble
    {
    public:
        ~Exposure() override;
    };

    // The part of the sensor that is read out, in pixels.
    class RegionOfInterest : public VideoStreamSettingsBase
    {
    public:
        struct ROI
        {
            int32_t x = 0;
            int32_t y = 0;
            int32_t w = 0;
            int32_t h = 0;

            bool operator==(const ROI& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
            bool operator!=(const ROI& o) const { return !(*this == o); }
        };

        ~RegionOfInterest() override;
        // True when the camera accepted the region.
        virtual bool set(ROI& roi) = 0;
        virtual ROI value() const = 0;
        // The step of each field.
        virtual ROI increment() const = 0;
        // The smallest and largest values of each field.
        virtual ROI minimum() const = 0;
        virtual ROI maximum() const = 0;
    };
} // namespace Veltrano::VideoStreamSettings
