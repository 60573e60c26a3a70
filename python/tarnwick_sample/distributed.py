"""Negative edges of graphs too large for one machine, sampled on a Dask
cluster with the same rules as ``tarnwick.collect_all_negatives_by_timestamp``::

    import dask.dataframe as dd
    from tarnwick_sample.distributed import sample_negatives

    edges = dd.read_parquet("edges/")
    negatives = sample_negatives(edges, is_directed=True, num_negatives_per_positive=20)
    negatives.to_parquet("negatives/", write_index=False)

A source's draws at a timestamp depend only on its own links, on how many
nodes were first seen before that timestamp and on the id table. So the
sampling takes two global steps, then works the sources apart:

1. the first timestamp of every node, reduced to one table (the id table,
   numbered by first appearance, and each node's first timestamp), which
   every sampling task receives: 20 bytes a node;
2. a shuffle of the links by source (in undirected mode a link goes to both
   of its endpoints), so that each partition holds all the links of its
   sources;
3. each partition sampled on its own by the native core.

Workers write no console lines. ``return_counts=True`` also gives the count
of each kind of line the single-machine call would have written (its
fallbacks and its empty pools), as a lazy Series.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import NDArray

try:
    import dask.dataframe as dd
    from dask.delayed import delayed
except ImportError as error:  # pragma: no cover - exercised in a child without Dask
    raise ImportError(
        "tarnwick_sample.distributed needs Dask; install it with the extra: pip install 'tarnwick[dask]'"
    ) from error

import tarnwick
from tarnwick_sample import _partition

__all__ = ["LINE_KINDS", "NEGATIVE_COLUMNS", "EdgeValueError", "sample_negatives"]

# The lines the single-machine call writes, in the native core's order:
# "First-ever batch — fallback used.", "src=<s> connected to all known
# nodes — fallback used.", and the two "Could not found candidates for ..."
# warnings of an empty historical or random pool.
LINE_KINDS = ("first_ever_fallback", "known_fallback", "empty_historical_pool", "empty_random_pool")
NEGATIVE_COLUMNS = {"positive": np.int64, "slot": np.int32, "source": np.int32, "target": np.int32}
# The rest of the positive edge, for the command line's Parquet output.
POSITIVE_COLUMNS = {"positive_target": np.int32, "positive_timestamp": np.int64}
_LINK_COLUMNS = {
    "owner": np.int32,
    "source": np.int32,
    "target": np.int32,
    "timestamp": np.int64,
    "positive": np.int64,
}
_INT32 = (np.iinfo(np.int32).min, np.iinfo(np.int32).max)
_INT64 = (np.iinfo(np.int64).min, np.iinfo(np.int64).max)
# Partial first-seen tables merged per task while reducing them to one.
_FAN_IN = 8
# Negatives per link that a result partition holds at most per link of an
# input partition: the shuffle makes ceil(n / 4) result partitions for each
# input one, so that a result partition (20 bytes a negative) stays within a
# few times its input partition.
_NEGATIVES_PER_INPUT_LINK = 4


def sample_negatives(
    edges: dd.DataFrame,
    *,
    is_directed: bool,
    num_negatives_per_positive: int,
    historical_negative_percentage: float = 0.5,
    source: str = "source",
    target: str = "target",
    timestamp: str = "timestamp",
    npartitions: int | None = None,
    return_counts: bool = False,
) -> Any:
    """Sample negative edges for the positive edges of a Dask DataFrame.

    Same rules as ``tarnwick.collect_all_negatives_by_timestamp`` on the
    same edges: every row from its exact candidate set, uniform independent
    draws with replacement, exactly n rows per positive edge, and target 0
    where a pool is empty.

    Returns a lazy DataFrame with one row per negative: ``positive`` (int64,
    the positive edge's position in `edges`, counted over its partitions in
    order), ``slot`` (int32, 0 to n - 1, historical slots first), ``source``
    and ``target`` (int32). Rows come in no defined order; sorted by
    (positive, slot) they are the single-machine layout. With
    `return_counts`, returns (negatives, counts): counts is a lazy Series
    of the number of lines of each of LINE_KINDS; compute both in one
    pass, ``dask.compute(negatives.to_parquet(path, compute=False), counts)``,
    or the sampling runs twice, with different draws.

    Argument errors are raised here, with the module's messages. Ids outside
    int32, timestamps outside int64, values that are not integers and
    missing values raise ValueError naming the column when the result is
    computed. `npartitions` sets the number of result partitions (by
    default ceil(n / 4) for each partition of `edges`).
    """
    _check_arguments(is_directed, num_negatives_per_positive, historical_negative_percentage)
    n = int(num_negatives_per_positive)
    pct = float(historical_negative_percentage)
    is_directed = bool(is_directed)
    if not isinstance(edges, dd.DataFrame):
        raise TypeError(f"edges must be a dask.dataframe.DataFrame, not {type(edges).__name__}")
    names = (source, target, timestamp)
    if len(set(names)) != 3:
        raise ValueError("source, target and timestamp must name three different columns")
    for name in names:
        if name not in edges.columns:
            raise ValueError(f"edges has no column {name!r} (its columns: {', '.join(map(str, edges.columns))})")
    if npartitions is not None and (not isinstance(npartitions, int) or npartitions < 1):
        raise ValueError(f"npartitions must be a positive integer, got {npartitions!r}")
    negatives, counts = _sample(edges, names, is_directed, n, pct, npartitions, with_positive=False)
    return (negatives, counts) if return_counts else negatives


def _check_arguments(is_directed: Any, n: Any, pct: Any) -> None:
    # The module itself checks the types, with its own messages; without
    # edges it stops there. The rest is what its first batch would raise.
    empty = np.empty(0, dtype=np.int32)
    tarnwick.collect_all_negatives_by_timestamp(empty, empty, np.empty(0, dtype=np.int64), is_directed, n, pct)
    _partition.check_arguments(n, pct)


def _sample(
    edges: dd.DataFrame,
    names: Sequence[str],
    is_directed: bool,
    n: int,
    pct: float,
    npartitions: int | None,
    *,
    with_positive: bool,
) -> tuple[dd.DataFrame, dd.Series]:
    # Every step starts from these partitions, each computed once, so even
    # an input that differs from one read to the next stays consistent.
    parts = edges[list(names)].to_delayed()
    arrays = [delayed(_edge_arrays, pure=True)(part, names) for part in parts]
    offsets = delayed(_offsets, pure=True)([delayed(_length, pure=True)(a) for a in arrays])

    seen = [delayed(_first_seen, pure=True)(a) for a in arrays]
    while len(seen) > 1:
        seen = [delayed(_merge_first_seen, pure=True)(seen[i : i + _FAN_IN]) for i in range(0, len(seen), _FAN_IN)]
    table = delayed(_node_table, pure=True)(seen[0])

    links = dd.from_delayed(
        [delayed(_owned_links, pure=True)(a, offsets, i, is_directed) for i, a in enumerate(arrays)],
        meta=_empty_frame(_LINK_COLUMNS),
        verify_meta=False,
    )
    if npartitions is None:
        npartitions = len(parts) * max(1, math.ceil(n / _NEGATIVES_PER_INPUT_LINK))
    shuffled = links.shuffle(on="owner", npartitions=npartitions).to_delayed()
    # Not pure: two samplings of the same edges must draw apart, even when
    # computed together.
    results = [
        delayed(_sample_links, pure=False, nout=2)(piece, table, is_directed, n, pct, with_positive)
        for piece in shuffled
    ]
    columns = dict(NEGATIVE_COLUMNS, **(POSITIVE_COLUMNS if with_positive else {}))
    negatives = dd.from_delayed([r[0] for r in results], meta=_empty_frame(columns), verify_meta=False)
    counts = dd.from_delayed(
        [r[1] for r in results], meta=_empty_frame(dict.fromkeys(LINE_KINDS, np.int64)), verify_meta=False
    ).sum()
    return negatives, counts


class EdgeValueError(ValueError):
    """A value of the edges that the sampler cannot take as it stands."""


def _empty_frame(columns: dict[str, Any]) -> pd.DataFrame:
    return pd.DataFrame({name: np.empty(0, dtype=dtype) for name, dtype in columns.items()})


def _column(frame: pd.DataFrame, name: str, bounds: tuple[int, int], dtype: type) -> NDArray[Any]:
    """A column as `dtype`, refusing what a forced cast would change."""
    column = frame[name]
    if column.isna().any():
        raise EdgeValueError(f"column {name!r} has missing values")
    values = column.to_numpy()
    numeric = np.issubdtype(values.dtype, np.integer) or np.issubdtype(values.dtype, np.floating)
    if values.dtype == np.bool_ or not numeric:
        raise EdgeValueError(f"column {name!r} must hold integers, not {column.dtype}")
    if values.size == 0:
        return np.asarray(values, dtype=dtype)
    if np.issubdtype(values.dtype, np.floating):
        if not np.all(np.isfinite(values)) or np.any(values != np.trunc(values)):
            raise EdgeValueError(f"column {name!r} holds values that are not integers")
        # A float of 2**63 or more is outside int64 however it compares.
        low, high = values.min(), values.max()
        if low < float(bounds[0]) or high >= float(bounds[1]) + 1.0:
            raise EdgeValueError(f"column {name!r} holds values outside the range {bounds[0]} to {bounds[1]}")
        return np.asarray(values, dtype=dtype)
    low, high = int(values.min()), int(values.max())
    if low < bounds[0] or high > bounds[1]:
        raise EdgeValueError(f"column {name!r} holds values outside the range {bounds[0]} to {bounds[1]}")
    return np.asarray(values, dtype=dtype)


EdgeArrays = tuple[NDArray[np.int32], NDArray[np.int32], NDArray[np.int64]]


def _edge_arrays(frame: pd.DataFrame, names: Sequence[str]) -> EdgeArrays:
    source, target, timestamp = names
    return (
        _column(frame, source, _INT32, np.int32),
        _column(frame, target, _INT32, np.int32),
        _column(frame, timestamp, _INT64, np.int64),
    )


def _length(arrays: EdgeArrays) -> int:
    return len(arrays[0])


def _offsets(lengths: list[int]) -> NDArray[np.int64]:
    return np.concatenate([[0], np.cumsum(lengths, dtype=np.int64)])[:-1]


def _min_by_id(ids: NDArray[np.int32], times: NDArray[np.int64]) -> tuple[NDArray[np.int32], NDArray[np.int64]]:
    order = np.lexsort((times, ids))
    ids, times = ids[order], times[order]
    first = np.ones(len(ids), dtype=bool)
    first[1:] = ids[1:] != ids[:-1]
    return ids[first], times[first]


def _first_seen(arrays: EdgeArrays) -> tuple[NDArray[np.int32], NDArray[np.int64]]:
    sources, targets, timestamps = arrays
    return _min_by_id(np.concatenate([sources, targets]), np.concatenate([timestamps, timestamps]))


def _merge_first_seen(
    tables: list[tuple[NDArray[np.int32], NDArray[np.int64]]],
) -> tuple[NDArray[np.int32], NDArray[np.int64]]:
    return _min_by_id(np.concatenate([t[0] for t in tables]), np.concatenate([t[1] for t in tables]))


@dataclass(frozen=True)
class NodeTable:
    """The whole graph's nodes, numbered by first appearance (first
    timestamp, then id): what every sampling task receives."""

    ids: NDArray[np.int32]  # index -> id
    first_seen: NDArray[np.int64]  # index -> first timestamp, ascending
    sorted_ids: NDArray[np.int32]  # ids ascending
    sorted_index: NDArray[np.uint32]  # the index of each of sorted_ids

    def index(self, ids: NDArray[np.int32]) -> NDArray[np.uint32]:
        return self.sorted_index[np.searchsorted(self.sorted_ids, ids)]

    def known(self, timestamps: NDArray[np.int64]) -> NDArray[np.uint32]:
        """How many nodes were first seen before each timestamp."""
        return np.searchsorted(self.first_seen, timestamps, side="left").astype(np.uint32)


def _node_table(seen: tuple[NDArray[np.int32], NDArray[np.int64]]) -> NodeTable:
    sorted_ids, first = seen
    order = np.lexsort((sorted_ids, first))
    sorted_index = np.empty(len(order), dtype=np.uint32)
    sorted_index[order] = np.arange(len(order), dtype=np.uint32)
    return NodeTable(sorted_ids[order], first[order], sorted_ids, sorted_index)


def _owned_links(arrays: EdgeArrays, offsets: NDArray[np.int64], part: int, is_directed: bool) -> pd.DataFrame:
    """The links of one input partition keyed by the node whose partition
    needs them: its source, and in undirected mode its target too."""
    sources, targets, timestamps = arrays
    positives = offsets[part] + np.arange(len(sources), dtype=np.int64)
    owners = sources
    if not is_directed:
        # A self-loop goes to its one node once.
        other = sources != targets
        owners = np.concatenate([sources, targets[other]])
        sources, targets = np.concatenate([sources, sources[other]]), np.concatenate([targets, targets[other]])
        timestamps = np.concatenate([timestamps, timestamps[other]])
        positives = np.concatenate([positives, positives[other]])
    return pd.DataFrame(
        {"owner": owners, "source": sources, "target": targets, "timestamp": timestamps, "positive": positives}
    )


def _sample_links(
    links: pd.DataFrame, table: NodeTable, is_directed: bool, n: int, pct: float, with_positive: bool
) -> tuple[pd.DataFrame, pd.DataFrame]:
    """Samples one partition: all the links of its sources, with those of
    others that end at them (undirected). Its own links are sampled."""
    owners = links["owner"].to_numpy()
    sources = links["source"].to_numpy()
    targets = links["target"].to_numpy()
    timestamps = links["timestamp"].to_numpy()
    positives = links["positive"].to_numpy()
    sampled = owners == sources
    if not is_directed:
        # A link between two sources of this partition came once for each:
        # only its sampled copy stays.
        keep = sampled | ~np.isin(positives, positives[sampled])
        sources, targets, timestamps, positives, sampled = (
            a[keep] for a in (sources, targets, timestamps, positives, sampled)
        )
    # Timestamp order, input order within a timestamp, as the whole call.
    order = np.lexsort((positives, timestamps))
    sources, targets, timestamps, positives, sampled = (
        a[order] for a in (sources, targets, timestamps, positives, sampled)
    )
    starts = np.flatnonzero(np.diff(timestamps, prepend=timestamps[:1] - 1))  # each batch's first link
    neg_sources, neg_targets, counts = _partition.sample_partition(
        table.index(sources),
        table.index(targets),
        timestamps,
        sampled.view(np.uint8),
        table.known(timestamps[starts]),
        table.ids,
        is_directed,
        n,
        pct,
    )
    rows = int(np.count_nonzero(sampled))
    columns: dict[str, NDArray[Any]] = {
        "positive": np.repeat(positives[sampled], n),
        "slot": np.tile(np.arange(n, dtype=np.int32), rows),
        "source": neg_sources,
        "target": neg_targets,
    }
    if with_positive:
        columns["positive_target"] = np.repeat(targets[sampled], n)
        columns["positive_timestamp"] = np.repeat(timestamps[sampled], n)
    return pd.DataFrame(columns), pd.DataFrame([counts], columns=list(LINE_KINDS))


