// The engine on a thread of its own while the calling thread, the interpreter lock released,
// watches for Ctrl-C (glue.h).
#include "glue.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace glue {

namespace {

// Threads that run the engine's work for supervised(), parked between calls: a
// std::thread started and joined per call cost its start-up (stack, TLS, the
// pool threads' caches cold again) on every pair. Threads start as calls at once
// need them and stay. Never destroyed (a parked thread may outlive static
// destructors); a child made by fork() has none of its parent's threads and
// starts a set of its own.
class Supervisors {
public:
    static Supervisors& Instance()
    {
        static const bool forked = (pthread_atfork(nullptr, nullptr, &Forget), true);
        (void)forked;
        std::lock_guard<std::mutex> lock(created);
        if (!instance)
            instance = new Supervisors();
        return *instance;
    }

    // Runs `task` on a parked thread, or a new one; false where none could be started.
    bool Run(std::function<void()> task)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (idle > int(tasks.size())) {
            tasks.push_back(std::move(task));
            wake.notify_one();
            return true;
        }
        lock.unlock();
        try {
            std::thread([this, first = std::move(task)]() mutable {
                first();
                first = nullptr;
                Park();
            }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

private:
    static void Forget()
    {
        // Only the forking thread exists in the child: the parent's set (and a lock held
        // at the fork) is left behind, not destroyed.
        new (&created) std::mutex();
        instance = nullptr;
    }

    void Park()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            ++idle;
            wake.wait(lock, [this] { return !tasks.empty(); });
            --idle;
            std::function<void()> task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
    }

    static std::mutex created;
    static Supervisors* instance;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    int idle = 0;  // parked threads, counting those about to take a task
};

std::mutex Supervisors::created;
Supervisors* Supervisors::instance = nullptr;

}  // namespace

bool supervised(const EngineWork& work, piv::Status* status, const char* caller)
{
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool interrupted = false;
    bool started = true;
    {
        ZReleasedLock released;
        started = Supervisors::Instance().Run([&] {
            const piv::Status result = work(stop);
            std::lock_guard<std::mutex> lock(mutex);
            *status = result;
            done = true;
            finished.notify_all();
        });
        if (started) {
            // Waits until the work has ended, whatever a signal handler does.
            interrupted = WaitWatchingSignals(
                released,
                [&](std::chrono::milliseconds slice) {
                    std::unique_lock<std::mutex> lock(mutex);
                    return finished.wait_for(lock, slice, [&] { return done; });
                },
                [&] { stop = true; });
        }
    }
    if (!started) {
        PyErr_Format(PyExc_RuntimeError, "%s: no thread could be started", caller);
        return false;
    }
    return !interrupted;
}

}  // namespace glue
