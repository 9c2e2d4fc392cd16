#include "Stream/recording/HeldSaveQueue.h"

#include "Host/core/Log.h"
#include "Host/core/LogOwner.h"
#include "Host/core/Platform.h"
#include "Host/data/DataList.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/thread/ThreadName.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <set>

namespace Veltrano
{
    namespace
    {
        const char* const logCategory = "Stream.StreamRecorderAlgorithm";
        constexpr std::chrono::milliseconds kFirstBackoff(250);
        constexpr std::chrono::milliseconds kLongestBackoff(4000);
        std::atomic<uint64_t> injectedBound{0};

        std::string framesText(uint64_t n)
        {
            return std::to_string(n) + (n == 1 ? " frame" : " frames");
        }

        // The bytes of the distinct pixel blocks in memory of the image sets of `data`.
        uint64_t pixelBytes(const DataList& data)
        {
            uint64_t bytes = 0;
            std::set<const MemImage*> seen;
            for (Data* item : data)
                if (auto* set = dynamic_cast<SharedImageSet*>(item))
                    for (int k = 0; k < set->size(); ++k)
                        if (const MemImage* mem = set->get(k)->mem(); mem && seen.insert(mem).second)
                            bytes += mem->storageSize();
            return bytes;
        }
    }

    struct HeldSaveQueue::Save
    {
        // Fixed at the queueing.
        DataList data;
        std::string file;
        BackgroundExporter::SaveOptions options;
        uint64_t frames = 0;
        Callbacks callbacks;
        std::promise<void> settledPromise;
        // The rest is guarded by m_mutex.
        uint64_t bytes = 0;
        int tries = 0;
        bool inFlight = false;
        // In m_held; its data's deletion is watched.
        bool held = false;
        bool watched = false;
        // The try under way is the last: its failure is final.
        bool last = false;
        // The data went before a try succeeded.
        bool dropped = false;
        // What the last try, or the last look at the folder, found; what the log said last.
        std::string reason;
        std::string told;
        std::chrono::milliseconds backoff{0};
        std::chrono::steady_clock::time_point due;
        // The folder is being looked at by the retry thread.
        bool looking = false;
        std::shared_future<void> attempt;
    };

    HeldSaveQueue::HeldSaveQueue(BackgroundExporter& exporter) : m_exporter(exporter)
    {
    }

    HeldSaveQueue::~HeldSaveQueue()
    {
        // A deletion of held data must not reach this object any more.
        disconnectAll();
        end();
    }

    uint64_t HeldSaveQueue::bound()
    {
        if (const uint64_t injected = injectedBound.load())
            return injected;
        static const uint64_t machine = [] {
            constexpr uint64_t gib = uint64_t(1) << 30;
            const uint64_t total = Platform::memoryInfo().totalBytes;
            return total == 0 ? gib : std::min(gib, total / 4);
        }();
        return machine;
    }

    void HeldSaveQueue::setBoundForTesting(uint64_t bytes)
    {
        injectedBound = bytes;
    }

    HeldSaveQueue::Queued HeldSaveQueue::save(const DataList& data, const std::string& file,
                                              const BackgroundExporter::SaveOptions& options, uint64_t frames,
                                              Callbacks callbacks)
    {
        auto save = std::make_shared<Save>();
        save->data = data;
        save->file = file;
        save->options = options;
        save->frames = frames;
        save->callbacks = std::move(callbacks);
        Queued queued;
        queued.settled = save->settledPromise.get_future().share();
        std::lock_guard<std::mutex> lock(m_mutex);
        queued.firstTry = tryNow(save);
        return queued;
    }

    std::future<void> HeldSaveQueue::tryNow(const std::shared_ptr<Save>& save)
    {
        // With m_mutex held. The callbacks run on the exporter's thread, which ends before this object does.
        save->inFlight = true;
        ++save->tries;
        ++m_underWay;
        return m_exporter.saveAsync(
            save->data, save->file, save->options,
            [this, save](const DataList& saved, const std::vector<std::string>& files) { onWritten(save, saved, files); },
            [this, save](const std::string& reason) { onFailed(save, reason); }, save->callbacks.prepare);
    }

    void HeldSaveQueue::removeHeld(const std::shared_ptr<Save>& save)
    {
        // With m_mutex held.
        if (!save->held)
            return;
        save->held = false;
        m_held.erase(std::remove(m_held.begin(), m_held.end(), save), m_held.end());
    }

    void HeldSaveQueue::onWritten(const std::shared_ptr<Save>& save, const DataList& saved,
                                  const std::vector<std::string>& files)
    {
        int tries = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            tries = save->tries;
            save->inFlight = false;
            removeHeld(save);
        }
        save->settledPromise.set_value();
        if (save->callbacks.written)
            save->callbacks.written(saved, files, tries);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_underWay;
        }
        m_wake.notify_all();
    }

    void HeldSaveQueue::onFailed(const std::shared_ptr<Save>& save, const std::string& reason)
    {
        bool final = false;
        bool watch = false;
        bool newlyHeld = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            save->inFlight = false;
            save->reason = reason;
            final = save->last || save->dropped || m_ended;
            if (final)
                removeHeld(save);
            else
            {
                // The data is the saver's until this try's future completes: its size may be read here.
                save->bytes = pixelBytes(save->data);
                if (!save->held)
                {
                    save->held = newlyHeld = true;
                    m_held.push_back(save);
                }
                save->backoff = save->backoff.count() == 0 ? kFirstBackoff : std::min(save->backoff * 2, kLongestBackoff);
                save->due = std::chrono::steady_clock::now() + save->backoff;
                save->told = reason;
                watch = !save->watched;
                save->watched = true;
                if (!m_retryThread.joinable())
                    // A retry's lines count to the run whose save failed first.
                    m_retryThread = std::thread([this, owner = LogOwner::current()] {
                        LogOwner::Scope scope(owner);
                        retryLoop();
                    });
            }
        }
        if (watch)
        {
            // Whoever holds the data now may delete it before a try succeeds: the save is given up then.
            // Connected while the data is still the saver's alone (its try has not ended).
            const std::weak_ptr<Save> weak = save;
            for (Data* item : save->data)
                item->signalDeleted.connect(this, [this, weak](const Data*) { onDataDeleted(weak); });
        }
        if (save->callbacks.failed)
            save->callbacks.failed(reason, final);
        // The exporter has logged the failure itself.
        if (newlyHeld)
            VELTRANO_LOG(3, logCategory,
                         "The recording of " << save->file << " (" << framesText(save->frames)
                                             << ") is held and saved as soon as its folder can take it.");
        if (final)
            save->settledPromise.set_exception(
                std::make_exception_ptr(BackgroundExporter::SaveError(save->file, reason)));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_underWay;
        }
        m_wake.notify_all();
    }

    void HeldSaveQueue::onDataDeleted(const std::weak_ptr<Save>& weak)
    {
        std::shared_ptr<Save> save = weak.lock();
        if (!save)
            return;
        std::shared_future<void> attempt;
        bool giveUpNow = false;
        std::string last;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (save->dropped || !save->held)
                return;
            save->dropped = true;
            removeHeld(save);
            // A try under way tells its own end; it reads the data, so the deletion waits for it.
            giveUpNow = !save->inFlight;
            attempt = save->attempt;
            last = save->reason;
        }
        if (attempt.valid())
            attempt.wait();
        if (!giveUpNow)
            return;
        const std::string reason = "the recording was deleted before a save succeeded (the last one failed: " + last + ")";
        if (save->callbacks.failed)
            save->callbacks.failed(reason, true);
        save->settledPromise.set_exception(std::make_exception_ptr(BackgroundExporter::SaveError(save->file, reason)));
    }

    std::string HeldSaveQueue::whyNotNow(const Save& save)
    {
        namespace fs = std::filesystem;
        const fs::path folder = fs::path(save.file).parent_path();
        // Makes the folder when it is missing, and writes a probe: a read-only or replaced folder shows here.
        const std::string reason = BackgroundExporter::checkDirectory(folder.empty() ? "." : folder.string());
        if (!reason.empty())
            return "its folder " + folder.string() + " " + reason;
        std::error_code ec;
        const fs::space_info space = fs::space(folder.empty() ? fs::path(".") : folder, ec);
        // The pixels, with a margin for what the file holds besides them.
        const uint64_t needed = save.bytes + save.bytes / 16 + (uint64_t(1) << 20);
        if (ec)
            return "the room on its disk cannot be read: " + ec.message();
        if (space.available < needed)
            return "its disk has " + std::to_string(space.available / 1048576) + " MB free of the " +
                   std::to_string(needed / 1048576 + 1) + " MB it needs";
        return {};
    }

    void HeldSaveQueue::retryLoop()
    {
        Threading::setCurrentThreadName("SaveRetry");
        const auto waiting = [](const std::shared_ptr<Save>& save) {
            return !save->inFlight && !save->looking && !save->last && !save->dropped;
        };
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            // Asleep while no held save waits: a new hold and the end wake it; otherwise it wakes when the
            // earliest held save is due, as no portable event tells that a disk has room or a folder is back.
            if (m_ended)
                return;
            std::chrono::steady_clock::time_point earliest = std::chrono::steady_clock::time_point::max();
            for (const std::shared_ptr<Save>& save : m_held)
                if (waiting(save))
                    earliest = std::min(earliest, save->due);
            if (earliest == std::chrono::steady_clock::time_point::max())
            {
                m_wake.wait(lock);
                continue;
            }
            if (std::chrono::steady_clock::now() < earliest)
            {
                m_wake.wait_until(lock, earliest);
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            std::vector<std::shared_ptr<Save>> due;
            for (const std::shared_ptr<Save>& save : m_held)
                if (waiting(save) && save->due <= now)
                {
                    save->looking = true;
                    due.push_back(save);
                }
            // The disk is looked at without the lock: a slow or hung file system holds no try's end.
            lock.unlock();
            std::vector<std::string> reasons;
            for (const std::shared_ptr<Save>& save : due)
                reasons.push_back(whyNotNow(*save));
            std::vector<std::string> lines;
            lock.lock();
            for (size_t i = 0; i < due.size(); ++i)
            {
                Save& save = *due[i];
                save.looking = false;
                if (!save.held || save.inFlight || save.last || save.dropped || m_ended)
                    continue;
                if (reasons[i].empty())
                {
                    lines.push_back("Saving " + save.file + " again (try " + std::to_string(save.tries + 1) +
                                    "): its folder can take it now.");
                    save.attempt = tryNow(due[i]).share();
                    continue;
                }
                save.reason = reasons[i];
                save.backoff = std::min(save.backoff * 2, kLongestBackoff);
                save.due = std::chrono::steady_clock::now() + save.backoff;
                // Said once per reason: a disk that stays full writes no line per look.
                if (save.told != reasons[i])
                {
                    save.told = reasons[i];
                    lines.push_back("The recording of " + save.file + " (" + framesText(save.frames) +
                                    ") is still held: " + reasons[i] + ".");
                }
            }
            lock.unlock();
            for (const std::string& line : lines)
                VELTRANO_LOG(2, logCategory, line);
            lock.lock();
        }
    }

    void HeldSaveQueue::awaitTries(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait_until(lock, deadline, [this] { return m_underWay == 0; });
    }

    void HeldSaveQueue::lastTries(std::chrono::steady_clock::time_point deadline)
    {
        // A failure of a try under way now holds its save for the last try.
        awaitTries(deadline);
        std::vector<std::shared_ptr<Save>> last;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            last = m_held;
            for (const std::shared_ptr<Save>& save : last)
                save->last = true;
        }
        // As every try: into its folder, made again when it was removed.
        for (const std::shared_ptr<Save>& save : last)
        {
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(save->file).parent_path(), ec);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const std::shared_ptr<Save>& save : last)
                if (save->held && !save->inFlight && !save->dropped)
                    save->attempt = tryNow(save).share();
        }
        awaitTries(deadline);
    }

    void HeldSaveQueue::end()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ended = true;
        }
        m_wake.notify_all();
        if (m_retryThread.joinable())
            m_retryThread.join();
    }

    std::vector<HeldSaveQueue::Held> HeldSaveQueue::held() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Held> out;
        for (const std::shared_ptr<Save>& save : m_held)
            out.push_back(Held{save->file, save->frames, save->bytes, save->reason});
        return out;
    }

    uint64_t HeldSaveQueue::heldBytes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        uint64_t bytes = 0;
        for (const std::shared_ptr<Save>& save : m_held)
            bytes += save->bytes;
        return bytes;
    }
} // namespace Veltrano
