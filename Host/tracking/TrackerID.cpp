// TrackerID is a header-only value type; this file keeps the one-source-per-class layout.
#include "Host/tracking/TrackerID.h"
