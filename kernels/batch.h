// Batches of independent windows: one correlation matrix per (window,
// region) pair of two frames, computed by a pool of std::threads that take
// chunks of windows from a shared counter. Nothing here sees a Python object;
// the caller supervises the run (interrupts, errors) while it waits.
#ifndef BATCH_H
#define BATCH_H

#include "kernels.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

// One frame as the kernels read it: element [r][c] of the frame at
// data[(r - originRow) * rowStride + (c - originColumn) * columnStride].
// The origin is non-zero when only a part of the frame was copied.
template <typename TYPE>
struct BatchFrame {
    const TYPE* data;
    std::ptrdiff_t rowStride;     // elements
    std::ptrdiff_t columnStride;  // elements
    std::int64_t originRow;
    std::int64_t originColumn;

    const TYPE* At(std::int64_t row, std::int64_t column) const
    {
        return data + std::ptrdiff_t(row - originRow) * rowStride + std::ptrdiff_t(column - originColumn) * columnStride;
    }
};

// Where window k lies in frame A and region k in frame B, and where plane k goes.
// Corners are (row, column) pairs, 2 * count values each; the caller has
// checked that every window and region lies inside its frame.
struct BatchLayout {
    int count;
    int windowRows;
    int windowColumns;
    int regionRows;
    int regionColumns;
    const std::int64_t* windowCorners;
    const std::int64_t* regionCorners;
    double* planes;  // count planes of (regionRows - windowRows + 1) x (regionColumns - windowColumns + 1), C order

    int MaxDX() const { return regionColumns - windowColumns; }
    int MaxDY() const { return regionRows - windowRows; }
    std::ptrdiff_t PlaneSize() const { return std::ptrdiff_t(MaxDY() + 1) * std::ptrdiff_t(MaxDX() + 1); }
};

// Runs job(k) for k = 0 .. count - 1 on `threads` threads of a process-wide
// pool (started on first need, kept for later batches, so their scratch
// memory is reused too). Windows are handed out in chunks from one atomic
// counter, so uneven windows balance; a stop request is seen before each
// window starts, never in the middle of one.
class BatchRunner {
public:
    BatchRunner(int count, int threads, std::function<void(int)> job);
    ~BatchRunner();

    BatchRunner(const BatchRunner&) = delete;
    BatchRunner& operator=(const BatchRunner&) = delete;

    // Hands the batch to the pool; false when no thread could take it.
    bool Start();
    // True once every thread has left the batch, waiting at most `timeout`.
    bool WaitFor(std::chrono::milliseconds timeout);
    // Threads finish the window they are in and take no other.
    void RequestStop();
    // Waits until every thread has left the batch.
    void Join();

    bool OutOfMemory() const { return outOfMemory.load(); }
    // After Join(): the ranges [first, end) of windows that did not run to
    // the end (stopped before they started, or by running out of memory).
    std::vector<std::pair<int, int>> Unfinished() const;

private:
    void Work();

    int count;
    int threads;
    int chunk;
    std::function<void(int)> job;
    std::function<void()> share;  // what each pool thread runs: Work()
    // The two flags every thread touches often sit on cache lines of their own.
    alignas(64) std::atomic<long long> next{0};  // wider than int: each thread may step past count once
    alignas(64) std::atomic<bool> stop{false};
    std::atomic<bool> outOfMemory{false};
    alignas(64) std::mutex mutex;
    std::vector<std::pair<int, int>> stoppedChunks;  // under mutex
    std::condition_variable allDone;
    int working = 0;  // threads that hold or will take a share of the batch
};

// The per-window job: plane k of `layout` from window k of frame A and region
// k of frame B through `kernel`, which must be one whose limits hold for every
// window of the batch.
template <typename TYPE>
std::function<void(int)> CorrelationJob(const BatchFrame<TYPE>& frameA, const BatchFrame<TYPE>& frameB,
                                        const BatchLayout& layout, CorrelationKernel<TYPE> kernel)
{
    return [frameA, frameB, layout, kernel](int k) {
        const std::int64_t* window = layout.windowCorners + 2 * std::ptrdiff_t(k);
        const std::int64_t* region = layout.regionCorners + 2 * std::ptrdiff_t(k);
        View2D<const TYPE> windowView(frameA.At(window[0], window[1]), layout.windowRows, layout.windowColumns,
                                      frameA.rowStride, frameA.columnStride);
        View2D<const TYPE> regionView(frameB.At(region[0], region[1]), layout.regionRows, layout.regionColumns,
                                      frameB.rowStride, frameB.columnStride);
        View2D<double> planeView(layout.planes + std::ptrdiff_t(k) * layout.PlaneSize(), layout.MaxDY() + 1,
                                 layout.MaxDX() + 1, layout.MaxDX() + 1, 1);
        kernel(windowView, regionView, planeView, layout.MaxDX(), layout.MaxDY());
    };
}

#endif
