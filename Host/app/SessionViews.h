// SessionViews: the host's display handlers for one session and what they show in the main window's views.
// One handler per registered id lives as long as the window; every shown item is hidden again before it leaves
// the data model and before the handlers go. GUI thread only.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano
{
    class Data;
    class DataDisplayHandler;
    struct SessionState;

    namespace GUI
    {
        class View;
    }

    class SessionViews
    {
    public:
        // `state` outlives this object; its window must exist before makeHandlers().
        explicit SessionViews(SessionState& state);
        ~SessionViews();
        SessionViews(const SessionViews&) = delete;
        SessionViews& operator=(const SessionViews&) = delete;

        // Creates one handler per registered id; a handler whose creation throws is a failure.
        void makeHandlers();
        // The ids of the handlers that handle `data`'s type.
        std::vector<std::string> handlerIdsFor(Data* data) const;

        // The host flow for one item: every handler that handles its type shows it in each view of the display
        // it accepts. A pair already shown is not shown again.
        void show(Data* item);
        // Offers every item of the data model to the handlers, after showing the window (a usable size first).
        void showAll();
        // Hides what is shown of `data`; null hides everything.
        void hide(Data* data);
        // Hides everything and destroys the handlers.
        void clear();

    private:
        // A data item a display handler shows in a view.
        struct Shown
        {
            Data* data;
            DataDisplayHandler* handler;
            GUI::View* view;
        };

        SessionState& m_state;
        std::vector<std::pair<std::string, std::unique_ptr<DataDisplayHandler>>> m_handlers;
        std::vector<Shown> m_shown;
    };
} // namespace Veltrano
