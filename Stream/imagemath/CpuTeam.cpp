// CpuTeam: helper threads that sleep between evaluations, and the chunked sharing of one evaluation's rows.
#include "Stream/imagemath/CpuTeam.h"

#include "Host/thread/ThreadName.h"
#include "Host/thread/UsableCpus.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace Veltrano::ImageMath
{
    namespace
    {
        thread_local int t_threadLimit = 0;
        thread_local int t_teamSize = 1;

        // One evaluation shared out; lives on the caller's stack until every helper that joined has left it.
        struct Job
        {
            CpuTeam::RowsFunction rows;
            void* context;
            int64_t rowCount;
            int64_t chunk;
            int teamSize;
            std::atomic<int64_t> next{0};
            std::atomic<bool> failed{false};
            int helpersWanted = 0;          // guarded by the team's mutex
            int helpersJoined = 0;          // guarded by the team's mutex
            int helpersActive = 0;          // guarded by the team's mutex
            std::exception_ptr exception;   // guarded by the team's mutex
        };

        // Takes chunks until none is left; the first exception stops every thread's taking.
        void work(Job& job, int thread, std::mutex& mutex)
        {
            const int previousTeamSize = t_teamSize;
            t_teamSize = job.teamSize;
            try
            {
                for (;;)
                {
                    if (job.failed.load(std::memory_order_relaxed))
                        break;
                    const int64_t begin = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
                    if (begin >= job.rowCount)
                        break;
                    job.rows(job.context, begin, std::min(begin + job.chunk, job.rowCount), thread);
                }
            }
            catch (...)
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!job.exception)
                    job.exception = std::current_exception();
                job.failed = true;
            }
            t_teamSize = previousTeamSize;
        }

        class Helpers
        {
        public:
            ~Helpers()
            {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_stopping = true;
                }
                m_wake.notify_all();
                for (std::thread& thread : m_threads)
                    thread.join();
            }

            static int capacity()
            {
                static const int cpus = Threading::usableCpus();
                return cpus;
            }

            // Runs the job on the caller and as many idle helpers as it wants and exist; false, with nothing
            // run, when another job holds the helpers.
            bool tryRun(Job& job)
            {
                bool wholeTeam = false;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_job || m_stopping)
                        return false;
                    if (m_threads.empty())
                        start();
                    job.helpersWanted = std::min(job.teamSize - 1, static_cast<int>(m_threads.size()));
                    job.teamSize = job.helpersWanted + 1;
                    wholeTeam = job.helpersWanted == static_cast<int>(m_threads.size());
                    m_job = &job;
                }
                // Each wake of a sleeping CPU costs the caller some 15 us (on a virtual machine) before it takes
                // its own rows; one call for the whole team costs less than a call for each helper.
                if (wholeTeam)
                    m_wake.notify_all();
                else
                    for (int i = 0; i < job.helpersWanted; ++i)
                        m_wake.notify_one();
                work(job, 0, m_mutex);
                std::unique_lock<std::mutex> lock(m_mutex);
                // Helpers that have not joined yet find no job; those that did finish their chunk first.
                m_job = nullptr;
                m_done.wait(lock, [&] { return job.helpersActive == 0; });
                return true;
            }

        private:
            // Caller holds m_mutex.
            void start()
            {
                const int helpers = capacity() - 1;
                for (int i = 0; i < helpers; ++i)
                {
                    try
                    {
                        m_threads.emplace_back([this] { loop(); });
                    }
                    catch (const std::system_error&)
                    {
                        break;    // fewer helpers; the rows still get done
                    }
                }
            }

            void loop()
            {
                Threading::setCurrentThreadName("ImageMath team");
                std::unique_lock<std::mutex> lock(m_mutex);
                for (;;)
                {
                    m_wake.wait(lock,
                                [&] { return m_stopping || (m_job && m_job->helpersJoined < m_job->helpersWanted); });
                    if (m_stopping)
                        return;
                    Job& job = *m_job;
                    const int thread = ++job.helpersJoined;
                    ++job.helpersActive;
                    lock.unlock();
                    work(job, thread, m_mutex);
                    lock.lock();
                    if (--job.helpersActive == 0)
                        m_done.notify_all();
                }
            }

            std::mutex m_mutex;
            std::condition_variable m_wake;
            std::condition_variable m_done;
            Job* m_job = nullptr;       // guarded by m_mutex
            bool m_stopping = false;    // guarded by m_mutex
            std::vector<std::thread> m_threads;    // written under m_mutex before any helper needs it
        };

        Helpers& helpers()
        {
            static Helpers instance;
            return instance;
        }
    }

    int CpuTeam::capacity()
    {
        return Helpers::capacity();
    }

    int CpuTeam::maxThreads()
    {
        const int cpus = capacity();
        return t_threadLimit > 0 ? std::min(t_threadLimit, cpus) : cpus;
    }

    int CpuTeam::setThreadLimit(int threads)
    {
        const int previous = t_threadLimit;
        t_threadLimit = std::max(threads, 0);
        return previous;
    }

    int CpuTeam::currentTeamSize()
    {
        return t_teamSize;
    }

    void CpuTeam::run(int threads, int64_t rowCount, int64_t chunk, RowsFunction rows, void* context)
    {
        if (rowCount <= 0)
            return;
        Job job;
        job.rows = rows;
        job.context = context;
        job.rowCount = rowCount;
        job.chunk = std::max<int64_t>(chunk, 1);
        job.teamSize = std::max(1, std::min(threads, maxThreads()));
        std::mutex alone;
        if (job.teamSize == 1 || !helpers().tryRun(job))
        {
            job.teamSize = 1;
            work(job, 0, alone);
        }
        if (job.exception)
            std::rethrow_exception(job.exception);
    }

    void CpuTeam::copy(void* destination, const void* source, size_t bytes)
    {
        // Chunks of 1 MiB: large enough that the shared counter costs nothing, small enough that a helper
        // woken late still finds some left.
        constexpr size_t chunkBytes = size_t(1) << 20;
        const int threads = static_cast<int>(std::min<size_t>(bytes / kCopyBytesPerThread, kCopyThreads));
        if (threads < 2 || maxThreads() < 2)
        {
            std::memcpy(destination, source, bytes);
            return;
        }
        auto* to = static_cast<unsigned char*>(destination);
        const auto* from = static_cast<const unsigned char*>(source);
        auto rows = [&](int64_t begin, int64_t end, int) {
            const size_t first = static_cast<size_t>(begin) * chunkBytes;
            const size_t last = std::min(static_cast<size_t>(end) * chunkBytes, bytes);
            std::memcpy(to + first, from + first, last - first);
        };
        run(threads, static_cast<int64_t>((bytes + chunkBytes - 1) / chunkBytes), 1, rows);
    }
}
