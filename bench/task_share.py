"""The largest single-node task of a window, as a share of that window's work.

Pure NumPy on the workloads' graphs (workloads.py); the module is not needed.

A window groups consecutive timestamp batches while its draws (edges x n)
stay within MAX_WINDOW_DRAWS and its edges within MAX_WINDOW_EDGES; a batch
above either limit alone is a window of its own. A node's task in a window
is every draw of the window's edges whose source it is (in undirected mode
too, only the source's draws count). A window's work is its draws.

When a window's node tasks run in parallel and windows one after another, a
window takes at least its largest task, so these shares bound what more
cores can give. Per workload case it prints the distribution of
(largest task) / (window work) over the windows: median, 90th percentile and
maximum, the same weighted by window work (median, and the mean, which is
the share of all draws that lie in a window's largest task), and the
speed-up bound on P cores, sum(work) / sum(max(work / P, largest task)),
which counts nothing but that granularity.

    python bench/task_share.py                       # every workload
    python bench/task_share.py tiny-batches review-like --markdown
    python bench/task_share.py --max-draws 1048576 --max-edges 131072
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import graphs
import numpy as np
import tables
import workloads as wl

#: The window limits; the core's own are the ones to mirror.
MAX_WINDOW_DRAWS = 2**19
MAX_WINDOW_EDGES = 2**16
#: Core counts of the speed-up bound.
CORES = (2, 4, 8, 16, 64)
SHARES = ("share_median", "share_p90", "share_max", "weighted_median", "weighted_mean")


def window_starts(batch_edges: np.ndarray, n: int, max_draws: int, max_edges: int) -> np.ndarray:
    """Index of each window's first batch, windows filled greedily in time
    order; a batch over a limit stands alone."""
    cum_edges = np.concatenate([[0], np.cumsum(batch_edges, dtype=np.int64)])
    cum_draws = cum_edges * n
    starts = []
    start, count = 0, len(batch_edges)
    while start < count:
        starts.append(start)
        # The largest end whose window stays within both limits.
        by_edges = np.searchsorted(cum_edges, cum_edges[start] + max_edges, side="right") - 1
        by_draws = np.searchsorted(cum_draws, cum_draws[start] + max_draws, side="right") - 1
        start = max(int(min(by_edges, by_draws)), start + 1)
    return np.asarray(starts, dtype=np.int64)


def weighted_median(values: np.ndarray, weights: np.ndarray) -> float:
    order = np.argsort(values, kind="stable")
    cumulative = np.cumsum(weights[order], dtype=np.float64)
    return float(values[order][np.searchsorted(cumulative, cumulative[-1] / 2)])


def task_shares(graph: graphs.Graph, n: int, max_draws: int, max_edges: int) -> dict:
    """Per window: its work (draws) and its largest node task (draws); and
    the summary figures."""
    order = np.argsort(graph.timestamps, kind="stable")
    timestamps = graph.timestamps[order]
    sources = graph.sources[order].astype(np.int64) - graph.first_id
    cuts = np.flatnonzero(np.diff(timestamps)) + 1
    batch_edges = np.diff(np.concatenate([[0], cuts, [len(timestamps)]]))
    starts = window_starts(batch_edges, n, max_draws, max_edges)
    window_of_batch = np.zeros(len(batch_edges), dtype=np.int64)
    window_of_batch[starts[1:]] = 1
    window_of_batch = np.cumsum(window_of_batch)
    window = np.repeat(window_of_batch, batch_edges)

    # Edges of one (window, source) pair; windows come in order, so each
    # window's pairs are a run of the sorted keys.
    keys, counts = np.unique(window * graph.num_ids + sources, return_counts=True)
    pair_window = keys // graph.num_ids
    first_pair = np.flatnonzero(np.diff(pair_window, prepend=-1))
    largest = np.maximum.reduceat(counts, first_pair)
    window_edges = np.bincount(window, minlength=len(starts))
    # The shares are the same in edges as in draws (n cancels); the weights
    # and the bound are in edges too, proportional to draws.
    share = largest / window_edges
    summary = {
        "edges": graph.num_edges,
        "batches": len(batch_edges),
        "windows": len(starts),
        "window_edges_median": float(np.median(window_edges)),
        "share_median": float(np.median(share)),
        "share_p90": float(np.percentile(share, 90)),
        "share_max": float(share.max()),
        "weighted_median": weighted_median(share, window_edges),
        "weighted_mean": float(largest.sum() / window_edges.sum()),
        "bound": {
            str(p): float(window_edges.sum() / np.maximum(window_edges / p, largest).sum()) for p in CORES
        },
    }
    return summary


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("patterns", nargs="*", help="workload or case names, globs allowed (default: all)")
    parser.add_argument("--max-draws", type=int, default=MAX_WINDOW_DRAWS, help="draws a window may hold (2^19)")
    parser.add_argument("--max-edges", type=int, default=MAX_WINDOW_EDGES, help="edges a window may hold (2^16)")
    parser.add_argument("--scale", type=float, default=1.0, help="multiply the generated graphs' sizes")
    parser.add_argument("--seed", type=int, default=0, help="seed of the generated graphs (default 0)")
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    parser.add_argument("--json", metavar="PATH", help="also write the figures to this JSON file")
    args = parser.parse_args(argv)
    if args.max_draws < 1 or args.max_edges < 1 or args.scale <= 0:
        parser.error("--max-draws, --max-edges and --scale must be positive")

    selected = wl.select(wl.build(args.scale, args.seed), args.patterns)
    if not selected:
        raise SystemExit(f"error: no workload matches {' '.join(args.patterns)}")
    results = []
    for workload in selected:
        if workload.missing:
            print(f"{workload.name} skipped: {workload.missing}", file=sys.stderr)
            continue
        for case in workload.cases:
            started = time.perf_counter()
            summary = task_shares(graphs.load(case.graph), case.n, args.max_draws, args.max_edges)
            summary.update(name=case.name, n=case.n)
            results.append(summary)
            print(f"  {case.name}: {time.perf_counter() - started:.1f} s", file=sys.stderr, flush=True)

    header = ["workload", "edges", "n", "batches", "windows", "edges/window", "median", "p90", "max"]
    header += ["weighted median", "weighted mean"] + [f"bound, {p} cores" for p in CORES]
    rows = [
        [
            r["name"],
            f"{r['edges']:,}",
            str(r["n"]),
            f"{r['batches']:,}",
            f"{r['windows']:,}",
            f"{r['window_edges_median']:,.0f}",
            *(f"{100 * r[key]:.3g}%" for key in SHARES),
            *(f"{r['bound'][str(p)]:.3g}x" for p in CORES),
        ]
        for r in results
    ]
    print(
        f"Largest node task of a window / window draws; windows of <= {args.max_draws:,} draws "
        f"and <= {args.max_edges:,} edges" + (f"; scale {args.scale:g}" if args.scale != 1 else "")
    )
    print()
    print(tables.render(header, rows, args.markdown))
    if args.json:
        limits = {"max_draws": args.max_draws, "max_edges": args.max_edges, "scale": args.scale}
        with open(args.json, "w") as f:
            json.dump({"limits": limits, "cases": results}, f, indent=1)


if __name__ == "__main__":
    main()
