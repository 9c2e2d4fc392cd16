// TrackingListItem: one instrument row of the tracking visualization panel: "<name> - Status: Live" while
// its sequence keeps changing, "... Stale" otherwise (stale at construction). GUI thread only.
#pragma once

#include <QStandardItem>
#include <QString>

namespace Veltrano
{
    class TrackingListItem : public QStandardItem
    {
    public:
        explicit TrackingListItem(const QString& name);
        ~TrackingListItem() override;

        // Changes the text only when the flag changes.
        void setAlive(bool alive);
        bool isAlive() const { return m_alive; }
        const QString& name() const { return m_name; }

    private:
        void updateText();

        QString m_name;
        bool m_alive = false;
    };
} // namespace Veltrano
