"""Rounds and processes for the benchmarks: every measured function runs
once a round, in turn, so that the machine's drift falls on all alike;
ratios are the median of the rounds' ratios."""
import ctypes
import os
import resource
import statistics


def interleave(runs, fns):
    """Calls each of fns once a round for runs rounds; per fn the list of
    what it returned, one a round."""
    results = [[] for _ in fns]
    for _ in range(runs):
        for fn, got in zip(fns, results):
            got.append(fn())
    return results


def median_ratio(ours, theirs):
    """The median of the rounds' ratios, each ours against theirs of the same round."""
    pairs = [(a, b) for a, b in zip(ours, theirs) if a is not None and b]
    return statistics.median(a / b for a, b in pairs) if pairs else float("nan")


def set_subreaper():
    """Orphans of our children are ours to reap (and to count)."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except OSError:
        pass


def reap_all():
    while True:
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            return


def cpu_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime
