"""Synthetic temporal graphs for the benchmarks, and the reader of real ones.

Everything is vectorised: 2M edges over 1.6M ids take well under a second.
The same arguments and seed always give the same graph, so child processes
can regenerate a workload instead of receiving it.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

#: Unix time of the first generated timestamp; only its order matters.
FIRST_TIMESTAMP = 1_600_000_000


@dataclass
class Graph:
    sources: np.ndarray  # int32
    targets: np.ndarray  # int32
    timestamps: np.ndarray  # int64
    #: Size of the id range the ids were drawn from (ids are 0..num_ids-1 for
    #: generated graphs; max - min + 1 for a file).
    num_ids: int
    #: Smallest id of that range.
    first_id: int = 0

    @property
    def num_edges(self) -> int:
        return len(self.sources)

    def distinct_nodes(self) -> int:
        if self.num_edges == 0:
            return 0
        if self.num_ids <= 4 * self.num_edges + 1_000_000:
            # A mask over the range is O(E + ids), cheaper than sorting.
            seen = np.zeros(self.num_ids, dtype=bool)
            seen[self.sources - self.first_id] = True
            seen[self.targets - self.first_id] = True
            return int(np.count_nonzero(seen))
        return len(np.union1d(self.sources, self.targets))

    def distinct_timestamps(self) -> int:
        return len(np.unique(self.timestamps))

    def prefix(self, num_edges: int) -> Graph:
        """The first num_edges edges in timestamp order (ties in input order)."""
        order = np.argsort(self.timestamps, kind="stable")[:num_edges]
        order.sort()  # keep the input order among the chosen edges
        return Graph(
            self.sources[order],
            self.targets[order],
            self.timestamps[order],
            self.num_ids,
            self.first_id,
        )


def power_law_ids(rng: np.random.Generator, size: int, num_ids: int, exponent: float) -> np.ndarray:
    """Ids 0..num_ids-1 drawn with P(k) roughly proportional to (k+1)^-exponent.

    Inverse-CDF sampling of the continuous power law on [1, num_ids + 1),
    floored: O(size) whatever the id range, unlike a weighted choice over
    millions of ids.
    """
    u = rng.random(size)
    top = float(num_ids + 1)
    if abs(exponent - 1.0) < 1e-12:
        x = top**u
    elif exponent == 0.0:
        x = 1.0 + u * (top - 1.0)
    else:
        a = 1.0 - exponent
        x = (1.0 + u * (top**a - 1.0)) ** (1.0 / a)
    ids = x.astype(np.int64) - 1
    np.clip(ids, 0, num_ids - 1, out=ids)  # rounding at the top end
    return ids


def generate(
    num_edges: int,
    num_ids: int,
    num_timestamps: int,
    *,
    seed: int = 0,
    exponent: float = 1.1,
    repeat_share: float = 0.1,
    shuffle: bool = False,
    self_loops: bool = False,
    permute_ids: bool = True,
) -> Graph:
    """A temporal graph with power-law node activity and repeated edges.

    - Sources and targets follow the same Zipf-like law over the id range
      (`exponent` 1.1: a few nodes take part in most edges). With
      `permute_ids` the busy nodes are spread over the range instead of being
      the smallest ids.
    - About `repeat_share` of the edges repeat the pair of an earlier edge
      (earlier in time order, chosen uniformly).
    - Exactly `num_timestamps` distinct timestamps (it must not exceed
      `num_edges`): every one gets an edge, the other edges are spread
      uniformly, so batch sizes are 1 + Poisson-like. Edges come sorted by
      timestamp unless `shuffle`.
    - Without `self_loops`, a target equal to its source is drawn again.
    """
    if num_edges < 0 or num_ids < 1:
        raise ValueError("need num_edges >= 0 and num_ids >= 1")
    if num_edges and not 1 <= num_timestamps <= num_edges:
        raise ValueError(f"num_timestamps must be in 1..num_edges ({num_edges}), got {num_timestamps}")
    if not 0.0 <= repeat_share < 1.0:
        raise ValueError("repeat_share must be in [0, 1)")
    if num_ids >= 2**31:
        raise ValueError("ids must fit in int32")
    rng = np.random.default_rng(seed)

    sources = power_law_ids(rng, num_edges, num_ids, exponent)
    targets = power_law_ids(rng, num_edges, num_ids, exponent)
    if not self_loops and num_ids > 1:
        for _ in range(100):
            loops = np.flatnonzero(sources == targets)
            if loops.size == 0:
                break
            targets[loops] = power_law_ids(rng, loops.size, num_ids, exponent)
        else:  # a degenerate law; shift what is left to the next id
            loops = sources == targets
            targets[loops] = (targets[loops] + 1) % num_ids

    # Edge i (in time order) repeats edge j < i. Copy from the chain's first
    # edge, so a repeat of a repeat carries the pair it repeated.
    positions = np.arange(num_edges)
    origin = positions.copy()
    repeats = np.flatnonzero(rng.random(num_edges) < repeat_share)
    repeats = repeats[repeats > 0]
    origin[repeats] = (rng.random(repeats.size) * repeats).astype(np.int64)
    while True:
        hop = origin[origin]
        if np.array_equal(hop, origin):
            break
        origin = hop
    sources = sources[origin]
    targets = targets[origin]

    if permute_ids:
        relabel = rng.permutation(num_ids)
        sources = relabel[sources]
        targets = relabel[targets]

    if num_edges:
        per_timestamp = (
            np.bincount(rng.integers(0, num_timestamps, num_edges - num_timestamps), minlength=num_timestamps) + 1
        )
        values = FIRST_TIMESTAMP + np.cumsum(rng.integers(1, 61, num_timestamps))
        timestamps = np.repeat(values, per_timestamp)
    else:
        timestamps = np.zeros(0, dtype=np.int64)

    if shuffle:
        order = rng.permutation(num_edges)
        sources, targets, timestamps = sources[order], targets[order], timestamps[order]

    return Graph(
        sources.astype(np.int32),
        targets.astype(np.int32),
        timestamps.astype(np.int64),
        num_ids,
    )


def hub(known: int, history: int, tail: int, *, batches: int = 20, seed: int = 0) -> Graph:
    """A hub whose history covers a set share of the known nodes, then many
    one-edge batches from it.

    - A chain (i, i + 1) for i < known - 1, cut into `batches` consecutive
      batches, makes the nodes 0 .. known - 1 known.
    - The hub (id `known`) is then linked to `history` distinct chain nodes,
      chosen uniformly, in batches of the chain's batch size.
    - Then `tail` one-edge batches, each from the hub to a node of its
      history, so the history stays at `history` nodes while the known nodes
      stay at known + 1.

    The tail is what the shape measures: every one of its batches asks the
    hub's pools again, for a handful of draws.
    """
    if not 2 <= known < 2**31 - 1 or not 1 <= history <= known or tail < 0 or batches < 1:
        raise ValueError("need 2 <= known < 2^31 - 1, 1 <= history <= known, tail >= 0, batches >= 1")
    rng = np.random.default_rng(seed)
    chain = np.arange(known - 1, dtype=np.int64)
    linked = rng.choice(known, size=history, replace=False)
    ends = rng.choice(linked, size=tail)
    sources = np.concatenate([chain, np.full(history + tail, known)])
    targets = np.concatenate([chain + 1, linked, ends])
    batch_size = max(1, -(-(known - 1) // batches))
    chain_batches = np.arange(known - 1) // batch_size
    link_batches = int(chain_batches[-1]) + 1 + np.arange(history) // batch_size
    first_tail = int(link_batches[-1]) + 1
    batch = np.concatenate([chain_batches, link_batches, first_tail + np.arange(tail)])
    return Graph(
        sources.astype(np.int32),
        targets.astype(np.int32),
        (FIRST_TIMESTAMP + batch).astype(np.int64),
        known + 1,
    )


def load(params: dict) -> Graph:
    """The graph a workload's parameters describe (see workloads.py)."""
    if params["kind"] == "file":
        graph = read_edge_file(params["path"])
    elif params["kind"] == "hub":
        graph = hub(params["known"], params["history"], params["tail"], batches=params["batches"], seed=params["seed"])
    else:
        graph = generate(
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


def read_edge_file(path: str) -> Graph:
    """`source target timestamp` lines; a header line and # or % comments skipped."""
    with open(path) as f:
        first = f.readline().split()
    try:
        [int(x) for x in first[:3]]
        skip = 0
    except ValueError:
        skip = 1
    data = np.loadtxt(path, dtype=np.int64, comments=("#", "%"), skiprows=skip, usecols=(0, 1, 2), ndmin=2)
    sources = data[:, 0].astype(np.int32)
    targets = data[:, 1].astype(np.int32)
    low = int(min(sources.min(), targets.min())) if len(data) else 0
    high = int(max(sources.max(), targets.max())) if len(data) else 0
    return Graph(sources, targets, data[:, 2].copy(), high - low + 1, low)


def main() -> None:
    import argparse
    import time

    parser = argparse.ArgumentParser(description="Generate a graph and print how long it took and what it holds.")
    parser.add_argument("--edges", type=int, default=2_000_000)
    parser.add_argument("--nodes", type=int, default=1_600_000, help="id range")
    parser.add_argument("--timestamps", type=int, default=3_000)
    parser.add_argument("--exponent", type=float, default=1.1)
    parser.add_argument("--repeat-share", type=float, default=0.1)
    parser.add_argument("--shuffle", action="store_true")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    start = time.perf_counter()
    graph = generate(
        args.edges, args.nodes, args.timestamps, seed=args.seed, exponent=args.exponent,
        repeat_share=args.repeat_share, shuffle=args.shuffle,
    )  # fmt: skip
    elapsed = time.perf_counter() - start
    pairs = graph.sources.astype(np.int64) << 32 | graph.targets.astype(np.int64)
    activity = np.sort(np.bincount(np.concatenate([graph.sources, graph.targets]), minlength=graph.num_ids))[::-1]
    busiest = activity[: max(1, graph.num_ids // 100)].sum() / activity.sum()
    print(f"{graph.num_edges:,} edges over {graph.num_ids:,} ids in {elapsed:.2f} s")
    print(f"distinct nodes {graph.distinct_nodes():,}, distinct timestamps {graph.distinct_timestamps():,}")
    print(
        f"edges repeating an earlier pair {1 - len(np.unique(pairs)) / len(pairs):.1%}; "
        f"the busiest 1% of ids take {busiest:.0%} of the endpoints"
    )


if __name__ == "__main__":
    main()
