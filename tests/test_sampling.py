"""The draws: every target from its exact pool, uniform, with replacement,
independent; the parallel path against a single-threaded run."""

import collections
import os

import numpy as np
import pytest
from scipy import stats

from conftest import random_graph, run_child
from model import check_result, walk
from tarnwick import collect_all_negatives_by_timestamp as sample

# Strict enough that the suite never fails by chance, loose enough that a
# biased or dependent draw on thousands of samples still fails by far.
P_MIN = 1e-9


@pytest.mark.parametrize("directed", [True, False])
@pytest.mark.parametrize("n, pct", [(1, 0.5), (3, 0.5), (7, 0.29), (4, 1.0), (4, 0.0), (4, 1.5), (4, -0.5)])
def test_every_row_obeys_the_candidate_rules(directed, n, pct):
    rng = np.random.default_rng([n, int(pct * 100) + 100, directed])
    for _ in range(30):
        graph = random_graph(rng, num_edges=int(rng.integers(1, 40)),
                             num_timestamps=int(rng.integers(1, 6)))
        check_result(sample(*graph, directed, n, pct), *graph, directed, n, pct)


def test_rows_on_the_real_graph(college_msg):
    check_result(sample(*college_msg, True, 3, 0.5), *college_msg, True, 3, 0.5)
    head = tuple(a[:20000] for a in college_msg)
    check_result(sample(*head, False, 2, 0.29), *head, False, 2, 0.29)


def ring(nodes, timestamp):
    """Directed ring over `nodes`: makes them known without linking them to
    any source used later."""
    return [(a, b, timestamp) for a, b in zip(nodes, nodes[1:] + nodes[:1], strict=True)]


def graph_of(edges):
    s, d, t = zip(*edges, strict=True)
    return np.array(s, np.int32), np.array(d, np.int32), np.array(t, np.int64)


REPEATS = 400
# Each case ends in a batch of REPEATS copies of one edge whose targets are
# all drawn from one pool that the model names.
POOL_CASES = {
    # known nodes never linked to the source (49 nodes)
    "random": (ring(list(range(10, 60)), 0) + [(100, 10, 1)] * REPEATS, 0.0),
    # the source's history minus its current neighbour (29 nodes)
    "historical": ([(10, v, 0) for v in range(11, 41)] + [(10, 11, 1)] * REPEATS, 1.0),
    # first batch: every input node but the source and its neighbour
    "first-batch": ([(0, 1, 0)] * REPEATS + ring(list(range(2, 40)), 5), 0.0),
    # history covers every known node: all input nodes, later ones included
    "src-fallback": ([(1, v, 0) for v in range(2, 31)] + [(1, 31, 1)] * REPEATS
                     + [(50, 51, 2)], 0.0),
    # no usable history: the historical quota comes from the random pool
    "historical-from-random": (ring(list(range(10, 40)), 0) + [(100, 10, 1)] * REPEATS, 1.0),
}


@pytest.mark.parametrize("case", POOL_CASES)
def test_draws_cover_their_pool_uniformly(case):
    edges, pct = POOL_CASES[case]
    graph = graph_of(edges)
    n = 50
    src, tgt = sample(*graph, True, n, pct)
    check_result((src, tgt), *graph, True, n, pct)
    pools = collections.defaultdict(list)
    for batch in walk(*graph, True, n, pct):
        for e, edge in enumerate(batch.edges):
            if len(batch.edges) == REPEATS and edge.slots[0] is not None:
                rows = slice(batch.first_row + e * n, batch.first_row + (e + 1) * n)
                pools[edge.slots[0].members()].extend(tgt[rows].tolist())
    (members, drawn), = pools.items()
    assert len(members) > 20
    assert set(drawn) == members
    counts = collections.Counter(drawn)
    assert stats.chisquare([counts[v] for v in sorted(members)]).pvalue > P_MIN


def pair_counts(pairs, values):
    index = {v: i for i, v in enumerate(values)}
    table = np.zeros((len(values), len(values)), dtype=np.int64)
    for a, b in pairs:
        table[index[a], index[b]] += 1
    return table.ravel()


def test_draws_are_independent_and_with_replacement():
    # 5000 copies of one edge whose random pool has five nodes.
    edges = ring([1, 2, 3, 4, 5, 6], 0) + [(100, 1, 1)] * 5000
    graph = graph_of(edges)
    n = 2
    src, tgt = sample(*graph, True, n, 0.0)
    rows = tgt[6 * n:].reshape(-1, n)
    values = [2, 3, 4, 5, 6]
    assert set(rows.ravel().tolist()) == set(values)
    within_edge = pair_counts(rows.tolist(), values)
    across_edges = pair_counts(zip(rows[0::2, 0], rows[1::2, 0], strict=False), values)
    consecutive = pair_counts(zip(rows[:-1, 1], rows[1:, 0], strict=True), values)
    for table in (within_edge, across_edges, consecutive):
        # Uniform over all 25 pairs, the diagonal included: a draw without
        # replacement leaves the diagonal empty, a shared draw fills only it.
        assert stats.chisquare(table).pvalue > P_MIN
    diagonal = sum(rows[:, 0] == rows[:, 1]) / len(rows)
    assert 0.15 < diagonal < 0.25


def test_historical_and_random_slots_are_independent():
    # Source 10 has history {11, 12, 13}; nodes 20..23 are known but unlinked.
    edges = [(10, 11, 0), (10, 12, 0), (10, 13, 0)] + ring([20, 21, 22, 23], 0) + [(10, 99, 1)] * 6000
    graph = graph_of(edges)
    src, tgt = sample(*graph, True, 2, 0.5)
    rows = tgt[7 * 2:].reshape(-1, 2)
    table = collections.Counter(map(tuple, rows.tolist()))
    assert set(table) == {(h, r) for h in (11, 12, 13) for r in (20, 21, 22, 23)}
    assert stats.chisquare(list(table.values())).pvalue > P_MIN


def big_graph():
    rng = np.random.default_rng(2024)
    return random_graph(rng, num_edges=30000, node_range=(0, 400), num_timestamps=3)


def test_parallel_run_matches_single_threaded(tmp_path):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two CPUs for the parallel path")
    graph = big_graph()
    n, pct = 3, 0.5
    parallel = sample(*graph, False, n, pct)
    check_result(parallel, *graph, False, n, pct)

    out = tmp_path / "serial.npz"
    code, _, err = run_child(f"""
        from test_sampling import big_graph
        src, tgt = tarnwick.collect_all_negatives_by_timestamp(*big_graph(), False, {n}, {pct})
        np.savez({str(out)!r}, src=src, tgt=tgt)
    """)
    assert code == 0, err
    serial = np.load(out)
    check_result((serial["src"], serial["tgt"]), *graph, False, n, pct)

    assert (serial["src"] == parallel[0]).all()
    # Same pools, so the two runs' targets must be alike in distribution.
    values = np.union1d(serial["tgt"], parallel[1])
    table = np.array([[np.count_nonzero(t == v) for v in values] for t in (serial["tgt"], parallel[1])])
    assert stats.chi2_contingency(table).pvalue > P_MIN


def test_two_calls_differ():
    # No seed: each call draws afresh, from the same pools.
    graph = graph_of(ring(list(range(100)), 0) + [(500, 0, 1)] * 100)
    first = sample(*graph, True, 20, 0.0)[1]
    second = sample(*graph, True, 20, 0.0)[1]
    assert (first != second).any()
