// PolyDataStreamVisualizationController: draws the newest frame of a PolyDataStreamVisualizationAlgorithm in
// the first 3D view of its display, as interactive GL meshes and point clouds (no display options apply). The
// algorithm announces frames on the producing thread; each announcement posts a copy of the frame to the
// controller's GUI thread, where it replaces what was drawn. The copy of the last update is kept until the
// next one, since the GL objects draw its meshes. GL objects grow to the largest frame seen and are hidden,
// not deleted, until the controller goes.
#pragma once

#include "Host/gui/controller/AlgorithmController.h"

#include <QWidget>

#include <memory>
#include <vector>

namespace Ui
{
    class PolyDataStreamVisualization;
}

namespace Veltrano
{
    class InteractiveObject;
    class PolyDataStreamData;
    class PolyDataStreamVisualizationAlgorithm;

    class PolyDataStreamVisualizationController : public QWidget, public AlgorithmController
    {
        Q_OBJECT

    public:
        explicit PolyDataStreamVisualizationController(PolyDataStreamVisualizationAlgorithm* algorithm);
        // Ends the algorithm's announcements first (they come from producer threads), then takes the objects
        // out of the 3D view and deletes them.
        ~PolyDataStreamVisualizationController() override;

        // Shows the display's 3D view and makes the frame type travel in queued invocations.
        void init() override;
        // On the producing thread: posts a copy of the newest frame to updatePolyDataVisualization.
        void onAlgorithmOutputChanged() override;

        const std::vector<InteractiveObject*>& interactiveMeshes() const { return m_meshes; }
        const std::vector<InteractiveObject*>& interactivePointClouds() const { return m_pointClouds; }
        // Updates drawn so far; GUI thread.
        int numUpdates() const { return m_updates; }

    public slots:
        void updatePolyDataVisualization(const std::shared_ptr<PolyDataStreamData>& frame);

    private:
        std::unique_ptr<Ui::PolyDataStreamVisualization> m_ui;
        PolyDataStreamVisualizationAlgorithm* m_algorithm;
        std::vector<InteractiveObject*> m_meshes;
        std::vector<InteractiveObject*> m_pointClouds;
        // The frame the GL objects draw; it owns the meshes and point clouds they point at.
        std::shared_ptr<PolyDataStreamData> m_drawn;
        int m_updates = 0;
    };
}
