"""Timing and memory helpers of the benchmark scripts."""

import json
import resource
import statistics
import subprocess
import sys
import time


def timed(fn):
    """(fn(), seconds it took)."""
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def fastest(fn, repeat):
    """(result of the last run, fewest seconds) over max(1, repeat) runs of fn()."""
    best = float("inf")
    for _ in range(max(1, repeat)):
        out, dt = timed(fn)
        best = min(best, dt)
    return out, best


def median_time(fn, repeat):
    """(result of the last run, median seconds) over max(1, repeat) runs of fn()."""
    runs = [timed(fn) for _ in range(max(1, repeat))]
    return runs[-1][0], statistics.median(dt for _, dt in runs)


def peak_rss_mb():
    """The highest resident memory of this process so far, in MB."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def _status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


class CallPeak:
    """Peak resident memory that calls add to what the process already holds.

    Where the kernel lets a process reset its high-water mark (writing 5 to
    /proc/self/clear_refs), the peak is VmHWM after the call minus VmRSS before
    it, so memory that building the input touched and freed does not count.
    Elsewhere it falls back to ru_maxrss after the call minus VmRSS before it,
    which counts that earlier peak too.
    """

    def __init__(self):
        self.extra_mb = 0.0

    def measure(self, fn):
        """Runs fn() and returns its result; keeps the largest added peak seen."""
        before = _status_kb("VmRSS")
        reset = False
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            reset = True
        except OSError:
            pass
        out = fn()
        peak = _status_kb("VmHWM") if reset else None
        if peak is None:
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        if before is not None:
            self.extra_mb = max(self.extra_mb, (peak - before) / 1024.0)
        return out


def child_json(cmd, env=None):
    """(the JSON object on the last line of cmd's standard output, None) once cmd succeeds,
    or (None, its standard error) once it fails."""
    res = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if res.returncode != 0:
        return None, res.stderr
    return json.loads(res.stdout.strip().splitlines()[-1]), None


def json_from_child(cmd, env=None):
    """The JSON object on the last line of cmd's standard output; exits with cmd's standard
    error if cmd fails."""
    result, error = child_json(cmd, env)
    if result is None:
        sys.exit(error)
    return result
