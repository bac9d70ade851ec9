"""Calls from many Python threads at once (the kernels run without the
interpreter lock) give the same matrices as the same calls made one by one."""

import threading

import numpy as np
import pytest

import patchscan

FUNCTIONS = {"sad": patchscan.sad_correlation, "ssd": patchscan.ssd_correlation}
THREADS = 8
ROUNDS = 20


def shared_inputs():
    """One window and region per (kind, dtype), some with strided layouts."""
    rng = np.random.default_rng(42)
    cases = []
    for kind in ("sad", "ssd"):
        for dtype in ("uint8", "uint16", "int32", "float64"):
            if dtype == "float64":
                region = rng.standard_normal((70, 75)) * 1e3
            else:
                region = rng.integers(0, 4096 if dtype != "uint8" else 256, (70, 75)).astype(dtype)
            window = region[11:43, 7:39].copy()
            cases.append((kind, dtype, window, region))
            cases.append((kind, dtype, window.T, region[:, ::-1].T))
    return cases


def test_threads_calling_both_functions_on_shared_inputs_get_the_serial_results():
    cases = shared_inputs()
    expected = [FUNCTIONS[kind](window, region) for kind, _, window, region in cases]
    failures = []
    start = threading.Barrier(THREADS)

    def worker(offset):
        start.wait()
        for round_number in range(ROUNDS):
            for i in range(len(cases)):
                index = (i + offset + round_number) % len(cases)
                kind, dtype, window, region = cases[index]
                result = FUNCTIONS[kind](window, region)
                if result.tobytes() != expected[index].tobytes():
                    failures.append((kind, dtype, index))

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


@pytest.mark.parametrize("kind, dtype", [("ssd", "uint8"), ("ssd", "float64"), ("sad", "uint16")])
def test_errors_raised_in_one_thread_do_not_leak_into_others(kind, dtype):
    """Threads whose calls fail (a region smaller than the window) run beside
    threads whose calls succeed; each sees only its own outcome."""
    rng = np.random.default_rng(7)
    window = rng.integers(0, 200, (16, 16)).astype(dtype)
    region = rng.integers(0, 200, (40, 40)).astype(dtype)
    expected = FUNCTIONS[kind](window, region)
    outcomes = {"good": [], "bad": []}

    def good():
        for _ in range(50):
            outcomes["good"].append(FUNCTIONS[kind](window, region).tobytes() == expected.tobytes())

    def bad():
        for _ in range(50):
            try:
                FUNCTIONS[kind](region, window)
                outcomes["bad"].append(False)
            except Exception as error:
                outcomes["bad"].append("bigger than or equal" in str(error))

    threads = [threading.Thread(target=good if n % 2 else bad) for n in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(outcomes["good"]) and len(outcomes["good"]) == 150
    assert all(outcomes["bad"]) and len(outcomes["bad"]) == 150
