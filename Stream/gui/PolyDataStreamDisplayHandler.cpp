// PolyDataStreamDisplayHandler: records, the parking frame callback and the transfer into the GL objects.
#include "Stream/gui/PolyDataStreamDisplayHandler.h"

#include "Stream/core/PolyDataStream.h"
#include "Stream/core/PolyDataStreamData.h"
#include "Stream/gui/PolyDataStreamDisplayOptions.h"
#include "Stream/gui/PolyDataStreamDisplayOptionsWidget.h"

#include "Host/data/LazyInstantiatedDataComponent.h"
#include "Host/gui/view/GlMesh.h"
#include "Host/gui/view/GlPointCloud.h"
#include "Host/gui/view/GlVolumeView.h"
#include "Host/gui/view/View.h"

namespace Veltrano
{
    // A record ties one stream to its GL objects: the frame callback parks data in the cache, and
    // the debouncer later calls moveCacheToRenderedPolyData to bring it on screen. That transfer
    // dereferences m_stream, so a record made with a null stream connects to nothing and must not
    // run it.
    PolyDataStreamDisplayHandler::ViewAndGlObjects::ViewAndGlObjects(PolyDataStream* stream)
        : m_stream(stream),
          m_debouncer(std::make_unique<Debouncer>([this] { moveCacheToRenderedPolyData(); }, 15, true))
    {
        if (m_stream)
            m_stream->signalStreamData.connect(this, [this](const std::shared_ptr<const StreamData>& data) {
                onStreamData(data);
            });
    }

    PolyDataStreamDisplayHandler::ViewAndGlObjects::~ViewAndGlObjects()
    {
        // No frame callback runs after this.
        disconnectAll();
        // The debouncer's callback uses this record, so it goes before the views and GL objects
        // are taken apart.
        m_debouncer.reset();
        // removeView erases from m_views, which would invalidate the iterator of a loop running
        // over the set itself, hence the copy.
        const std::set<GUI::View*> views = m_views;
        for (GUI::View* view : views)
            removeView(*view);
    }

    void PolyDataStreamDisplayHandler::ViewAndGlObjects::onStreamData(const std::shared_ptr<const StreamData>& data)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto frame = std::dynamic_pointer_cast<const PolyDataStreamData>(data);
        if (!frame)
            return;
        // Each frame overwrites the cache, so only the newest survives until the transfer: of
        // three frames arriving before it, the first two are never shown.
        m_cachedMeshes = frame->meshes();
        m_cachedPointClouds = frame->pointClouds();
        // m_mutex is still held here and moveCacheToRenderedPolyData locks it too, so run must not
        // call the callback on this thread before returning.
        m_debouncer->run(false);
    }

    void PolyDataStreamDisplayHandler::ViewAndGlObjects::addView(GUI::View& view)
    {
        if (GlView* glView = view.glView())
        {
            for (auto& mesh : m_glMeshes)
                glView->addObject(mesh.get());
            for (auto& cloud : m_glPointClouds)
                glView->addObject(cloud.get());
        }
        // A view without a GlView is recorded as well; it gets no objects but still receives the
        // update signal after a transfer.
        m_views.insert(&view);
    }

    void PolyDataStreamDisplayHandler::ViewAndGlObjects::removeView(GUI::View& view)
    {
        if (GlView* glView = view.glView())
        {
            for (auto& mesh : m_glMeshes)
                glView->removeObject(mesh.get());
            for (auto& cloud : m_glPointClouds)
                glView->removeObject(cloud.get());
        }
        m_views.erase(&view);
    }

    void PolyDataStreamDisplayHandler::ViewAndGlObjects::moveCacheToRenderedPolyData()
    {
        {
            // The lock covers only the hand-over of the vectors, so a frame callback does not wait
            // for the GL work below.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_renderedMeshes = std::move(m_cachedMeshes);
            m_renderedPointClouds = std::move(m_cachedPointClouds);
            // A moved-from vector has no guaranteed content, so both are cleared explicitly.
            m_cachedMeshes.clear();
            m_cachedPointClouds.clear();
        }
        auto& options = LazyInstantiatedDataComponent::get<PolyDataStreamDisplayOptions>(*m_stream);
        // Options belong to positions, not to particular meshes. Going from three meshes to one
        // and back to three keeps the first entry, while the other two start again with new
        // values.
        options.meshOptions.resize(m_renderedMeshes.size());
        options.pointCloudOptions.resize(m_renderedPointClouds.size());

        // The pool of GL objects only grows. After a frame with three meshes, a frame with one
        // reuses the first object and leaves two spare, hidden by the loop below.
        while (m_glMeshes.size() < m_renderedMeshes.size())
        {
            m_glMeshes.push_back(std::make_unique<GlMesh>());
            for (GUI::View* view : m_views)
                if (view->glView())
                    view->glView()->addObject(m_glMeshes.back().get());
        }
        while (m_glPointClouds.size() < m_renderedPointClouds.size())
        {
            m_glPointClouds.push_back(std::make_unique<GlPointCloud>(nullptr, false));
            for (GUI::View* view : m_views)
                if (view->glView())
                    view->glView()->addObject(m_glPointClouds.back().get());
        }
        // Everything is hidden first; the loops below then set the visibility of just those
        // objects that have an entry in this frame.
        for (auto& mesh : m_glMeshes)
            mesh->setVisible(false);
        for (auto& cloud : m_glPointClouds)
            cloud->setVisible(false);

        for (size_t i = 0; i < m_renderedMeshes.size(); ++i)
        {
            const PolyDataStreamMeshDisplayOptions o = options.meshOptions[i];
            GlMesh& gl = *m_glMeshes[i];
            const Eigen::Vector3d color = o.color.value();
            gl.setVisible(o.visible.value());
            // The GL object gets a raw pointer; m_renderedMeshes holds the reference that keeps
            // the displayed mesh alive.
            gl.setMesh(m_renderedMeshes[i].get());
            gl.setLighting(o.applyLighting.value(), false);
            gl.setRenderMode(o.renderMode.value());
            gl.setUseVertexColors(false);
            // The option's colour components run to 255 while setColor gets them divided: 255
            // becomes 1.0 and 51 becomes 0.2.
            gl.setColor(color / 255.0);
            gl.setMaterialColor(Eigen::Vector4f(static_cast<float>(color.x()), static_cast<float>(color.y()),
                                                static_cast<float>(color.z()), 1.0f));
        }
        for (size_t i = 0; i < m_renderedPointClouds.size(); ++i)
        {
            const PolyDataStreamPointCloudDisplayOptions o = options.pointCloudOptions[i];
            GlPointCloud& gl = *m_glPointClouds[i];
            gl.setVisible(o.visible.value());
            gl.setMaterialMode(0);
            gl.setColor(o.color.value() / 255.0);
            gl.setPointCloud(m_renderedPointClouds[i].get());
            gl.setPointSize(static_cast<float>(o.pointSize.value()));
        }
        const std::set<GUI::View*> views = m_views;
        for (GUI::View* view : views)
            addView(*view);
        // Counted before the views are signalled, so a listener already sees the new number.
        ++m_transfers;
        for (GUI::View* view : views)
            view->signalUpdate.emitSignal();
    }

    std::vector<std::string> PolyDataStreamDisplayHandler::ViewAndGlObjects::meshFileNames() const
    {
        std::vector<std::string> names;
        // A null entry yields an empty name instead of being skipped, so index i here matches
        // index i of the rendered meshes.
        for (const auto& mesh : m_renderedMeshes)
            names.push_back(mesh ? mesh->name() : std::string());
        return names;
    }

    std::vector<std::string> PolyDataStreamDisplayHandler::ViewAndGlObjects::cloudFileNames() const
    {
        std::vector<std::string> names;
        for (const auto& cloud : m_renderedPointClouds)
            names.push_back(cloud ? cloud->name() : std::string());
        return names;
    }

    PolyDataStreamDisplayHandler::PolyDataStreamDisplayHandler() = default;

    PolyDataStreamDisplayHandler::~PolyDataStreamDisplayHandler()
    {
        // The deletion callbacks capture this handler and erase from m_records, so they are
        // disconnected before the records go.
        disconnectAll();
        m_records.clear();
    }

    bool PolyDataStreamDisplayHandler::handlesType(const Data* data) const
    {
        // A null pointer casts to null, so null data is simply not handled.
        return dynamic_cast<const PolyDataStream*>(data) != nullptr;
    }

    bool PolyDataStreamDisplayHandler::canBeShownInView(const Data* data, const GUI::View& view) const
    {
        return handlesType(data) && dynamic_cast<const GlVolumeView*>(view.glView()) != nullptr;
    }

    void PolyDataStreamDisplayHandler::show(Data* data, GUI::View& view)
    {
        auto* stream = dynamic_cast<PolyDataStream*>(data);
        if (!stream || !canBeShownInView(data, view))
            return;
        auto found = m_records.find(stream);
        if (found == m_records.end())
        {
            // The record is made on the first show and outlives hide, so showing the stream again
            // neither builds a second one nor connects signalDeleted twice.
            found = m_records.emplace(stream, std::make_unique<ViewAndGlObjects>(stream)).first;
            stream->signalDeleted.connect(this, [this, stream](const Data*) { onDataDeleted(stream); });
        }
        if (!found->second->views().count(&view))
            found->second->addView(view);
    }

    void PolyDataStreamDisplayHandler::hide(Data* data, GUI::View& view)
    {
        auto* stream = dynamic_cast<PolyDataStream*>(data);
        // Data of another type casts to null, a key that show never inserts, so the lookup fails
        // and nothing happens.
        auto found = m_records.find(stream);
        if (found != m_records.end() && found->second->views().count(&view))
            found->second->removeView(view);
    }

    void PolyDataStreamDisplayHandler::onViewDeleted(GUI::View& view)
    {
        // Records that do not show the view are asked too; erasing an absent pointer from their
        // set has no effect.
        for (auto& [stream, record] : m_records)
            record->removeView(view);
    }

    QWidget* PolyDataStreamDisplayHandler::createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display,
                                                                     GUI::View& view)
    {
        auto* stream = dynamic_cast<PolyDataStream*>(data);
        if (!stream || !m_records.count(stream))
            return nullptr;
        // The widget receives the address of the whole map, so this handler must outlive the
        // widget's use of it.
        return new PolyDataStreamDisplayOptionsWidget(stream, &m_records, &display, &view);
    }

    PolyDataStreamDisplayHandler::ViewAndGlObjects* PolyDataStreamDisplayHandler::record(
        const PolyDataStream* stream) const
    {
        // The map keeps ownership: the returned pointer is valid only until the stream is deleted
        // or the handler is destroyed.
        auto found = m_records.find(stream);
        return found == m_records.end() ? nullptr : found->second.get();
    }

    void PolyDataStreamDisplayHandler::onDataDeleted(const PolyDataStream* stream)
    {
        // The record's destruction takes its GL objects out of its views first.
        m_records.erase(stream);
    }
}
