"""The timing helpers of the benchmarks: the best time of one call, and variant selection."""

import contextlib
import os
import time


def best_time(call, min_seconds):
    """The best time of one call, over batches that last about min_seconds in all: on a shared
    machine the least disturbed batch is the closest to the code's own speed."""
    call()
    reps = 1
    while True:
        start = time.perf_counter()
        for _ in range(reps):
            call()
        elapsed = time.perf_counter() - start
        if elapsed > min_seconds / 20:
            break
        reps *= 2
    best = elapsed / reps
    deadline = time.perf_counter() + min_seconds
    while time.perf_counter() < deadline:
        start = time.perf_counter()
        for _ in range(reps):
            call()
        best = min(best, (time.perf_counter() - start) / reps)
    return best


def best_of_repeats(call, repeats, warm_up=True):
    """(best time, last result) of `repeats` calls, after one untimed call unless warm_up is
    False: for calls long enough that a few repeats settle the figure."""
    result = call() if warm_up else None
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return best, result


def pin_to_one_core(requested=None):
    """Runs this process on one core (the lowest it may use unless asked); None where it cannot."""
    if not hasattr(os, "sched_setaffinity"):
        return None
    core = requested if requested is not None else min(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {core})
    return core


@contextlib.contextmanager
def selected(module, kind, dtype, name):
    """The named kernel variant active inside the block, the previous one again after it."""
    previous = module._select_kernel(kind, dtype, name)
    try:
        yield
    finally:
        module._select_kernel(kind, dtype, previous)


def print_kernel_info():
    """The instruction sets found and the kernel variant that runs per (kind, dtype), and why."""
    import patchscan

    info = patchscan.kernel_info()
    print("instruction sets: %s" % " ".join(info["instruction_sets"]))
    for (kind, dtype), entry in sorted(info["kernels"].items()):
        print("  %-7s %-7s %-12s %s" % (kind, dtype, entry["variant"], entry["why"]))
    print()
