"""The Dask path: the same rows as the single-machine call, on a cluster of
two worker processes on loopback that this module starts and stops."""

import collections
import os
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

from tarnwick_sample.distributed import LINE_KINDS, sample_negatives  # noqa: E402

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


def frame(sources, targets, timestamps, partitions):
    data = pd.DataFrame({"source": sources, "target": targets, "timestamp": timestamps})
    return dd.from_pandas(data, npartitions=partitions, sort=False)


def single_machine_layout(negatives, num_edges, n, timestamps):
    """The rows sorted as the single-machine call returns them: by the
    stable timestamp order of their positives, n per positive."""
    assert list(negatives.columns) == ["positive", "slot", "source", "target"]
    assert [str(t) for t in negatives.dtypes] == ["int64", "int32", "int32", "int32"]
    negatives = negatives.sort_values(["positive", "slot"])
    assert len(negatives) == num_edges * n
    assert (negatives["positive"].to_numpy() == np.repeat(np.arange(num_edges), n)).all()
    assert (negatives["slot"].to_numpy() == np.tile(np.arange(n), num_edges)).all()
    order = np.argsort(timestamps, kind="stable")
    rows = [negatives[c].to_numpy().astype(np.int32).reshape(num_edges, n)[order].ravel() for c in ("source", "target")]
    return tuple(rows)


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


def sample_and_check(client, graph, *, directed, n, pct, partitions, edges=None):
    sources, targets, timestamps = graph
    edges = frame(*graph, partitions) if edges is None else edges
    negatives, counts = sample_negatives(
        edges,
        is_directed=directed,
        num_negatives_per_positive=n,
        historical_negative_percentage=pct,
        return_counts=True,
    )
    negatives, counts = dask.compute(negatives, counts)
    rows = single_machine_layout(negatives, len(sources), n, timestamps)
    expected = check_result(rows, sources, targets, timestamps, directed, n, pct)
    assert counts.to_dict() == line_counts(expected)
    return rows


@pytest.mark.parametrize("partitions", [1, 2, 7])
@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
@pytest.mark.parametrize(("n", "pct"), [(5, 0.5), (4, 1.0), (3, 0.0)])
def test_every_row_from_its_exact_pool(client, directed, partitions, n, pct):
    # Negative ids, self-loops, repeated edges, unsorted timestamps shared by
    # several edges, and hubs whose history covers every known node.
    rng = np.random.default_rng(partitions * 10 + n)
    graph = random_graph(rng, num_edges=400, node_range=(-12, 15), num_timestamps=30)
    sample_and_check(client, graph, directed=directed, n=n, pct=pct, partitions=partitions)


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_rows_on_the_real_graph(client, college_msg, directed):
    edges = frame(*college_msg, 5)
    sample_and_check(client, college_msg, directed=directed, n=3, pct=0.5, partitions=5, edges=edges)


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_draws_follow_the_single_machine_distribution(client, directed):
    # Two-sample chi-square on the targets of each kind of slot, and on the
    # (source, target) pairs of the random slots.
    rng = np.random.default_rng(21)
    num_edges, n, pct = 3000, 20, 0.5
    sources = rng.integers(0, 150, num_edges).astype(np.int32)
    targets = rng.integers(0, 150, num_edges).astype(np.int32)
    timestamps = rng.integers(0, 40, num_edges).astype(np.int64)
    ours = sample_and_check(
        client, (sources, targets, timestamps), directed=directed, n=n, pct=pct, partitions=3
    )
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
    # Each run draws afresh: two runs on the same edges differ, even when
    # computed together.
    edges = frame(sources, targets, timestamps, 3)
    runs = [sample_negatives(edges, is_directed=directed, num_negatives_per_positive=n) for _ in range(2)]
    first, second = (single_machine_layout(run, num_edges, n, timestamps) for run in dask.compute(*runs))
    assert (first[1] != second[1]).mean() > 0.5
    assert (first[1] != ours[1]).mean() > 0.5


def test_empty_frame(client):
    empty = frame(np.empty(0, np.int32), np.empty(0, np.int32), np.empty(0, np.int64), 1)
    negatives, counts = sample_negatives(empty, is_directed=True, num_negatives_per_positive=3, return_counts=True)
    negatives, counts = dask.compute(negatives, counts)
    assert len(negatives) == 0
    assert [str(t) for t in negatives.dtypes] == ["int64", "int32", "int32", "int32"]
    assert counts.to_dict() == dict.fromkeys(LINE_KINDS, 0)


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
    sample_and_check(client, graph, directed=False, n=4, pct=0.5, partitions=4, edges=edges)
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
    ],
    ids=["source-int32", "target-int32", "nan", "na", "uint64-timestamp", "float-timestamp", "fraction", "strings"],
)
def test_values_the_module_would_cast_are_refused_naming_the_column(client, columns, message):
    edges = dd.from_pandas(pd.DataFrame(columns), npartitions=1)
    negatives = sample_negatives(edges, is_directed=True, num_negatives_per_positive=2)
    with pytest.raises(ValueError) as error:
        negatives.compute()
    assert str(error.value).startswith(message)


@pytest.mark.parametrize(
    ("kwargs", "kind", "message"),
    [
        ({"source": "src"}, ValueError, "edges has no column 'src' (its columns: source, target, timestamp)"),
        ({"target": "source"}, ValueError, "source, target and timestamp must name three different columns"),
        ({"npartitions": 0}, ValueError, "npartitions must be a positive integer, got 0"),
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
    rows = single_machine_layout(negatives.compute(), len(sources), 3, timestamps)
    check_result(rows, sources, targets, timestamps, True, 3)


def test_without_dask_the_import_names_the_extra():
    code = "import sys; sys.modules['dask'] = None\nimport tarnwick_sample.distributed"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 1
    assert "ImportError: tarnwick_sample.distributed needs Dask; install it with the extra: " \
        "pip install 'tarnwick[dask]'" in proc.stderr


# The command line on a cluster: --scheduler with this module's cluster, and
# --local-cluster with one of its own.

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


def check_dataset(path, graph, *, directed, n):
    import pyarrow.parquet as pq

    from tarnwick_sample.negatives import NEGATIVES_SCHEMA

    table = pq.read_table(path)
    assert table.schema.names == NEGATIVES_SCHEMA.names
    assert [f.type for f in table.schema] == [f.type for f in NEGATIVES_SCHEMA]
    frame = table.to_pandas().sort_values(["positive", "slot"])
    positives = frame["positive"].to_numpy()
    assert (frame["positive_target"].to_numpy() == graph[1][positives]).all()
    assert (frame["positive_timestamp"].to_numpy() == graph[2][positives]).all()
    rows = single_machine_layout(frame[["positive", "slot", "source", "target"]], len(graph[0]), n, graph[2])
    check_result(rows, *graph, directed, n)


@pytest.fixture(scope="module")
def cli_graph():
    return random_graph(np.random.default_rng(17), num_edges=3000, node_range=(-40, 60), num_timestamps=80)


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_command_line_on_a_scheduler_writes_the_dataset(client, tmp_path, cli_graph, directed):
    write_edges(tmp_path / "edges.parquet", cli_graph)
    mode = [] if directed else ["--undirected"]
    proc = script("--scheduler", client.scheduler.address, "edges.parquet", "-n", "3", *mode, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert f"negatives:   {3 * len(cli_graph[0]):,} (3 per edge" in proc.stdout
    # The default output: the input's name, .negatives.parquet.
    check_dataset(tmp_path / "edges.negatives.parquet", cli_graph, directed=directed, n=3)
    assert leftovers(tmp_path) == []


def test_command_line_on_a_local_cluster_reads_a_folder_by_positions_and_replaces_the_output(tmp_path, cli_graph):
    write_edges(tmp_path / "edges", cli_graph, names=("u", "v", "t"), files=3)
    old = tmp_path / "neg.parquet"
    old.mkdir()
    (old / "stale.parquet").write_bytes(b"not parquet")
    proc = script("--local-cluster", "edges", "--columns", "0,v,2", "-n", "2", "-o", "neg.parquet", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert not (old / "stale.parquet").exists()
    check_dataset(old, cli_graph, directed=True, n=2)
    assert leftovers(tmp_path) == []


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


def test_command_line_sigterm_mid_run_leaves_no_dataset(client, tmp_path):
    rng = np.random.default_rng(2)
    count = 400_000
    graph = (rng.integers(0, 50_000, count).astype(np.int32), rng.integers(0, 50_000, count).astype(np.int32),
             rng.integers(0, 100_000, count))
    write_edges(tmp_path / "edges.parquet", graph)
    proc = subprocess.Popen(
        [SCRIPT, "--scheduler", client.scheduler.address, "edges.parquet", "-n", "100", "-o", "neg.parquet"],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        deadline = time.monotonic() + 120
        while not leftovers(tmp_path) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert leftovers(tmp_path), "the run ended before it began to write; make it larger"
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 143, err
    assert err.strip().splitlines()[-1] == "tarnwick-sample: terminated, nothing written"
    assert leftovers(tmp_path) == []
    assert not (tmp_path / "neg.parquet").exists()
