// GlTrackingSequence: the host's 3D view object that draws a tracking sequence: a line strip through the
// drawn positions (sample i at TrackingSequence::matrix(i)), with its width and colour from the drawing
// options, and for indicator type 2 red, green and blue axes at the newest sample. Other indicator types are
// kept but not drawn by the stand-in. The options are the custom ones handed over (setCustomDisplayOptions),
// else the sequence's own DisplayOptions component. Vertices are built only when the object is drawn.
// The sequence is not owned: the object follows its deletion signal, after which sequence() is null and
// nothing is drawn. GUI thread only.
// DisplayOptions is a data component; the enumerations also type settings that choose how sequences are drawn.
#pragma once

#include "Host/config/Parameter.h"
#include "Host/data/DataComponent.h"
#include "Host/gui/view/GlObject.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>

namespace Veltrano
{
    class SignalConnection;
    class TrackingSequence;

    class GlTrackingSequence : public GlObject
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
            // Length of the indicator's axes in scene units (millimetres), 0.01 to 1000.
            Parameter<double> indicatorScale{"indicatorScale", 1.0, this};
            // RGB in 0..1.
            Parameter<Eigen::Vector3d> indicatorColor{"indicatorColor", Eigen::Vector3d(0.25, 0.41, 0.95), this};
            // Path line width in pixels, 0.1 to 100.
            Parameter<double> lineWidth{"lineWidth", 1.0, this};
            Parameter<LineStyle> lineStyle{"lineStyle", SolidLine, this};
            Parameter<ColorOptions> colorOption{"colorOption", SingleColor, this};
        };

        explicit GlTrackingSequence(TrackingSequence* sequence = nullptr);
        ~GlTrackingSequence() override;

        // Null once the sequence was deleted.
        TrackingSequence* sequence() const { return m_sequence; }

        // Options to draw with instead of the sequence's own component; null returns to those. Not owned: they
        // must outlive their use here or be replaced first.
        void setCustomDisplayOptions(DisplayOptions* options);
        DisplayOptions* customDisplayOptions() const { return m_customOptions; }
        // What the object draws with: the custom options, else the sequence's component (created when
        // missing); null without either.
        const DisplayOptions* displayOptions() const;

        // Set by whoever adds the object to a view as a live display (the tracking stream display does); kept
        // for the host's bookkeeping, it does not change the drawing.
        bool isLive = false;

        Geometry::AlignedBox bounds() const override;
        void draw(GlDrawContext& context) const override;

    private:
        TrackingSequence* m_sequence = nullptr;
        std::shared_ptr<SignalConnection> m_deletedConnection;
        DisplayOptions* m_customOptions = nullptr;
    };
} // namespace Veltrano
