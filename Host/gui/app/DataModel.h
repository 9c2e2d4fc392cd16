// DataModel: the host's list of data items shown to the user; it owns them. Adding announces dataAdded after
// the item is in the list; removing announces dataAboutToBeRemoved while the item is still alive. Both are
// emitted synchronously, on the GUI thread, which is the only thread that may use the model. Destroying the
// model removes and destroys every item, newest first.
#pragma once

#include "Host/data/OwningDataList.h"

#include <QObject>

#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    class Data;

    class DataModel : public QObject
    {
        Q_OBJECT

    public:
        explicit DataModel(QObject* parent = nullptr);
        ~DataModel() override;

        // Takes ownership; a non-empty name renames the item. Returns the item; null is ignored.
        Data* add(std::unique_ptr<Data> data, const std::string& name = "");
        // Takes every item of the list, in order.
        std::vector<Data*> add(OwningDataList&& list);
        // Hands the item back to the caller; null when it is not in the model.
        std::unique_ptr<Data> remove(Data* data);
        // Removes and destroys every item, newest first.
        void clear();

        std::vector<Data*> items() const;
        bool contains(const Data* data) const;

    signals:
        void dataAdded(Veltrano::Data* data);
        void dataAboutToBeRemoved(Veltrano::Data* data);
        // Emitted right after dataAboutToBeRemoved, once every panel has heard of the removal, with the item
        // still alive: the main window closes the algorithms built on it here, so that a panel told of the
        // removal still finds them open.
        void dataRemovalAnnounced(Veltrano::Data* data);

    private:
        std::vector<std::unique_ptr<Data>> m_items;
    };
} // namespace Veltrano
