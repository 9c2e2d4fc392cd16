// DataGroup: data items shown as one entry, owning its members. Its proxy is the item that stands for the whole
// group where one item is wanted (a group of substreams proxied by their common stream, say); it may be one of
// the members or any item that outlives the group's use of it. Not synchronised.
#pragma once

#include "Host/data/Data.h"
#include "Host/data/DataList.h"
#include "Host/data/OwningDataList.h"

#include <memory>
#include <string>

namespace Veltrano
{
    class DataGroup : public Data
    {
    public:
        explicit DataGroup(std::string name = "");
        ~DataGroup() override;

        // Takes ownership of the member; null is ignored.
        void add(std::unique_ptr<Data> member);
        DataList members() const { return m_members.dataListView(); }
        size_t size() const { return m_members.size(); }

        // Null unless set.
        Data* proxyData() const { return m_proxy; }
        void setProxyData(Data* proxy) { m_proxy = proxy; }

    private:
        OwningDataList m_members;
        Data* m_proxy = nullptr;
    };
} // namespace Veltrano
