// The plumbing every stage of the engine shares: the stop flag and the
// failures that end a run, the work shared out over the batch thread pool
// (kernels/batch.h), frame-sized memory kept from pair to pair, and the
// clocks of the profile.
//
// Plain C++: no Python objects.
#ifndef PIV_WORKSPACE_H
#define PIV_WORKSPACE_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "engine.h"

namespace piv {

// Rows of the resampled box handed out at a time: small enough to balance,
// large enough that a band's shifts stay in the core's cache.
constexpr std::ptrdiff_t kBandRows = 16;

// Floor division, as the grid's offsets are defined (Python's //).
inline std::ptrdiff_t floor_div(std::ptrdiff_t a, std::ptrdiff_t b)
{
    std::ptrdiff_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Thrown where a run ends early: caught by the entry points, which return its status.
struct Failure {
    Status status;
};

inline void check_stop(const std::atomic<bool>& stop)
{
    if (stop.load())
        throw Failure{Status::stopped};
}

// job(k) for k < count on the batch pool (or, for one thread, on this one), the
// stop flag handed on. Throws Failure.
void run_parallel(int count, int threads, std::function<void(int)> job, const std::atomic<bool>& stop);

// Frame-sized memory kept from pair to pair: fresh pages cost about 0.3 ms a
// megabyte, as much as a pass's fits. One workspace per analysis running at
// once, taken from a process-wide list and handed back at the end. Left
// uninitialised (every user writes all it reads first), so that a fresh
// buffer's pages are first touched by the pool threads that fill it, side by
// side, rather than cleared here on one.
class Buffer {
public:
    template <typename T>
    T* get(std::size_t count)
    {
        const std::size_t need = count * sizeof(T);
        if (size < need) {
            bytes.reset();
            size = 0;
            bytes.reset(new unsigned char[need]);
            size = need;
        }
        return reinterpret_cast<T*>(bytes.get());
    }

private:
    std::unique_ptr<unsigned char[]> bytes;  // operator new's alignment, enough for double
    std::size_t size = 0;
};

struct Workspace {
    Buffer padded_a, padded_b, coefficients_a, coefficients_b, moved_a, moved_b;
};

// A workspace for the length of one analysis, taken from the kept ones (or new)
// and handed back at the end.
class WorkspaceLease {
public:
    WorkspaceLease();
    ~WorkspaceLease();
    WorkspaceLease(const WorkspaceLease&) = delete;
    WorkspaceLease& operator=(const WorkspaceLease&) = delete;
    Workspace& operator*() const { return *workspace; }

private:
    std::unique_ptr<Workspace> workspace;
};

// Thread-seconds spent in the kernels and in the rest of the window work.
// Thread-nanoseconds summed per thread on cache lines of their own: one
// counter that every thread added to twice a window took a contended atomic
// each time, and on eight threads half again the kernels' own time.
class ThreadNanoseconds {
public:
    void add(long long ns) { slots[slot()].ns.fetch_add(ns, std::memory_order_relaxed); }
    long long total() const
    {
        long long sum = 0;
        for (const Slot& s : slots)
            sum += s.ns.load(std::memory_order_relaxed);
        return sum;
    }

private:
    static constexpr int kSlots = 64;  // threads past this share slots, still exactly
    struct alignas(64) Slot {
        std::atomic<long long> ns{0};
    };
    static int slot();
    Slot slots[kSlots];
};

using Instant = std::chrono::steady_clock::time_point;

inline long long between(Instant t0, Instant t1)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
}

inline long long since(Instant t0)
{
    return between(t0, std::chrono::steady_clock::now());
}

struct Clock {
    ThreadNanoseconds kernel_ns, fit_ns, resample_ns;
    long long prefilter_ns = 0;   // wall time of the steps done once, on the analysis's thread
    long long grid_ns = 0;
    long long pad_ns = 0;
};

}  // namespace piv

#endif
