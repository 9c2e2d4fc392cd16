// Mixin for containers whose elements can be selected, with one focused element (the one views show).
// The focus is atomic: a stream's frame handler reads it on the producing thread while the GUI sets it.
// The selection is kept under a small lock. The default focus is 0 (the first element).
// signalSelectionChanged is emitted on the changing thread, after the change and outside the lock, when the
// selection or the focus really changed; it is not thread-safe, so its users change the selection from one
// thread (the GUI thread in the host).
#pragma once

#include "Host/data/Selection.h"
#include "Stream/core/Signal.h"

#include <atomic>
#include <mutex>

namespace Veltrano
{
    class Selectable
    {
    public:
        Selectable() = default;
        Selectable(const Selectable& other);
        Selectable& operator=(const Selectable& other);
        virtual ~Selectable();

        virtual Selection selection() const;
        // Takes the selection, and its focus when it names one (Selection::setFocus).
        virtual void setSelection(const Selection& selection);
        // The focused element's index; negative means none.
        virtual int focus() const;
        virtual void setFocus(int index);
        // The number of selectable elements.
        virtual int size() const = 0;

        SignalImpl<false> signalSelectionChanged;

    private:
        mutable std::mutex m_mutex;
        Selection m_selection;  // guarded by m_mutex
        std::atomic<int> m_focus{0};
    };
}
