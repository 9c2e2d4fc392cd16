// CompoundStreamData: a plain pair of the proxy frame and the substream frames.
#include "Stream/core/CompoundStreamData.h"

namespace Veltrano
{
    // Both arguments are taken by value and moved into the members. Nothing is checked here: an
    // empty proxy pointer or an empty list is stored as given.
    CompoundStreamData::CompoundStreamData(std::shared_ptr<const StreamData> proxyStreamData,
                                           std::vector<std::shared_ptr<const StreamData>> substreamsStreamData)
        : m_proxyStreamData(std::move(proxyStreamData)), m_substreamsStreamData(std::move(substreamsStreamData))
    {
    }

    std::shared_ptr<const StreamData> CompoundStreamData::proxyStreamData() const
    {
        return m_proxyStreamData;
    }

    // Returns a copy of the list, while the frames in it stay shared.
    std::vector<std::shared_ptr<const StreamData>> CompoundStreamData::substreamsStreamData() const
    {
        return m_substreamsStreamData;
    }
}
