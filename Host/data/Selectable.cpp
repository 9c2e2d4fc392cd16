// Selectable: locked selection, atomic focus.
#include "Host/data/Selectable.h"

namespace Veltrano
{
    Selectable::Selectable(const Selectable& other) : m_selection(other.selection()), m_focus(other.focus()) {}

    Selectable& Selectable::operator=(const Selectable& other)
    {
        if (this != &other)
        {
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
        std::lock_guard<std::mutex> lock(m_mutex);
        m_selection = selection;
    }

    int Selectable::focus() const
    {
        return m_focus.load();
    }

    void Selectable::setFocus(int index)
    {
        m_focus.store(index);
    }
}
