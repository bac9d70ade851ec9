"""The cores this process may use, and work split over them: below every layer that
schedules or runs work, so that the runners and the analysis share them."""

import os


def usable_cores():
    """The number of cores this process may run on (its affinity), at least 1."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def runs(items, parts):
    """items split into `parts` runs of consecutive entries (fewer if there are fewer
    entries), their lengths differing by at most one so that workers finish together."""
    if not items:
        return []
    parts = max(1, min(parts, len(items)))
    edges = [len(items) * k // parts for k in range(parts + 1)]
    return [items[lo:hi] for lo, hi in zip(edges[:-1], edges[1:])]
