"""The native sampler of one partition's sources (the Dask path's core):
links that break its assumptions are refused, never read out of bounds."""

import numpy as np
import pytest

from conftest import run_child
from tarnwick_sample import _partition

IDS = np.array([10, 20, 30], dtype=np.int32)
# Node 0 and 1 first seen at timestamp 1, node 2 at timestamp 2.
GOOD = {
    "sources": [0, 1, 2],
    "targets": [1, 0, 0],
    "timestamps": [1, 1, 2],
    "sampled": [1, 1, 1],
    "known": [0, 2],
}


def call(**changes):
    links = {name: np.asarray(value) for name, value in dict(GOOD, **changes).items()}
    return _partition.sample_partition(**links, node_ids=IDS, is_directed=True,
                                       num_negatives_per_positive=2, historical_negative_percentage=0.5)


def test_a_valid_partition_samples_and_counts_its_lines():
    sources, targets, counts = call()
    assert sources.tolist() == [10, 10, 20, 20, 30, 30]
    # The first batch knows no node: both slots of each edge fall back to
    # every node but the source and its batch neighbours (node 30), with a
    # first-ever line each. Then node 30's only unlinked known node is 20.
    assert targets.tolist() == [30, 30, 30, 30, 20, 20]
    assert counts.tolist() == [4, 0, 0, 0]


@pytest.mark.parametrize("seed", [None, 7], ids=["unseeded", "seeded"])
def test_without_sources_it_writes_the_same_targets_alone(seed):
    # The Dask path knows each row's source: the native run then writes only
    # the targets, the same ones (this partition's draws are all forced).
    links = {name: np.asarray(value) for name, value in GOOD.items()}
    keyed = {"seed": seed, "keys": np.arange(3)} if seed is not None else {}
    runs = [_partition.sample_partition(**links, node_ids=IDS, is_directed=True, num_negatives_per_positive=2,
                                        historical_negative_percentage=0.5, with_sources=with_sources, **keyed)
            for with_sources in (True, False)]
    assert runs[0][0].tolist() == [10, 10, 20, 20, 30, 30]
    assert len(runs[1][0]) == 0
    assert runs[1][1].tolist() == runs[0][1].tolist() == [30, 30, 30, 30, 20, 20]
    assert runs[1][2].tolist() == runs[0][2].tolist()


@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ({"sources": [0, 1, 3]}, "a link names a node that is not in the id table or not yet seen"),
        ({"targets": [1, 0, 2**32 - 1]}, "a link names a node that is not in the id table or not yet seen"),
        ({"targets": [2, 0, 0]}, "a link names a node that is not in the id table or not yet seen"),
        ({"timestamps": [1, 2, 1]}, "timestamps must not decrease"),
        ({"known": [0]}, "known needs one count per batch"),
        ({"known": [0, 2, 3]}, "known needs one count per batch"),
        ({"known": [2, 1]}, "a link names a node that is not in the id table or not yet seen"),
        ({"known": [0, 4]}, "known counts must not decrease nor exceed the node count"),
        ({"sampled": [1, 1]}, "the link arrays must have the same size"),
        ({"sources": [[0, 1, 2]]}, "sources must be 1-dimensional"),
    ],
    ids=["source-outside", "target-outside", "target-not-yet-seen", "unsorted", "too-few-known",
         "too-many-known", "known-decreasing", "known-too-large", "sizes", "ndim"],
)
def test_links_that_break_its_assumptions_are_refused(changes, message):
    with pytest.raises(ValueError) as error:
        call(**changes)
    assert str(error.value) == message


def test_no_links():
    empty = np.empty(0, dtype=np.uint32)
    sources, targets, counts = _partition.sample_partition(
        empty, empty, np.empty(0, np.int64), np.empty(0, np.uint8), empty, IDS, False, 3, 0.5)
    assert len(sources) == len(targets) == 0
    assert counts.tolist() == [0, 0, 0, 0]


def test_it_writes_no_line_even_with_debug_mode():
    # Every batch of this partition falls back, and would announce itself
    # with DEBUG_MODE: a worker writes none of it, and counts the lines.
    code, out, err = run_child("""
        from test_partition import call
        mark("start")
        sources, targets, counts = call()
        mark(f"counts {counts.tolist()}")
    """, debug="1")
    assert code == 0, err
    assert out.decode() == "@@start\n@@counts [4, 0, 0, 0]\n"
