#include "batch.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <new>
#include <system_error>
#include <thread>

namespace {

// Small enough that threads finishing early find work left, large enough
// that the counter is not contended: about eight chunks per thread, at most 64
// windows each.
int ChunkFor(int count, int threads)
{
    int chunk = count / (8 * std::max(threads, 1));
    return std::min(std::max(chunk, 1), 64);
}

// Detached threads that wait for shares of batches. Starting threads costs
// about 40 us each, as much as a whole small batch, so they are kept. The
// pool is never destroyed (its threads may outlive static destructors), and a
// child process made by fork() starts a new one: its parent's threads do not
// exist there.
class WorkerPool {
public:
    static WorkerPool& Instance()
    {
        static bool forkHandlerInstalled = (pthread_atfork(nullptr, nullptr, &ForgetAfterFork), true);
        (void)forkHandlerInstalled;
        std::lock_guard<std::mutex> lock(instanceMutex());
        if (instance == nullptr)
            instance = new WorkerPool();
        return *instance;
    }

    // Queues `copies` shares of a batch; returns how many were queued, fewer
    // than asked when threads could not be started.
    int Submit(const std::function<void()>* share, int copies)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int queued = 0;
        for (; queued < copies; queued++) {
            if (int(queue.size()) >= idle && !StartThread())
                break;
            queue.push_back(share);
            wake.notify_one();  // waking every idle thread for one share only makes them queue for the lock
        }
        return queued;
    }

private:
    static std::mutex& instanceMutex()
    {
        static std::mutex* mutex = new std::mutex();
        return *mutex;
    }

    static void ForgetAfterFork()
    {
        // Only this thread exists in the child: the old pool (and any lock
        // another thread held at the fork) is abandoned, not destroyed.
        new (&instanceMutex()) std::mutex();
        instance = nullptr;
    }

    // Called with the mutex held.
    bool StartThread()
    {
        try {
            std::thread(&WorkerPool::Loop, this).detach();
        } catch (const std::system_error&) {
            return false;
        }
        idle++;
        return true;
    }

    void Loop()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return !queue.empty(); });
            const std::function<void()>* share = queue.front();
            queue.pop_front();
            idle--;
            lock.unlock();
            (*share)();
            lock.lock();
            idle++;
        }
    }

    static WorkerPool* instance;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<const std::function<void()>*> queue;
    int idle = 0;  // threads waiting or about to wait, counting those just started
};

WorkerPool* WorkerPool::instance = nullptr;

}  // namespace

BatchRunner::BatchRunner(int windowCount, int threadCount, std::function<void(int)> windowJob)
    : count(windowCount),
      threads(std::max(1, std::min(threadCount, windowCount))),
      chunk(ChunkFor(count, threads)),
      job(std::move(windowJob))
{
}

BatchRunner::~BatchRunner()
{
    RequestStop();
    Join();
}

bool BatchRunner::Start()
{
    if (count <= 0)
        return true;
    share = [this] { Work(); };
    {
        std::lock_guard<std::mutex> lock(mutex);
        working = threads;
    }
    int queued = WorkerPool::Instance().Submit(&share, threads);
    std::lock_guard<std::mutex> lock(mutex);
    working -= threads - queued;
    return queued > 0;
}

void BatchRunner::Work()
{
    long long k = 0;
    long long last = 0;
    try {
        while (!stop.load(std::memory_order_relaxed)) {
            k = next.fetch_add(chunk);
            if (k >= count)
                break;
            last = std::min<long long>(k + chunk, count);
            for (; k < last && !stop.load(std::memory_order_relaxed); k++)
                job(int(k));
        }
    } catch (const std::bad_alloc&) {
        // Kernels that copy awkward layouts into scratch memory may find none;
        // window k is then left half-written.
        outOfMemory.store(true);
        stop.store(true);
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (k < last)
        stoppedChunks.emplace_back(int(k), int(last));
    if (--working == 0)
        allDone.notify_all();
}

std::vector<std::pair<int, int>> BatchRunner::Unfinished() const
{
    std::vector<std::pair<int, int>> ranges = stoppedChunks;
    long long unclaimed = std::min<long long>(next.load(), count);
    if (unclaimed < count)
        ranges.emplace_back(int(unclaimed), count);
    return ranges;
}

bool BatchRunner::WaitFor(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return allDone.wait_for(lock, timeout, [this] { return working == 0; });
}

void BatchRunner::RequestStop()
{
    stop.store(true);
}

void BatchRunner::Join()
{
    std::unique_lock<std::mutex> lock(mutex);
    allDone.wait(lock, [this] { return working == 0; });
}
