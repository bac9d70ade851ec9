"""The tally the Python 2.7 smoke scripts share: named checks, each failure
printed as it happens, and the exit status. Kept to what Python 2.7 runs."""
from __future__ import print_function

passed = []
failed = []


def check(name, condition, detail=""):
    (passed if condition else failed).append(name)
    if not condition:
        print("FAILED %s %s" % (name, detail))


def summary():
    """Prints the tally and returns the script's exit status: 1 when a check failed."""
    print("%d passed, %d failed" % (len(passed), len(failed)))
    return 1 if failed else 0
