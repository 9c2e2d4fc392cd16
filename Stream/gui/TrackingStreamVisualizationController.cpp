// TrackingStreamVisualizationController: the rows, the drawing objects and the panel's controls.
#include "Stream/gui/TrackingStreamVisualizationController.h"

#include "ui_TrackingStreamVisualization.h"

#include "Host/config/Parameter.h"
#include "Host/config/Properties.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/SettingBox.h"
#include "Host/gui/view/GlTrackingSequence.h"
#include "Host/gui/view/GlView.h"
#include "Host/gui/view/ImageView3D.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"
#include "Host/gui/widget/TransformationMatrixWidget.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/signal/SignalConnection.h"
#include "Host/tracking/TrackingSequence.h"
#include "Stream/gui/TrackingListItem.h"
#include "Stream/gui/TrackingStreamVisualizationAlgorithm.h"

#include <QListView>
#include <QStandardItemModel>
#include <QTimer>

namespace Veltrano
{
    // Fills the controls before connecting them, so that setting up the panel does not act on the
    // algorithm through its own slots. The buffer size is only read here, and
    // updateMaxTrackingBuffer() shows it at the end.
    TrackingStreamVisualizationController::TrackingStreamVisualizationController(
        TrackingStreamVisualizationAlgorithm* algorithm)
        : AlgorithmController(algorithm), m_algorithm(algorithm), m_ui(std::make_unique<Ui::TrackingStreamVisualization>()),
          m_model(new QStandardItemModel(this)), m_list(new QListView(this)), m_timer(new QTimer(this))
    {
        m_ui->setupUi(this);
        Properties schema;
        m_algorithm->declaration(&schema);
        SettingBox::bind(m_ui->spinBoxMaxTrackingBuffer, schema, "trackingBufferSize");
        // The limit a click on the check box sets while there is none: the setting's default.
        if (auto* size = dynamic_cast<const Parameter<int>*>(m_algorithm->parameter("trackingBufferSize")))
            SettingBox::show(m_ui->spinBoxMaxTrackingBuffer, size->defaultValue());
        m_list->setModel(m_model);
        m_list->setSelectionMode(QAbstractItemView::SingleSelection);
        // Keeps a double click from renaming an instrument; the check boxes still work.
        m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);

        connect(m_model, &QStandardItemModel::itemChanged, this, &TrackingStreamVisualizationController::onItemChanged);
        // Must follow setModel(), which gives the list a new selection model; a connection made
        // earlier would hang on the old one.
        connect(m_list->selectionModel(), &QItemSelectionModel::currentChanged, this,
                &TrackingStreamVisualizationController::onSelectionChanged);

        // Matches the initial value of m_indicatorKind. Set before the connection, so
        // onIndicatorChosen() does not run for it.
        m_ui->widgetComboBox->setCurrentIndex(2);
        connect(m_ui->widgetComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
                &TrackingStreamVisualizationController::onIndicatorChosen);

        m_ui->verticalLayout_3->addWidget(m_list);
        m_poseWidget = new TransformationMatrixWidget(Eigen::Matrix4d::Identity(), 0, QString(), QString(), 3, 0);
        // The layout makes the widget a child within the panel, so Qt deletes it along with the
        // panel.
        m_ui->verticalLayout_3->addWidget(m_poseWidget);

        // clicked comes from the user and not from setChecked(), so showing the algorithm's size
        // in the check box never writes a size back.
        connect(m_ui->checkBoxMaxTrackingBuffer, &QCheckBox::clicked, this,
                &TrackingStreamVisualizationController::onLimitClicked);
        connect(m_ui->spinBoxMaxTrackingBuffer, qOverload<int>(&QSpinBox::valueChanged), this,
                [this](int value) { m_algorithm->setTrackingBufferSize(value); });

        // A size given later (a job's --set, a settings record) shows too; its setter's thread only queues that.
        m_algorithm->signalParametersChanged.connect(this, [this] {
            // With the panel as context, Qt drops a queued call that has not run by the time the
            // panel is destroyed.
            QMetaObject::invokeMethod(this, [this] { updateMaxTrackingBuffer(); }, Qt::QueuedConnection);
        });
        // Emitted by the algorithm's update, on the GUI thread.
        m_algorithm->signalTrackingChanged.connect(this, [this] { updateTrackingStreamsMainThread(); });

        connect(m_ui->pushButtonShowAll, &QPushButton::clicked, this, [this] { onShowAll(true); });
        connect(m_ui->pushButtonHideAll, &QPushButton::clicked, this, [this] { onShowAll(false); });

        updateMatrixWidget();
        updateMaxTrackingBuffer();

        m_timer->setInterval(1000);
        connect(m_timer, &QTimer::timeout, this, &TrackingStreamVisualizationController::checkLiveness);
        m_timer->start();
    }

    TrackingStreamVisualizationController::~TrackingStreamVisualizationController()
    {
        // The view was given plain pointers, so the objects must leave it before clear() destroys
        // them.
        if (GlView* view = firstGlView())
            for (auto& gl : m_glSequences)
                view->removeObject(gl.get());
        m_glSequences.clear();
        disconnectAll();
    }

    void TrackingStreamVisualizationController::init()
    {
        m_algorithm->start();
        // Without a display the algorithm still runs and the list still fills; only the drawing is
        // left out.
        if (DisplayWidgetMulti* multi = display())
            multi->show3DView(true);
    }

    // Looked up at each use and not stored, so callers must expect null each time.
    GlView* TrackingStreamVisualizationController::firstGlView() const
    {
        DisplayWidgetMulti* multi = display();
        GUI::ImageView3D* view = multi ? multi->view3D(0) : nullptr;
        return view ? view->glView() : nullptr;
    }

    void TrackingStreamVisualizationController::redraw() const
    {
        if (DisplayWidgetMulti* multi = display())
            multi->update();
    }

    void TrackingStreamVisualizationController::updateMatrixWidget()
    {
        m_poseWidget->setEnabled(m_list->currentIndex().isValid());
    }

    void TrackingStreamVisualizationController::updateMaxTrackingBuffer()
    {
        // Shown, not written back: the size is the algorithm's, whoever gave it. Without a limit (0) the box keeps
        // the limit a click on the check box would set again.
        const int size = m_algorithm->trackingBufferSize();
        if (size > 0)
            SettingBox::show(m_ui->spinBoxMaxTrackingBuffer, size);
        QtHelpers::setSilent(m_ui->checkBoxMaxTrackingBuffer, size > 0);
        m_ui->spinBoxMaxTrackingBuffer->setEnabled(size > 0);
    }

    void TrackingStreamVisualizationController::updateVisType()
    {
        onIndicatorChosen(m_indicatorKind);
    }

    // Takes down the old drawing objects and handlers, then builds rows, then drawing objects, and
    // selects a row last. Row i, m_lastUpdates[i] and m_glSequences[i] must all stand for live
    // sequence i, since the slots use the row number as index into both vectors.
    void TrackingStreamVisualizationController::updateTrackingStreamsMainThread()
    {
        TrackedSharedImageSet* live = m_algorithm->liveContainer();
        GlView* view = firstGlView();
        // A sequence can outlast a rebuild. If its handler stayed connected, it would gain another
        // one each time, and the older ones would go on stamping the row numbers of an earlier
        // list.
        for (auto& gl : m_glSequences)
        {
            if (view)
                view->removeObject(gl.get());
            // A drawing object forgets a deleted sequence, so this never reaches one.
            if (TrackingSequence* sequence = gl->sequence())
                sequence->signalChanged.disconnect(this);
        }
        // Emptied before the model changes: onItemChanged() and onSelectionChanged() test the row
        // against this size, so a signal raised during the rebuild reaches no drawing object.
        m_glSequences.clear();

        // Read before clear() drops the selection; it is -1 when no row is current.
        const int row = m_list->currentIndex().row();
        m_model->clear();
        const int count = live ? live->numTracking() : 0;
        // Every row starts with the present time, so a new instrument counts as live for its first
        // second even before a sample arrives.
        m_lastUpdates.assign(static_cast<size_t>(count), std::chrono::system_clock::now());

        for (int i = 0; i < count; ++i)
        {
            TrackingSequence* sequence = live->tracking(i);
            auto* item = new TrackingListItem(QString::fromStdString(sequence->trackerID().name()));
            // Set before appendRow(), while the item has no model to report the change to.
            item->setCheckable(true);
            item->setCheckState(Qt::Checked);
            m_model->appendRow(item);
            // Captures the row number and tests it at each call, because m_lastUpdates is resized
            // by every rebuild.
            sequence->signalChanged.connect(this, [this, i] {
                if (static_cast<size_t>(i) < m_lastUpdates.size())
                    m_lastUpdates[static_cast<size_t>(i)] = std::chrono::system_clock::now();
                redraw();
            });
        }
        for (int i = 0; i < count; ++i)
        {
            TrackingSequence* sequence = live->tracking(i);
            auto gl = std::make_unique<GlTrackingSequence>(sequence);
            // The options are a component of the sequence and not of the drawing object, so a new
            // sequence has to be given the panel's chosen indicator here.
            auto& options = sequence->components().getOrCreate<GlTrackingSequence::DisplayOptions>();
            options.lineWidth.setValue(2.0);
            // The combo box index is cast straight to the enum, so the order of its entries must
            // agree with IndicatorType.
            options.indicatorType.setValue(static_cast<GlTrackingSequence::IndicatorType>(m_indicatorKind));
            if (view)
                view->addObject(gl.get());
            // Kept even without a view, so that the rows and the drawing objects still match one
            // to one.
            m_glSequences.push_back(std::move(gl));
        }

        // Comes after the drawing objects exist, because onSelectionChanged() takes the sequence
        // from them. The row number is restored, not the instrument: if row 2 was current and only
        // 2 rows remain, the index is invalid and nothing is selected.
        m_list->setCurrentIndex(m_model->index(row, 0));
        // Needed when no row could be restored: the current index then stays invalid,
        // currentChanged is not emitted, and the pose widget would stay enabled.
        updateMatrixWidget();
    }

    void TrackingStreamVisualizationController::onItemChanged(QStandardItem* item)
    {
        const int row = item ? item->row() : -1;
        if (row < 0 || static_cast<size_t>(row) >= m_glSequences.size())
            return;
        // itemChanged does not say what changed in the item, so the visibility is simply taken
        // from the check state each time.
        m_glSequences[static_cast<size_t>(row)]->setVisible(item->checkState() == Qt::Checked);
        redraw();
    }

    void TrackingStreamVisualizationController::onSelectionChanged(const QModelIndex& current, const QModelIndex&)
    {
        if (current.isValid() && static_cast<size_t>(current.row()) < m_glSequences.size())
        {
            // Ends the previous row's connection first, so that the pose widget follows a single
            // sequence.
            if (m_poseConnection)
                m_poseConnection->disconnect();
            m_poseConnection.reset();
            if (TrackingSequence* sequence = m_glSequences[static_cast<size_t>(current.row())]->sequence())
            {
                // The widget is filled from the signal, so it shows the pose from the sequence's
                // next change on. The newest sample is the last one, index 99 of 100.
                m_poseConnection = sequence->signalChanged.connect(this, [this, sequence] {
                    // The live sequences can stay empty until their instrument delivers a good pose.
                    if (sequence->size() > 0)
                        m_poseWidget->setMatrix(sequence->matrix(sequence->size() - 1));
                });
            }
        }
        updateMatrixWidget();
    }

    void TrackingStreamVisualizationController::onIndicatorChosen(int index)
    {
        // Remembered even when there are no sequences yet; the next rebuild gives it to the new
        // ones.
        m_indicatorKind = index;
        for (auto& gl : m_glSequences)
            if (TrackingSequence* sequence = gl->sequence())
                sequence->components().getOrCreate<GlTrackingSequence::DisplayOptions>().indicatorType.setValue(
                    static_cast<GlTrackingSequence::IndicatorType>(index));
        redraw();
    }

    void TrackingStreamVisualizationController::onLimitClicked(bool checked)
    {
        m_ui->spinBoxMaxTrackingBuffer->setEnabled(checked);
        // Unchecking sends 0, meaning no limit, but leaves the number in the box. With 250 in it,
        // unchecking sends 0 and checking again sends 250.
        m_algorithm->setTrackingBufferSize(checked ? m_ui->spinBoxMaxTrackingBuffer->value() : 0);
    }

    void TrackingStreamVisualizationController::onShowAll(bool show)
    {
        // Goes through the items and not the drawing objects: each change of check state reaches
        // onItemChanged(), which sets the visibility, so boxes and paths stay in step.
        for (int row = 0; row < m_model->rowCount(); ++row)
            m_model->item(row)->setData(show ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
    }

    void TrackingStreamVisualizationController::checkLiveness()
    {
        const auto now = std::chrono::system_clock::now();
        for (int row = 0; row < m_model->rowCount() && static_cast<size_t>(row) < m_lastUpdates.size(); ++row)
        {
            // The cast holds because updateTrackingStreamsMainThread(), which fills the model,
            // appends only TrackingListItem rows.
            auto* item = static_cast<TrackingListItem*>(m_model->item(row));
            // Live means a change less than one second ago. As the check also runs once a second,
            // a stopped instrument turns stale one to two seconds after its last change: one from
            // 0.8 s ago still passes, and the next check finds 1.8 s.
            item->setAlive(now - m_lastUpdates[static_cast<size_t>(row)] < std::chrono::microseconds(1000000));
        }
    }
} // namespace Veltrano
