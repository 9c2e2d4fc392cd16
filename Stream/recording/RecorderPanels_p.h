// What the two recorder panels do alike: the record button's step, the directory chooser, the hand-over of
// finished recordings whose saves still run, and the status line under the counters. Private to them.
#pragma once

#include "Host/config/Properties.h"
#include "Host/core/Progress.h"
#include "Host/data/OwningDataList.h"
#include "Host/file/BackgroundExporter.h"
#include "Host/gui/QtHelpers.h"
#include "Stream/recording/StreamRecorderAlgorithm.h"

#include <QCoreApplication>
#include <QLabel>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace Veltrano::RecorderPanels
{
    // A recording stops and hands its output over; an idle one takes what the form holds for a start and starts.
    template <typename Panel, typename Algorithm>
    void startOrStop(Panel& panel, Algorithm& algorithm)
    {
        if (algorithm.isRecording())
        {
            algorithm.stop();
            panel.updateButtons();
            panel.passData();
        }
        else
        {
            panel.prepareStart();
            algorithm.start();
            panel.updateButtons();
            panel.updateStatus();
        }
    }

    // The chosen recording directory; empty when the chooser was cancelled.
    inline QString chooseSavingDirectory(QWidget* parent)
    {
        return QtHelpers::getExistingDirectory(parent, "Data Saving Directory", "Saving Directory", QString(),
                                               nullptr, std::optional<bool>(false));
    }

    // What the saves of one hand-over came to. The algorithm that answers for the recording reports its files
    // itself, as its saves end; the panel only needs to know whether the data reached the disk.
    struct Saved
    {
        // The first save that failed; none when all succeeded.
        std::optional<BackgroundExporter::SaveError> failure;
        // Each save's being written by any try: a failed save that was held completes its future once written.
        std::vector<std::shared_future<void>> written;
    };

    // Whether every one of `saves` was written by now (none: false).
    inline bool allWritten(const std::vector<std::shared_future<void>>& saves)
    {
        if (saves.empty())
            return false;
        for (const std::shared_future<void>& save : saves)
        {
            if (!save.valid() || save.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                return false;
            try
            {
                save.get();
            }
            catch (const std::exception&)
            {
                return false;
            }
        }
        return true;
    }

    // The hand-overs of one panel whose saves still run, in the order taken. Each reaches `deliver` on the GUI
    // thread, in that order, once its saves have ended (at once when there were none to wait for), through a
    // queued call that a destroyed watch no longer receives: the GUI thread never waits for a save. A watch
    // destroyed while saves run gives their outputs to `giveBack` (the algorithm), which keeps the data until the
    // saves that read it have ended. GUI thread only.
    class SaveWatch
    {
    public:
        using Output = StreamRecorderAlgorithm::OwningDataListAsync;
        using Deliver = std::function<void(OwningDataList data, const Saved& saved)>;
        using GiveBack = std::function<void(Output output)>;

        SaveWatch(Deliver deliver, GiveBack giveBack) : m_deliver(std::move(deliver)), m_giveBack(std::move(giveBack))
        {
        }
        SaveWatch(const SaveWatch&) = delete;
        SaveWatch& operator=(const SaveWatch&) = delete;

        ~SaveWatch()
        {
            m_alive.reset();
            for (Pending& pending : m_pending)
                m_giveBack(std::move(pending.output));
        }

        // Takes an output: `take` is the algorithm's takeOutputAsync, called with the function its waiting thread
        // runs when the saves end. While they run, `progress` (may be null) shows which file is being saved.
        template <typename Take>
        void take(Take&& take, Progress* progress)
        {
            std::weak_ptr<char> alive = m_alive;
            SaveWatch* self = this;
            const uint64_t id = ++m_lastId;
            Pending pending{take([alive, self, id] {
                                // Runs on the waiting thread: only the application object is sure to exist.
                                if (QCoreApplication* app = QCoreApplication::instance())
                                    QMetaObject::invokeMethod(
                                        app,
                                        [alive, self, id] {
                                            if (alive.lock())
                                                self->onSaved(id);
                                        },
                                        Qt::QueuedConnection);
                            }),
                            Progress::Task(), id};
            if (progress && !finished(pending.output))
            {
                std::string files;
                for (const std::string& file : pending.output.files)
                    files += (files.empty() ? "" : ", ") + file;
                pending.busy = progress->addBusyIndicator("Saving " + files + "...");
            }
            m_pending.push_back(std::move(pending));
            deliverFinished();
        }

        // The files of the hand-overs still being saved.
        std::vector<std::string> savingFiles() const
        {
            std::vector<std::string> files;
            for (const Pending& pending : m_pending)
                files.insert(files.end(), pending.output.files.begin(), pending.output.files.end());
            return files;
        }

    private:
        struct Pending
        {
            Output output;
            Progress::Task busy;
            uint64_t id = 0;
        };

        // The waiting thread of hand-over `id` has seen its saves end; its future is ready once that thread
        // has returned, which it does right after queueing this call: the wait is for that return only.
        void onSaved(uint64_t id)
        {
            for (Pending& pending : m_pending)
                if (pending.id == id && pending.output.future.valid())
                    pending.output.future.wait();
            deliverFinished();
        }

        static bool finished(Output& output)
        {
            return !output.future.valid() ||
                   output.future.wait_for(std::chrono::seconds(0)) != std::future_status::timeout;
        }

        void deliverFinished()
        {
            while (!m_pending.empty() && finished(m_pending.front().output))
            {
                Pending pending = std::move(m_pending.front());
                m_pending.pop_front();
                Saved saved;
                saved.written = pending.output.written;
                try
                {
                    if (pending.output.future.valid())
                        pending.output.future.get();
                }
                catch (const BackgroundExporter::SaveError& error)
                {
                    saved.failure = error;
                }
                catch (const std::exception& error)
                {
                    saved.failure = BackgroundExporter::SaveError(
                        pending.output.files.empty() ? std::string() : pending.output.files.front(), error.what());
                }
                pending.busy.reset();
                m_deliver(std::move(pending.output.data), saved);
            }
        }

        Deliver m_deliver;
        GiveBack m_giveBack;
        std::deque<Pending> m_pending;
        uint64_t m_lastId = 0;
        // Expires with the watch, before the pending outputs are given back.
        std::shared_ptr<char> m_alive = std::make_shared<char>(0);
    };

    // Shows the files being saved and the recording's problems under the counters; hidden when there is
    // nothing to say.
    inline void showStatus(QLabel* label, const std::vector<std::string>& saving, const std::vector<std::string>& problems)
    {
        QStringList lines;
        for (const std::string& file : saving)
            lines << QString::fromStdString("Saving " + file + "...");
        for (const std::string& problem : problems)
            lines << QString::fromStdString(problem);
        label->setText(lines.join('\n'));
        label->setVisible(!lines.isEmpty());
    }
}
