"""Sample negative edges for a generated temporal graph and check the rows.

A small, typed example of the Python interface (the command line
tarnwick-sample does the same for edge files). Node activity follows a power
law, a tenth of the edges repeat an earlier pair, and the edges share a
chosen number of timestamps.
"""

from __future__ import annotations

import argparse
import time

import numpy as np
from numpy.typing import NDArray

import tarnwick


def generate(
    num_edges: int, num_nodes: int, num_timestamps: int, seed: int
) -> tuple[NDArray[np.int32], NDArray[np.int32], NDArray[np.int64]]:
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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--negatives", type=int, default=5, help="negatives per positive edge (default 5)")
    parser.add_argument("--historical", type=float, default=0.5, help="share of historical negatives (default 0.5)")
    parser.add_argument("--undirected", action="store_true", help="treat edges as undirected")
    parser.add_argument("--edges", type=int, default=20000, help="generated edges (default 20000)")
    parser.add_argument("--nodes", type=int, default=2000, help="generated node id range (default 2000)")
    parser.add_argument("--timestamps", type=int, default=500, help="generated timestamps (default 500)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the generated graph (default 0)")
    args = parser.parse_args()

    sources, targets, timestamps = generate(args.edges, args.nodes, args.timestamps, args.seed)
    n: int = args.negatives

    start = time.perf_counter()
    neg_sources, neg_targets = tarnwick.collect_all_negatives_by_timestamp(
        sources, targets, timestamps, not args.undirected, n, args.historical
    )
    elapsed = time.perf_counter() - start

    # Row r belongs to positive r // n in stable timestamp order.
    order = np.argsort(timestamps, kind="stable")
    owners = np.repeat(order, n)
    assert (neg_sources == sources[owners]).all()
    hits = neg_targets == targets[owners]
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
