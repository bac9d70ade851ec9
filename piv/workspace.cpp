// The shared plumbing of the engine's stages (see workspace.h).
#include "workspace.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <mutex>
#include <utility>
#include <vector>

#include "batch.h"

namespace piv {

// The pool gets one share per thread but the calling one, which takes the
// last share itself rather than wait idle (and saves the pool's hand-over of
// one share a run, a few microseconds each, some hundred runs a pair). The
// shares take the jobs from one counter here, in granules of about a 64th of
// a thread's part: the pool's own chunks are an eighth of it, and a thread
// that the system took away for a while (other work on the machine) held up
// the whole run for the rest of its chunk.
void run_parallel(int count, int threads, std::function<void(int)> job, const std::atomic<bool>& stop)
{
    if (count <= 0)
        return;
    if (stop.load())
        throw Failure{Status::stopped};
    const int shares = std::min(threads, count);
    if (shares <= 1) {
        // Here, without the hand-over to the pool (tens of microseconds a run).
        for (int k = 0; k < count; ++k) {
            if (stop.load(std::memory_order_relaxed))
                throw Failure{Status::stopped};
            job(k);
        }
        return;
    }
    const int grain = std::max(1, count / (64 * shares));
    std::atomic<int> next{0};
    std::atomic<bool> halted{false};
    const auto share = [&] {
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) {
                halted.store(true);
                return;
            }
            const int first = next.fetch_add(grain, std::memory_order_relaxed);
            if (first >= count)
                return;
            const int last = std::min(count, first + grain);
            for (int k = first; k < last; ++k)
                job(k);
        }
    };
    BatchRunner runner(shares - 1, shares - 1, [&](int) { share(); });
    if (!runner.Start())
        throw Failure{Status::no_threads};
    // The pool's threads read this frame's job and counter: they are waited for
    // however this thread's share ends.
    std::exception_ptr failed;
    try {
        share();
    } catch (...) {
        failed = std::current_exception();
        halted.store(true);
        runner.RequestStop();
        next.store(count);
    }
    while (!runner.WaitFor(std::chrono::milliseconds(2))) {
        if (stop.load())
            runner.RequestStop();
    }
    runner.Join();
    if (failed)
        std::rethrow_exception(failed);
    if (runner.OutOfMemory())
        throw Failure{Status::out_of_memory};
    if (halted.load() || !runner.Unfinished().empty())
        throw Failure{Status::stopped};
}

namespace {

class Workspaces {
public:
    static std::unique_ptr<Workspace> Take()
    {
        Workspaces& kept = Instance();
        std::lock_guard<std::mutex> lock(kept.mutex);
        if (kept.idle.empty())
            return std::unique_ptr<Workspace>(new Workspace());
        std::unique_ptr<Workspace> workspace = std::move(kept.idle.back());
        kept.idle.pop_back();
        return workspace;
    }

    static void Give(std::unique_ptr<Workspace> workspace)
    {
        Workspaces& kept = Instance();
        std::lock_guard<std::mutex> lock(kept.mutex);
        if (kept.idle.size() < Kept())
            kept.idle.push_back(std::move(workspace));
    }

private:
    // One a core (pairs side by side run one analysis a core at most), at least 16;
    // more are freed. A fixed 16 was fewer than pairs side by side on a larger
    // machine hold, and those past it met fresh pages on every pair.
    static std::size_t Kept()
    {
        static const std::size_t kept = std::max<std::size_t>(16, std::size_t(std::thread::hardware_concurrency()));
        return kept;
    }
    static Workspaces& Instance()
    {
        static Workspaces* kept = new Workspaces();  // never destroyed: analyses may outlive static destructors
        return *kept;
    }
    std::mutex mutex;
    std::vector<std::unique_ptr<Workspace>> idle;
};

}  // namespace

WorkspaceLease::WorkspaceLease() : workspace(Workspaces::Take()) {}

WorkspaceLease::~WorkspaceLease() { Workspaces::Give(std::move(workspace)); }

int ThreadNanoseconds::slot()
{
    static std::atomic<int> threads{0};
    thread_local const int mine = threads.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return mine;
}

}  // namespace piv
