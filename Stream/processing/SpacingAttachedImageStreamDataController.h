// SpacingAttachedImageStreamDataController: edits a spacing-attached stream's settings: spacing or physical
// dimensions, metric flag and mirroring. Every change writes the stream's whole settings record at once, so
// the next frame sees either all of it or none. The stream is the only store; both pairs stay in it when the
// mode switches. GUI thread only.
#pragma once

#include "Host/gui/controller/DataController.h"

#include <memory>

namespace Ui
{
    class SpacingAttachedImageStreamDataController;
}

namespace Veltrano
{
    class SpacingAttachedImageStream;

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
        void onUpdate();

    private:
        void switchMode(bool dimensions);

        std::unique_ptr<Ui::SpacingAttachedImageStreamDataController> m_ui;
        SpacingAttachedImageStream* m_stream;
    };
}
