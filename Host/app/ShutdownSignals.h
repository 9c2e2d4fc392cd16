// ShutdownSignals: SIGINT, SIGTERM and SIGHUP as a request to end the job the way its end does, instead of the
// death on the spot that would lose what the recorders hold. The handler only notes the first signal and writes
// one byte to a socket pair that the GUI thread's event loop watches (what Qt's documentation recommends for
// Unix signals); the rest happens there, through requested(). A second signal, once the first was noted, ends
// the process at once, by that signal. One instance at a time, made and destroyed on the GUI thread after the
// QCoreApplication; a signal the process was started with ignored (nohup, say) stays ignored.
#pragma once

#include <QObject>

#include <memory>
#include <string>

class QSocketNotifier;

namespace Veltrano
{
    class ShutdownSignals : public QObject
    {
        Q_OBJECT

    public:
        // Installs the handlers; the previous dispositions come back with the destructor.
        ShutdownSignals();
        ~ShutdownSignals() override;
        ShutdownSignals(const ShutdownSignals&) = delete;
        ShutdownSignals& operator=(const ShutdownSignals&) = delete;

        // The number of the first signal received, 0 while none was. Any thread; true from the moment the handler
        // ran, before the event loop has seen it, so that code between event loops can stop early.
        static int received();
        // "SIGINT", "SIGTERM", "SIGHUP"; "signal N" for another number.
        static std::string name(int signalNumber);

    signals:
        // The event loop saw the first signal; emitted once, on the GUI thread.
        void requested(int signalNumber);

    private:
        void onReadable();

        std::unique_ptr<QSocketNotifier> m_notifier;
        bool m_announced = false;
    };
} // namespace Veltrano
