// HeldSaveQueue: the saves of one recorder, each from its first try until a try wrote it or its last try failed.
// A save whose try fails, for whatever reason (no room, a read-only or missing folder, a folder replaced by a
// file, an I/O error), is held: its data lives on where it was handed over, and the queue tries it again on a
// thread of its own for as long as the queue lives. A held save is tried once its folder can be written (made
// again when it was removed, as a recording's start makes it) and has room for it, looked at on a backoff of
// 0.25 s doubling to 4 s, and at the latest by lastTries. Every try writes the file of the first try with the
// options of the first try, whatever its recorder was set to since. Only the failure of the last try, or the
// data's deletion before a try succeeded, gives the save up.
//
// What the held saves take in memory is bounded by bound(): the recorder starts no new recording at it.
//
// Threads: save, lastTries and the queries from any thread; the tries end on the exporter's thread, a held save's
// deletion on the deleting thread. m_mutex is taken alone, or before the exporter's queue; never while a callback
// runs, and the folder checks run outside it.
#pragma once

#include "Host/file/BackgroundExporter.h"
#include "Host/signal/SignalReceiver.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Veltrano
{
    class DataList;

    class HeldSaveQueue : public SignalReceiver
    {
    public:
        struct Callbacks
        {
            // On the exporter thread, right before each try writes (see BackgroundExporter::Prepare).
            BackgroundExporter::Prepare prepare;
            // On the exporter thread: try number `tries` wrote `files` (the named one first).
            std::function<void(const DataList& saved, const std::vector<std::string>& files, int tries)> written;
            // A try failed or the save was given up (`final`); else it is held now. Any thread.
            std::function<void(const std::string& reason, bool final)> failed;
        };
        // A save as queued: the future of its first try, and one that completes once a try wrote it (with the
        // final failure when it was given up).
        struct Queued
        {
            std::future<void> firstTry;
            std::shared_future<void> settled;
        };
        // A held save, as the recorder's panel shows it.
        struct Held
        {
            std::string file;
            uint64_t frames = 0;
            uint64_t bytes = 0;
            // What its last try or look at its folder found.
            std::string reason;
        };

        explicit HeldSaveQueue(BackgroundExporter& exporter);
        // Ends the retries at once (see end()); the exporter must not run a try of this queue any more.
        ~HeldSaveQueue() override;

        // Queues the first try of a save of `data` (`frames` image frames) into `file`, written with `options`.
        Queued save(const DataList& data, const std::string& file, const BackgroundExporter::SaveOptions& options,
                    uint64_t frames, Callbacks callbacks);
        // Waits, until `deadline`, for the tries under way.
        void awaitTries(std::chrono::steady_clock::time_point deadline);
        // Tries every held save once more as its last try and waits, until `deadline`, for those tries.
        void lastTries(std::chrono::steady_clock::time_point deadline);
        // The retry thread ends and no held save is tried again but by lastTries.
        void end();

        std::vector<Held> held() const;
        // The bytes of the held saves' pixels in memory.
        uint64_t heldBytes() const;

        // What the held saves of one recorder may take in memory before it starts no new recording: 1 GiB or a
        // quarter of the machine's memory, whichever is smaller.
        static uint64_t bound();
        // 0 returns to the machine's bound. For tests.
        static void setBoundForTesting(uint64_t bytes);

    private:
        struct Save;
        std::future<void> tryNow(const std::shared_ptr<Save>& save);
        void onWritten(const std::shared_ptr<Save>& save, const DataList& saved, const std::vector<std::string>& files);
        void onFailed(const std::shared_ptr<Save>& save, const std::string& reason);
        void onDataDeleted(const std::weak_ptr<Save>& save);
        // Why the save's folder cannot take it now (made when missing); empty when it can.
        static std::string whyNotNow(const Save& save);
        void retryLoop();
        void removeHeld(const std::shared_ptr<Save>& save);

        BackgroundExporter& m_exporter;
        mutable std::mutex m_mutex;
        std::condition_variable m_wake;                 // a try ended, a save is held, or the retries end
        std::vector<std::shared_ptr<Save>> m_held;      // guarded by m_mutex; oldest first
        int m_underWay = 0;                             // guarded by m_mutex; tries queued and not ended
        bool m_ended = false;                           // guarded by m_mutex
        std::thread m_retryThread;                      // started with the first held save
    };
} // namespace Veltrano
