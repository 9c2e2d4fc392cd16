#include "Host/gui/app/SelectionWidget.h"

#include "Host/thread/MainThread.h"

#include "Host/data/Data.h"
#include "Host/data/Selectable.h"
#include "Host/signal/SignalConnection.h"

#include <QCoreApplication>

#include <mutex>

namespace Veltrano
{
    namespace
    {
        // Plug-ins register on their loading thread while a widget may look a wrapper up, so the list locks.
        struct WrapperList
        {
            std::mutex mutex;
            std::vector<std::unique_ptr<SelectionWidget::PlaybackWrapper>> wrappers;  // guarded by mutex
        };

        WrapperList& wrapperList()
        {
            static WrapperList list;
            return list;
        }
    } // namespace

    SelectionWidget::PlaybackWrapper::~PlaybackWrapper() = default;

    void SelectionWidget::registerPlaybackWrapper(std::unique_ptr<PlaybackWrapper> wrapper)
    {
        if (!wrapper)
            return;
        WrapperList& list = wrapperList();
        std::lock_guard<std::mutex> lock(list.mutex);
        list.wrappers.push_back(std::move(wrapper));
    }

    std::vector<SelectionWidget::PlaybackWrapper*> SelectionWidget::playbackWrappers()
    {
        WrapperList& list = wrapperList();
        std::lock_guard<std::mutex> lock(list.mutex);
        std::vector<PlaybackWrapper*> wrappers;
        for (const auto& wrapper : list.wrappers)
            wrappers.push_back(wrapper.get());
        return wrappers;
    }

    SelectionWidget::PlaybackWrapper* SelectionWidget::playbackWrapper(Data* data)
    {
        if (!data)
            return nullptr;
        // Asked outside the list's lock: a wrapper's answer may take its own locks.
        for (PlaybackWrapper* wrapper : playbackWrappers())
            if (wrapper->supported(data))
                return wrapper;
        return nullptr;
    }

    SelectionWidget::SelectionWidget() : m_alive(std::make_shared<Alive>())
    {
        m_alive->widget = this;
    }

    SelectionWidget::~SelectionWidget()
    {
        setData(nullptr);
        m_alive->widget = nullptr;
    }

    void SelectionWidget::setData(Data* data)
    {
        if (data == m_data)
            return;
        if (m_deletedConnection)
            m_deletedConnection->disconnect();
        m_deletedConnection.reset();
        // The previous wrapper keeps no callback into this widget for an item it no longer shows.
        if (m_wrapper)
            m_wrapper->setUpdateGuiCallback(nullptr, {});
        m_data = data;
        m_wrapper = playbackWrapper(data);
        m_sliderValue = 0;
        m_playing = false;
        if (!m_data)
            return;
        // The wrapper forgets a deleted item by itself; the widget only lets go of it.
        m_deletedConnection = m_data->signalDeleted.connect([this](const Data*) {
            m_data = nullptr;
            m_wrapper = nullptr;
            m_deletedConnection.reset();
        });
        if (m_wrapper)
        {
            std::weak_ptr<Alive> alive = m_alive;
            m_wrapper->setUpdateGuiCallback(m_data, [alive] {
                if (auto shared = alive.lock())
                {
                    ++shared->requests;
                    // Without a Qt application there is no GUI thread to refresh on: the request is counted.
                    if (QCoreApplication::instance())
                        QtHelpers::runOnMainThread([alive] {
                            if (auto target = alive.lock())
                                if (SelectionWidget* widget = target->widget.load())
                                    widget->refresh();
                        });
                }
            });
        }
        refresh();
    }

    bool SelectionWidget::play()
    {
        return m_wrapper && m_wrapper->start(m_data);
    }

    bool SelectionWidget::stop()
    {
        return m_wrapper && m_wrapper->stop(m_data);
    }

    void SelectionWidget::setLooping(bool looping)
    {
        if (m_wrapper)
            m_wrapper->setLooping(m_data, looping);
    }

    bool SelectionWidget::looping() const
    {
        return m_wrapper && m_wrapper->looping(m_data);
    }

    void SelectionWidget::setPlaySelected(bool playSelected)
    {
        if (m_wrapper)
            m_wrapper->setPlaySelected(m_data, playSelected);
    }

    void SelectionWidget::setSliderValue(int index)
    {
        if (auto* selectable = dynamic_cast<Selectable*>(m_data))
            selectable->setFocus(index);
        refresh();
    }

    void SelectionWidget::refresh()
    {
        ++m_refreshes;
        if (auto* selectable = dynamic_cast<Selectable*>(m_data))
            m_sliderValue = selectable->focus();
        m_playing = m_wrapper && m_wrapper->running(m_data);
    }
} // namespace Veltrano
