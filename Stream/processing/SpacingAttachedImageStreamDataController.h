// SpacingAttachedImageStreamDataController: edits a spacing-attached stream's settings: spacing or physical
// dimensions, metric flag and mirroring. The form shows the stream's values (a box grows to hold one beyond its
// range) before it is connected; each control then writes back only its own value, in the stream's whole settings
// record at once, so the next frame sees either all of it or none. The stream is the only store; both pairs stay
// in it when the mode switches. GUI thread only.
#pragma once

#include "Host/gui/controller/DataController.h"
#include "Stream/processing/SpacingAttachedImageStream.h"

#include <functional>
#include <memory>

namespace Ui
{
    class SpacingAttachedImageStreamDataController;
}

namespace Veltrano
{
    class SpacingAttachedImageStreamDataController : public DataController
    {
        Q_OBJECT

    public:
        explicit SpacingAttachedImageStreamDataController(SpacingAttachedImageStream* stream,
                                                          QWidget* parent = nullptr);
        ~SpacingAttachedImageStreamDataController() override;

        // Exactly one item, whose first 2D image item is a spacing-attached stream.
        static bool createCompatible(const DataList& data, DataController** out = nullptr);

        // Connects the form and shows the stream's settings.
        void init() override;

    public slots:
        void onSwitchSpacing();
        void onSwitchDimension();
        // Writes the whole form into the stream.
        void onUpdate();

    private:
        // Shows the stream's pair of the mode, silently.
        void showPair(bool dimensions);
        // Shows the mode's pair and writes the mode.
        void switchMode(bool dimensions);
        // Applies `change` to the stream's current settings and writes them.
        void write(const std::function<void(SpacingAttachedImageStream::Settings&)>& change);

        std::unique_ptr<Ui::SpacingAttachedImageStreamDataController> m_ui;
        SpacingAttachedImageStream* m_stream;
    };
}
