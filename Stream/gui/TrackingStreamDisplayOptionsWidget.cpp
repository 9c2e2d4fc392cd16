// TrackingStreamDisplayOptionsWidget: the three rows, the host's drawing options editor, and their wiring.
#include "Stream/gui/TrackingStreamDisplayOptionsWidget.h"

#include "Host/config/Properties.h"
#include "Host/gui/SettingBox.h"
#include "Host/gui/view/DisplayBase.h"
#include "Host/gui/widget/TrackingSequenceDisplayOptionsWidget.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/gui/TrackingStreamDisplayOptions.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QSpinBox>

namespace Veltrano
{
    // Builds in a fixed order: widgets and layout, then limits and choices from the options' own
    // declaration, then the current values, and the connections last. The lambdas hold the options
    // by raw pointer, so the component must stay in the stream's list while the panel exists.
    TrackingStreamDisplayOptionsWidget::TrackingStreamDisplayOptionsWidget(
        TrackingStream* stream, TrackingStreamDisplayHandler::Records& records, GUI::DisplayBase* display,
        GUI::View*)
        : m_records(&records)
    {
        auto* layout = new QGridLayout(this);
        auto* historyBox = new QComboBox(this);
        historyBox->setObjectName("trackingHistory");
        auto* lengthLabel = new QLabel(QWidget::tr("Number of displayed trackings:"), this);
        auto* lengthBox = new QSpinBox(this);
        lengthBox->setObjectName("historyLength");
        auto* conventionBox = new QComboBox(this);
        conventionBox->setObjectName("matrixConvention");
        layout->addWidget(new QLabel(QWidget::tr("Tracking History:"), this), 0, 0);
        layout->addWidget(historyBox, 0, 1);
        layout->addWidget(lengthLabel, 1, 0);
        layout->addWidget(lengthBox, 1, 1);
        layout->addWidget(new QLabel(QWidget::tr("Matrix convention:"), this), 2, 0);
        layout->addWidget(conventionBox, 2, 1);

        // The panel may be the first to ask for the options, so they are created here if absent;
        // every later step works on this one object.
        TrackingStreamDisplayOptions* options = &stream->components().getOrCreate<TrackingStreamDisplayOptions>();
        Properties schema;
        // The declaration carries what the options' constructor set, such as the range 1 to 9999
        // for the length, so the limits are kept in one place and not repeated here.
        options->declaration(&schema);
        SettingBox::bind(lengthBox, schema, "historyLength");
        // The choosers offer the declared choices, each item standing for the value it holds.
        SettingBox::bind(historyBox, schema, "trackingHistory");
        SettingBox::bind(conventionBox, schema, "matrixConvention");
        // Items are found by their value written as text, not by position: Infinite is 2, so the
        // search is for "2". A value without an item gives -1, which leaves the box with no
        // selection.
        const auto itemOf = [](const QComboBox* box, int value) { return box->findData(QString::number(value)); };

        // An edit in the drawing options must reach every instrument of the stream.
        auto record = m_records->find(stream);
        // A stream without a record has no drawing objects to hand the options to; the editor
        // below still works on the options themselves.
        if (record != m_records->end())
        {
            // An instrument without a drawing object yields null and is skipped.
            for (const TrackingInstrument& instrument : stream->instruments())
                if (GlTrackingSequence* gl = record->second.glSequence(instrument.id.ID()))
                    gl->setCustomDisplayOptions(&options->glOptions());
        }

        m_sequenceOptionsWidget = new TrackingSequenceDisplayOptionsWidget(&options->glOptions(), display, this);
        // Row 3, one row high and two columns wide, below the label and editor pairs.
        layout->addWidget(m_sequenceOptionsWidget, 3, 0, 1, 2);

        // Initial values before the connections, so that building the panel changes nothing.
        const int history = static_cast<int>(options->trackingHistory.value());
        historyBox->setCurrentIndex(itemOf(historyBox, history));
        lengthLabel->setEnabled(history == TrackingStreamDisplayOptions::Limited);
        lengthBox->setEnabled(history == TrackingStreamDisplayOptions::Limited);
        SettingBox::show(lengthBox, options->historyLength.value());
        conventionBox->setCurrentIndex(itemOf(conventionBox, static_cast<int>(options->matrixConvention.value())));

        connect(
            historyBox, qOverload<int>(&QComboBox::currentIndexChanged), historyBox,
            [options, historyBox, lengthLabel, lengthBox, display](int index) {
                const int chosen = historyBox->itemData(index).toInt();
                options->trackingHistory.setValue(static_cast<TrackingStreamDisplayOptions::TrackingHistory>(chosen));
                // The length counts only for Limited (1); None (0) and Infinite (2) grey it out.
                // The stored number is left alone, so going back to Limited brings the same length
                // back.
                lengthLabel->setEnabled(chosen == TrackingStreamDisplayOptions::Limited);
                lengthBox->setEnabled(chosen == TrackingStreamDisplayOptions::Limited);
                if (display)
                    display->update();
            },
            Qt::DirectConnection);
        connect(
            lengthBox, qOverload<int>(&QSpinBox::valueChanged), lengthBox,
            [options](int value) { options->historyLength.setValue(value); }, Qt::DirectConnection);
        connect(
            conventionBox, qOverload<int>(&QComboBox::currentIndexChanged), conventionBox,
            [options, conventionBox](int index) {
                // The item's own data decides, so reordering the choices would not change what an
                // item stores.
                options->matrixConvention.setValue(
                    static_cast<TrackingStreamDisplayOptions::MatrixConvention>(conventionBox->itemData(index).toInt()));
            },
            Qt::DirectConnection);
    }

    // The child widgets, the drawing options editor among them, are deleted by Qt through their
    // parent; the records are only pointed to.
    TrackingStreamDisplayOptionsWidget::~TrackingStreamDisplayOptionsWidget() = default;
} // namespace Veltrano
