"""An independent model of the candidate rules.

It walks the batches the way the sampler must, and for every output row says
which source it must carry and which pool of nodes its target may come from.
Pools are predicates with exact sizes, so the model stays cheap on large
graphs; small tests enumerate them when they need the explicit sets.
"""

from __future__ import annotations

import collections
from collections.abc import Iterator
from dataclasses import dataclass, field

import numpy as np

EM_DASH = "\u2014"
FIRST_EVER = f"First-ever batch {EM_DASH} fallback used.\n"
EMPTY: frozenset = frozenset()


def src_fallback_line(source: int) -> str:
    return f"src={source} connected to all known nodes {EM_DASH} fallback used.\n"


def warning_line(kind: str, source: int, timestamp: int) -> str:
    return (
        f"Could not found candidates for {kind} negatives. "
        f"Source {source}Timestamp {timestamp}\n"
    )


def progress_line(timestamp: int) -> str:
    return f"Processing batch for timestamp {timestamp}\n"


def quotas(n: int, pct: float) -> tuple[int, int]:
    # A double product truncated toward zero, exactly as a C cast does.
    num_historical = int(float(n) * pct)
    return num_historical, n - num_historical


@dataclass
class Pool:
    """Nodes of `base` that are in none of `excluded` (and are not `source`
    unless it is None)."""

    base: collections.abc.Set
    source: int | None
    excluded: tuple
    size: int = field(init=False)

    def __post_init__(self) -> None:
        removed = set()
        for ex in self.excluded:
            removed.update(v for v in ex if v in self.base)
        if self.source is not None and self.source in self.base:
            removed.add(self.source)
        self.size = len(self.base) - len(removed)

    def __contains__(self, v: int) -> bool:
        if v not in self.base or v == self.source:
            return False
        return not any(v in ex for ex in self.excluded)

    def __len__(self) -> int:
        return self.size

    def members(self) -> frozenset:
        return frozenset(v for v in self.base if v in self)


@dataclass
class EdgeModel:
    source: int
    # One entry per output slot; None where nothing can be drawn (zero fill).
    slots: list


@dataclass
class BatchModel:
    timestamp: int
    first_row: int
    edges: list
    lines: collections.Counter


def sorted_edges(sources, targets, timestamps):
    """Edges in output order: stable by signed timestamp, input order within."""
    sources = np.asarray(sources).astype(np.int64).tolist()
    targets = np.asarray(targets).astype(np.int64).tolist()
    timestamps = np.asarray(timestamps).astype(np.int64).tolist()
    order = sorted(range(len(sources)), key=lambda i: timestamps[i])
    return [(sources[i], targets[i], timestamps[i]) for i in order]


def walk(sources, targets, timestamps, directed: bool, n: int, pct: float) -> Iterator[BatchModel]:
    """Yields one BatchModel per batch. A batch's pools refer to the live
    history, so consume each batch before asking for the next."""
    edges = sorted_edges(sources, targets, timestamps)
    all_nodes = {s for s, _, _ in edges} | {d for _, d, _ in edges}
    known: set = set()
    history: dict = collections.defaultdict(set)
    num_historical, num_random = quotas(n, pct) if edges else (0, 0)
    slots_per_edge = max(n, 0)

    row = 0
    start = 0
    while start < len(edges):
        timestamp = edges[start][2]
        stop = start
        while stop < len(edges) and edges[stop][2] == timestamp:
            stop += 1
        batch = edges[start:stop]
        current = collections.defaultdict(set)
        for s, d, _ in batch:
            current[s].add(d)
            if not directed:
                current[d].add(s)

        cache: dict = {}

        def random_pool(s):
            if s not in cache:
                own = history.get(s, EMPTY)
                first = Pool(known, s, (own, current[s]))
                if len(first):
                    cache[s] = (first, None)
                else:
                    line = FIRST_EVER if not known else src_fallback_line(s)
                    cache[s] = (Pool(all_nodes, s, (current[s],)), line)
            return cache[s]

        lines = collections.Counter()
        edge_models = []
        for s, _, _ in batch:
            slots: list = []

            def take(pool, quota, kind):
                if len(pool):
                    slots.extend([pool] * min(quota, slots_per_edge))
                else:
                    lines[warning_line(kind, s, timestamp)] += 1

            def fallback(s):
                pool, line = random_pool(s)
                if line:
                    lines[line] += 1
                return pool

            if num_historical > 0:
                pool = Pool(history[s], None, (current[s],)) if s in history else None
                if pool is None or not len(pool):
                    pool = fallback(s)
                take(pool, num_historical, "historical")
            if num_random > 0:
                take(fallback(s), num_random, "random")
            slots = slots[:slots_per_edge]
            slots += [None] * (slots_per_edge - len(slots))
            edge_models.append(EdgeModel(s, slots))

        yield BatchModel(timestamp, row, edge_models, lines)

        row += len(batch) * slots_per_edge
        for s, d, _ in batch:
            known.add(s)
            known.add(d)
            history[s].add(d)
            if not directed:
                history[d].add(s)
        start = stop


def check_result(result, sources, targets, timestamps, directed, n, pct=0.5):
    """Asserts that every row of `result` obeys the candidate rules and
    returns the expected console lines as [(timestamp, Counter)]."""
    out_sources, out_targets = result
    assert isinstance(result, tuple) and len(result) == 2
    for arr in result:
        assert isinstance(arr, np.ndarray)
        assert arr.dtype == np.int32 and arr.ndim == 1
    slots = max(n, 0)
    assert len(out_sources) == len(out_targets) == len(np.asarray(sources)) * slots
    src = out_sources.tolist()
    tgt = out_targets.tolist()
    expected_lines = []
    for batch in walk(sources, targets, timestamps, directed, n, pct):
        row = batch.first_row
        for edge in batch.edges:
            for pool in edge.slots:
                assert src[row] == edge.source, f"row {row}"
                if pool is None:
                    assert tgt[row] == 0, f"row {row}: undrawable slot must stay 0"
                else:
                    assert tgt[row] in pool, (
                        f"row {row}: target {tgt[row]} of source {edge.source} "
                        f"at timestamp {batch.timestamp} outside its pool"
                    )
                row += 1
        expected_lines.append((batch.timestamp, batch.lines))
    return expected_lines
