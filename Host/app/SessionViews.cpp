/*
 * Connects the data model's items with the main window's views through display handlers.
 * makeHandlers() comes first, since show() can only offer an item to handlers that exist. Each
 * successful show() leaves an entry in m_shown, which prevents repeats and tells hide() what to
 * undo. The entries are plain pointers, so item, handler and view must all still exist when hide()
 * reaches them.
 */
#include "Host/app/SessionViews.h"

#include "Host/app/SessionState.h"
#include "Host/core/Log.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/controller/DataDisplayHandler.h"
#include "Host/gui/controller/DataDisplayHandlerFactory.h"
#include "Host/gui/view/View.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"

#include <QWidget>

#include <algorithm>
#include <exception>

namespace Veltrano
{
    SessionViews::SessionViews(SessionState& state) : m_state(state)
    {
    }

    SessionViews::~SessionViews()
    {
        clear();
    }

    void SessionViews::makeHandlers()
    {
        for (const std::string& id : DataDisplayHandlerFactory::ids())
        {
            // The try sits inside the loop so that one handler that throws does not keep the
            // remaining ids from getting theirs.
            try
            {
                // A null result is skipped without counting as a failure.
                if (std::unique_ptr<DataDisplayHandler> handler = DataDisplayHandlerFactory::create(id))
                    m_handlers.emplace_back(id, std::move(handler));
            }
            catch (const std::exception& e)
            {
                VELTRANO_LOG(4, "Host", "Display handler " << id << " threw: " << e.what());
                m_state.fail("display handler " + id + " threw: " + e.what());
            }
        }
    }

    std::vector<std::string> SessionViews::handlerIdsFor(Data* data) const
    {
        std::vector<std::string> ids;
        for (const auto& [id, handler] : m_handlers)
            if (handler->handlesType(data))
                ids.push_back(id);
        return ids;
    }

    void SessionViews::show(Data* item)
    {
        DisplayWidgetMulti* display = m_state.window ? m_state.window->display() : nullptr;
        if (!display)
            return;
        for (const auto& [id, handler] : m_handlers)
        {
            if (!handler->handlesType(item))
                continue;
            for (GUI::View* view : display->views())
            {
                // The key is item, handler and view together: one item with two handlers and two
                // views can have four entries, and a second call adds none of them again.
                const bool already = std::any_of(m_shown.begin(), m_shown.end(),
                                                 [&, h = handler.get()](const Shown& s)
                                                 { return s.data == item && s.handler == h && s.view == view; });
                if (already || !handler->canBeShownInView(item, *view))
                    continue;
                try
                {
                    handler->show(item, *view);
                    // Recorded only once show() has returned; after a throw there is no entry, so
                    // hide() skips the pair and a later call tries it again.
                    m_shown.push_back(Shown{item, handler.get(), view});
                }
                catch (const std::exception& e)
                {
                    m_state.fail("showing \"" + item->name() + "\" threw: " + e.what());
                }
            }
        }
    }

    void SessionViews::showAll()
    {
        QWidget* top = m_state.window->window();
        // A window 150 wide becomes 1024 by 768, while one of 640 by 480 keeps its size.
        if (top->size().isEmpty() || top->width() < 200)
            top->resize(1024, 768);
        top->show();
        if (!m_state.window->display())
            return;
        for (Data* item : m_state.window->dataModel().items())
            show(item);
    }

    void SessionViews::hide(Data* data)
    {
        for (auto it = m_shown.begin(); it != m_shown.end();)
        {
            if (data && it->data != data)
            {
                ++it;
                continue;
            }
            try
            {
                it->handler->hide(it->data, *it->view);
            }
            catch (const std::exception& e)
            {
                VELTRANO_LOG(4, "Host", "Display handler hide threw: " << e.what());
            }
            // Dropped even when the handler threw, so it is not asked twice. erase() returns the
            // next entry, which is why only the skipping branch advances the iterator.
            it = m_shown.erase(it);
        }
    }

    void SessionViews::clear()
    {
        // Must come before the handlers are destroyed, because the entries point at them. A
        // repeated call, such as the destructor's after an explicit one, finds both lists empty.
        hide(nullptr);
        m_handlers.clear();
    }
} // namespace Veltrano
