"""The draws: every target from its exact pool, uniform, with replacement,
independent; the parallel path against a single-threaded run."""

import collections
import functools
import itertools
import os

import numpy as np
import pytest
from scipy import stats

from conftest import random_graph, run_child
from model import check_result, quotas, walk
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


LONE = 4000
# One edge a timestamp, the usual batch, each the source's only link of its
# batch: every one of them draws from the same pool.
LONE_CASES = {
    # known nodes never linked to the source (49 nodes)
    "random": (ring(list(range(10, 60)), 0) + [(100, 10, t) for t in range(1, LONE + 1)], 0.0),
    # the source's history minus its current neighbour (29 nodes)
    "historical": ([(10, v, 0) for v in range(11, 41)] + [(10, 11, t) for t in range(1, LONE + 1)], 1.0),
}


@pytest.mark.parametrize("n", [1, 7])
@pytest.mark.parametrize("case", LONE_CASES)
def test_lone_edges_draw_their_pool_uniformly(case, n):
    edges, pct = LONE_CASES[case]
    graph = graph_of(edges)
    src, tgt = sample(*graph, True, n, pct)
    check_result((src, tgt), *graph, True, n, pct)
    pools = collections.defaultdict(list)
    for batch in walk(*graph, True, n, pct):
        if len(batch.edges) == 1:
            rows = slice(batch.first_row, batch.first_row + n)
            pools[batch.edges[0].slots[0].members()].extend(tgt[rows].tolist())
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


HUBS = (0, 1, 2)


def hub_graph():
    """Mostly one- to three-edge batches over 300 nodes, with three hubs
    that take 40% of the sources and 20% of the targets, so their
    histories soon cover most known nodes; three batches of 400 edges among
    them."""
    rng = np.random.default_rng(31)
    nodes = 300
    edges = []
    for t in range(5000):
        size = 400 if t in (40, 1500, 3500) else int(rng.integers(1, 4))
        for _ in range(size):
            s = HUBS[rng.integers(3)] if rng.random() < 0.4 else int(rng.integers(nodes))
            d = HUBS[rng.integers(3)] if rng.random() < 0.2 else int(rng.integers(nodes))
            edges.append((s, d, t))
    return graph_of(edges)


BINS = 10


@functools.cache
def bin_shares(size):
    """The share of a pool of `size` candidates whose rank falls in each of
    BINS equal bins."""
    return np.bincount(BINS * np.arange(size) // size, minlength=BINS) / size


def candidates(pool):
    """pool.members(), by set arithmetic: fast enough for thousands of pools."""
    members = set(pool.base).difference(*pool.excluded)
    members.discard(pool.source)
    assert len(members) == len(pool)
    return members


def rank_bins(results, graph, directed, n, pct):
    """Each slot's target as its rank among its pool's candidates (sorted),
    in BINS bins, counted per (historical slot?, hub source?, bin) for each
    result; and the counts uniform draws give, from the exact pool sizes."""
    num_historical = quotas(n, pct)[0]
    groups = [(h, s) for h in (True, False) for s in (True, False)]
    observed = np.zeros((len(results), len(groups), BINS), dtype=np.int64)
    expected = np.zeros((len(groups), BINS))
    for batch in walk(*graph, directed, n, pct):
        members = {}
        row = batch.first_row
        for edge in batch.edges:
            # An edge's slots come in at most two runs, one pool each.
            k = 0
            for _, run in itertools.groupby(edge.slots, key=id):
                run = list(run)
                pool, end = run[0], k + len(run)
                if pool is not None:
                    if id(pool) not in members:
                        members[id(pool)] = np.array(sorted(candidates(pool)))
                    g = groups.index((k < num_historical, edge.source in HUBS))
                    expected[g] += (end - k) * bin_shares(len(pool))
                    for r, (_, tgt) in enumerate(results):
                        rank = np.searchsorted(members[id(pool)], tgt[row + k:row + end])
                        observed[r, g] += np.bincount(BINS * rank // len(pool), minlength=BINS)
                k = end
            row += len(edge.slots)
    return observed.reshape(len(results), -1), expected.ravel()


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_one_cpu_and_two_cpus_draw_alike(tmp_path, directed):
    # The same call pinned to one CPU (every draw on the calling thread)
    # and to two (windows and batches shared with a worker thread).
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two CPUs")
    n, pct = 10, 0.5
    graph = hub_graph()
    results = []
    for cpus in (1, 2):
        out = tmp_path / f"{cpus}.npz"
        code, _, err = run_child(f"""
            os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
            from test_sampling import hub_graph
            src, tgt = tarnwick.collect_all_negatives_by_timestamp(*hub_graph(), {directed}, {n}, {pct})
            np.savez({str(out)!r}, src=src, tgt=tgt)
        """, cpus=cpus)
        assert code == 0, err
        saved = np.load(out)
        results.append((saved["src"], saved["tgt"]))
        check_result(results[-1], *graph, directed, n, pct)

    observed, expected = rank_bins(results, graph, directed, n, pct)
    possible = expected > 0
    assert not observed[:, ~possible].any()
    # Uniform within every pool, in each run, for hub and other sources,
    # historical and random slots alike...
    for counts in observed:
        assert stats.chisquare(counts[possible], expected[possible]).pvalue > P_MIN
    # ...and the two runs alike.
    seen = observed.sum(axis=0) > 0
    assert stats.chi2_contingency(observed[:, seen]).pvalue > P_MIN
