"""The cores and the address space this process may use, and work split over the cores:
below every layer that schedules or runs work, so that the runners, the analysis and the
command line share them. Imports nothing but the standard library (the command line asks
before NumPy loads)."""

import os


def usable_cores():
    """The number of cores this process may run on (its affinity), at least 1."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def address_space_limit():
    """This process's limit of the address space in bytes (ulimit -v), None where there is none."""
    try:
        import resource
        limit = resource.getrlimit(resource.RLIMIT_AS)[0]
    except (ImportError, OSError, ValueError):
        return None
    return None if limit == resource.RLIM_INFINITY else limit


def runs(items, parts):
    """items split into `parts` runs of consecutive entries (fewer if there are fewer
    entries), their lengths differing by at most one so that workers finish together."""
    if not items:
        return []
    parts = max(1, min(parts, len(items)))
    edges = [len(items) * k // parts for k in range(parts + 1)]
    return [items[lo:hi] for lo, hi in zip(edges[:-1], edges[1:])]
