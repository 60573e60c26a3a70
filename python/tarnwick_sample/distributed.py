"""Negative edges of graphs too large for one machine, sampled on a Dask
cluster with the same rules and the same seeded draws as
``tarnwick_sample.sample_negatives``::

    import dask.dataframe as dd
    from tarnwick_sample.distributed import sample_negatives

    edges = dd.read_parquet("edges/")
    negatives = sample_negatives(edges, is_directed=True, num_negatives_per_positive=20, seed=42)
    negatives.to_parquet("negatives/", write_index=False)

The result has one row per positive edge: its input position, source,
target and timestamp, and its n negative targets as one fixed-size list
(historical slots first). With the same seed it equals the single-machine
entry row for row, whatever the partitions and workers.

A source's draws in a batch depend only on its own earlier links, on how
many nodes were first seen before the batch and on the id table; each draw
is keyed by the seed, its positive edge's input position and its slot. So
the work is split so that no task holds more than a bounded share of the
nodes or of the links:

1. Numbering. Each node's first appearance (timestamp, then input position,
   source before target) is reduced in partitions by id, then ranked by a
   sample sort: its index is the rank of its first appearance, as the
   single-machine call numbers nodes. The index -> id table (4 bytes a
   node), the id -> index table (4 bytes a slot between the least and the
   greatest id while that is at most 2 slots a node, else 8 bytes a node)
   and the first-seen steps (12 bytes a distinct first-seen timestamp),
   which give a batch's count of known nodes, are one object that each
   worker fetches once and every sampling task reads in place.
2. Sampling. The links are shuffled by owner straight from the input, by
   ids, while the nodes are numbered (the source owns a link; in
   undirected mode both endpoints do, one copy each); each partition
   gives its links their indices from the worker's id -> index table and
   is sampled by the native core. A source with more links than a task
   may hold (`max_source_links`) is split into stretches of time at its
   own batch boundaries; each stretch is sampled on its own, starting from
   the source's history as of the stretch's start (its earlier neighbours
   in the order of their first link), which the input partitions send
   along. Where a source was split does not change a draw.

Memory, measured: each worker holds the graph's tables once (8 to 12
bytes a node and 12 bytes a distinct first-seen timestamp); a sampling
task about 60 bytes a link and 4 bytes a negative, nothing by the graph's
node count (the native run reads the id table in place and keeps
histories and slot tables for the task's own nodes only); every other
task a bounded share of the links or of the nodes, but the one that puts
the tables together (about twice their size).

Workers write no console lines. ``return_counts=True`` also gives the count
of each kind of line the unseeded single-machine call would have written
(its fallbacks and its empty pools), as a lazy Series.
"""

from __future__ import annotations

import math
import operator
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np
import pandas as pd
import pyarrow as pa
from numpy.typing import NDArray

try:
    import dask.dataframe as dd
    from dask.base import tokenize
    from dask.delayed import Delayed, delayed
except ImportError as error:  # pragma: no cover - exercised in a child without Dask
    raise ImportError(
        "tarnwick_sample.distributed needs Dask; install it with the extra: pip install 'tarnwick[dask]'"
    ) from error

import tarnwick
from tarnwick_sample import _partition
from tarnwick_sample._values import INT32, INT64, EdgeValueError, checked_integers
from tarnwick_sample.seeded import LINE_KINDS, _check_seed

__all__ = ["LAYOUTS", "LINE_KINDS", "NEGATIVE_COLUMNS", "EdgeValueError", "positive_columns", "sample_negatives"]

# "positives": one row per positive edge, its negatives as a fixed-size
# list; "negatives": one row per negative (positive, slot, source, target).
LAYOUTS = ("positives", "negatives")
NEGATIVE_COLUMNS = {"positive": np.int64, "slot": np.int32, "source": np.int32, "target": np.int32}
# The rest of the positive edge beside each negative, for the command
# line's one-row-per-negative Parquet output.
POSITIVE_COLUMNS = {"positive_target": np.int32, "positive_timestamp": np.int64}

# Result partitions per input partition: one for every 10 negatives a link
# copy makes, so that a partition holds about 40 bytes of negatives a link
# of its input and the workers share the sampling evenly.
_NEGATIVES_PER_PARTITION_LINK = 10
# Split sources: a stretch takes about this share of the bound, so that
# the sampling noise of its size, its last batch and the links its plan
# did not see stay within the bound.
_STRETCH_SHARE = 0.625
# Each input partition reports the owners of more than bound / (inputs *
# this) of its link copies, with a sample of their timestamps: a split
# source's plan misses at most 1 / this of the bound of its links.
_UNREPORTED_SHARE = 8
# The links of split sources kept to place their stretches' ends: about
# this many per stretch.
_SAMPLES_PER_STRETCH = 128
# The default bound never goes below this many links.
_MIN_SOURCE_LINKS = 1 << 16

# Flags of a link copy.
_SOURCE_COPY = 1  # held by the link's source (else by its target)
_SAMPLED = 2  # a positive edge to sample
# Kinds of row of the sampling shuffle, in the flags' bits 3 and 4.
_LINK, _HISTORY = 0, 2
_KIND_SHIFT = 3
_LOW = np.int64(0xFFFFFFFF)
_PAIR = np.dtype([("major", np.int64), ("minor", np.int64)])


def positive_columns(n: int) -> dict[str, Any]:
    """The columns of the default layout and their dtypes, for n negatives
    per positive edge."""
    return {
        "positive": np.dtype(np.int64),
        "source": np.dtype(np.int32),
        "target": np.dtype(np.int32),
        "timestamp": np.dtype(np.int64),
        "negatives": pd.ArrowDtype(pa.list_(pa.int32(), n)),
    }


def sample_negatives(
    edges: dd.DataFrame,
    *,
    is_directed: bool,
    num_negatives_per_positive: int,
    historical_negative_percentage: float = 0.5,
    seed: int | None = None,
    sampled: str | dd.Series | None = None,
    source: str = "source",
    target: str = "target",
    timestamp: str = "timestamp",
    npartitions: int | None = None,
    max_source_links: int | None = None,
    layout: str = "positives",
    return_counts: bool = False,
) -> Any:
    """Sample negative edges for the positive edges of a Dask DataFrame.

    Same rules as ``tarnwick_sample.sample_negatives`` on the same edges:
    every row from its exact candidate set, uniform independent draws with
    replacement, exactly n negatives per positive edge, and target 0 where
    a pool is empty. With the same `seed` (an int in [0, 2**64)) the
    negatives are bit-identical to that call's, whatever the partitions,
    the workers and the threads; without one, a seed is drawn for the run.

    Returns a lazy DataFrame with, by default (``layout="positives"``), one
    row per sampled positive edge: ``positive`` (int64, its position in
    `edges`, counted over its partitions in order), ``source`` and
    ``target`` (int32), ``timestamp`` (int64) and ``negatives`` (a
    fixed-size list of n int32 targets, historical slots first; the
    negatives' source is the positive's). ``pyarrow`` reads that column
    into an N x n array:
    ``table["negatives"].combine_chunks().flatten().to_numpy().reshape(-1, n)``;
    pandas reads a dataset written by ``to_parquet`` with
    ``pd.read_parquet(path, dtype_backend="pyarrow")`` (its default reader
    cannot rebuild that column's dtype from the pandas metadata).
    ``layout="negatives"`` gives one row per negative instead:
    ``positive`` (int64), ``slot`` (int32, 0 to n - 1), ``source`` and
    ``target`` (int32). Rows come in no defined order; sorted by positive
    (and slot) they are the single-machine rows in input order.

    `sampled` chooses the edges that get negatives: a boolean column of
    `edges`, by name or as a Series aligned with it. The others only feed
    the history.

    With `return_counts`, returns (negatives, counts): counts is a lazy
    Series of the number of lines of each of LINE_KINDS. Compute both in
    one pass, ``dask.compute(negatives.to_parquet(path, compute=False),
    counts)``, or the sampling runs twice (with the same draws).

    `npartitions` sets the number of result partitions (by default one per
    input partition for every 10 negatives per link copy). `max_source_links`
    bounds the links of one source that a task samples; a source with more
    is split into stretches of time (by default, the links of an average
    result partition, at least 65536).

    Argument errors are raised here, with the module's messages. Ids outside
    int32, timestamps outside int64, values that are not integers and
    missing values raise ValueError naming the column when the result is
    computed.
    """
    _check_arguments(is_directed, num_negatives_per_positive, historical_negative_percentage)
    n = int(num_negatives_per_positive)
    pct = float(historical_negative_percentage)
    is_directed = bool(is_directed)
    chosen = _check_seed(seed)
    if not isinstance(edges, dd.DataFrame):
        raise TypeError(f"edges must be a dask.dataframe.DataFrame, not {type(edges).__name__}")
    names = (source, target, timestamp)
    if len(set(names)) != 3:
        raise ValueError("source, target and timestamp must name three different columns")
    for name in names:
        if name not in edges.columns:
            raise ValueError(f"edges has no column {name!r} (its columns: {', '.join(map(str, edges.columns))})")
    if npartitions is not None and (not _is_count(npartitions)):
        raise ValueError(f"npartitions must be a positive integer, got {npartitions!r}")
    if max_source_links is not None and (not _is_count(max_source_links)):
        raise ValueError(f"max_source_links must be a positive integer, got {max_source_links!r}")
    if layout not in LAYOUTS:
        raise ValueError(f"layout must be one of {', '.join(map(repr, LAYOUTS))}, got {layout!r}")
    edges, flag = _with_flags(edges, sampled, names)
    negatives, counts = _sample(
        edges,
        names,
        is_directed,
        n,
        pct,
        npartitions,
        seed=chosen,
        flag=flag,
        max_source_links=max_source_links,
        layout=layout,
    )
    return (negatives, counts) if return_counts else negatives


def _is_count(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 1


def _check_arguments(is_directed: Any, n: Any, pct: Any) -> None:
    # The module itself checks the types, with its own messages; without
    # edges it stops there. The rest is what its first batch would raise.
    empty = np.empty(0, dtype=np.int32)
    tarnwick.collect_all_negatives_by_timestamp(empty, empty, np.empty(0, dtype=np.int64), is_directed, n, pct)
    _partition.check_arguments(n, pct)


def _with_flags(edges: dd.DataFrame, sampled: Any, names: Sequence[str]) -> tuple[dd.DataFrame, str | None]:
    """The edges with the `sampled` choice as a column, and its name."""
    if sampled is None:
        return edges, None
    if isinstance(sampled, str):
        if sampled not in edges.columns:
            raise ValueError(f"edges has no column {sampled!r} (its columns: {', '.join(map(str, edges.columns))})")
        if sampled in names:
            raise ValueError(f"sampled names the column {sampled!r}, which is an edge's source, target or timestamp")
        return edges, sampled
    if isinstance(sampled, dd.Series):
        name = "__sampled"
        while name in edges.columns:
            name = "_" + name
        return edges.assign(**{name: sampled}), name
    raise TypeError(f"sampled must be a column name or a dask Series, not {type(sampled).__name__}")


def _sample(
    edges: dd.DataFrame,
    names: Sequence[str],
    is_directed: bool,
    n: int,
    pct: float,
    npartitions: int | None,
    *,
    with_positive: bool = False,
    seed: int | None = None,
    flag: str | None = None,
    max_source_links: int | None = None,
    layout: str = "negatives",
) -> tuple[dd.DataFrame, dd.Series]:
    """The lazy sampling of `edges`: the rows in `layout` (with
    `with_positive`, the one-row-per-negative layout with the positive's
    target and timestamp) and the line counts. Without a seed, one is
    drawn."""
    seed = _check_seed(seed)
    columns = [*names, *([flag] if flag is not None else [])]
    # Every step starts from these partitions, each computed once, so even
    # an input that differs from one read to the next stays consistent.
    parts = edges[columns].to_delayed()
    inputs = len(parts)
    tasks = _Tasks(
        [delayed(_edge_arrays, pure=True)(part, list(names), flag) for part in parts],
        tokenize(edges, names, is_directed, n, pct, npartitions, with_positive, seed, flag, max_source_links, layout),
    )
    arrays = tasks.inputs
    lengths = tasks.each("length", _length, [(a,) for a in arrays])
    offsets = tasks.add("offsets", _offsets, lengths)
    copies = 1 if is_directed else 2
    if npartitions is None:
        npartitions = inputs * max(1, math.ceil(copies * n / _NEGATIVES_PER_PARTITION_LINK))
    bound = tasks.add("source-bound", _source_bound, lengths, copies, npartitions, max_source_links)

    # Where the sources with more links than a task holds are split, from
    # each input partition's busy owners: known before the numbering, so
    # that the links move meanwhile.
    summaries = tasks.each(
        "owner-summary", _owner_summary, [(a, offsets, i, is_directed, bound, inputs) for i, a in enumerate(arrays)]
    )
    plan = tasks.add("stretch-plan", _stretch_plan, summaries, bound, inputs)
    links = tasks.each(
        "link-copies", _link_copies, [(a, offsets, i, plan, is_directed, npartitions) for i, a in enumerate(arrays)]
    )

    # 1. Numbering: first appearances by id, then ranked by a sample sort.
    firsts = tasks.each("first-links", _first_links, [(a, offsets, i, inputs) for i, a in enumerate(arrays)])
    reduced = tasks.each("node-shard", _node_shard, [(shard, inputs) for shard in tasks.exchanged(firsts, inputs)])
    shards, samples = tasks.parts(reduced, 2)
    splitters = tasks.add("splitters", _splitters, samples, inputs)
    assigned = tasks.each("assign-ranges", _assign_ranges, [(shard, splitters, inputs) for shard in shards])
    by_range, counts = tasks.parts(assigned, 2)
    starts = tasks.add("range-starts", _range_starts, counts)
    ranked = tasks.each("ranked", _ranked, [(shard, starts) for shard in tasks.exchanged(by_range, inputs)])
    graph = tasks.add("graph", _graph, ranked, starts)

    # 2. Sampling, by owner. The links go by ids, while the nodes are
    # numbered; each sampling task relabels its own from the id -> index
    # table of the graph.
    received = tasks.exchanged(links, npartitions)
    results = tasks.each(
        "sample-owners",
        _sample_owners,
        [(pieces, graph, is_directed, n, pct, seed, layout, with_positive) for pieces in received],
    )
    rows, lines = (tasks.delayed(keys) for keys in tasks.parts(results, 2))
    meta = _layout_meta(layout, n, with_positive)
    negatives = dd.from_delayed(rows, meta=meta, verify_meta=False)
    totals = dd.from_delayed(lines, meta=_empty_frame(dict.fromkeys(LINE_KINDS, np.int64)), verify_meta=False).sum()
    return negatives, totals


# The rows a task sends to the tasks of the next step: columns by name.
Rows = dict[str, NDArray[Any]]


Key = tuple[str, int]


class _Tasks:
    """The sampling's task graph, built as one mapping. Building it call by
    call with Dask's delayed would put the graph built so far together
    again at each call with many arguments: seconds for a few thousand
    tasks."""

    def __init__(self, inputs: list[Delayed], token: str) -> None:
        self.token = token
        self.tasks: dict[Any, Any] = {}
        for part in inputs:
            self.tasks.update(part.__dask_graph__())
        self.inputs: list[Any] = [part.key for part in inputs]

    def add(self, name: str, function: Any, *args: Any, index: int = 0) -> Key:
        """A task of `function` on `args`, in which keys stand for the
        results of their tasks (also inside lists)."""
        key = (f"{name}-{self.token}", index)
        self.tasks[key] = (function, *args)
        return key

    def each(self, name: str, function: Any, calls: Sequence[tuple[Any, ...]]) -> list[Key]:
        return [self.add(name, function, *args, index=i) for i, args in enumerate(calls)]

    def parts(self, keys: list[Key], count: int) -> list[list[Key]]:
        """Item k of each result, for k < count: a key of its own each."""
        return [
            [self.add(f"{key[0]}-{k}", operator.getitem, key, k, index=key[1]) for key in keys] for k in range(count)
        ]

    def exchanged(self, senders: list[Key], partitions: int) -> list[list[Key]]:
        """The pieces of each of `partitions` receiving tasks: piece j of
        every sender's tuple goes to task j. A shuffle in one step: each
        piece is a key of its own, moved to its receiver as it is, with no
        table format, hashing or sorting in between."""
        return self.parts(senders, partitions)

    def delayed(self, keys: list[Key]) -> list[Delayed]:
        return [Delayed(key, self.tasks) for key in keys]


def _buckets(values: NDArray[Any], partitions: int) -> NDArray[Any]:
    """A well-spread partition of each value, in [0, partitions)."""
    # Multiplicative hashing: the high half of the product mixes every bit.
    buckets = values.astype(np.uint64)
    buckets *= np.uint64(0x9E3779B97F4A7C15)
    buckets >>= np.uint64(32)
    buckets %= np.uint64(partitions)
    # Small buckets sort by radix.
    return buckets.astype(np.uint16 if partitions <= 1 << 16 else np.intp)


def _spread(rows: Rows, buckets: NDArray[Any], partitions: int) -> tuple[Rows, ...]:
    """The rows of each bucket, in their order: views of one copy sorted
    by bucket. Takes the columns out of `rows`, so that a column the caller
    no longer holds is freed once copied."""
    if partitions == 1:
        return (rows,)
    order = np.argsort(buckets, kind="stable")
    ends = np.cumsum(np.bincount(buckets, minlength=partitions)).tolist()
    del buckets
    taken = {name: rows.pop(name)[order] for name in list(rows)}
    del order
    begins = [0, *ends[:-1]]
    return tuple({name: values[b:e] for name, values in taken.items()} for b, e in zip(begins, ends, strict=True))


def _joined(pieces: Sequence[Rows], columns: dict[str, Any]) -> Rows:
    """The pieces' rows as one set of columns (no copy of a single piece)."""
    if len(pieces) == 1:
        return pieces[0]
    return {
        name: np.concatenate([p[name] for p in pieces]) if pieces else np.empty(0, dtype=dtype)
        for name, dtype in columns.items()
    }


def _layout_meta(layout: str, n: int, with_positive: bool) -> pd.DataFrame:
    if layout == "positives":
        columns = positive_columns(n)
        return pd.DataFrame(
            {
                name: (_list_column([], n, []) if name == "negatives" else np.empty(0, dtype=dtype))
                for name, dtype in columns.items()
            }
        )
    return _empty_frame(dict(NEGATIVE_COLUMNS, **(POSITIVE_COLUMNS if with_positive else {})))


def _empty_frame(columns: dict[str, Any]) -> pd.DataFrame:
    return pd.DataFrame({name: np.empty(0, dtype=dtype) for name, dtype in columns.items()})


def _list_column(chunks: Sequence[NDArray[np.int32]], n: int, rows: Sequence[int]) -> pd.arrays.ArrowExtensionArray:
    """Chunks of negatives (rows x n each, flat) as one fixed-size list
    column, without a copy."""
    kind = pa.list_(pa.int32(), n)
    arrays = [
        pa.FixedSizeListArray.from_buffers(kind, count, [None], children=[pa.array(values, type=pa.int32())])
        for values, count in zip(chunks, rows, strict=True)
    ]
    return pd.arrays.ArrowExtensionArray(pa.chunked_array(arrays, type=kind))


# ---------------------------------------------------------------------------
# The input partitions.


class Edges(NamedTuple):
    sources: NDArray[np.int32]
    targets: NDArray[np.int32]
    timestamps: NDArray[np.int64]
    sampled: NDArray[np.bool_] | None  # None: every edge


def _column(frame: pd.DataFrame, name: str, bounds: tuple[int, int], dtype: type) -> NDArray[Any]:
    """A column as `dtype`, refusing what a forced cast would change."""
    column = frame[name]
    subject = f"column {name!r}"
    if column.isna().any():
        raise EdgeValueError(f"{subject} has missing values")
    numeric = pd.api.types.is_integer_dtype(column.dtype) or pd.api.types.is_float_dtype(column.dtype)
    if pd.api.types.is_bool_dtype(column.dtype) or not numeric:
        raise EdgeValueError(f"{subject} must hold integers, not {column.dtype}")
    return checked_integers(column.to_numpy(), subject, bounds, dtype)


def _flags(frame: pd.DataFrame, name: str) -> NDArray[np.bool_]:
    column = frame[name]
    if column.isna().any():
        raise EdgeValueError(f"column {name!r} has missing values")
    if not pd.api.types.is_bool_dtype(column.dtype):
        raise EdgeValueError(f"column {name!r} must hold booleans, not {column.dtype}")
    return np.asarray(column.to_numpy(), dtype=np.bool_)


def _edge_arrays(frame: pd.DataFrame, names: Sequence[str], flag: str | None) -> Edges:
    source, target, timestamp = names
    return Edges(
        _column(frame, source, INT32, np.int32),
        _column(frame, target, INT32, np.int32),
        _column(frame, timestamp, INT64, np.int64),
        None if flag is None else _flags(frame, flag),
    )


def _length(edges: Edges) -> int:
    return len(edges.sources)


def _offsets(lengths: list[int]) -> NDArray[np.int64]:
    return np.concatenate([[0], np.cumsum(lengths, dtype=np.int64)])[:-1].astype(np.int64)


def _source_bound(lengths: list[int], copies: int, partitions: int, chosen: int | None) -> int:
    """The most links of one node that one task handles."""
    if chosen is not None:
        return chosen
    links = copies * sum(lengths)
    return max(_MIN_SOURCE_LINKS, math.ceil(links / partitions))


# ---------------------------------------------------------------------------
# 1. Numbering.

_FIRSTS = {"id": np.int32, "ts": np.int64, "key": np.int64}


def _first_links(edges: Edges, offsets: NDArray[np.int64], part: int, partitions: int) -> tuple[Rows, ...]:
    """Each node of one input partition once: its first appearance there
    (timestamp, then 2 * position + 0 as a source, 1 as a target), spread
    by id over `partitions`."""
    sources, targets, timestamps, _ = edges
    count = len(sources)
    if count and np.any(timestamps[1:] < timestamps[:-1]):
        by_time = np.argsort(timestamps, kind="stable")
        sources, targets, timestamps = sources[by_time], targets[by_time], timestamps[by_time]
    else:
        by_time = np.arange(count)
    # Occurrences in the order the single-machine numbering visits them,
    # numbered by first appearance (a hash table, no sort).
    visits = np.empty(2 * count, dtype=np.int32)
    visits[0::2] = sources
    visits[1::2] = targets
    codes, ids = pd.factorize(visits)
    seen = np.maximum.accumulate(codes)
    first = np.flatnonzero(codes > np.append(-1, seen[:-1]))
    edge = by_time[first // 2]
    keys = 2 * (offsets[part] + edge.astype(np.int64)) + first % 2
    ids = ids.astype(np.int32)
    return _spread({"id": ids, "ts": timestamps[first // 2], "key": keys}, _buckets(ids, partitions), partitions)


@dataclass(frozen=True)
class NodeShard:
    """The nodes of one partition by id, sorted by first appearance."""

    ids: NDArray[np.int32]
    ts: NDArray[np.int64]
    key: NDArray[np.int64]


def _run_starts(values: NDArray[Any]) -> NDArray[np.intp]:
    """Where each run of equal consecutive values starts."""
    if len(values) == 0:
        return np.empty(0, dtype=np.intp)
    return np.append(0, np.flatnonzero(values[1:] != values[:-1]) + 1)


def _runs(values: NDArray[Any]) -> list[tuple[int, int]]:
    """The [begin, end) bounds of each run of equal consecutive values."""
    begins = _run_starts(values)
    if len(begins) == 0:
        return []
    return list(zip(begins.tolist(), np.append(begins[1:], len(values)).tolist(), strict=True))


def _pairs(major: NDArray[Any], minor: NDArray[Any]) -> NDArray[Any]:
    """(major, minor) pairs that sort and search lexicographically."""
    pairs = np.empty(len(major), dtype=_PAIR)
    pairs["major"] = major
    pairs["minor"] = minor
    return pairs


def _node_shard(pieces: list[Rows], ranges: int) -> tuple[NodeShard, tuple[NDArray[Any], float]]:
    """One partition of the node table: each node's first appearance over
    all input partitions; and regular samples of the first appearances,
    each standing for `weight` nodes."""
    frame = _joined(pieces, _FIRSTS)
    ids, ts, key = frame["id"], frame["ts"], frame["key"]
    del frame
    order = np.lexsort((key, ts, ids))
    ids, ts, key = ids[order], ts[order], key[order]
    starts = _run_starts(ids)
    ids, ts, key = ids[starts], ts[starts], key[starts]
    by_first = np.lexsort((key, ts))
    shard = NodeShard(ids[by_first], ts[by_first], key[by_first])
    count = len(by_first)
    taken = min(count, 4 * ranges)
    ranks = (np.arange(taken) * count) // max(taken, 1)
    samples = _pairs(shard.ts[ranks], shard.key[ranks])
    return shard, (samples, count / taken if taken else 0.0)


def _splitters(samples: list[tuple[NDArray[Any], float]], ranges: int) -> NDArray[Any]:
    """The first appearances that cut the nodes into `ranges` ranges of
    about equal size."""
    values = np.concatenate([s for s, _ in samples]) if samples else np.empty(0, dtype=_PAIR)
    weights = np.concatenate([np.full(len(s), w) for s, w in samples]) if samples else np.empty(0)
    if len(values) == 0 or ranges <= 1:
        return np.empty(0, dtype=_PAIR)
    order = np.argsort(values, order=["major", "minor"])
    values, weights = values[order], weights[order]
    total = np.cumsum(weights)
    cuts = np.searchsorted(total, total[-1] * np.arange(1, ranges) / ranges)
    chosen: NDArray[Any] = np.unique(values[np.minimum(cuts, len(values) - 1)])
    return chosen


def _assign_ranges(
    shard: NodeShard, splitters: NDArray[Any], partitions: int
) -> tuple[tuple[Rows, ...], NDArray[np.int64]]:
    """The shard's nodes by range (range k to partition k: there are at most
    `partitions` ranges), and the count of each range."""
    ranges = np.searchsorted(splitters, _pairs(shard.ts, shard.key), side="right").astype(np.int32)
    rows: Rows = {"range": ranges, "id": shard.ids, "ts": shard.ts, "key": shard.key}
    counts = np.bincount(ranges, minlength=len(splitters) + 1).astype(np.int64)
    return _spread(rows, ranges.astype(np.uint16 if partitions <= 1 << 16 else np.intp), partitions), counts


def _range_starts(counts: list[NDArray[np.int64]]) -> NDArray[np.int64]:
    """The index of each range's first node, and the node count last."""
    total = np.sum(counts, axis=0) if counts else np.zeros(1, dtype=np.int64)
    return np.concatenate([[0], np.cumsum(total)]).astype(np.int64)


_RANGED = {"range": np.int32, "id": np.int32, "ts": np.int64, "key": np.int64}


class TablePiece(NamedTuple):
    """A stretch of the index -> id table: its first index, its ids, and
    the first index of each first-seen timestamp in it."""

    start: int
    ids: NDArray[np.int32]
    step_ts: NDArray[np.int64]
    step_index: NDArray[np.int64]


def _ranked(shard: list[Rows], starts: NDArray[np.int64]) -> list[TablePiece]:
    """Numbers the nodes of some whole ranges: a node's index is its range's
    start plus its rank in the range. Returns the ranges' pieces of the
    table."""
    frame = _joined(shard, _RANGED)
    ranges, ids, ts = frame["range"], frame["id"], frame["ts"]
    order = np.lexsort((frame["key"], ts))
    del frame
    ranges, ids, ts = ranges[order], ids[order], ts[order]
    # Ranges are intervals of first appearances: each is one run here.
    runs = _runs(ranges)
    first = np.repeat([b for b, _ in runs], [e - b for b, e in runs]).astype(np.int64)
    index = starts[ranges] + (np.arange(len(ranges)) - first)
    pieces = []
    for begin, end in runs:
        stamps = ts[begin:end]
        steps = _run_starts(stamps)
        pieces.append(TablePiece(int(index[begin]), ids[begin:end], stamps[steps], index[begin] + steps))
    return pieces


# The id -> index table is dense (one slot per id between the least and
# the greatest) while that takes at most this many slots a node; sparser
# ids are looked up in the sorted ids instead (8 bytes a node).
_DENSE_SLOTS_PER_NODE = 2
_ABSENT = np.uint32(0xFFFFFFFF)


@dataclass(frozen=True)
class Graph:
    """What every sampling task reads of the whole graph: the index -> id
    table, the first index of each first-seen timestamp, and the id ->
    index table (dense from `low`, or the sorted ids and their indices)."""

    ids: NDArray[np.int32]
    step_ts: NDArray[np.int64]
    step_index: NDArray[np.uint32]
    low: int
    index_of: NDArray[np.uint32]  # dense: by id - low; sparse: by rank of the id
    sorted_ids: NDArray[np.int32] | None  # None: dense

    def known(self, timestamps: NDArray[np.int64]) -> NDArray[np.uint32]:
        """How many nodes were first seen before each timestamp."""
        steps = np.searchsorted(self.step_ts, timestamps, side="left")
        # Without a copy of the steps: a task's memory stays apart from T.
        known = np.full(len(steps), len(self.ids), dtype=np.uint32)
        inside = steps < len(self.step_index)
        known[inside] = self.step_index[steps[inside]]
        return known

    def index(self, wanted: NDArray[np.int32], what: str) -> NDArray[np.uint32]:
        """The index of each id of `wanted`, which must all be nodes."""
        if self.sorted_ids is None:
            at = np.subtract(wanted, self.low, dtype=np.int64)
            inside = bool(len(at) == 0 or (at.min() >= 0 and at.max() < len(self.index_of)))
            found = self.index_of[at] if inside else np.empty(0, np.uint32)
            missing = not inside or bool(np.any(found == _ABSENT))
        else:
            # Searched in order, the ids take ten times less than in the
            # order of the links: each search then finds the cache lines of
            # the one before.
            order = np.argsort(wanted)
            ordered = wanted[order]
            rank = np.minimum(np.searchsorted(self.sorted_ids, ordered), max(len(self.sorted_ids) - 1, 0))
            missing = bool(len(wanted)) and bool(
                len(self.sorted_ids) == 0 or np.any(self.sorted_ids[rank] != ordered)
            )
            del ordered
            found = np.empty(len(wanted) if not missing else 0, np.uint32)
            if not missing:
                found[order] = self.index_of[rank]
        if missing:
            raise RuntimeError(f"internal error: a link's {what} has no index; did the input change between reads?")
        return found


def _graph(pieces: list[list[TablePiece]], starts: NDArray[np.int64]) -> Graph:
    """The pieces of every range, put together, and the id -> index table:
    the one task that holds the whole table, about twice its size while it
    copies the pieces."""
    ordered = sorted((p for group in pieces for p in group), key=lambda p: p.start)
    ids = np.empty(int(starts[-1]), dtype=np.int32)
    step_ts = np.empty(sum(len(p.step_ts) for p in ordered), dtype=np.int64)
    step_index = np.empty(len(step_ts), dtype=np.uint32)
    steps = 0
    for piece in ordered:
        ids[piece.start : piece.start + len(piece.ids)] = piece.ids
        # A timestamp that spans two ranges starts in the first.
        skip = int(steps > 0 and len(piece.step_ts) > 0 and piece.step_ts[0] == step_ts[steps - 1])
        count = len(piece.step_ts) - skip
        step_ts[steps : steps + count] = piece.step_ts[skip:]
        step_index[steps : steps + count] = piece.step_index[skip:]
        steps += count
    low = int(ids.min()) if len(ids) else 0
    span = int(ids.max()) - low + 1 if len(ids) else 0
    if span <= _DENSE_SLOTS_PER_NODE * len(ids):
        index_of = np.full(span, _ABSENT, dtype=np.uint32)
        index_of[ids.astype(np.int64) - low] = np.arange(len(ids), dtype=np.uint32)
        return Graph(ids, step_ts[:steps], step_index[:steps], low, index_of, None)
    by_id = np.argsort(ids)
    return Graph(ids, step_ts[:steps], step_index[:steps], low, by_id.astype(np.uint32), ids[by_id])


# ---------------------------------------------------------------------------
# Busy owners: sources split into stretches of time.


class OwnerSummary(NamedTuple):
    """An input partition's owners of more than bound / (inputs *
    _UNREPORTED_SHARE) link copies, their counts there, and a sample of
    their copies (owner and timestamp), each kept at _sample_rate(bound)."""

    ids: NDArray[np.int32]
    owned: NDArray[np.int64]
    sample_owners: NDArray[np.int32]
    sample_ts: NDArray[np.int64]


def _owner_summary(
    edges: Edges, offsets: NDArray[np.int64], part: int, is_directed: bool, bound: int, inputs: int
) -> OwnerSummary:
    owners, edge = _owned_copies(edges, is_directed)
    codes, ids = pd.factorize(owners)
    owned = np.bincount(codes, minlength=len(ids))
    busy = owned > bound / (inputs * _UNREPORTED_SHARE)
    hit = np.flatnonzero(busy[codes])
    rate = _sample_rate(bound)
    if rate < 1.0 and len(hit):
        # Which copies are kept depends on their positions alone.
        positions = offsets[part] + edge[hit].astype(np.int64)
        copy = (hit >= len(edges.sources)).astype(np.int64)
        hit = hit[_mix(2 * positions + copy) < np.uint64(rate * 2.0**64)]
    return OwnerSummary(
        ids[busy].astype(np.int32), owned[busy].astype(np.int64), owners[hit], edges.timestamps[edge[hit]]
    )


def _heavy_owners(summaries: list[OwnerSummary], bound: int, inputs: int) -> NDArray[np.int32]:
    """The owners that may have more link copies than a task holds, sorted:
    a partition that does not report an owner has at most
    bound / (inputs * _UNREPORTED_SHARE) of its copies."""
    ids = np.concatenate([p.ids for p in summaries]) if summaries else np.empty(0, np.int32)
    owned = np.concatenate([p.owned for p in summaries]) if summaries else np.empty(0, np.int64)
    order = np.argsort(ids, kind="stable")
    ids, owned = ids[order], owned[order]
    starts = _run_starts(ids)
    if len(starts) == 0:
        return np.empty(0, np.int32)
    unreported = (inputs - np.diff(np.append(starts, len(ids)))) * (bound / (inputs * _UNREPORTED_SHARE))
    most_owned = np.add.reduceat(owned, starts) + unreported
    return ids[starts][most_owned > bound].astype(np.int32)


def _salted(ids: NDArray[np.int32], salt: NDArray[np.int64]) -> NDArray[np.int64]:
    """A key per (node, salt): the id itself for salt 0, else above int32."""
    key = ids.astype(np.int64)
    spread = salt > 0
    key[spread] = (salt[spread].astype(np.int64) << 32) | (key[spread] & _LOW)
    return key


def _unsalted(keys: NDArray[np.int64]) -> NDArray[np.int32]:
    return (keys & _LOW).astype(np.uint32).view(np.int32)


def _mix(values: NDArray[np.int64]) -> NDArray[np.uint64]:
    """A well-spread 64-bit hash (splitmix64's finaliser)."""
    z = values.astype(np.uint64) + np.uint64(0x9E3779B97F4A7C15)
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def _owned_copies(edges: Edges, is_directed: bool) -> tuple[NDArray[np.int32], NDArray[np.intp]]:
    """The owner of each link copy and the edge it copies: the source's
    copies first, then (undirected) the targets' copies of links that are
    not self-loops."""
    sources, targets = edges.sources, edges.targets
    every = np.arange(len(sources))
    if is_directed:
        return sources, every
    other = np.flatnonzero(sources != targets)
    return np.concatenate([sources, targets[other]]), np.concatenate([every, other])


def _sample_rate(bound: int) -> float:
    """The share of a split source's link copies kept to place its
    stretches: about _SAMPLES_PER_STRETCH a stretch."""
    return min(1.0, _SAMPLES_PER_STRETCH / max(1.0, _STRETCH_SHARE * bound))


@dataclass(frozen=True)
class StretchPlan:
    """Where the split sources' stretches start: stretch k (from 0) of the
    source owners[o] holds its links at timestamps t with
    starts[first[o] + k - 1] <= t < starts[first[o] + k] (no bound below
    stretch 0 nor above the last)."""

    owners: NDArray[np.int32]  # sorted
    first: NDArray[np.int64]  # into starts, per owner, then the end
    starts: NDArray[np.int64]

    def ordinal(self, ids: NDArray[np.int32]) -> NDArray[np.int64]:
        """Each id's ordinal among the split sources, or -1."""
        if len(self.owners) == 0:
            return np.full(len(ids), -1, dtype=np.int64)
        at = np.minimum(np.searchsorted(self.owners, ids), len(self.owners) - 1)
        return np.where(self.owners[at] == ids, at, -1).astype(np.int64)

    def stretch(self, ordinals: NDArray[np.int64], timestamps: NDArray[np.int64]) -> NDArray[np.int64]:
        """The stretch of each link of a split source (by ordinal)."""
        stretches = np.empty(len(ordinals), dtype=np.int64)
        order = np.argsort(ordinals, kind="stable")
        for begin, end in _runs(ordinals[order]):
            mine = order[begin:end]
            owner = ordinals[mine[0]]
            starts = self.starts[self.first[owner] : self.first[owner + 1]]
            stretches[mine] = np.searchsorted(starts, timestamps[mine], side="right")
        return stretches

    def count(self, ordinals: NDArray[np.int64]) -> NDArray[np.int64]:
        return self.first[ordinals + 1] - self.first[ordinals] + 1


def _stretch_plan(summaries: list[OwnerSummary], bound: int, inputs: int) -> StretchPlan:
    """Cuts each heavy source's links into stretches of about
    _STRETCH_SHARE * bound links, at batch boundaries, from the sample."""
    heavy = _heavy_owners(summaries, bound, inputs)
    owners = np.concatenate([s.sample_owners for s in summaries]) if summaries else np.empty(0, np.int32)
    stamps = np.concatenate([s.sample_ts for s in summaries]) if summaries else np.empty(0, np.int64)
    if len(heavy) and len(owners):
        at = np.minimum(np.searchsorted(heavy, owners), len(heavy) - 1)
        kept = heavy[at] == owners
        owners, stamps = owners[kept], stamps[kept]
    else:
        owners, stamps = owners[:0], stamps[:0]
    order = np.lexsort((stamps, owners))
    owners, stamps = owners[order], stamps[order]
    per_sample = 1.0 / _sample_rate(bound)
    target = _STRETCH_SHARE * bound
    split: list[int] = []
    starts: list[NDArray[np.int64]] = []
    for begin, end in _runs(owners):
        values, counts = np.unique(stamps[begin:end], return_counts=True)
        links = np.cumsum(counts) * per_sample  # estimated links up to each timestamp
        cuts: list[int] = []
        done = 0.0
        while True:
            # The stretch ends with the first timestamp that fills it.
            last = int(np.searchsorted(links, done + target, side="left"))
            if last + 1 >= len(values):
                break
            cuts.append(int(values[last + 1]))
            done = float(links[last])
        if cuts:
            split.append(int(owners[begin]))
            starts.append(np.asarray(cuts, dtype=np.int64))
    sizes = np.array([len(s) for s in starts], dtype=np.int64)
    first = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    flat = np.concatenate(starts) if starts else np.empty(0, np.int64)
    return StretchPlan(np.asarray(split, dtype=np.int32), first, flat)


# ---------------------------------------------------------------------------
# 2. The link copies, by owner.

# A copy's unit (its owner, salted by its stretch where the owner is
# split), its far end's id, timestamp, input position and flags.
_OWNED = {"key": np.int64, "far": np.int32, "ts": np.int64, "pos": np.int64, "flags": np.uint8}


def _link_copies(
    edges: Edges, offsets: NDArray[np.int64], part: int, plan: StretchPlan, is_directed: bool, partitions: int
) -> tuple[Rows, ...]:
    """The link copies of one input partition, keyed by their unit, spread
    by unit over the `partitions` sampling tasks; and the
    history rows of the split owners' later stretches: each neighbour a
    split owner had here, at its first timestamp here, to every stretch
    after that timestamp's. Another partition may send a stretch the same
    neighbour: the stretch keeps the earliest."""
    sources, targets, timestamps, chosen = edges
    owners, edge = _owned_copies(edges, is_directed)
    held = len(sources)
    # Directed, every copy is its edge: the input's own columns, no copies.
    far = targets if is_directed else np.concatenate([targets, sources[edge[held:]]])
    stamps = timestamps if is_directed else timestamps[edge]
    positions = offsets[part] + edge.astype(np.int64)
    flags = np.zeros(len(owners), dtype=np.uint8)
    flags[:held] = _SOURCE_COPY | (_SAMPLED if chosen is None else np.where(chosen, _SAMPLED, 0))
    ordinal = plan.ordinal(owners)
    split = np.flatnonzero(ordinal >= 0)
    if len(split) == 0:
        key = owners.astype(np.int64)
        del owners, edge, ordinal, split
        buckets = _buckets(key, partitions)
        # Only the rows hold the columns now: each is freed once spread.
        whole: Rows = {"key": key, "far": far, "ts": stamps, "pos": positions, "flags": flags}
        del key, far, stamps, positions, flags
        return _spread(whole, buckets, partitions)
    stretch = np.zeros(len(owners), dtype=np.int64)
    stretch[split] = plan.stretch(ordinal[split], stamps[split])
    # Columns of the two kinds of row, concatenated once at the end.
    parts: list[tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.int64], NDArray[np.int64], NDArray[np.uint8]]]
    parts = [(_salted(owners, stretch), far, stamps, positions, flags)]

    pair_owner, pair_far, pair_ts, pair_stretch = ordinal[split], far[split], stamps[split], stretch[split]
    del stretch
    order = np.lexsort((pair_ts, pair_far, pair_owner))
    pair_owner, pair_far, pair_ts, pair_stretch = (a[order] for a in (pair_owner, pair_far, pair_ts, pair_stretch))
    new = np.ones(len(order), dtype=bool)
    new[1:] = (pair_owner[1:] != pair_owner[:-1]) | (pair_far[1:] != pair_far[:-1])
    pair_owner, pair_far, pair_ts, pair_stretch = (a[new] for a in (pair_owner, pair_far, pair_ts, pair_stretch))
    later = plan.count(pair_owner) - 1 - pair_stretch
    rows = np.repeat(np.arange(len(pair_owner)), later)
    within = np.arange(len(rows)) - np.repeat(np.cumsum(later) - later, later)
    parts.append(
        (
            _salted(plan.owners[pair_owner[rows]], pair_stretch[rows] + 1 + within),
            pair_far[rows],
            pair_ts[rows],
            np.zeros(len(rows), dtype=np.int64),
            np.full(len(rows), _HISTORY << _KIND_SHIFT, dtype=np.uint8),
        )
    )
    del owners, edge, far, stamps, positions, flags, ordinal, split
    del pair_owner, pair_far, pair_ts, pair_stretch, later, rows, within
    # One column at a time, each dropped from the parts once joined.
    columns = [list(column) for column in zip(*parts, strict=True)]
    del parts
    copies: Rows = {}
    for name, column in zip(_OWNED, columns, strict=True):
        copies[name] = np.concatenate(column)
        column.clear()
    del columns
    buckets = _buckets(copies["key"], partitions)
    return _spread(copies, buckets, partitions)


# ---------------------------------------------------------------------------
# 3. Sampling.


class _Rows(NamedTuple):
    positives: NDArray[np.int64]
    sources: NDArray[np.int32]
    targets: NDArray[np.int32]
    timestamps: NDArray[np.int64]
    negatives: list[NDArray[np.int32]]  # n per positive, flat, in chunks
    chunk_rows: list[int]


def _sample_owners(
    pieces: list[Rows],
    graph: Graph,
    is_directed: bool,
    n: int,
    pct: float,
    seed: int,
    layout: str,
    with_positive: bool,
) -> tuple[pd.DataFrame, pd.DataFrame]:
    """Samples one partition: the links of its units (owners, and stretches
    of split owners). The owners' whole links go in one run; each later
    stretch of a split owner in a run of its own, with its history. Arrays
    are dropped as soon as they are used: a task holds about 50 bytes a
    link besides its negatives."""
    frame = _joined(pieces, _OWNED)
    key, far_ids, stamps, positions, flags = (frame[name] for name in _OWNED)
    del frame
    kind = flags >> _KIND_SHIFT
    history = np.flatnonzero(kind == _HISTORY)
    history_keys, history_items, history_ts = np.empty(0, np.int64), np.empty(0, np.uint32), np.empty(0, np.int64)
    if len(history):
        items = graph.index(far_ids[history], "neighbour")
        by_unit = np.lexsort((stamps[history], items, key[history]))
        history_keys = key[history][by_unit]
        history_items = items[by_unit]
        history_ts = stamps[history][by_unit]
        is_link = kind == _LINK
        key, flags, far_ids, stamps, positions = (a[is_link] for a in (key, flags, far_ids, stamps, positions))
        del items, by_unit, is_link
    del kind, history

    # The links' own relabelling, from the worker's table.
    owner = graph.index(_unsalted(key), "owner")
    far = graph.index(far_ids, "far end")
    del far_ids
    # Run 0: every unit whose history starts empty; then each later stretch.
    later = key >= (np.int64(1) << 32)
    stretch_units = np.unique(key[later])
    run: NDArray[np.int32] | None = None
    if len(stretch_units):
        run = np.zeros(len(key), dtype=np.int32)
        run[later] = 1 + np.searchsorted(stretch_units, key[later])
    del key, later
    link_flags = flags
    own = (link_flags & _SOURCE_COPY) != 0
    sources = np.where(own, owner, far)
    targets = np.where(own, far, owner)
    del owner, far
    # Timestamp order, input order within a timestamp; the source's copy
    # first, so that where both copies of a link are here it is the one
    # kept. Directed links of an input in timestamp order come in order.
    if run is not None or not is_directed or not _in_order(stamps, positions):
        order = np.lexsort(
            ((~own, positions, stamps) if not is_directed else (positions, stamps))
            + ((run,) if run is not None else ())
        )
        sources = sources[order]
        targets = targets[order]
        stamps = stamps[order]
        positions = positions[order]
        link_flags = link_flags[order]
        if run is not None:
            run = run[order]
        del order
    del own
    if not is_directed and len(positions):
        keep = np.ones(len(positions), dtype=bool)
        keep[1:] = positions[1:] != positions[:-1]
        if run is not None:
            keep[1:] |= run[1:] != run[:-1]
        sources, targets, stamps, positions, link_flags = (
            a[keep] for a in (sources, targets, stamps, positions, link_flags)
        )
        if run is not None:
            run = run[keep]
        del keep
    chosen = (link_flags & _SAMPLED) != 0

    counts = np.zeros(len(LINE_KINDS), dtype=np.int64)
    total = int(np.count_nonzero(chosen))
    rows = _Rows(
        np.empty(0, np.int64), np.empty(0, np.int32), np.empty(0, np.int32), np.empty(0, np.int64), [], []
    )
    done = 0
    for begin, end in _runs(run) if run is not None else [(0, len(positions))]:
        picked = chosen[begin:end]
        if not picked.any():
            continue
        preload: dict[str, NDArray[np.uint32]] = {}
        if run is not None and run[begin] > 0:
            unit = stretch_units[run[begin] - 1]
            lo, hi = np.searchsorted(history_keys, [unit, unit + 1])
            held, held_ts = history_items[lo:hi], history_ts[lo:hi]
            # Each neighbour once, at its earliest timestamp (rows come by
            # neighbour, then timestamp), then in the order of first links.
            new = np.ones(len(held), dtype=bool)
            new[1:] = held[1:] != held[:-1]
            held, held_ts = held[new], held_ts[new]
            first_links = np.lexsort((held, held_ts))
            # A later stretch's run holds its owner's links alone.
            holder = sources[begin] if link_flags[begin] & _SOURCE_COPY else targets[begin]
            preload = {"history_owners": np.full(len(held), holder), "history_items": held[first_links]}
        times = stamps[begin:end]
        _, negatives, kinds = _partition.sample_partition(
            sources[begin:end],
            targets[begin:end],
            times,
            picked.view(np.uint8),
            graph.known(times[_run_starts(times)]),
            graph.ids,
            is_directed,
            n,
            pct,
            seed=seed,
            keys=positions[begin:end],
            with_sources=False,
            **preload,
        )
        counts += kinds
        piece: tuple[NDArray[Any], ...] = (
            positions[begin:end][picked],
            graph.ids[sources[begin:end][picked]],
            graph.ids[targets[begin:end][picked]],
            times[picked],
        )
        if not done and len(piece[0]) == total:
            rows = _Rows(piece[0], piece[1], piece[2], piece[3], [], [])
        else:
            # Several runs fill one set of columns: concatenating their
            # pieces would hold them twice.
            if not done:
                rows = _Rows(
                    np.empty(total, np.int64), np.empty(total, np.int32), np.empty(total, np.int32),
                    np.empty(total, np.int64), [], [],
                )
            columns: tuple[NDArray[Any], ...] = (rows.positives, rows.sources, rows.targets, rows.timestamps)
            for column, values in zip(columns, piece, strict=True):
                column[done : done + len(values)] = values
        done += len(piece[0])
        rows.negatives.append(negatives)
        rows.chunk_rows.append(len(piece[0]))
        del negatives, piece

    return _in_layout(rows, n, layout, with_positive), pd.DataFrame([counts], columns=list(LINE_KINDS))


def _in_order(stamps: NDArray[np.int64], positions: NDArray[np.int64]) -> bool:
    """Whether (timestamp, position) rises from each link to the next: one
    byte a link where a sort would take 8 and a copy of every column."""
    if len(stamps) < 2:
        return True
    later = stamps[1:] > stamps[:-1]
    later |= (stamps[1:] == stamps[:-1]) & (positions[1:] > positions[:-1])
    return bool(later.all())


def _in_layout(rows: _Rows, n: int, layout: str, with_positive: bool) -> pd.DataFrame:
    if layout == "positives":
        return pd.DataFrame(
            {
                "positive": rows.positives,
                "source": rows.sources,
                "target": rows.targets,
                "timestamp": rows.timestamps,
                "negatives": _list_column(rows.negatives, n, rows.chunk_rows),
            },
            copy=False,
        )
    count = len(rows.positives)
    columns: dict[str, NDArray[Any]] = {
        "positive": np.repeat(rows.positives, n),
        "slot": np.tile(np.arange(n, dtype=np.int32), count),
        "source": np.repeat(rows.sources, n),
        "target": np.concatenate(rows.negatives) if rows.negatives else np.empty(0, dtype=np.int32),
    }
    if with_positive:
        columns["positive_target"] = np.repeat(rows.targets, n)
        columns["positive_timestamp"] = np.repeat(rows.timestamps, n)
    return pd.DataFrame(columns, copy=False)
