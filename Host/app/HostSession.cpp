#include "Host/app/HostSession.h"

#include "Host/algorithm/Algorithm.h"
#include "Host/app/FinalLoop.h"
#include "Host/app/JobSteps.h"
#include "Host/app/Screenshots.h"
#include "Host/app/SessionReport.h"
#include "Host/app/SessionState.h"
#include "Host/app/SessionViews.h"
#include "Host/app/ShutdownSignals.h"
#include "Host/core/Log.h"
#include "Host/core/Progress.h"
#include "Host/gui/app/ApplicationController.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/controller/AlgorithmController.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"
#include "Host/signal/SignalConnection.h"
#include "Stream/core/Stream.h"
#include "Stream/core/StreamAlgorithmBase.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    namespace
    {
        // How long the shutdown waits for all streams together to close.
        constexpr std::chrono::seconds kCloseBound(10);
        // How long the report waits for the work the progress display shows (a recording's save, say).
        constexpr std::chrono::seconds kSettleBound(120);
    } // namespace

    struct HostSession::Impl
    {
        ApplicationController applicationController;
        SessionState state;
        SessionViews views{state};
        SessionReport report;
        Screenshots screenshots{state, report};
        JobSteps steps{state};
        FinalLoop finalLoop{state, steps, report, screenshots};
        // The receiver of the signals' notice; last, so that the notice stops before any member goes.
        QObject signalReceiver;

        Impl(JobOptions options, std::string descriptor, std::string pluginId, PluginBase& plugin,
             ShutdownSignals& shutdown)
            : state(std::move(options), shutdown), report(state, std::move(descriptor), std::move(pluginId), plugin)
        {
            // Said as soon as the event loop sees it, even when it comes during the shutdown itself.
            QObject::connect(&shutdown, &ShutdownSignals::requested, &signalReceiver,
                             [this](int number) { report.reportSignal(number); });
        }

        // Outside a run, a stream algorithm's own stream handed over later (from a queued slot of its
        // controller) still counts as its run's output. Only algorithms the window still owns are asked (a
        // run's algorithm may have closed since).
        void onDataAdded(Data* data)
        {
            int owner = state.currentRun;
            for (size_t i = 0; owner == 0 && i < state.runs.size(); ++i)
            {
                const auto& live = state.window->algorithms();
                const bool alive = std::any_of(live.begin(), live.end(),
                                               [&](const std::unique_ptr<Algorithm>& a)
                                               { return a.get() == state.runs[i].algorithm; });
                if (!alive)
                    continue;
                if (auto* producer = dynamic_cast<StreamAlgorithmBase*>(state.runs[i].algorithm))
                    if (producer->stream() == data)
                        owner = static_cast<int>(i) + 1;
            }
            if (owner > 0)
                state.runs[owner - 1].outputs.push_back(data);
            auto* stream = dynamic_cast<Stream*>(data);
            if (!stream)
                return;
            auto record = std::make_unique<SessionState::StreamRecord>();
            record->stream = stream;
            record->run = owner;
            if (state.loopClock.isValid())
                record->joinedAt = state.loopClock.elapsed() / 1000.0;
            auto frames = record->frames;
            record->connection = stream->signalStreamData.connect([frames](const std::shared_ptr<const StreamData>&)
                                                                  { frames->fetch_add(1, std::memory_order_relaxed); });
            record->handlerIds = views.handlerIdsFor(stream);
            state.streams.push_back(std::move(record));
            if (state.options.show)
                views.show(data);
        }

        void onDataAboutToBeRemoved(Data* data)
        {
            views.hide(data);
            for (SessionState::RunRecord& run : state.runs)
                run.outputs.erase(std::remove(run.outputs.begin(), run.outputs.end(), data), run.outputs.end());
            for (auto it = state.streams.begin(); it != state.streams.end(); ++it)
            {
                if ((*it)->stream == data)
                {
                    if ((*it)->connection)
                        (*it)->stream->signalStreamData.disconnect((*it)->connection.get());
                    state.streams.erase(it);
                    return;
                }
            }
        }

        // What the panels still have under way ends as their own controls would end it (a recording stops and
        // starts its save), so that settle() waits for it and the report tells what came of it. A job ended by a
        // signal ends so too.
        void closePanels()
        {
            for (size_t i = 0; i < state.runs.size(); ++i)
                if (AlgorithmController* controller = state.liveController(state.runs[i]))
                    state.guarded(static_cast<int>(i) + 1, "ending its panel",
                                  [controller] { controller->onHostClosing(); });
        }

        // Then every algorithm still writing a file finishes it, with a panel or without one (the video recorder
        // writes on its stream's thread, and only its own stop completes the file), so that the file is complete
        // and listed before the report. Algorithms a panel added on its own belong to no run: what they throw
        // fails the job.
        void finishWriting()
        {
            std::vector<Algorithm*> live;
            for (const std::unique_ptr<Algorithm>& algorithm : state.window->algorithms())
                live.push_back(algorithm.get());
            for (Algorithm* algorithm : live)
            {
                int run = 0;
                for (size_t i = 0; i < state.runs.size() && run == 0; ++i)
                    if (state.runs[i].algorithm == algorithm)
                        run = static_cast<int>(i) + 1;
                const auto finish = [algorithm] { algorithm->finishWriting(); };
                if (run > 0)
                {
                    state.guarded(run, "finishing its files", finish);
                    continue;
                }
                try
                {
                    finish();
                }
                catch (const std::exception& e)
                {
                    state.fail("finishing the files of an algorithm failed: " + std::string(e.what()));
                }
            }
        }

        // Work a panel started in the background (a recording's save) and shows in the progress display belongs
        // to the job: the report waits for it, within a bound, and a file that could not be written fails the
        // run that meant to write it.
        void settle()
        {
            Progress* progress = state.window->progress();
            const auto deadline = std::chrono::steady_clock::now() + kSettleBound;
            auto busy = [&] { return progress && !progress->shownTasks().empty(); };
            if (busy())
            {
                QEventLoop loop;
                QTimer poll;
                poll.setInterval(20);
                QObject::connect(&poll, &QTimer::timeout, [&] {
                    if (!busy() || std::chrono::steady_clock::now() > deadline)
                        loop.quit();
                });
                poll.start();
                loop.exec();
            }
            // The hand-overs the last saves queued.
            QCoreApplication::processEvents();
            if (busy())
            {
                std::string shown;
                for (const std::string& text : progress->shownIndicators())
                    shown += (shown.empty() ? "" : ", ") + text;
                state.fail("the work in progress (" + shown + ") did not end within " +
                           std::to_string(kSettleBound.count()) + " s");
            }
            for (const MainWindowBase::FailedFile& failed : state.window->failedFiles())
            {
                std::string line = "saving " + failed.path + " failed: " + failed.reason;
                if (failed.keptFrames >= 0)
                    line += "; the cut file is kept: it holds " + std::to_string(failed.keptFrames) + " frame(s)";
                int run = 0;
                for (size_t i = 0; i < state.runs.size() && run == 0; ++i)
                    if (failed.by && state.runs[i].algorithm == failed.by)
                        run = static_cast<int>(i) + 1;
                if (run > 0)
                    state.failRun(run, state.runName(run) + ": " + line);
                else
                    state.fail(line);
            }
        }

        void closeAll()
        {
            std::vector<std::pair<Stream*, std::shared_future<bool>>> closing;
            for (Data* item : state.window->dataModel().items())
                if (auto* stream = dynamic_cast<Stream*>(item))
                    closing.emplace_back(stream, stream->closeAsync());
            const auto deadline = std::chrono::steady_clock::now() + kCloseBound;
            QJsonArray closed;
            for (auto& [stream, future] : closing)
            {
                bool ready = future.wait_until(deadline) == std::future_status::ready;
                // A stream that follows another (its input closing at the same time) may be in a transition of
                // its own when asked: that close is refused at once, so it is asked again once the transition
                // has ended.
                for (int attempt = 0; ready && attempt < 3 && stream->currentState() != Stream::Closed; ++attempt)
                {
                    // Asking for the transition in progress gives its own future.
                    switch (stream->currentState())
                    {
                    case Stream::Opening:
                        stream->openAsync().wait_until(deadline);
                        break;
                    case Stream::Starting:
                        stream->startAsync().wait_until(deadline);
                        break;
                    case Stream::Pausing:
                        stream->pauseAsync().wait_until(deadline);
                        break;
                    case Stream::Resuming:
                        stream->resumeAsync().wait_until(deadline);
                        break;
                    case Stream::Stopping:
                        stream->stopAsync().wait_until(deadline);
                        break;
                    default:
                        break;
                    }
                    ready = stream->closeAsync().wait_until(deadline) == std::future_status::ready;
                }
                if (!ready)
                    state.fail("the stream \"" + stream->name() + "\" did not close within " +
                               std::to_string(kCloseBound.count()) + " s");
                const std::string ended = Stream::stateToString(stream->currentState());
                state.print("Closed stream \"" + stream->name() + "\": " + ended);
                QJsonObject c;
                c["name"] = QString::fromStdString(stream->name());
                c["state"] = QString::fromStdString(ended);
                closed.append(c);
            }
            report.setClosedStreams(closed);
        }

        int exec()
        {
            report.reportStart();

            if (!state.options.listOnly)
            {
                state.window = std::make_unique<MainWindowBase>(&applicationController);
                state.window->window();
                views.makeHandlers();
                // A controller that re-shows its data (after a change of shape, say) goes through the handlers.
                if (DisplayWidgetMulti* display = state.window->display())
                    display->setDataHooks([this](Data* d) { views.show(d); }, [this](Data* d, int) { views.hide(d); });
                QObject::connect(&state.window->dataModel(), &DataModel::dataAdded,
                                 [this](Data* d) { onDataAdded(d); });
                QObject::connect(&state.window->dataModel(), &DataModel::dataAboutToBeRemoved,
                                 [this](Data* d) { onDataAboutToBeRemoved(d); });
                steps.run();
                if (state.options.show)
                    views.showAll();

                if (state.options.seconds > 0)
                    finalLoop.run();
                // A signal the event loop has not seen yet (one during a step that ran none) is said here.
                if (const int number = state.endSignal())
                    report.reportSignal(number);
                closePanels();
                finishWriting();
                settle();
                // The counts the log still holds back come before the verdicts of the runs they are about (which
                // count every error as it was logged, held back or not).
                Log::flushHeld();
                steps.checkStatuses();
                if (!state.options.screenshotDir.empty())
                    screenshots.take();
                // What the checks and the pictures logged belongs to the job too: its counts come before the report.
                Log::flushHeld();
                report.reportEnd();

                closeAll();
                // The views let go of the data, then the handlers go; the window then destroys data
                // controllers, controllers, algorithms and last the data model with its streams.
                views.hide(nullptr);
                state.streams.clear();
                views.clear();
                state.window.reset();
            }

            Log::flushHeld();
            const int signal = state.endSignal();
            const int code = signal ? 128 + signal : state.usageFailed ? 2 : state.failures.empty() ? 0 : 1;
            report.finish(code);
            return state.output.end(code);
        }
    };

    HostSession::HostSession(JobOptions options, std::string descriptor, std::string pluginId, PluginBase& plugin,
                             ShutdownSignals& shutdown)
        : m_impl(
              std::make_unique<Impl>(std::move(options), std::move(descriptor), std::move(pluginId), plugin, shutdown))
    {
    }

    HostSession::~HostSession() = default;

    int HostSession::exec()
    {
        return m_impl->exec();
    }
} // namespace Veltrano
