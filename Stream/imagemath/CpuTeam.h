// CpuTeam: the threads that share out the rows of one CPU evaluation. One set of helper threads per process,
// started by the first evaluation that needs a team, never more than the CPUs the process may run on (its
// affinity mask) less the calling thread. Idle helpers sleep on a condition variable: nothing spins between
// or after evaluations, so a stream that evaluates small images costs only its own thread.
//
// Threads: run() may be called from any thread, also from inside a team's rows. One team works at a time; a
// caller that finds the helpers taken (by another thread's evaluation, or by the evaluation whose rows it runs)
// runs its rows alone. run() returns when
// every row is done and no helper touches the caller's rows any more. The helpers are joined when the library
// is unloaded (static destruction); no evaluation may run then.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Veltrano::ImageMath
{
    class CpuTeam
    {
    public:
        // The rows [begin, end) of an evaluation, computed by the thread with number `thread` (0 for the
        // caller, 1 ... team size - 1 for helpers).
        using RowsFunction = void (*)(void* context, int64_t begin, int64_t end, int thread);

        // The CPUs the process may run on (its affinity mask, read once, at least 1): no team is larger, so
        // per-thread tables sized by it are never outgrown.
        static int capacity();
        // The largest team an evaluation started on the calling thread may have: capacity(), or less where
        // setThreadLimit lowered it.
        static int maxThreads();
        // Limits the teams of evaluations started on the calling thread to `threads` (the caller included);
        // 0 or less lifts the limit. Returns the previous limit (0 for none). Tests and benchmarks use it to
        // compare a team with one thread.
        static int setThreadLimit(int threads);
        // setThreadLimit for as long as it lives; the previous limit comes back with it.
        class ThreadLimit
        {
        public:
            explicit ThreadLimit(int threads) : m_previous(setThreadLimit(threads)) {}
            ~ThreadLimit() { setThreadLimit(m_previous); }
            ThreadLimit(const ThreadLimit&) = delete;
            ThreadLimit& operator=(const ThreadLimit&) = delete;

        private:
            int m_previous;
        };
        // The size of the team evaluating on the calling thread (1 outside a team and for rows run alone).
        static int currentTeamSize();

        // Calls `rows` for chunks of `chunk` rows (the last may be shorter) until [0, rowCount) is covered, on
        // the calling thread and up to threads - 1 helpers (fewer when maxThreads() or the idle helpers allow
        // fewer). Each chunk goes to the next thread that is free. An exception thrown by `rows` is passed to
        // the caller once the other threads have stopped; the rows not yet taken are then skipped.
        static void run(int threads, int64_t rowCount, int64_t chunk, RowsFunction rows, void* context);

        // Copies `bytes` bytes (the blocks must not overlap), shared out over a team where the size pays for it:
        // one thread per kCopyBytesPerThread. A large image's copy is otherwise the serial part of a frame that
        // its evaluations share out. Four threads already take all the memory bandwidth there is (134 MB copied
        // in 11 ms by one, 3.7 ms by four, 4.2 ms by eight), so no copy has more, and blocks under 16 MiB keep to
        // one: more threads would only cost CPU time.
        static constexpr size_t kCopyBytesPerThread = size_t(8) << 20;
        static constexpr int kCopyThreads = 4;
        static void copy(void* destination, const void* source, size_t bytes);

        // As above for a callable `f(begin, end, thread)`, which must outlive the call.
        template <typename F>
        static void run(int threads, int64_t rowCount, int64_t chunk, F& f)
        {
            run(threads, rowCount, chunk,
                [](void* context, int64_t begin, int64_t end, int thread) {
                    (*static_cast<F*>(context))(begin, end, thread);
                },
                &f);
        }
    };
}
