// VideoCameraStreamPropertiesInspector: the algorithm behind the camera settings window. It only says which
// data it fits (one camera stream that has settings to show); the controller does the work.
#pragma once

#include "Host/algorithm/PropertiesInspector.h"

namespace Veltrano
{
    class Algorithm;
    class DataList;

    class VideoCameraStreamPropertiesInspector : public PropertiesInspector
    {
    public:
        using PropertiesInspector::PropertiesInspector;

        // Compatible when the list holds exactly one item, a VideoCameraStream whose configuration (read anew
        // on every call) is not empty. With `out`, a new inspector over that item is stored there.
        static bool createCompatible(const DataList& data, Algorithm** out);
    };
} // namespace Veltrano
