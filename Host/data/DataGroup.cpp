#include "Host/data/DataGroup.h"

namespace Veltrano
{
    DataGroup::DataGroup(std::string name) : Data(std::move(name)) {}

    // The members go first, while the group is still whole; the proxy pointer is only forgotten.
    DataGroup::~DataGroup()
    {
        m_proxy = nullptr;
        m_members = OwningDataList();
    }

    void DataGroup::add(std::unique_ptr<Data> member)
    {
        m_members.add(std::move(member));
    }
} // namespace Veltrano
