"""One process's measurement; started by run.py, not meant for users.

Usage: measure.py SPEC_JSON RESULT_FD

SPEC_JSON describes the graph (workloads.py's graph parameters), what to
time ("call": the module's function; "seeded": the seeded entry,
tarnwick_sample.sample_negatives, with the parameters' seed; "floor": NumPy
drawing as many int32 targets and repeating the sources), the call's arguments and `warm`, the
number of calls after the first. Every call allocates its outputs afresh,
and the previous call's are freed before it, as in a user's loop.

Messages go to RESULT_FD as JSON lines: {"event": "start", "call": i} right
before each timed call (the parent's timeout runs from there), then
{"event": "result", ...} with every call's wall time and the peak memory of
the first call. The module's console lines go to /dev/null.

CPU pinning is the parent's: it sets this process's affinity before exec,
so the module's thread pool sizes itself from it at import.
"""

from __future__ import annotations

import ctypes
import json
import os
import sys
import time

import graphs
import numpy as np

#: Edges checked at a time after the first call: the check stays small next
#: to the output.
CHECK_CHUNK = 1 << 20


def status_number(field: str) -> int | None:
    """A number of /proc/self/status: KiB for the Vm fields."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def reset_peak() -> bool:
    """Sets VmHWM back to the current RSS (Linux 4.0+)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class QuietStdout:
    """Sends file descriptor 1 to /dev/null; flushes C stdio before restoring,
    so lines the module left in its buffer are dropped, not printed later."""

    def __enter__(self):
        sys.stdout.flush()
        self.libc = ctypes.CDLL(None)
        self.saved = os.dup(1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
        return self

    def __exit__(self, *exc):
        self.libc.fflush(None)
        os.dup2(self.saved, 1)
        os.close(self.saved)
        return False


def check_sources(neg_sources: np.ndarray, graph: graphs.Graph, n: int) -> None:
    """Row r's source is the source of edge r // n in stable timestamp order."""
    order = np.argsort(graph.timestamps, kind="stable")
    for start in range(0, graph.num_edges, CHECK_CHUNK):
        expected = graph.sources[order[start : start + CHECK_CHUNK]]
        rows = neg_sources[start * n : (start + len(expected)) * n].reshape(len(expected), n)
        if not (rows == expected[:, None]).all():
            raise SystemExit("negative sources do not follow the positive edges")


def main() -> None:
    params = json.loads(sys.argv[1])
    out = os.fdopen(int(sys.argv[2]), "w", buffering=1)

    def send(**message):
        out.write(json.dumps(message) + "\n")
        out.flush()

    started = time.perf_counter()
    graph = graphs.load(params["graph"])
    setup_seconds = time.perf_counter() - started
    n = params["n"]
    info = {
        "edges": graph.num_edges,
        "nodes": graph.num_ids,
        "distinct_nodes": graph.distinct_nodes(),
        "timestamps": graph.distinct_timestamps(),
        "setup_seconds": setup_seconds,
        "cpus_allowed": len(os.sched_getaffinity(0)),
    }
    negatives = graph.num_edges * n

    if params["what"] == "call":
        import tarnwick

        info["module_file"] = tarnwick.__file__

        def call():
            return tarnwick.collect_all_negatives_by_timestamp(
                graph.sources, graph.targets, graph.timestamps, params["directed"], n, params["percentage"]
            )
    elif params["what"] == "seeded":
        from tarnwick_sample import seeded

        info["module_file"] = seeded._partition.__file__

        def call():
            return seeded.sample_negatives(
                graph.sources,
                graph.targets,
                graph.timestamps,
                is_directed=params["directed"],
                num_negatives_per_positive=n,
                historical_negative_percentage=params["percentage"],
                seed=params["seed"],
            )
    else:
        rng = np.random.default_rng(params["seed"])
        low, high = graph.first_id, graph.first_id + graph.num_ids

        def call():
            return np.repeat(graph.sources, n), rng.integers(low, high, size=negatives, dtype=np.int32)

    walls = []
    peak_added = None
    threads_before = status_number("Threads")
    for index in range(1 + params["warm"]):
        if index == 0:
            rss_before = status_number("VmRSS")
            peak_reset = reset_peak()
        send(event="start", call=index)
        with QuietStdout():
            start = time.perf_counter()
            neg_sources, neg_targets = call()
            wall = time.perf_counter() - start
        walls.append(wall)
        if index == 0:
            peak = status_number("VmHWM")
            if peak_reset and peak is not None and rss_before is not None:
                peak_added = (peak - rss_before) * 1024
            info["threads_added"] = (status_number("Threads") or 0) - (threads_before or 0)

        # Outside the timed part: the call did the whole job.
        if len(neg_sources) != negatives or len(neg_targets) != negatives:
            raise SystemExit(f"expected {negatives} negatives, got {len(neg_sources)} and {len(neg_targets)}")
        if index == 0 and params["what"] in ("call", "seeded"):
            check_sources(neg_sources, graph, n)
        del neg_sources, neg_targets  # the next call allocates its own

    send(event="result", walls=walls, peak_added=peak_added, negatives=negatives, **info)


if __name__ == "__main__":
    main()
