"""Checked by mypy --strict (tests/test_typing.py, scripts/check.sh), never
run: every way of calling the function that the stub must accept, and the
types it must give back. A stub that got any of them wrong fails the check."""

from __future__ import annotations

import array

import numpy as np
from numpy.typing import NDArray

import tarnwick
from tarnwick_sample import Edges, read_edges


def by_position() -> tuple[NDArray[np.int32], NDArray[np.int32]]:
    return tarnwick.collect_all_negatives_by_timestamp([1, 2], [2, 3], [10, 20], True, 4)


def by_keyword_with_other_inputs() -> NDArray[np.int32]:
    sources = np.array([1, 2], dtype=np.int64)
    targets = array.array("i", [2, 3])
    timestamps = memoryview(array.array("q", [10, 20]))
    neg_sources, neg_targets = tarnwick.collect_all_negatives_by_timestamp(
        sources=sources,
        targets=targets,
        timestamps=timestamps,
        is_directed=False,
        num_negatives_per_positive=np.int32(3),
        historical_negative_percentage=np.float32(0.25),
    )
    rows: int = neg_sources.shape[0]
    assert rows == neg_targets.shape[0]
    first: np.int32 = neg_targets[0]
    del first
    return neg_targets


def from_a_file(path: str) -> NDArray[np.int32]:
    edges: Edges = read_edges(path, columns=("src", "dst", 2))
    sources, targets, timestamps = edges
    return tarnwick.collect_all_negatives_by_timestamp(sources, targets, timestamps, True, 1, 1.0)[1]


def refused() -> None:
    # Each ignore must be needed (--strict warns of unused ones): a stub that
    # accepted these calls would fail the check.
    tarnwick.collect_all_negatives_by_timestamp([1], [2], [3], True, 2.0)  # type: ignore[arg-type]
    tarnwick.collect_all_negatives_by_timestamp([1], [2], [3], True)  # type: ignore[call-arg]
    tarnwick.collect_all_negatives_by_timestamp([1], [2], [3], True, 1, "0.5")  # type: ignore[arg-type]
