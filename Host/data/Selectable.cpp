// Selectable: locked selection, atomic focus.
#include "Host/data/Selectable.h"

namespace Veltrano
{
    // Reads through the other's accessors, so its selection is copied under its lock. The copy
    // gets a mutex of its own and a signal without the other's connections.
    Selectable::Selectable(const Selectable& other) : m_selection(other.selection()), m_focus(other.focus()) {}

    Selectable& Selectable::operator=(const Selectable& other)
    {
        if (this != &other)
        {
            // Copied out before m_mutex is taken: the two locks are not held together, so a = b
            // and b = a on two threads cannot deadlock.
            Selection s = other.selection();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_selection = std::move(s);
            m_focus.store(other.focus());
        }
        return *this;
    }

    Selectable::~Selectable() = default;

    Selection Selectable::selection() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_selection;
    }

    void Selectable::setSelection(const Selection& selection)
    {
        bool changed = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            Selection taken = selection;
            taken.setFocus(-1);  // the focus lives in m_focus only
            // With the focus cleared, a selection that differs only in its focus does not count as
            // a change here.
            changed = m_selection != taken;
            m_selection = std::move(taken);
        }
        if (selection.focus() >= 0)
        {
            // Through the virtual setter, so that a container that follows its focus sees it; one signal for
            // both changes.
            const int before = focus();
            // The former blocking state is put back afterwards, so a caller that had blocked the
            // signal finds it still blocked.
            const bool wasBlocked = signalSelectionChanged.setBlocked(true);
            setFocus(selection.focus());
            signalSelectionChanged.setBlocked(wasBlocked);
            changed = changed || focus() != before;
        }
        if (changed)
            signalSelectionChanged.emitSignal();
    }

    int Selectable::focus() const
    {
        return m_focus.load();
    }

    void Selectable::setFocus(int index)
    {
        // exchange hands back the old value in the same atomic step, so setting the current index
        // again emits nothing.
        if (m_focus.exchange(index) != index)
            signalSelectionChanged.emitSignal();
    }
}
