// Qt's own messages (qDebug to qFatal, from Qt itself or about what it read from the environment, such as a
// runtime folder's name) into the host's log: escaped, limited and seen by every sink and observer like any other
// line, under the category "Qt" (or Qt's own, such as "qt.qpa.xcb"), at the log's levels: debug 1, info 2,
// warning 3, critical 4, fatal 5. A fatal message is logged, then Qt aborts as it always does.
#pragma once

namespace Veltrano
{
    // Installs the handler for the whole process; call once, before the application object, on any thread.
    void installQtMessageLog();
} // namespace Veltrano
