"""The Dask path: the same rows as the single-machine call, on a cluster of
two worker processes on loopback that this module starts and stops."""

import collections
import os
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from scipy import stats

import tarnwick
from conftest import random_graph
from model import check_result, quotas

pd = pytest.importorskip("pandas")
dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("dask.distributed")

pa = pytest.importorskip("pyarrow")

from tarnwick_sample.distributed import LINE_KINDS, sample_negatives  # noqa: E402
from tarnwick_sample.seeded import sample_rows  # noqa: E402

pytestmark = pytest.mark.not_under_asan(
    reason="its leak check would reach the Dask worker processes, which the suite does not build"
)

P_MIN = 1e-9


@pytest.fixture(scope="module")
def client():
    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            worker_dashboard_address=None,
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


def frame(sources, targets, timestamps, partitions, **columns):
    data = pd.DataFrame({"source": sources, "target": targets, "timestamp": timestamps, **columns})
    return dd.from_pandas(data, npartitions=partitions, sort=False)


def by_position(result, num_edges, n, positives=None):
    """The rows of the default layout, checked, sorted by positive: (the
    positive edges' sources, targets, timestamps, the N x n negatives)."""
    assert list(result.columns) == ["positive", "source", "target", "timestamp", "negatives"]
    assert [str(t) for t in result.dtypes[:4]] == ["int64", "int32", "int32", "int64"]
    assert result.dtypes["negatives"].pyarrow_dtype == pa.list_(pa.int32(), n)
    result = result.sort_values("positive")
    expected = np.arange(num_edges) if positives is None else positives
    assert (result["positive"].to_numpy() == expected).all()
    table = pa.Table.from_pandas(result[["negatives"]], preserve_index=False)
    negatives = table.column("negatives").combine_chunks().flatten().to_numpy().reshape(-1, n)
    return (*(result[c].to_numpy() for c in ("source", "target", "timestamp")), negatives)


def single_machine_layout(result, graph, n):
    """The rows as the single-machine call returns them: by the stable
    timestamp order of their positives, n per positive."""
    sources, targets, timestamps = graph
    out_sources, out_targets, out_timestamps, negatives = by_position(result, len(sources), n)
    assert (out_sources == sources).all() and (out_targets == targets).all()
    assert (out_timestamps == timestamps).all()
    order = np.argsort(timestamps, kind="stable")
    return np.repeat(sources[order], n).astype(np.int32), negatives[order].ravel().astype(np.int32)


def seeded_negatives(graph, *, directed, n, pct=0.5, seed, sampled=None):
    """The single-machine seeded rows, by input position: positive -> its n
    negatives."""
    rows = sample_rows(*graph, is_directed=directed, num_negatives_per_positive=n,
                       historical_negative_percentage=pct, seed=seed, sampled=sampled)
    order = np.argsort(rows.positives)
    return rows.positives[order], rows.targets.reshape(-1, n)[order]


def line_counts(expected_lines):
    """The model's lines of a call, counted by kind."""
    kinds = collections.Counter()
    for _, lines in expected_lines:
        for text, times in lines.items():
            if text.startswith("First-ever"):
                kinds["first_ever_fallback"] += times
            elif text.startswith("src="):
                kinds["known_fallback"] += times
            elif "historical" in text:
                kinds["empty_historical_pool"] += times
            else:
                kinds["empty_random_pool"] += times
    return {kind: kinds[kind] for kind in LINE_KINDS}


def sample_and_check(graph, *, directed, n, pct, partitions, edges=None, seed=None, **options):
    """The Dask rows, checked against the candidate rules and their line
    counts, and (with a seed) against the single-machine seeded rows."""
    edges = frame(*graph, partitions) if edges is None else edges
    result, counts = sample_negatives(
        edges,
        is_directed=directed,
        num_negatives_per_positive=n,
        historical_negative_percentage=pct,
        seed=seed,
        return_counts=True,
        **options,
    )
    result, counts = dask.compute(result, counts)
    rows = single_machine_layout(result, graph, n)
    expected = check_result(rows, *graph, directed, n, pct)
    assert counts.to_dict() == line_counts(expected)
    if seed is not None:
        _, theirs = seeded_negatives(graph, directed=directed, n=n, pct=pct, seed=seed)
        assert (by_position(result, len(graph[0]), n)[3] == theirs).all()
    return rows


@pytest.mark.parametrize("partitions", [1, 2, 7])
@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
@pytest.mark.parametrize(("n", "pct"), [(5, 0.5), (4, 1.0), (3, 0.0)])
def test_every_row_from_its_exact_pool_and_equal_to_the_single_machine(client, directed, partitions, n, pct):
    # Negative ids, self-loops, repeated edges, unsorted timestamps shared by
    # several edges, and hubs whose history covers every known node.
    rng = np.random.default_rng(partitions * 10 + n)
    graph = random_graph(rng, num_edges=400, node_range=(-12, 15), num_timestamps=30)
    sample_and_check(graph, directed=directed, n=n, pct=pct, partitions=partitions, seed=partitions + 1000 * n)


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_ids_spread_over_the_whole_int32_range(client, directed):
    # Far more id values than nodes, the extremes among them: each task
    # finds its links' indices among the sorted ids, not in a dense table.
    rng = np.random.default_rng(41)
    graph = random_graph(rng, num_edges=600, node_range=(0, 59), num_timestamps=20)
    values = np.concatenate([[-(2**31), 2**31 - 1, 0, -1],
                             rng.choice(np.arange(-(2**31) + 1, 2**31 - 1, 2**24), 56, replace=False)])
    values = values.astype(np.int32)
    spread = (values[graph[0]], values[graph[1]], graph[2])
    sample_and_check(spread, directed=directed, n=4, pct=0.5, partitions=3, seed=8, max_source_links=40)


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_rows_on_the_real_graph(client, college_msg, directed):
    sample_and_check(college_msg, directed=directed, n=3, pct=0.5, partitions=5, seed=5)


@pytest.fixture(scope="module")
def medium_graph():
    rng = np.random.default_rng(33)
    return random_graph(rng, num_edges=3000, node_range=(-200, 300), num_timestamps=60)


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
@pytest.mark.parametrize(
    ("choice", "result_partitions", "max_source_links"),
    [(None, 1, None), ("column", 5, None), ("series", 3, 8), (None, 7, 8)],
    ids=["all-1", "column-5", "series-3-split", "all-7-split"],
)
def test_the_same_negatives_as_the_single_machine_whatever_the_partitions(
    client, medium_graph, directed, choice, result_partitions, max_source_links
):
    # Also with only some edges sampled (a boolean column, by name or as a
    # Series), and with every busy source split into stretches of time.
    sources, targets, timestamps = medium_graph
    chosen = (timestamps >= np.quantile(timestamps, 0.6)) | (np.arange(len(sources)) % 7 == 0)
    edges = frame(*medium_graph, 4, test=chosen)
    sampled = {None: None, "column": "test", "series": edges["timestamp"] >= 0}[choice]
    if choice == "series":
        chosen = timestamps >= 0
    result = sample_negatives(edges, is_directed=directed, num_negatives_per_positive=6, seed=2**64 - 5,
                              sampled=sampled, npartitions=result_partitions, max_source_links=max_source_links)
    assert result.npartitions == result_partitions
    positives, theirs = seeded_negatives(medium_graph, directed=directed, n=6, seed=2**64 - 5,
                                         sampled=None if choice is None else chosen)
    ours = by_position(result.compute(), len(positives), 6, positives)
    assert (ours[3] == theirs).all()
    assert (ours[0] == sources[positives]).all() and (ours[2] == timestamps[positives]).all()


@pytest.mark.parametrize("max_source_links", [None, 30], ids=["whole", "split"])
@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_edges_in_timestamp_order_give_the_same_negatives(client, medium_graph, directed, max_source_links):
    # Links that reach their task already in order skip its sort.
    order = np.argsort(medium_graph[2], kind="stable")
    graph = tuple(a[order] for a in medium_graph)
    result = sample_negatives(frame(*graph, 4), is_directed=directed, num_negatives_per_positive=5, seed=31,
                              max_source_links=max_source_links).compute()
    _, theirs = seeded_negatives(graph, directed=directed, n=5, seed=31)
    assert (by_position(result, len(graph[0]), 5)[3] == theirs).all()


def test_the_same_negatives_on_one_worker(medium_graph):
    with (
        # Its scheduler's HTTP server on any free port: the suite's cluster
        # holds the default one.
        distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True, host="127.0.0.1",
                                 dashboard_address="127.0.0.1:0", worker_dashboard_address=None) as cluster,
        distributed.Client(cluster),
    ):
        result = sample_negatives(frame(*medium_graph, 3), is_directed=False, num_negatives_per_positive=4,
                                  seed=77, max_source_links=20).compute()
    _, theirs = seeded_negatives(medium_graph, directed=False, n=4, seed=77)
    assert (by_position(result, len(medium_graph[0]), 4)[3] == theirs).all()


def planted_hub(num_edges=4000, share=0.6, seed=3):
    """A graph where one source holds `share` of the edges and one target
    is at the far end of a quarter of them."""
    rng = np.random.default_rng(seed)
    sources = rng.integers(0, 400, num_edges).astype(np.int32)
    targets = rng.integers(0, 400, num_edges).astype(np.int32)
    sources[rng.random(num_edges) < share] = 7
    targets[rng.random(num_edges) < 0.25] = 11
    timestamps = rng.integers(0, 300, num_edges).astype(np.int64)
    return sources, targets, timestamps


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_a_planted_hub_is_split_and_its_negatives_stay_the_same(monkeypatch, directed):
    # In this process (Dask's synchronous scheduler), to watch the tasks.
    import tarnwick_sample.distributed as module

    graph = planted_hub()
    held = {"sample": [], "history": [], "preloaded": 0}
    sample, native = module._sample_owners, module._partition.sample_partition

    def watch_sample(pieces, *args):
        kinds = np.concatenate([piece["flags"] >> 3 for piece in pieces])
        held["history"].append(int((kinds == 2).sum()))
        held["sample"].append(int((kinds == 0).sum()))
        return sample(pieces, *args)

    def watch_native(*args, **kwargs):
        held["preloaded"] += "history_items" in kwargs
        return native(*args, **kwargs)

    monkeypatch.setattr(module, "_sample_owners", watch_sample)
    monkeypatch.setattr(module._partition, "sample_partition", watch_native)
    runs = {}
    for bound in (None, 60):
        held.update(sample=[], history=[], preloaded=0)
        result = sample_negatives(frame(*graph, 7), is_directed=directed, num_negatives_per_positive=5, seed=9,
                                  npartitions=8, max_source_links=bound)
        runs[bound] = by_position(result.compute(scheduler="sync"), len(graph[0]), 5)[3]
        hub = int((graph[0] == 7).sum())
        if bound is None:
            # Unsplit, one task holds all the hub's links.
            assert held["preloaded"] == 0 and max(held["sample"]) >= hub and sum(held["history"]) == 0
            continue
        # Each of the hub's stretches after its first starts from its
        # history, which the input partitions sent along.
        assert held["preloaded"] > 20 and sum(held["history"]) > 0
        copies = len(graph[0]) * (1 if directed else 2)
        # No task holds the hub's links at once, nor (undirected) the
        # far-end node's, which it owns too.
        assert max(held["sample"]) < min(hub, 2 * copies / 8)
    _, theirs = seeded_negatives(graph, directed=directed, n=5, seed=9)
    assert (runs[None] == theirs).all()
    assert (runs[60] == theirs).all()


# A sampling task alone in a fresh process: the peak RSS it adds to what
# its inputs hold (the kernel's peak is reset once they are loaded), which
# counts the native run's allocations too.
_TASK_PEAK = """
import pickle, sys
from tarnwick_sample import distributed as D
with open(sys.argv[1], "rb") as f:
    rows, args = pickle.load(f)
def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))
D._sample_owners(rows, *args)  # the first call's imports and pools, not counted
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
D._sample_owners(rows, *args)
print(status("VmHWM") - before)
"""


def _peak_rss_of_task(path, rows, args):
    import pickle

    with open(path, "wb") as f:
        pickle.dump((rows, args), f, protocol=5)
    out = subprocess.run([sys.executable, "-c", _TASK_PEAK, str(path)], capture_output=True, text=True)
    if out.returncode != 0 and "clear_refs" in out.stderr:
        pytest.skip("the kernel's peak RSS cannot be reset here")
    assert out.returncode == 0, out.stderr
    return int(out.stdout)


def test_a_partitions_memory_does_not_grow_with_the_node_count(monkeypatch, tmp_path):
    # The same links sampled in a graph with 10^3 and with 10^6 more nodes,
    # all known before them: what the sampling task allocates must not grow,
    # neither in Python (traced: the graph's table is read in place, never
    # copied) nor in the native run (peak RSS of the task alone in a child:
    # its histories and slot tables are sized by the task's own nodes).
    import tracemalloc

    import tarnwick_sample.distributed as module

    rng = np.random.default_rng(8)
    core = (rng.integers(0, 200, 3000).astype(np.int32), rng.integers(0, 200, 3000).astype(np.int32),
            rng.integers(100, 200, 3000).astype(np.int64))
    sample = module._sample_owners
    captured = []

    def watch(pieces, *args):
        captured.append((pieces, args))
        return sample(pieces, *args)

    monkeypatch.setattr(module, "_sample_owners", watch)
    peaks = {}
    resident = {}
    for extra in (10**3, 10**6):
        # Extra nodes in pairs, first seen at timestamp 0, never sampled.
        pairs = np.arange(1000, 1000 + extra, dtype=np.int32)
        graph = tuple(np.concatenate([a, b]) for a, b in
                      zip(core, (pairs[0::2], pairs[1::2], np.zeros(extra // 2, np.int64)), strict=True))
        chosen = np.arange(len(graph[0])) < len(core[0])
        captured.clear()
        edges = frame(*graph, 2, chosen=chosen)
        sample_negatives(edges, is_directed=True, num_negatives_per_positive=10, seed=1, sampled="chosen",
                         npartitions=2).compute(scheduler="sync")
        # The rows of the core's owners, as one partition.
        core_rows = [
            {name: values[(piece["key"] >= 0) & (piece["key"] < 200)] for name, values in piece.items()}
            for pieces, _ in captured
            for piece in pieces
        ]
        args = captured[0][1]
        assert len(args[0].ids) == 200 + extra
        tracemalloc.start()
        try:
            result, _ = sample(core_rows, *args)
            _, peaks[extra] = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        assert len(result) == len(core[0])
        resident[extra] = _peak_rss_of_task(tmp_path / f"task-{extra}.pickle", core_rows, args)
    # A per-node array of the larger graph would take at least 4 MB; the
    # native run's histories alone would take 24 MB.
    assert peaks[10**6] < peaks[10**3] + 256 * 1024, peaks
    assert resident[10**6] < resident[10**3] + 4 * 2**20, resident


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_draws_follow_the_single_machine_distribution(client, directed):
    # Two-sample chi-square against the unseeded function, on the targets of
    # each kind of slot and on the (source, target) pairs of the random slots.
    rng = np.random.default_rng(21)
    num_edges, n, pct = 3000, 20, 0.5
    sources = rng.integers(0, 150, num_edges).astype(np.int32)
    targets = rng.integers(0, 150, num_edges).astype(np.int32)
    timestamps = rng.integers(0, 40, num_edges).astype(np.int64)
    graph = (sources, targets, timestamps)
    ours = sample_and_check(graph, directed=directed, n=n, pct=pct, partitions=3, max_source_links=50)
    theirs = tarnwick.collect_all_negatives_by_timestamp(sources, targets, timestamps, directed, n, pct)
    historical = np.tile(np.arange(n) < quotas(n, pct)[0], num_edges)
    for mask in (historical, ~historical):
        values = np.concatenate([ours[1][mask], theirs[1][mask]])
        labels = np.repeat([0, 1], mask.sum())
        table = pd.crosstab(labels, values).to_numpy()
        assert stats.chi2_contingency(table).pvalue > P_MIN
    pairs = ours[0][~historical].astype(np.int64) * 1000 + ours[1][~historical]
    their_pairs = theirs[0][~historical].astype(np.int64) * 1000 + theirs[1][~historical]
    table = pd.crosstab(np.repeat([0, 1], len(pairs)), np.concatenate([pairs, their_pairs])).to_numpy()
    table = table[:, table.sum(axis=0) >= 10]
    assert stats.chi2_contingency(table).pvalue > P_MIN
    # Without a seed each run draws one: two runs on the same edges differ,
    # even when computed together.
    edges = frame(*graph, 3)
    runs = [sample_negatives(edges, is_directed=directed, num_negatives_per_positive=n) for _ in range(2)]
    first, second = (single_machine_layout(run, graph, n) for run in dask.compute(*runs))
    assert (first[1] != second[1]).mean() > 0.5
    assert (first[1] != ours[1]).mean() > 0.5


@pytest.mark.parametrize("layout", ["positives", "negatives"])
def test_empty_frame(client, layout):
    empty = frame(np.empty(0, np.int32), np.empty(0, np.int32), np.empty(0, np.int64), 1)
    negatives, counts = sample_negatives(empty, is_directed=True, num_negatives_per_positive=3, layout=layout,
                                         return_counts=True)
    negatives, counts = dask.compute(negatives, counts)
    assert len(negatives) == 0
    expected = ["int64", "int32", "int32", "int64", "fixed_size_list<item: int32>[3][pyarrow]"]
    assert [str(t) for t in negatives.dtypes] == (expected if layout == "positives" else expected[:3] + ["int32"])
    assert counts.to_dict() == dict.fromkeys(LINE_KINDS, 0)


def test_one_row_per_negative_on_request(client, medium_graph):
    n = 3
    rows = sample_negatives(frame(*medium_graph, 2), is_directed=True, num_negatives_per_positive=n, seed=4,
                            layout="negatives").compute()
    assert list(rows.columns) == ["positive", "slot", "source", "target"]
    assert [str(t) for t in rows.dtypes] == ["int64", "int32", "int32", "int32"]
    rows = rows.sort_values(["positive", "slot"])
    num_edges = len(medium_graph[0])
    assert (rows["positive"].to_numpy() == np.repeat(np.arange(num_edges), n)).all()
    assert (rows["slot"].to_numpy() == np.tile(np.arange(n), num_edges)).all()
    assert (rows["source"].to_numpy() == np.repeat(medium_graph[0], n)).all()
    _, theirs = seeded_negatives(medium_graph, directed=True, n=n, seed=4)
    assert (rows["target"].to_numpy() == theirs.ravel()).all()


def test_a_worker_killed_mid_run_is_retried(client, tmp_path):
    # The first attempt of the first input task to run ends its worker
    # process; the nanny starts a new one and the scheduler runs the lost
    # work again.
    marker = str(tmp_path / "killed")

    def end_worker_once(part):
        try:
            distributed.get_worker()
        except ValueError:
            return part  # not in a worker: Dask inferring the result's columns
        try:
            os.close(os.open(marker, os.O_CREAT | os.O_EXCL))
        except FileExistsError:
            return part
        os._exit(1)

    rng = np.random.default_rng(5)
    graph = random_graph(rng, num_edges=2000, node_range=(-30, 40), num_timestamps=50)
    edges = frame(*graph, 4)
    edges = edges.map_partitions(end_worker_once, meta=edges._meta)
    sample_and_check(graph, directed=False, n=4, pct=0.5, partitions=4, edges=edges, seed=12)
    assert os.path.exists(marker)


def module_error(**arguments):
    edge = np.array([1], dtype=np.int32)
    with pytest.raises(Exception) as error:
        tarnwick.collect_all_negatives_by_timestamp(edge, edge + 1, np.array([0]), **arguments)
    return error.type, str(error.value)


@pytest.mark.parametrize(
    "arguments",
    [
        {"is_directed": True, "num_negatives_per_positive": -1},
        {"is_directed": True, "num_negatives_per_positive": -(2**31)},
        {"is_directed": True, "num_negatives_per_positive": 4, "historical_negative_percentage": float("nan")},
        {"is_directed": True, "num_negatives_per_positive": 4, "historical_negative_percentage": float("-inf")},
        {"is_directed": True, "num_negatives_per_positive": 2**30, "historical_negative_percentage": 4.0},
        {"is_directed": True, "num_negatives_per_positive": 2**31},
        {"is_directed": True, "num_negatives_per_positive": 2.5},
        {"is_directed": "yes", "num_negatives_per_positive": 2},
        {"is_directed": True, "num_negatives_per_positive": 2, "historical_negative_percentage": "half"},
    ],
    ids=["n-1", "n-min", "pct-nan", "pct-inf", "quota-range", "n-too-big", "n-float", "directed-str", "pct-str"],
)
@pytest.mark.parametrize("num_edges", [0, 3])
def test_argument_errors_at_the_call_with_the_module_texts(arguments, num_edges):
    kind, message = module_error(**arguments)
    edges = frame(np.arange(num_edges, dtype=np.int32), np.arange(num_edges, dtype=np.int32), np.zeros(num_edges), 1)
    with pytest.raises(kind) as error:
        sample_negatives(edges, **arguments)
    # A type error lists the arguments the module was invoked with, and the
    # Dask path passes it no edges.
    assert str(error.value).split("Invoked with:")[0] == message.split("Invoked with:")[0]


@pytest.mark.parametrize(
    ("columns", "message"),
    [
        ({"source": [1, 2**31], "target": [2, 3], "timestamp": [0, 1]},
         "column 'source' holds values outside the range -2147483648 to 2147483647"),
        ({"source": [1, 2], "target": [2, -(2**31) - 1], "timestamp": [0, 1]},
         "column 'target' holds values outside the range -2147483648 to 2147483647"),
        ({"source": [1, 2], "target": [2.0, np.nan], "timestamp": [0, 1]}, "column 'target' has missing values"),
        ({"source": pd.array([1, None], dtype="Int64"), "target": [2, 3], "timestamp": [0, 1]},
         "column 'source' has missing values"),
        ({"source": [1, 2], "target": [2, 3], "timestamp": np.array([0, 2**63], dtype=np.uint64)},
         "column 'timestamp' holds values outside the range -9223372036854775808 to 9223372036854775807"),
        ({"source": [1, 2], "target": [2, 3], "timestamp": [0.0, 2.0**63]},
         "column 'timestamp' holds values outside the range -9223372036854775808 to 9223372036854775807"),
        ({"source": [1.5, 2], "target": [2, 3], "timestamp": [0, 1]},
         "column 'source' holds values that are not integers"),
        ({"source": ["a", "b"], "target": [2, 3], "timestamp": [0, 1]}, "column 'source' must hold integers, not "),
        ({"source": [1, 2], "target": [2, 3], "timestamp": [0, 1], "chosen": [1, 0]},
         "column 'chosen' must hold booleans, not int64"),
        ({"source": [1, 2], "target": [2, 3], "timestamp": [0, 1], "chosen": pd.array([True, None], dtype="boolean")},
         "column 'chosen' has missing values"),
    ],
    ids=["source-int32", "target-int32", "nan", "na", "uint64-timestamp", "float-timestamp", "fraction", "strings",
         "sampled-ints", "sampled-na"],
)
def test_values_the_module_would_cast_are_refused_naming_the_column(client, columns, message):
    edges = dd.from_pandas(pd.DataFrame(columns), npartitions=1)
    sampled = "chosen" if "chosen" in columns else None
    negatives = sample_negatives(edges, is_directed=True, num_negatives_per_positive=2, sampled=sampled)
    with pytest.raises(ValueError) as error:
        negatives.compute()
    assert str(error.value).startswith(message)


@pytest.mark.parametrize(
    ("kwargs", "kind", "message"),
    [
        ({"source": "src"}, ValueError, "edges has no column 'src' (its columns: source, target, timestamp)"),
        ({"target": "source"}, ValueError, "source, target and timestamp must name three different columns"),
        ({"npartitions": 0}, ValueError, "npartitions must be a positive integer, got 0"),
        ({"max_source_links": 2.5}, ValueError, "max_source_links must be a positive integer, got 2.5"),
        ({"layout": "rows"}, ValueError, "layout must be one of 'positives', 'negatives', got 'rows'"),
        ({"sampled": "weight"}, ValueError, "edges has no column 'weight' (its columns: source, target, timestamp)"),
        ({"sampled": "target"}, ValueError,
         "sampled names the column 'target', which is an edge's source, target or timestamp"),
        ({"sampled": [True]}, TypeError, "sampled must be a column name or a dask Series, not list"),
        ({"seed": -1}, ValueError, "seed must be in [0, 2**64), got -1"),
        ({"seed": 1.0}, TypeError, "seed must be an integer, not float"),
    ],
)
def test_bad_columns_and_options_fail_at_the_call(kwargs, kind, message):
    edges = frame(np.arange(3, dtype=np.int32), np.arange(3, dtype=np.int32), np.zeros(3, np.int64), 1)
    with pytest.raises(kind) as error:
        sample_negatives(edges, is_directed=True, num_negatives_per_positive=2, **kwargs)
    assert str(error.value) == message


def test_other_columns_names_and_partition_counts(client):
    rng = np.random.default_rng(9)
    sources, targets, timestamps = random_graph(rng, num_edges=300, node_range=(0, 25), num_timestamps=12)
    data = pd.DataFrame({"time": timestamps, "u": sources, "v": targets, "weight": 1.0})
    edges = dd.from_pandas(data, npartitions=2, sort=False)
    negatives = sample_negatives(
        edges, is_directed=True, num_negatives_per_positive=3, source="u", target="v", timestamp="time", npartitions=5
    )
    assert negatives.npartitions == 5
    result = negatives.compute().rename(columns={"u": "source", "v": "target", "time": "timestamp"})
    rows = single_machine_layout(result, (sources, targets, timestamps), 3)
    check_result(rows, sources, targets, timestamps, True, 3)


def test_without_dask_the_import_names_the_extra():
    code = "import sys; sys.modules['dask'] = None\nimport tarnwick_sample.distributed"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 1
    assert "ImportError: tarnwick_sample.distributed needs Dask; install it with the extra: " \
        "pip install 'tarnwick[dask]'" in proc.stderr


# The command line on a cluster: its errors and its end on SIGTERM, with
# --scheduler on this module's cluster or --local-cluster on its own (the
# datasets it writes are checked in test_distributed_cli.py).

SCRIPT = os.path.join(os.path.dirname(sys.executable), "tarnwick-sample")


def write_edges(path, graph, *, names=("source", "target", "timestamp"), files=1):
    import pyarrow as pa
    import pyarrow.parquet as pq

    table = pa.table({names[0]: graph[0], names[1]: graph[1], names[2]: graph[2], "weight": np.ones(len(graph[0]))})
    if files == 1:
        pq.write_table(table, path)
        return path
    os.mkdir(path)
    step = -(-len(graph[0]) // files)
    for k in range(files):
        pq.write_table(table.slice(k * step, step), os.path.join(path, f"part-{k}.parquet"))
    return path


def script(*argv, cwd, **popen):
    return subprocess.run([SCRIPT, *map(str, argv)], cwd=cwd, capture_output=True, text=True, timeout=300, **popen)


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("."))


@pytest.mark.parametrize(
    ("argv", "status", "message"),
    [
        (["--local-cluster", "--scheduler", "tcp://127.0.0.1:1", "edges.parquet"], 2,
         "argument --scheduler: not allowed with argument --local-cluster"),
        (["--local-cluster", "edges.parquet", "-o", "neg.npz"], 2,
         "on a Dask cluster the output is a Parquet dataset: neg.npz must end in .parquet"),
        (["--local-cluster", "edges.txt"], 2, "edges.txt: the Dask path reads Parquet: a .parquet file or a folder"),
        (["--local-cluster", "missing.parquet"], 2, "missing.parquet: no such file or folder"),
        (["--local-cluster", "edges.parquet", "--columns", "a,b,c"], 2,
         "edges.parquet: no column 'a' (its columns: source, target, timestamp, weight)"),
        (["--local-cluster", "wide.parquet", "-o", "neg.parquet"], 2,
         "wide.parquet: column 'source' holds values outside the range -2147483648 to 2147483647"),
        (["--local-cluster", "edges.parquet", "-o", "file.parquet"], 2,
         "file.parquet: cannot write a dataset: is a file"),
    ],
    ids=["both", "npz", "text-input", "missing", "no-column", "wide-ids", "output-is-a-file"],
)
def test_command_line_errors_leave_nothing_behind(tmp_path, argv, status, message):
    write_edges(tmp_path / "edges.parquet", (np.arange(3, dtype=np.int32), np.arange(3, dtype=np.int32) + 1,
                                              np.arange(3, dtype=np.int64)))
    write_edges(tmp_path / "wide.parquet", (np.array([1, 2**40]), np.array([2, 3]), np.array([0, 1])))
    (tmp_path / "edges.txt").write_text("1 2 3\n")
    (tmp_path / "file.parquet").write_text("")
    before = sorted(os.listdir(tmp_path))
    proc = script(*argv, cwd=tmp_path)
    assert proc.returncode == status, proc.stderr
    assert message in proc.stderr.strip().splitlines()[-1]
    assert sorted(os.listdir(tmp_path)) == before


def _terminate_while_writing(client, folder, count):
    """Runs the command line on `count` edges and sends SIGTERM once its
    writing has begun: (process, its standard error), or (None, None) when it
    ended first, its output removed."""
    rng = np.random.default_rng(2)
    graph = (rng.integers(0, 50_000, count).astype(np.int32), rng.integers(0, 50_000, count).astype(np.int32),
             rng.integers(0, 100_000, count))
    write_edges(folder / "edges.parquet", graph)
    proc = subprocess.Popen(
        [SCRIPT, "--scheduler", client.scheduler.address, "edges.parquet", "-n", "100", "-o", "neg.parquet"],
        cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        deadline = time.monotonic() + 120
        while not leftovers(folder) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.002)
        if not leftovers(folder):
            proc.communicate(timeout=60)
            output = folder / "neg.parquet"
            if output.is_dir():
                shutil.rmtree(output)
            elif output.exists():
                output.unlink()
            return None, None
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    return proc, err


def test_command_line_sigterm_mid_run_leaves_no_dataset(client, tmp_path):
    # The signal must come while the dataset is being written; a run that
    # ends before its writing was seen is tried again on a larger graph.
    for count in (400_000, 1_600_000, 6_400_000):
        proc, err = _terminate_while_writing(client, tmp_path, count)
        if proc is not None:
            break
    else:
        raise AssertionError("every run ended before it began to write; make them larger")
    assert proc.returncode == 143, err
    assert err.strip().splitlines()[-1] == "tarnwick-sample: terminated, nothing written"
    assert leftovers(tmp_path) == []
    assert not (tmp_path / "neg.parquet").exists()
