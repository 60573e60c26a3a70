"""Batching by timestamp: row order, input views and what each batch sees."""

import numpy as np
import pytest

from model import check_result
from tarnwick import collect_all_negatives_by_timestamp as sample


@pytest.mark.parametrize(
    "timestamps, order",
    [
        ([5, 3, 5], [1, 0, 2]),
        ([-1, 2, -7, 0], [2, 0, 3, 1]),  # signed comparison
        ([4, 4, 4], [0, 1, 2]),  # one batch keeps input order
        ([2**63 - 1, -(2**63), 0], [1, 2, 0]),
    ],
)
def test_rows_grouped_by_ascending_timestamp_in_input_order(timestamps, order):
    sources = np.array([10, 20, 30, 40][: len(timestamps)], dtype=np.int32)
    targets = sources + 1
    n = 2
    src, tgt = sample(sources, targets, timestamps, True, n)
    assert src.tolist() == np.repeat(sources[order], n).tolist()
    check_result((src, tgt), sources, targets, timestamps, True, n)


# The sortedness check reads the timestamps in pieces of 2**18 on all
# threads: a descent between two pieces must be seen as one inside a piece.
PIECE = 2**18


@pytest.mark.parametrize("descent", [PIECE - 1, PIECE, 17], ids=["across-pieces", "after", "inside"])
def test_one_descent_in_a_long_input_is_sorted(descent):
    count = PIECE + 1000
    timestamps = np.arange(count, dtype=np.int64)
    timestamps[[descent, descent + 1]] = timestamps[[descent + 1, descent]]
    sources = np.arange(count, dtype=np.int32)
    src, _ = sample(sources, sources + 1, timestamps, True, 1)
    assert np.array_equal(src, sources[np.argsort(timestamps, kind="stable")])


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a[::2],
        lambda a: a[::-1],
        lambda a: a[1::3][::-1],
        lambda a: a.reshape(6, 4)[:, 1],  # a column of a 2-D array
    ],
    ids=["every-second", "reversed", "reversed-every-third", "column"],
)
def test_non_contiguous_views_are_read_element_by_element(view):
    rng = np.random.default_rng(7)
    base_sources = rng.integers(0, 40, 24).astype(np.int32)
    base_targets = rng.integers(0, 40, 24).astype(np.int32)
    base_timestamps = rng.integers(0, 5, 24).astype(np.int64)
    sources, targets, timestamps = (view(a) for a in (base_sources, base_targets, base_timestamps))
    assert sources.strides[0] != sources.itemsize
    n = 3
    result = sample(sources, targets, timestamps, False, n)
    order = np.argsort(timestamps, kind="stable")
    assert result[0].tolist() == np.repeat(sources[order], n).tolist()
    check_result(result, sources, targets, timestamps, False, n)


def test_repeated_edge_gets_its_own_negatives():
    # The same positive edge twice in one batch: 2 x n rows, both valid.
    src, tgt = sample([1, 1, 2, 3], [2, 2, 3, 4], [1, 1, 0, 0], True, 4, 0.0)
    assert src.tolist() == [2] * 4 + [3] * 4 + [1] * 8
    check_result((src, tgt), [1, 1, 2, 3], [2, 2, 3, 4], [1, 1, 0, 0], True, 4, 0.0)


def test_node_seen_only_as_target_is_a_candidate():
    # 9 occurs only as a target, in the last batch; the first batch's
    # fallback pool is every input node, so 9 is drawable there.
    sources, targets, timestamps = [1] * 200, [2] * 199 + [9], [0] * 199 + [1]
    _, tgt = sample(sources, targets, timestamps, True, 5, 0.0)
    assert set(tgt[: 199 * 5].tolist()) == {9}


def test_each_batch_sees_only_earlier_batches():
    # At timestamp 1 the history of 1 is {2}; its own edge (1, 3) is not
    # history yet, and becomes history for timestamp 2.
    sources, targets, timestamps = [1, 1, 1, 5], [2, 3, 4, 6], [0, 1, 2, 0]
    src, tgt = sample(sources, targets, timestamps, True, 50, 1.0)
    rows = {t: tgt[i * 50:(i + 1) * 50] for i, t in enumerate([0, 0, 1, 2])}
    assert set(rows[1].tolist()) == {2}
    assert set(rows[2].tolist()) == {2, 3}
