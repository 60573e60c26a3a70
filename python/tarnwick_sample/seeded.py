"""Seeded negatives: the same edges, arguments and seed give the same
negatives, bit for bit, on any number of cores, in any process, and on a
Dask cluster (``tarnwick_sample.distributed``)::

    from tarnwick_sample import sample_negatives
    neg_sources, neg_targets = sample_negatives(
        sources, targets, timestamps, is_directed=True,
        num_negatives_per_positive=20, seed=42)

Every draw is keyed by the seed, the positive edge's position in the input
and the slot, with a counter-based generator (Philox4x64-10), so it does not
depend on which thread, window or worker made it.
"""

from __future__ import annotations

import logging
import numbers
import operator
import secrets
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tarnwick_sample import _partition
from tarnwick_sample._values import as_ids, as_timestamps

__all__ = ["LINE_KINDS", "SampledRows", "sample_negatives", "sample_rows"]

logger = logging.getLogger("tarnwick_sample")

# The kinds of line the unseeded function writes, in the native core's
# order: its two fallbacks and its two warnings of an empty pool.
LINE_KINDS = ("first_ever_fallback", "known_fallback", "empty_historical_pool", "empty_random_pool")
_RECORDS = {
    "first_ever_fallback": (
        logging.INFO,
        "%d random-candidate requests in the first batch fell back to all nodes (no node is known yet)",
    ),
    "known_fallback": (
        logging.INFO,
        "%d random-candidate requests fell back to all nodes (the source is linked to every known node)",
    ),
    "empty_historical_pool": (
        logging.WARNING,
        "%d edges found no candidates for historical negatives; their historical slots hold target 0",
    ),
    "empty_random_pool": (
        logging.WARNING,
        "%d edges found no candidates for random negatives; their random slots hold target 0",
    ),
}
_SEED_BOUND = 1 << 64


class SampledRows(NamedTuple):
    """The rows of a seeded call: n per sampled edge, in timestamp order
    (input order within a timestamp), historical slots first."""

    sources: NDArray[np.int32]
    targets: NDArray[np.int32]
    # The input position of each sampled edge, in row order: row r belongs
    # to the edge at positives[r // n].
    positives: NDArray[np.int64]
    # How many of each kind of line (LINE_KINDS) the call would have written.
    counts: dict[str, int]
    seed: int


def _check_seed(seed: Any) -> int:
    if seed is None:
        return secrets.randbits(64)
    if isinstance(seed, bool):
        raise TypeError("seed must be an integer, not bool")
    try:
        value = operator.index(seed)
    except TypeError:
        raise TypeError(f"seed must be an integer, not {type(seed).__name__}") from None
    if not 0 <= value < _SEED_BOUND:
        raise ValueError(f"seed must be in [0, 2**64), got {value}")
    return value


def _check_directed(value: Any) -> bool:
    # As the function takes it: None is false, and anything with a truth
    # value as a number (bool, NumPy's bool, int, float); not a string.
    if value is None:
        return False
    if isinstance(value, (bool, np.bool_, numbers.Number)):
        return bool(value)
    raise TypeError(f"is_directed must be a bool, not {type(value).__name__}")


def _check_count(value: Any) -> int:
    if isinstance(value, float):
        raise TypeError("num_negatives_per_positive must be an integer, not float")
    try:
        count = operator.index(value)
    except TypeError:
        raise TypeError(f"num_negatives_per_positive must be an integer, not {type(value).__name__}") from None
    if not -(1 << 31) <= count < (1 << 31):
        raise TypeError(f"num_negatives_per_positive must fit in 32 bits, got {count}")
    return count


def _check_flags(sampled: Any, size: int) -> NDArray[np.uint8]:
    if sampled is None:
        return np.empty(0, dtype=np.uint8)
    flags = np.asarray(sampled)
    if flags.dtype != np.bool_:
        raise TypeError(f"sampled must be a boolean array, not {flags.dtype}")
    if flags.ndim != 1 or flags.size != size:
        raise ValueError(f"sampled must hold one value per edge ({size}), got shape {flags.shape}")
    return np.ascontiguousarray(flags).view(np.uint8)


def sample_rows(
    sources: ArrayLike,
    targets: ArrayLike,
    timestamps: ArrayLike,
    *,
    is_directed: bool,
    num_negatives_per_positive: int,
    historical_negative_percentage: float = 0.5,
    seed: int | None = None,
    sampled: ArrayLike | None = None,
) -> SampledRows:
    """As :func:`sample_negatives`, with each row block's positive edge,
    the line counts and the seed used (drawn when `seed` is None)."""
    return _sample(
        sources,
        targets,
        timestamps,
        is_directed,
        num_negatives_per_positive,
        historical_negative_percentage,
        seed,
        sampled,
        with_positives=True,
    )


def sample_negatives(
    sources: ArrayLike,
    targets: ArrayLike,
    timestamps: ArrayLike,
    *,
    is_directed: bool,
    num_negatives_per_positive: int,
    historical_negative_percentage: float = 0.5,
    seed: int | None = None,
    sampled: ArrayLike | None = None,
) -> tuple[NDArray[np.int32], NDArray[np.int32]]:
    """Sample negative edges for temporal graphs, reproducibly.

    The same candidate sets and row layout as
    ``tarnwick.collect_all_negatives_by_timestamp``: the positive edges
    stably sorted by timestamp, n rows each, the first
    ``int(n * historical_negative_percentage)`` of them historical. Returns
    (negative sources, negative targets), two int32 arrays.

    `seed` is an int in [0, 2**64); the same edges in the same order, the
    same arguments and the same seed give the same negatives on any number
    of cores, in any process, and on the Dask path. ``seed=None`` draws a
    seed from the operating system's entropy. `sampled` (a boolean array,
    one value per edge) chooses the edges that get negatives; the others
    only feed the history, so the rows hold n rows for each chosen edge, in
    the same order.

    Writes nothing to standard output: the fallbacks (INFO) and the empty
    pools (WARNING) are logged with their counts by the logger
    ``tarnwick_sample`` at the end of the call. Releases the interpreter
    lock while it samples.

    Raises the function's errors, and ValueError naming the argument for
    ids outside int32, timestamps outside int64, NaN and values that are
    not integers (which the function's forced cast would alter).
    """
    rows = _sample(
        sources,
        targets,
        timestamps,
        is_directed,
        num_negatives_per_positive,
        historical_negative_percentage,
        seed,
        sampled,
        with_positives=False,
    )
    return rows.sources, rows.targets


def _sample(
    sources: ArrayLike,
    targets: ArrayLike,
    timestamps: ArrayLike,
    is_directed: bool,
    num_negatives_per_positive: int,
    historical_negative_percentage: float,
    seed: int | None,
    sampled: ArrayLike | None,
    *,
    with_positives: bool,
) -> SampledRows:
    n = _check_count(num_negatives_per_positive)
    pct = float(historical_negative_percentage)
    chosen = _check_seed(seed)
    src = as_ids(sources, "sources")
    dst = as_ids(targets, "targets")
    times = as_timestamps(timestamps, "timestamps")
    flags = _check_flags(sampled, src.size if src.ndim == 1 else -1)
    neg_sources, neg_targets, positives, kinds = _partition.sample_seeded(
        src, dst, times, flags, _check_directed(is_directed), n, pct, chosen, with_positives=with_positives
    )
    counts = dict(zip(LINE_KINDS, (int(k) for k in kinds), strict=True))
    _log(counts)
    return SampledRows(neg_sources, neg_targets, positives, counts, chosen)


def _log(counts: dict[str, int]) -> None:
    for kind, count in counts.items():
        if count:
            level, text = _RECORDS[kind]
            logger.log(level, text, count)
