// TrackingStreamVisualizationController: the panel of a TrackingStreamVisualizationAlgorithm. init() starts
// the algorithm and shows the 3D view; the panel then draws every sequence of the algorithm's live set in the
// display's first 3D view and lists the instruments with a live or stale status (checked once a second), a
// check box per instrument to show or hide its path, buttons to show or hide all, the tracking buffer limit,
// the kind of pose indicator, and the newest pose of the selected instrument. The list and the drawing
// objects are rebuilt whenever the algorithm reports a change in the number of instruments.
// GUI thread only. The algorithm outlives the panel; destroying the panel does not stop it.
#pragma once

#include "Host/gui/controller/AlgorithmController.h"

#include <QWidget>

#include <chrono>
#include <memory>
#include <vector>

class QListView;
class QModelIndex;
class QStandardItem;
class QStandardItemModel;
class QTimer;

namespace Ui
{
    class TrackingStreamVisualization;
}

namespace Veltrano
{
    class GlTrackingSequence;
    class GlView;
    class SignalConnection;
    class TrackingStreamVisualizationAlgorithm;
    class TransformationMatrixWidget;

    class TrackingStreamVisualizationController : public QWidget, public AlgorithmController
    {
        Q_OBJECT

    public:
        // Sets the algorithm's tracking buffer size to 100 and builds the panel.
        explicit TrackingStreamVisualizationController(TrackingStreamVisualizationAlgorithm* algorithm);
        // Takes the drawing objects out of the first 3D view and ends the panel's connections.
        ~TrackingStreamVisualizationController() override;

        void init() override;

        // Enables the pose widget exactly when a row is current.
        void updateMatrixWidget();
        // Shows the algorithm's tracking buffer size.
        void updateMaxTrackingBuffer();
        // Applies the chosen indicator to every row's sequence.
        void updateVisType();

        // The drawing objects, one per row (for inspection).
        const std::vector<std::unique_ptr<GlTrackingSequence>>& glSequences() const { return m_glSequences; }
        QStandardItemModel* model() const { return m_model; }
        QListView* list() const { return m_list; }
        TransformationMatrixWidget* poseWidget() const { return m_poseWidget; }

    public slots:
        // Rebuilds the rows and the drawing objects from the live set.
        void updateTrackingStreamsMainThread();
        void onItemChanged(QStandardItem* item);
        void onSelectionChanged(const QModelIndex& current, const QModelIndex& previous);

    private:
        void onIndicatorChosen(int index);
        void onLimitClicked(bool checked);
        void onShowAll(bool show);
        void checkLiveness();
        // The GL view of the display's first 3D view; null without one.
        GlView* firstGlView() const;
        void redraw() const;

        TrackingStreamVisualizationAlgorithm* m_algorithm;
        std::unique_ptr<Ui::TrackingStreamVisualization> m_ui;
        QStandardItemModel* m_model;
        QListView* m_list;
        TransformationMatrixWidget* m_poseWidget = nullptr;
        QTimer* m_timer;
        std::vector<std::chrono::system_clock::time_point> m_lastUpdates;
        std::shared_ptr<SignalConnection> m_poseConnection;
        std::vector<std::unique_ptr<GlTrackingSequence>> m_glSequences;
        int m_indicatorKind = 2;
    };
} // namespace Veltrano
