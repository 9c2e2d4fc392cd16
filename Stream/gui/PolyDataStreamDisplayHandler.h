// PolyDataStreamDisplayHandler: shows poly-data streams in the host's 3D views. Per stream one record holds
// the GL meshes and point clouds that draw the stream's newest frame and the views that hold them. A frame only
// parks its meshes and point clouds on the producing thread and requests a Debouncer run; the run brings them
// into the GL objects on the GUI thread, applying the stream's PolyDataStreamDisplayOptions. GL objects grow
// to the largest frame seen and are hidden, never deleted, while the record lives.
//
// Threads: everything but the frame callback runs on the GUI thread, without a lock; the frame callback runs
// on the producing thread and touches only the record's parked lists under the record's mutex. Before a record
// goes (stream deleted, handler destroyed) its GL objects leave every view it lists.
#pragma once

#include "Host/gui/controller/DataDisplayHandler.h"
#include "Host/mesh/Mesh.h"
#include "Host/mesh/PointCloud.h"
#include "Host/signal/SignalReceiver.h"
#include "Host/thread/Debouncer.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace Veltrano
{
    class GlMesh;
    class GlPointCloud;
    class PolyDataStream;
    class StreamData;

    class PolyDataStreamDisplayHandler : public DataDisplayHandler, public SignalReceiver
    {
    public:
        class ViewAndGlObjects : public SignalReceiver
        {
        public:
            explicit ViewAndGlObjects(PolyDataStream* stream);
            ViewAndGlObjects(const ViewAndGlObjects&) = delete;
            ViewAndGlObjects& operator=(const ViewAndGlObjects&) = delete;
            ~ViewAndGlObjects() override;

            const std::set<GUI::View*>& views() const { return m_views; }
            // Offers every GL object to the view's GL view (objects it holds already are skipped) and records
            // the view.
            void addView(GUI::View& view);
            // Takes every GL object out of the view's GL view and forgets the view.
            void removeView(GUI::View& view);
            // The debouncer's run: the parked frame into the GL objects, with the stream's options.
            void moveCacheToRenderedPolyData();

            // The names of the rendered meshes and point clouds, in order.
            std::vector<std::string> meshFileNames() const;
            std::vector<std::string> cloudFileNames() const;

            PolyDataStream* stream() const { return m_stream; }
            const std::vector<std::unique_ptr<GlMesh>>& glMeshes() const { return m_glMeshes; }
            const std::vector<std::unique_ptr<GlPointCloud>>& glPointClouds() const { return m_glPointClouds; }
            // Transfers completed; GUI thread.
            int numTransfers() const { return m_transfers; }

        private:
            void onStreamData(const std::shared_ptr<const StreamData>& data);

            PolyDataStream* m_stream;
            std::set<GUI::View*> m_views;
            std::vector<std::shared_ptr<const Mesh>> m_renderedMeshes;
            std::vector<std::shared_ptr<const PointCloud>> m_renderedPointClouds;
            std::vector<std::unique_ptr<GlMesh>> m_glMeshes;
            std::vector<std::unique_ptr<GlPointCloud>> m_glPointClouds;
            std::unique_ptr<Debouncer> m_debouncer;
            std::mutex m_mutex;
            std::vector<std::shared_ptr<const Mesh>> m_cachedMeshes;              // guarded by m_mutex
            std::vector<std::shared_ptr<const PointCloud>> m_cachedPointClouds;  // guarded by m_mutex
            int m_transfers = 0;
        };

        using Records = std::unordered_map<const PolyDataStream*, std::unique_ptr<ViewAndGlObjects>>;

        PolyDataStreamDisplayHandler();
        ~PolyDataStreamDisplayHandler() override;

        bool handlesType(const Data* data) const override;
        // Only 3D views (a GlVolumeView).
        bool canBeShownInView(const Data* data, const GUI::View& view) const override;
        void show(Data* data, GUI::View& view) override;
        void hide(Data* data, GUI::View& view) override;
        void onViewDeleted(GUI::View& view) override;
        QWidget* createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) override;

        const Records& records() const { return m_records; }
        ViewAndGlObjects* record(const PolyDataStream* stream) const;

    private:
        // The stream's deletion signal; the stream is only a key.
        void onDataDeleted(const PolyDataStream* stream);

        Records m_records;
    };
}
