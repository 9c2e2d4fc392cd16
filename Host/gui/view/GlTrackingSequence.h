// GlTrackingSequence: the host's 3D view object that draws a tracking sequence, and its drawing options.
// DisplayOptions is a data component (usually kept in the sequence's own component list, or handed over by
// whoever shows the sequence); the enumerations also type settings that choose how sequences are drawn.
#pragma once

#include "Host/config/Parameter.h"
#include "Host/data/DataComponent.h"

#include <Eigen/Core>

#include <cstdint>
#include <string>

namespace Veltrano
{
    class GlTrackingSequence
    {
    public:
        // What is drawn at each pose; stored as a signed 32-bit integer.
        enum IndicatorType : int32_t
        {
            NoIndicator = 0,
            CameraCone = 1,
            CoordinateSystem = 2,
        };

        // At which samples the indicator is drawn.
        enum IndicatorVisibility : int32_t
        {
            NewestSample = 0,
            EverySample = 1,
        };

        enum LineStyle : int32_t
        {
            SolidLine = 0,
            DashedLine = 1,
            NoLine = 2,
        };

        // How the path is coloured: one colour, or by sample quality.
        enum ColorOptions : int32_t
        {
            SingleColor = 0,
            ColorByQuality = 1,
        };

        // The nine drawing options of a tracked sequence. Values are compared by operator==; defaults and
        // attributes take no part. GUI thread only, like the drawing.
        class DisplayOptions : public DataComponent<DisplayOptions>
        {
        public:
            DisplayOptions();
            // Copies every value and default; the copy has no listeners.
            DisplayOptions(const DisplayOptions& other);
            // Assigns every parameter; each announces a change of its value.
            DisplayOptions& operator=(const DisplayOptions& other);
            ~DisplayOptions() override;

            std::string id() const override;
            bool equals(const DataComponentBase& other) const override;
            bool operator==(const DisplayOptions& other) const;
            bool operator!=(const DisplayOptions& other) const { return !(*this == other); }

            // Whether samples of quality 0 are drawn.
            Parameter<bool> showZeroQuality{"showZeroQuality", true, this};
            // Whether the path skips outliers by a running median.
            Parameter<bool> medianSkip{"medianSkip", false, this};
            Parameter<IndicatorType> indicatorType{"indicatorType", NoIndicator, this};
            Parameter<IndicatorVisibility> indicatorVisibility{"indicatorVisibility", NewestSample, this};
            // Length of the indicator's axes in scene units (millimetres).
            Parameter<double> indicatorScale{"indicatorScale", 1.0, this};
            // RGB in 0..1.
            Parameter<Eigen::Vector3d> indicatorColor{"indicatorColor", Eigen::Vector3d(0.25, 0.41, 0.95), this};
            // Path line width in pixels.
            Parameter<double> lineWidth{"lineWidth", 1.0, this};
            Parameter<LineStyle> lineStyle{"lineStyle", SolidLine, this};
            Parameter<ColorOptions> colorOption{"colorOption", SingleColor, this};
        };
    };
} // namespace Veltrano
