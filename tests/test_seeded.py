"""The seeded entry: the function's pools and layout, draws that depend on
nothing but the edges, the arguments and the seed, and its own interface
(values refused rather than cast, logging instead of console lines, the
interpreter lock released)."""

import collections
import hashlib
import json
import logging
import pathlib
import threading
import time

import numpy as np
import pytest
from scipy import stats

from conftest import random_graph, run_child
from model import check_result
from tarnwick_sample import sample_negatives
from tarnwick_sample.seeded import sample_rows
from test_interrupt import AFTER_THE_CALL, STAGES, WORKLOAD, answer_and_idle, read_marker, start_child
from test_sampling import P_MIN, POOL_CASES, REPEATS, graph_of, hub_graph, pair_counts, rank_bins, ring

GOLDEN = pathlib.Path(__file__).parent / "data" / "seeded_golden.json"


def seeded(graph, directed, n, pct=0.5, seed=None, **kwargs):
    return sample_negatives(*graph, is_directed=directed, num_negatives_per_positive=n,
                            historical_negative_percentage=pct, seed=seed, **kwargs)


def fresh_seed(request):
    # A different seed per test, fixed between runs.
    return int.from_bytes(hashlib.sha256(request.node.nodeid.encode()).digest()[:8], "little")


@pytest.mark.parametrize("directed", [True, False])
@pytest.mark.parametrize("n, pct", [(1, 0.5), (3, 0.5), (7, 0.29), (4, 1.0), (4, 0.0), (4, 1.5), (4, -0.5)])
def test_rows_obey_the_candidate_rules(directed, n, pct):
    rng = np.random.default_rng([n, int(pct * 100) + 100, directed, 7])
    for seed in range(30):
        graph = random_graph(rng, num_edges=int(rng.integers(1, 40)), num_timestamps=int(rng.integers(1, 6)))
        check_result(seeded(graph, directed, n, pct, seed), *graph, directed, n, pct)


@pytest.mark.parametrize("directed", [True, False])
def test_sampled_edges_get_the_rows_of_the_full_call(directed):
    # The edges not sampled still feed the history: a chosen edge's rows
    # are exactly its rows in a call that samples every edge.
    rng = np.random.default_rng(5)
    graph = random_graph(rng, num_edges=3000, node_range=(0, 300), num_timestamps=90)
    n = 6
    full = sample_rows(*graph, is_directed=directed, num_negatives_per_positive=n, seed=99)
    chosen = rng.random(len(graph[0])) < 0.3
    part = sample_rows(*graph, is_directed=directed, num_negatives_per_positive=n, seed=99, sampled=chosen)
    assert set(part.positives.tolist()) == set(np.flatnonzero(chosen).tolist())
    order = np.argsort(graph[2], kind="stable")
    assert (full.positives == order).all()
    keep = np.repeat(chosen[full.positives], n)
    assert (part.sources == full.sources[keep]).all()
    assert (part.targets == full.targets[keep]).all()
    # Nothing chosen: no rows, the history still walked.
    none = seeded(graph, directed, n, seed=1, sampled=np.zeros(len(graph[0]), bool))
    assert [len(a) for a in none] == [0, 0]


@pytest.mark.parametrize("case", POOL_CASES)
def test_draws_cover_their_pool_uniformly(case, request):
    edges, pct = POOL_CASES[case]
    graph = graph_of(edges)
    n = 50
    src, tgt = seeded(graph, True, n, pct, fresh_seed(request))
    check_result((src, tgt), *graph, True, n, pct)
    # The REPEATS copies of one edge all draw from one pool.
    batch_rows = tgt.reshape(-1, n)
    times = np.sort(graph[2], kind="stable")
    repeated = collections.Counter(times.tolist()).most_common(1)[0][0]
    drawn = batch_rows[times == repeated].ravel()
    counts = collections.Counter(drawn.tolist())
    assert len(counts) > 20 and len(drawn) == REPEATS * n
    assert stats.chisquare(list(counts.values())).pvalue > P_MIN


def test_draws_are_independent_and_with_replacement(request):
    edges = ring([1, 2, 3, 4, 5, 6], 0) + [(100, 1, 1)] * 5000
    graph = graph_of(edges)
    n = 2
    rows = seeded(graph, True, n, 0.0, fresh_seed(request))[1][6 * n:].reshape(-1, n)
    values = [2, 3, 4, 5, 6]
    assert set(rows.ravel().tolist()) == set(values)
    within_edge = pair_counts(rows.tolist(), values)
    across_edges = pair_counts(zip(rows[0::2, 0], rows[1::2, 0], strict=False), values)
    consecutive = pair_counts(zip(rows[:-1, 1], rows[1:, 0], strict=True), values)
    # Another seed, the same slots: independent of the first.
    other = seeded(graph, True, n, 0.0, fresh_seed(request) ^ 1)[1][6 * n:].reshape(-1, n)
    across_seeds = pair_counts(zip(rows.ravel(), other.ravel(), strict=True), values)
    for table in (within_edge, across_edges, consecutive, across_seeds):
        assert stats.chisquare(table).pvalue > P_MIN


def test_historical_and_random_slots_are_independent(request):
    edges = [(10, 11, 0), (10, 12, 0), (10, 13, 0)] + ring([20, 21, 22, 23], 0) + [(10, 99, 1)] * 6000
    rows = seeded(graph_of(edges), True, 2, 0.5, fresh_seed(request))[1][7 * 2:].reshape(-1, 2)
    table = collections.Counter(map(tuple, rows.tolist()))
    assert set(table) == {(h, r) for h in (11, 12, 13) for r in (20, 21, 22, 23)}
    assert stats.chisquare(list(table.values())).pvalue > P_MIN


def test_the_same_seed_gives_the_same_rows_and_none_draws_one():
    graph = graph_of(ring(list(range(100)), 0) + [(500, 0, 1)] * 100)
    first, again = (seeded(graph, True, 20, 0.0, seed=2**64 - 1)[1] for _ in range(2))
    assert (first == again).all()
    assert (seeded(graph, True, 20, 0.0, seed=0)[1] != first).any()
    drawn = sample_rows(*graph, is_directed=True, num_negatives_per_positive=20, seed=None)
    assert (sample_rows(*graph, is_directed=True, num_negatives_per_positive=20, seed=drawn.seed).targets
            == drawn.targets).all()
    assert (seeded(graph, True, 20, 0.0)[1] != seeded(graph, True, 20, 0.0)[1]).any()


CHILD_CALL = """
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
import hashlib
from test_sampling import hub_graph
from tarnwick_sample import sample_negatives
src, tgt = sample_negatives(*hub_graph(), is_directed={directed}, num_negatives_per_positive=10, seed=2024)
with open({out!r}, "w") as f:
    f.write(hashlib.sha256(src.tobytes() + tgt.tobytes()).hexdigest())
"""


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_every_cpu_count_gives_the_same_rows(tmp_path, directed):
    graph = hub_graph()
    here = seeded(graph, directed, 10, 0.5, 2024)
    check_result(here, *graph, directed, 10, 0.5)
    expected = hashlib.sha256(here[0].tobytes() + here[1].tobytes()).hexdigest()
    import os
    available = len(os.sched_getaffinity(0))
    for cpus in sorted({1, 2, 8, available} & set(range(1, available + 1))):
        out = tmp_path / f"{cpus}.txt"
        code, _, err = run_child(CHILD_CALL.format(directed=directed, out=str(out)), cpus=cpus, single_cpu=False)
        assert code == 0, err
        assert out.read_text() == expected, f"{cpus} CPUs"
    # Uniform within every pool, for hubs and the rest.
    observed, expected_counts = rank_bins([here], graph, directed, 10, 0.5)
    possible = expected_counts > 0
    assert not observed[:, ~possible].any()
    assert stats.chisquare(observed[0][possible], expected_counts[possible]).pvalue > P_MIN


def golden_graph(edges, nodes, timestamps):
    # A fixed linear congruential sequence: the same graph on every NumPy.
    values, x = [], 12345
    for _ in range(3 * edges):
        x = (x * 6364136223846793005 + 1442695040888963407) % 2**64
        values.append(x >> 33)
    s = np.array([v % nodes for v in values[0::3]], np.int32)
    d = np.array([v % nodes for v in values[1::3]], np.int32)
    t = np.array([v % timestamps for v in values[2::3]], np.int64)
    return s, d, t


def golden_calls():
    """(name, rows) for each pinned call."""
    small = golden_graph(24, 9, 6)
    large = golden_graph(5000, 700, 3000)
    for name, graph, directed, n, pct, seed, sampled in [
        ("small-directed", small, True, 3, 0.5, 1, None),
        ("small-undirected", small, False, 4, 0.25, 2**63 + 7, None),
        ("small-sampled", small, True, 2, 1.0, 0, np.arange(24) % 2 == 0),
        ("large-directed", large, True, 20, 0.5, 42, None),
        ("large-undirected", large, False, 5, 0.6, 43, None),
    ]:
        src, tgt = seeded(graph, directed, n, pct, seed, sampled=sampled)
        if name.startswith("small"):
            yield name, {"sources": src.tolist(), "targets": tgt.tolist()}
        else:
            yield name, {"sha256": hashlib.sha256(src.tobytes() + tgt.tobytes()).hexdigest()}


def test_the_stream_is_pinned():
    # A change of the seeded stream must be deliberate: regenerate the file
    # (python -c 'import test_seeded; test_seeded.write_golden()') and say
    # so in the changelog.
    assert dict(golden_calls()) == json.loads(GOLDEN.read_text())


def write_golden():
    entries = [f" {json.dumps(name)}: {json.dumps(rows)}" for name, rows in golden_calls()]
    GOLDEN.write_text("{\n" + ",\n".join(entries) + "\n}\n")


BIG = 2**63
# (keyword, value, error, message fragment)
REFUSED = [
    ("sources", [1.5, 2.0], ValueError, "sources holds values that are not integers"),
    ("sources", [2**31, 1], ValueError, "sources holds values outside the range -2147483648 to 2147483647"),
    ("targets", np.array([1, -2**40]), ValueError, "targets holds values outside the range"),
    ("targets", [np.nan, 1.0], ValueError, "targets has missing values"),
    ("timestamps", [BIG, 0], ValueError, "timestamps holds values outside the range"),
    ("timestamps", np.array([2.0**63, 0.0]), ValueError, "timestamps holds values outside the range"),
    ("sources", ["a", "b"], ValueError, "sources must hold integers"),
    ("sources", [True, False], ValueError, "sources must hold integers, not bool"),
    ("seed", -1, ValueError, "seed must be in [0, 2**64)"),
    ("seed", 2**64, ValueError, "seed must be in [0, 2**64)"),
    ("seed", 1.0, TypeError, "seed must be an integer"),
    ("sampled", [1, 0], TypeError, "sampled must be a boolean array"),
    ("is_directed", "yes", TypeError, "is_directed must be a bool, not str"),
    ("sampled", [True], ValueError, "sampled must hold one value per edge"),
    ("num_negatives_per_positive", 2.0, TypeError, "num_negatives_per_positive must be an integer"),
    ("num_negatives_per_positive", 2**31, TypeError, "fit in 32 bits"),
    ("num_negatives_per_positive", -1, ValueError, "cannot create std::vector larger than max_size()"),
    ("historical_negative_percentage", float("nan"), ValueError, ""),
    ("targets", [1, 2, 3], RuntimeError, "Input arrays must have the same size"),
    ("sources", [[1, 2]], RuntimeError, "Input arrays must be 1-dimensional"),
]


@pytest.mark.parametrize("keyword, value, error, message", REFUSED)
def test_refused_arguments(keyword, value, error, message):
    arguments = {"sources": [1, 2], "targets": [2, 3], "timestamps": [0, 1], "is_directed": True,
                 "num_negatives_per_positive": 2, "seed": 3}
    arguments[keyword] = value
    with pytest.raises(error) as caught:
        sample_negatives(**arguments)
    assert message in str(caught.value)


def test_accepted_inputs_give_the_rows_of_exact_arrays():
    exact = (np.array([1, 2, 1], np.int32), np.array([2, 3, 3], np.int32), np.array([5, 5, 9], np.int64))
    expected = seeded(exact, True, 3, 0.5, 8)
    for graph in [
        ([1, 2, 1], [2, 3, 3], [5, 5, 9]),
        (np.array([1.0, 2.0, 1.0]), np.array([2, 3, 3], np.uint64), np.array([5, 5, 9], np.int16)),
        (exact[0][::-1][::-1], exact[1], exact[2].astype(np.float64)),
    ]:
        got = seeded(graph, True, 3, 0.5, 8)
        assert all((a == b).all() for a, b in zip(got, expected, strict=True))
    empty = seeded(([], [], []), True, 3, 0.5, 8)
    assert [(a.dtype, len(a)) for a in empty] == [(np.int32, 0), (np.int32, 0)]


def test_no_console_lines_but_one_log_record_per_kind(tmp_path, caplog):
    # The first batch falls back for every request, a source linked to all
    # known nodes falls back too, and a lone node has no candidates at all.
    code, out, err = run_child("""
        os.environ["DEBUG_MODE"] = "1"
        from tarnwick_sample import sample_negatives
        sample_negatives([0, 1, 0], [1, 2, 2], [0, 0, 1], is_directed=True,
                         num_negatives_per_positive=4, seed=1)
    """)
    assert code == 0, err
    assert out == b""
    with caplog.at_level(logging.INFO, logger="tarnwick_sample"):
        rows = sample_rows([0, 1, 0, 7], [1, 2, 2, 7], [0, 0, 1, 2], is_directed=True,
                           num_negatives_per_positive=4, seed=1)
    records = [(r.levelname, r.getMessage()) for r in caplog.records]
    assert rows.counts == {"first_ever_fallback": 4, "known_fallback": 1, "empty_historical_pool": 0,
                           "empty_random_pool": 0}
    assert records == [
        ("INFO", "4 random-candidate requests in the first batch fell back to all nodes (no node is known yet)"),
        ("INFO", "1 random-candidate requests fell back to all nodes (the source is linked to every known node)"),
    ]
    caplog.clear()
    with caplog.at_level(logging.INFO, logger="tarnwick_sample"):
        sample_negatives([5], [5], [0], is_directed=True, num_negatives_per_positive=2, seed=1)
    assert [r.levelname for r in caplog.records] == ["INFO", "WARNING", "WARNING"]


def test_other_python_threads_run_during_a_call():
    rng = np.random.default_rng(3)
    edges = 2_000_000
    graph = (rng.integers(0, 100_000, edges).astype(np.int32), rng.integers(0, 100_000, edges).astype(np.int32),
             np.arange(edges, dtype=np.int64) // 2)
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=count)
    ticker.start()
    try:
        start = time.perf_counter()
        seeded(graph, True, 20, 0.5, 1)
        end = time.perf_counter()
    finally:
        done.set()
        ticker.join()
    during = [t for t in ticks if start < t < end]
    # A lock held for the whole call would leave no tick inside it.
    assert len(during) > 0.2 * (end - start) / 0.001 * 0.1


SEEDED_CALL = AFTER_THE_CALL.replace(
    "f = tarnwick.collect_all_negatives_by_timestamp",
    "from tarnwick_sample import sample_negatives\n"
    "f = lambda s, t, ts, d, n: sample_negatives(s, t, ts, is_directed=d, num_negatives_per_positive=n, seed=1)",
)


@pytest.mark.parametrize("stage", ["one-batch", "many-batches", "setup-sparse-ids-unsorted"])
def test_signal_stops_a_long_seeded_call(stage):
    # Writing no lines, the seeded call gets through the batches sooner.
    graph = STAGES[stage].replace("n = 200", "n = 400")
    proc = start_child(WORKLOAD.format(graph=graph) + SEEDED_CALL)
    try:
        answer_and_idle(proc, proc.stdout, "KeyboardInterrupt")
        assert read_marker(proc.stdout) == "after [1, 1, 2, 2, 3, 3]"
        assert proc.wait(timeout=30) == 0
    finally:
        proc.kill()
        proc.wait()
