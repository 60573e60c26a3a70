"""Sample negative edges for a temporal graph and print a summary.

With no file, a synthetic graph is generated: node activity follows a power
law, edges repeat, and the edges share a chosen number of timestamps. With a
file, it reads whitespace-separated `source target timestamp` lines; a header
line and comment lines starting with # or % are skipped.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import tarnwick


def generate(num_edges: int, num_nodes: int, num_timestamps: int, seed: int):
    rng = np.random.default_rng(seed)
    # Zipf-like activity: a few nodes take part in most edges.
    weights = 1.0 / np.arange(1, num_nodes + 1) ** 1.1
    weights /= weights.sum()
    sources = rng.choice(num_nodes, size=num_edges, p=weights)
    targets = rng.choice(num_nodes, size=num_edges, p=weights)
    # Repeat a tenth of the edges, as real interaction graphs do.
    repeat = rng.random(num_edges) < 0.1
    picks = rng.integers(0, num_edges, size=num_edges)
    sources[repeat] = sources[picks[repeat]]
    targets[repeat] = targets[picks[repeat]]
    timestamps = np.sort(rng.integers(0, num_timestamps, size=num_edges))
    return sources.astype(np.int32), targets.astype(np.int32), timestamps.astype(np.int64)


def read_edges(path: str):
    rows = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            fields = line.split()
            if not fields or fields[0][0] in "#%":
                continue
            try:
                rows.append([int(x) for x in fields[:3]])
            except ValueError:
                if rows:
                    raise SystemExit(f"{path}:{number}: not an integer edge: {line.strip()!r}")
                continue  # a header line
            if len(rows[-1]) < 3:
                raise SystemExit(f"{path}:{number}: expected source target timestamp")
    if not rows:
        raise SystemExit(f"{path}: no edges")
    data = np.array(rows, dtype=np.int64)
    return data[:, 0].astype(np.int32), data[:, 1].astype(np.int32), data[:, 2]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("edge_file", nargs="?", help="edge list; a graph is generated when omitted")
    parser.add_argument("--negatives", type=int, default=5, help="negatives per positive edge (default 5)")
    parser.add_argument("--historical", type=float, default=0.5, help="share of historical negatives (default 0.5)")
    parser.add_argument("--undirected", action="store_true", help="treat edges as undirected")
    parser.add_argument("--edges", type=int, default=20000, help="generated edges (default 20000)")
    parser.add_argument("--nodes", type=int, default=2000, help="generated node id range (default 2000)")
    parser.add_argument("--timestamps", type=int, default=500, help="generated timestamps (default 500)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the generated graph (default 0)")
    args = parser.parse_args()

    if args.edge_file:
        sources, targets, timestamps = read_edges(args.edge_file)
        name = args.edge_file
    else:
        sources, targets, timestamps = generate(args.edges, args.nodes, args.timestamps, args.seed)
        name = "generated graph"

    start = time.perf_counter()
    neg_sources, neg_targets = tarnwick.collect_all_negatives_by_timestamp(
        sources, targets, timestamps, not args.undirected, args.negatives, args.historical
    )
    elapsed = time.perf_counter() - start

    n = args.negatives
    # Row r belongs to positive r // n in timestamp order.
    order = np.argsort(timestamps, kind="stable")
    owners = np.repeat(order, n)
    hits = neg_targets == targets[owners]
    print(f"graph:             {name}")
    print(f"edges:             {len(sources):,}")
    print(f"nodes:             {len(np.union1d(sources, targets)):,}")
    print(f"timestamps:        {len(np.unique(timestamps)):,}")
    print(f"negatives:         {len(neg_targets):,} ({n} per edge, historical share {args.historical})")
    print(f"distinct targets:  {len(np.unique(neg_targets)):,}")
    print(f"positive targets drawn as negatives: {int(hits.sum())}")
    print(f"time:              {elapsed:.2f} s ({len(neg_targets) / max(elapsed, 1e-9):,.0f} negatives/s)")
    for r in range(min(5, len(neg_targets))):
        print(f"  row {r}: {neg_sources[r]} -> {neg_targets[r]}")


if __name__ == "__main__":
    main()
