// TrackingListItem: the row text.
#include "Stream/gui/TrackingListItem.h"

namespace Veltrano
{
    TrackingListItem::TrackingListItem(const QString& name) : m_name(name)
    {
        updateText();
    }

    TrackingListItem::~TrackingListItem() = default;

    void TrackingListItem::setAlive(bool alive)
    {
        if (alive == m_alive)
            return;
        m_alive = alive;
        updateText();
    }

    void TrackingListItem::updateText()
    {
        // Both values go into one arg() call, so a name that contains "%2" is shown as written and
        // does not take the place of the status.
        setText(QString("%1 - Status: %2").arg(m_name, m_alive ? "Live" : "Stale"));
    }
} // namespace Veltrano
