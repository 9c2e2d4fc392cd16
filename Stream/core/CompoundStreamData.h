// One frame of a stream group: the proxy stream's own frame (may be empty) and one frame per substream. Each
// substream frame must be non-empty and name its substream as stream(): the group emits it on that stream's
// data signal. Built once by the producer, then shared read-only between threads.
#pragma once

#include "Stream/core/StreamData.h"

#include <memory>
#include <vector>

namespace Veltrano
{
    class CompoundStreamData
    {
    public:
        CompoundStreamData(std::shared_ptr<const StreamData> proxyStreamData,
                           std::vector<std::shared_ptr<const StreamData>> substreamsStreamData);

        // The proxy's own frame; empty when the proxy has none this time.
        std::shared_ptr<const StreamData> proxyStreamData() const;
        // The substream frames, in the order the producer built them.
        std::vector<std::shared_ptr<const StreamData>> substreamsStreamData() const;

    private:
        std::shared_ptr<const StreamData> m_proxyStreamData;
        std::vector<std::shared_ptr<const StreamData>> m_substreamsStreamData;
    };
}
