// PolyDataStreamVisualizationController: the queued hand-over and the GL objects in the 3D view.
#include "Stream/gui/PolyDataStreamVisualizationController.h"

#include "Stream/core/PolyDataStreamData.h"
#include "Stream/gui/PolyDataStreamVisualizationAlgorithm.h"
#include "ui_PolyDataStreamVisualization.h"

#include "Host/gui/view/GlMesh.h"
#include "Host/gui/view/GlPointCloud.h"
#include "Host/gui/view/GlView.h"
#include "Host/gui/view/ImageView3D.h"
#include "Host/gui/view/InteractiveObject.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"

#include <QMetaObject>

// Lets the shared pointer travel as a queued argument. The macro has to stand outside any
// namespace, so the type is spelled in full here.
Q_DECLARE_METATYPE(std::shared_ptr<Veltrano::PolyDataStreamData>)

namespace Veltrano
{
    PolyDataStreamVisualizationController::PolyDataStreamVisualizationController(
        PolyDataStreamVisualizationAlgorithm* algorithm)
        : AlgorithmController(algorithm), m_ui(std::make_unique<Ui::PolyDataStreamVisualization>()),
          m_algorithm(algorithm)
    {
        m_ui->setupUi(this);
    }

    PolyDataStreamVisualizationController::~PolyDataStreamVisualizationController()
    {
        // The output signal fires on producer threads: no announcement may reach a controller half gone.
        disconnectAll();
        // Stays null when the display or its first 3D view is missing; the objects are then just
        // deleted.
        GlView* view = nullptr;
        if (DisplayWidgetMulti* d = display())
            if (GUI::ImageView3D* v = d->view3D(0))
                view = v->glView();
        for (auto* list : {&m_meshes, &m_pointClouds})
            for (InteractiveObject* object : *list)
            {
                // Taken out before the delete, so the view is not left with a pointer to a
                // destroyed object.
                if (view)
                    view->removeObject(object);
                delete object;
            }
    }

    void PolyDataStreamVisualizationController::init()
    {
        if (DisplayWidgetMulti* d = display())
            d->show3DView(true);
        // A queued call looks its argument type up by name, and Q_ARG below passes this spelling,
        // without the namespace. The two texts must stay equal, and this must run before the first
        // frame is posted.
        qRegisterMetaType<std::shared_ptr<PolyDataStreamData>>("std::shared_ptr<PolyDataStreamData>");
    }

    void PolyDataStreamVisualizationController::onAlgorithmOutputChanged()
    {
        std::unique_ptr<PolyDataStreamData> copy = m_algorithm ? m_algorithm->polyDataStreamData() : nullptr;
        if (!copy)
            return;
        // Qt copies the arguments of a queued call, which a unique_ptr does not allow; the shared
        // pointer is copied instead of the frame.
        std::shared_ptr<PolyDataStreamData> frame(std::move(copy));
        QMetaObject::invokeMethod(this, "updatePolyDataVisualization", Qt::QueuedConnection,
                                  Q_ARG(std::shared_ptr<PolyDataStreamData>, frame));
    }

    void PolyDataStreamVisualizationController::updatePolyDataVisualization(
        const std::shared_ptr<PolyDataStreamData>& frame)
    {
        if (!frame)
            return;
        const auto meshes = frame->meshes();
        const auto clouds = frame->pointClouds();
        DisplayWidgetMulti* d = display();
        GlView* view = nullptr;
        if (d)
            if (GUI::ImageView3D* v = d->view3D(0))
                view = v->glView();

        // The pool grows only by what is missing: with 2 objects and a frame of 5 meshes, 3 are
        // made.
        while (m_meshes.size() < meshes.size())
        {
            auto* object = new Interactive<GlMesh>(new GlMesh(), nullptr, true);
            if (view)
                view->addObject(object);
            m_meshes.push_back(object);
        }
        while (m_pointClouds.size() < clouds.size())
        {
            auto* object = new Interactive<GlPointCloud>(new GlPointCloud(nullptr, false), nullptr, true);
            if (view)
                view->addObject(object);
            m_pointClouds.push_back(object);
        }
        // Hiding the whole pool first takes care of smaller frames: after 5 meshes, a frame of 2
        // shows objects 0 and 1 again and leaves 2 to 4 hidden.
        for (InteractiveObject* object : m_meshes)
            object->object()->setVisible(false);
        for (InteractiveObject* object : m_pointClouds)
            object->object()->setVisible(false);
        for (size_t i = 0; i < meshes.size(); ++i)
        {
            // The cast holds because m_meshes is filled only above, with Interactive<GlMesh>
            // objects.
            auto* gl = static_cast<GlMesh*>(m_meshes[i]->object());
            // Passes a bare pointer into the frame, which is why m_drawn must take the frame over
            // afterwards. Until then it keeps the previous meshes alive while the objects are
            // switched.
            gl->setMesh(meshes[i].get());
            gl->setVisible(true);
        }
        for (size_t i = 0; i < clouds.size(); ++i)
        {
            auto* gl = static_cast<GlPointCloud*>(m_pointClouds[i]->object());
            gl->setPointCloud(clouds[i].get());
            gl->setVisible(true);
        }
        // The GL objects draw this frame's meshes from now on; the previous frame may go.
        m_drawn = frame;
        ++m_updates;
        if (d)
            d->update();
    }
}
