/*
 * Decides whether the settings window can be offered for a selection, by asking its one camera for
 * its current configuration.
 */
#include "Stream/video/VideoCameraStreamPropertiesInspector.h"

#include "Host/config/Properties.h"
#include "Host/data/DataList.h"
#include "Stream/video/VideoCameraStream.h"

namespace Veltrano
{
    bool VideoCameraStreamPropertiesInspector::createCompatible(const DataList& data, Algorithm** out)
    {
        if (data.size() != 1)
            return false;
        const std::vector<VideoCameraStream*> cameras = data.getAll<VideoCameraStream>();
        // A single item that is no camera ends here with an empty list.
        if (cameras.size() != 1)
            return false;
        Properties configuration;
        cameras.front()->configuration(&configuration);
        if (configuration.isEmpty())
            return false;
        // A null `out` makes this a pure query that creates nothing.
        if (out)
            *out = new VideoCameraStreamPropertiesInspector(data[0]);
        return true;
    }
} // namespace Veltrano
