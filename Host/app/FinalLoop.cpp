#include "Host/app/FinalLoop.h"

#include "Host/app/JobSteps.h"
#include "Host/app/Screenshots.h"
#include "Host/app/SessionReport.h"
#include "Host/app/SessionState.h"
#include "Host/app/ShutdownSignals.h"
#include "Host/core/String.h"
#include "Stream/core/Stream.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Veltrano
{
    namespace
    {
        // The share of its expected rate a stream must reach in the final loop.
        constexpr double kMinimumRateShare = 0.8;
        // The shortest final loop whose rates are checked.
        constexpr double kShortestCheckedLoop = 1.0;
        // The fewest periods of its expected rate a loop must hold for a stream's rate to be judged: in fewer, one
        // frame more or less (where the loop's ends fall between frames) decides more than the rate does.
        constexpr double kFewestCheckedPeriods = 5.0;
    } // namespace

    FinalLoop::FinalLoop(SessionState& state, JobSteps& steps, SessionReport& report, Screenshots& screenshots)
        : m_state(state), m_steps(steps), m_report(report), m_screenshots(screenshots)
    {
    }

    void FinalLoop::run()
    {
        // A usage error ends the job before its final loop, and so does a signal.
        if (m_state.usageFailed || m_state.endSignal())
            return;
        for (const auto& record : m_state.streams)
        {
            record->framesAtLoopStart = record->frames->load();
            record->framesAtLastSample = record->framesAtLoopStart;
            record->runningAtLoopStart = record->stream->currentState() == Stream::Running;
            record->presentAtLoopStart = true;
        }
        QElapsedTimer& clock = m_state.loopClock;
        clock.start();
        qint64 lastSample = 0;
        int second = 0;
        QEventLoop loop;
        QTimer ticker;
        ticker.setInterval(1000);
        QObject::connect(&ticker, &QTimer::timeout,
                         [&]
                         {
                             const qint64 now = clock.elapsed();
                             ++second;
                             m_report.sample(second, (now - lastSample) / 1000.0);
                             lastSample = now;
                             if (!m_state.options.screenshotDir.empty())
                                 m_screenshots.take(false);
                         });
        // The timed calls in time order (command-line order among equal times), walked by one precise timer:
        // Qt's default coarse timers may fire 5 % early or late, which ran calls half a second apart together,
        // and one timer per call would not keep their order when a call runs long. None runs before its time.
        std::vector<JobOptions::TimedCall> schedule = m_state.options.timedCalls;
        std::stable_sort(schedule.begin(), schedule.end(),
                         [](const JobOptions::TimedCall& a, const JobOptions::TimedCall& b) { return a.at < b.at; });
        size_t next = 0;
        QTimer timed;
        timed.setTimerType(Qt::PreciseTimer);
        timed.setSingleShot(true);
        auto armTimed = [&]
        {
            if (next >= schedule.size())
                return;
            const double leftMs = schedule[next].at * 1e3 - clock.nsecsElapsed() / 1e6;
            timed.start(static_cast<int>(std::max(0.0, std::ceil(leftMs))));
        };
        QObject::connect(&timed, &QTimer::timeout,
                         [&]
                         {
                             while (next < schedule.size() && schedule[next].at * 1e9 <= clock.nsecsElapsed())
                             {
                                 invokeTimed(schedule[next++]);
                                 if (m_state.usageFailed)
                                     return loop.quit();
                             }
                             armTimed();
                         });
        armTimed();
        // A --start whose run had no stream yet (a slot timed by --at hands it over) waits here, in the loop.
        for (int index : m_steps.deferredStarts())
            QTimer::singleShot(0, &loop, [this, index] { m_steps.startStream(index); });
        ticker.start();
        // Precise too: a coarse end could come before the last timed call.
        QTimer::singleShot(static_cast<int>(std::lround(m_state.options.seconds * 1000)), Qt::PreciseTimer, &loop,
                           &QEventLoop::quit);
        // A signal ends the loop early; what follows it is the job's usual end.
        QObject::connect(&m_state.shutdown, &ShutdownSignals::requested, &loop, &QEventLoop::quit);
        loop.exec();
        ticker.stop();
        m_state.finalLoopSeconds = clock.elapsed() / 1000.0;
        // A loop a usage error cut short measures nothing the job asked for; one a signal cut short is held to
        // the rates over the time it ran, unless that was too short to tell a rate.
        if (!m_state.usageFailed && !(m_state.endSignal() && m_state.finalLoopSeconds < kShortestCheckedLoop))
            checkRates();
    }

    void FinalLoop::invokeTimed(const JobOptions::TimedCall& call)
    {
        const std::string at = String::fixed(call.at, 3);
        // What the slot hands to the data model is that run's output (a --start may wait for it). The call runs
        // at once (it comes from the loop already), so that what it adds is counted to its run.
        const double ranAt = m_state.loopClock.nsecsElapsed() / 1e9;
        m_state.currentRun = call.run;
        const bool invoked = m_steps.invoke(call.run, call.slot, "--at " + at + " " + call.slot, Qt::DirectConnection);
        m_state.currentRun = 0;
        if (!invoked)
            return;
        m_state.print("Invoked " + call.slot + " at " + at + " s (ran at " + String::fixed(ranAt, 3) + " s)");
        // The report's entry of the run whose controller took the call lists when each call ran.
        QJsonObject& extra = m_state.runs[m_steps.invokedRun() - 1].extra;
        QJsonArray calls = extra["timedCalls"].toArray();
        calls.append(QJsonObject{{"slot", QString::fromStdString(call.slot)}, {"at", call.at}, {"ranAt", ranAt}});
        extra["timedCalls"] = calls;
    }

    void FinalLoop::checkRates()
    {
        // What the job asked decides whether rates are checked: a busy machine that stretches a short loop past
        // the window would otherwise fail its streams on rates the job never meant to check.
        if (m_state.options.seconds < kShortestCheckedLoop)
            return;
        const double window = m_state.finalLoopSeconds;
        for (const auto& record : m_state.streams)
        {
            Stream& stream = *record->stream;
            if (!record->runningAtLoopStart ||
                stream.currentState() != Stream::Running)
                continue;
            const std::optional<double> rate = m_state.expectedRate(*record);
            if (!rate)
                continue;
            if (window * *rate < kFewestCheckedPeriods)
            {
                m_state.print("Rate of stream \"" + stream.name() + "\" (run " + std::to_string(record->run) +
                              ") not checked: " + String::fixed(window, 1) + " s hold fewer than " +
                              String::fixed(kFewestCheckedPeriods, 0) + " periods of its expected " +
                              String::fixed(*rate, 1) + " fps");
                continue;
            }
            const uint64_t delivered = record->frames->load() - record->framesAtLoopStart;
            const double measured = static_cast<double>(delivered) / window;
            // One frame is the loop's phase against the stream's, not its rate: the frame whose time fell just
            // past the loop's end.
            if (static_cast<double>(delivered + 1) < kMinimumRateShare * *rate * window)
                m_state.failRun(record->run, "the stream \"" + stream.name() + "\" (run " +
                                                 std::to_string(record->run) + ") reached " +
                                                 String::fixed(measured, 1) + " fps over " +
                                                 String::fixed(window, 1) + " s, below 80 % of its expected " +
                                                 String::fixed(*rate, 1) + " fps");
        }
    }
} // namespace Veltrano
