// Base of every item of the data model (image sets, sequences, meshes, streams). Items are told apart by
// their dynamic type (dynamic_cast from Data*) and by kind().
// Thread safety: the name, the matrix and the component list each take a small lock, so a producing thread
// may read them while the GUI thread changes them. signalDeleted is emitted from this destructor, on the
// destroying thread, after every subclass part is gone: slots may use the pointer only as a key.
#pragma once

#include "Host/data/AlignedBox.h"
#include "Host/data/DataComponentList.h"
#include "Stream/core/Signal.h"

#include <Eigen/Core>

#include <mutex>
#include <string>

namespace Veltrano
{
    class Data
    {
    public:
        // The kind of a data item. Values without a name here (1, 2, 15, ...) occur too and are passed on as
        // numbers unchanged.
        enum Kind : int
        {
            KIND_ANY = 0,
            KIND_IMAGE_SET = 3,
            KIND_VOLUME_SET = 4,
            KIND_IMAGE = 5,
            KIND_VOLUME = 6,
            KIND_TRACKING_STREAM = 9,
            KIND_POLY_DATA_STREAM = 13,
        };

        enum Modality : int
        {
            MODALITY_NONE = 0,
            MODALITY_XRAY = 1,
            MODALITY_CT = 2,
            MODALITY_MR = 3,
            MODALITY_ULTRASOUND = 4,
            MODALITY_VIDEO = 5,
            MODALITY_NM = 6,
            MODALITY_OCT = 7,
            MODALITY_LABEL = 8,
            MODALITY_DISTANCE = 9,
        };

        explicit Data(std::string name = "");
        // Copies the name, the matrix and the components; connections stay with the original.
        Data(const Data& other);
        Data& operator=(const Data&) = delete;
        virtual ~Data();

        std::string name() const;
        void setName(const std::string& name);

        virtual Kind kind() const { return KIND_ANY; }
        virtual Modality modality() const { return MODALITY_NONE; }
        // How views read matrix(); 0 for plain data (streams report 1).
        virtual int matrixConvention() const { return 0; }
        // matrix() maps the item's coordinates to world coordinates; the "from world" pair is its inverse.
        virtual void setMatrixFromWorld(const Eigen::Matrix4d& m);
        virtual void setMatrixToWorld(const Eigen::Matrix4d& m);
        virtual Eigen::Matrix4d matrixFromWorld() const;
        virtual Eigen::Matrix4d matrixToWorld() const;
        virtual Eigen::Matrix4d matrix() const;
        virtual void setMatrix(const Eigen::Matrix4d& m);
        virtual bool isAnnotationType() const { return false; }
        // Empty by default.
        virtual Geometry::AlignedBox bounds() const;

        DataComponentList& components() { return m_components; }
        const DataComponentList& components() const { return m_components; }

        // The modality's name followed by one blank ("Ultrasound "); empty for MODALITY_NONE and for values
        // without a name.
        static std::string modalityString(Modality modality);

        // Emitted once, from the destructor, with this item.
        // Emitted once when the object is being deleted: by the destructors of the classes that call
        // announceDeletion() while the whole object is still intact, else by ~Data.
        SignalImpl<false, const Data*> signalDeleted;
        // Emitted by setMatrix after the change, on the changing thread.
        SignalImpl<false, const Data*> signalTransformationChanged;

    protected:
        // Emits signalDeleted now (once); a destructor calls it first so that watchers may still stop readers
        // of the subclass parts. ~Data then stays silent.
        void announceDeletion();

    private:
        bool m_deletionAnnounced = false;
        mutable std::mutex m_mutex;
        std::string m_name;  // guarded by m_mutex
        Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();  // guarded by m_mutex
        DataComponentList m_components;
    };
}
