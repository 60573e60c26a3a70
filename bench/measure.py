"""One measurement in a fresh process; started by run.py, not meant for users.

Usage: measure.py SPEC_JSON RESULT_FD

SPEC_JSON describes the graph (see run.py's `graph_spec`), what to time
("call": the module's function; "floor": NumPy drawing as many int32 targets
and repeating the sources) and the call's arguments. Messages go to RESULT_FD
as JSON lines: {"event": "start"} right before the timed part (the parent
times out from there), then {"event": "result", ...}. The module's console
lines go to /dev/null.
"""

from __future__ import annotations

import ctypes
import json
import os
import sys
import time

import graphs
import numpy as np


def status_kib(field: str) -> int | None:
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


def load_graph(params: dict) -> graphs.Graph:
    if params["kind"] == "file":
        graph = graphs.read_edge_file(params["path"])
    else:
        graph = graphs.generate(
            params["edges"],
            params["nodes"],
            params["timestamps"],
            seed=params["seed"],
            exponent=params["exponent"],
            repeat_share=params["repeat_share"],
            shuffle=params["shuffle"],
        )
    if params.get("prefix") is not None and params["prefix"] < graph.num_edges:
        graph = graph.prefix(params["prefix"])
    return graph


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


def main() -> None:
    params = json.loads(sys.argv[1])
    out = os.fdopen(int(sys.argv[2]), "w", buffering=1)

    def send(**message):
        out.write(json.dumps(message) + "\n")
        out.flush()

    started = time.perf_counter()
    graph = load_graph(params["graph"])
    setup_seconds = time.perf_counter() - started
    n = params["n"]
    info = {
        "edges": graph.num_edges,
        "nodes": graph.num_ids,
        "distinct_nodes": graph.distinct_nodes(),
        "timestamps": graph.distinct_timestamps(),
        "setup_seconds": setup_seconds,
    }
    negatives = graph.num_edges * n

    if params["what"] == "call":
        import tarnwick

        info["module_file"] = tarnwick.__file__
        def call():
            return tarnwick.collect_all_negatives_by_timestamp(
                    graph.sources, graph.targets, graph.timestamps, params["directed"], n, params["percentage"]
                )
    else:
        rng = np.random.default_rng(params["seed"])
        low, high = graph.first_id, graph.first_id + graph.num_ids

        def call():
            return np.repeat(graph.sources, n), rng.integers(low, high, size=negatives, dtype=np.int32)

    rss_before = status_kib("VmRSS")
    peak_reset = reset_peak()
    send(event="start")
    with QuietStdout():
        start = time.perf_counter()
        neg_sources, neg_targets = call()
        wall = time.perf_counter() - start
    peak = status_kib("VmHWM")

    # Outside the timed part: the call did the whole job.
    if len(neg_sources) != negatives or len(neg_targets) != negatives:
        raise SystemExit(f"expected {negatives} negatives, got {len(neg_sources)} and {len(neg_targets)}")
    if params["what"] == "call":
        order = np.argsort(graph.timestamps, kind="stable")
        if not np.array_equal(neg_sources, np.repeat(graph.sources[order], n)):
            raise SystemExit("negative sources do not follow the positive edges")

    peak_added = None
    if peak_reset and peak is not None and rss_before is not None:
        peak_added = (peak - rss_before) * 1024
    send(event="result", wall=wall, peak_added=peak_added, negatives=negatives, **info)


if __name__ == "__main__":
    main()
