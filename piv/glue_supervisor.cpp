// The engine on a thread of its own while the calling thread, the interpreter lock released,
// watches for Ctrl-C (glue.h).
#include "glue.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace glue {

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
        std::thread runner;
        try {
            runner = std::thread([&] {
                const piv::Status result = work(stop);
                std::lock_guard<std::mutex> lock(mutex);
                *status = result;
                done = true;
                finished.notify_all();
            });
        } catch (const std::system_error&) {
            started = false;
        }
        if (started) {
            interrupted = WaitWatchingSignals(
                released,
                [&](std::chrono::milliseconds slice) {
                    std::unique_lock<std::mutex> lock(mutex);
                    return finished.wait_for(lock, slice, [&] { return done; });
                },
                [&] { stop = true; });
            runner.join();
        }
    }
    if (!started) {
        PyErr_Format(PyExc_RuntimeError, "%s: no thread could be started", caller);
        return false;
    }
    return !interrupted;
}

}  // namespace glue
