"""tarnwick-sample on a Dask cluster: its column rule and hints, its
settings in the dataset's metadata, the same rows as on one machine, quiet
unless -v; on a cluster of two worker processes on loopback that this
module starts and stops (and, for --local-cluster, the command's own)."""

import io
import os
import shlex
import subprocess
import sys

import numpy as np
import pytest

from conftest import random_graph
from model import check_result
from tarnwick_sample import _command, cli

pd = pytest.importorskip("pandas")
distributed = pytest.importorskip("dask.distributed")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")


pytestmark = pytest.mark.not_under_asan(
    reason="its leak check would reach the Dask worker processes, which the suite does not build"
)

SCRIPT = os.path.join(os.path.dirname(sys.executable), "tarnwick-sample")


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


@pytest.fixture(scope="module")
def graph():
    return random_graph(np.random.default_rng(23), num_edges=2000, node_range=(-30, 50), num_timestamps=60)


def write_edges(path, graph, names=("source", "target", "timestamp"), files=1, **extra):
    table = pa.table({names[0]: graph[0], names[1]: graph[1], names[2]: graph[2], **extra})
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


def rows_by_positive(path):
    """An output's rows sorted by positive edge, `negatives` as N x n; a
    dataset of one row per negative is brought to that layout."""
    table = pq.read_table(path)
    if "negatives" in table.schema.names:
        n = table.schema.field("negatives").type.list_size
        order = np.argsort(table.column("positive").to_numpy(), kind="stable")
        negatives = table.column("negatives").combine_chunks().flatten().to_numpy().reshape(-1, n)
        rows = {name: table.column(name).to_numpy()[order] for name in ("positive", "source", "target", "timestamp")}
        rows["negatives"] = negatives[order]
        return rows
    frame = table.to_pandas().sort_values(["positive", "slot"])
    n = int(frame["slot"].max()) + 1
    first = frame[frame["slot"] == 0]
    return {
        "positive": first["positive"].to_numpy(),
        "source": first["source"].to_numpy(),
        "target": first["positive_target"].to_numpy(),
        "timestamp": first["positive_timestamp"].to_numpy(),
        "negatives": frame["target"].to_numpy().reshape(-1, n),
    }


def assert_same_rows(a, b):
    assert a.keys() == b.keys()
    for key in a:
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)


@pytest.mark.parametrize(
    ("names", "columns", "message"),
    [
        (("src", "dst", "time"), None,
         "no column 'source' (its columns: src, dst, time, weight); try --columns src,dst,time"),
        # The good choices stay, the others take a usual name, else the first column left.
        (("source", "to", "t"), "source,b,t", "no column 'b' (its columns: source, to, t, weight); "
         "try --columns source,to,t"),
        (("a", "b", "c"), "a,x,c", "no column 'x' (its columns: a, b, c, weight); try --columns a,b,c"),
        (("a", "b", "c"), "1,0,9", "no column '9' (its columns: a, b, c, weight); try --columns b,a,c"),
        # Another script's digit is a name, never a position (nor a traceback).
        (("a", "b", "c"), "\u00b2,2,1", "no column '\u00b2' (its columns: a, b, c, weight); try --columns a,c,b"),
        # A name that --columns cannot give goes by its position.
        (("x,y", "b", "c"), "q,b,c", "no column 'q' (its columns: x,y, b, c, weight); try --columns 0,b,c"),
        (("a", "b", "c"), "a,0,c", "the source and the target are both column 'a'; "
         "the Dask path needs three different columns"),
    ],
    ids=["names", "kept", "first-left", "position", "superscript", "comma", "twice"],
)
def test_a_column_error_suggests_columns_that_work(tmp_path, capsys, graph, names, columns, message):
    path = write_edges(tmp_path / "e.parquet", graph, names, weight=np.ones(len(graph[0])))
    argv = ["--local-cluster", str(path), "-o", str(tmp_path / "o.parquet")]
    status = cli.main(argv + (["--columns", columns] if columns else []))
    err = capsys.readouterr().err
    assert (status, err) == (2, f"tarnwick-sample: error: {path}: {message}\n")
    assert sorted(os.listdir(tmp_path)) == ["e.parquet"]


def test_digits_choose_positions_on_both_paths(tmp_path, client, graph):
    # Columns named like positions, in another order: digits are positions.
    write_edges(tmp_path / "e.parquet", graph, ("2", "0", "1"))
    for argv in (["-o", "one.parquet"], ["--scheduler", client.scheduler.address, "-o", "dask.parquet"]):
        proc = script("e.parquet", "--columns", "0,1,2", "-n", "2", *argv, cwd=tmp_path)
        assert proc.returncode == 0, proc.stderr
    one, dask = rows_by_positive(tmp_path / "one.parquet"), rows_by_positive(tmp_path / "dask.parquet")
    for rows in (one, dask):
        np.testing.assert_array_equal(rows["source"], graph[0][rows["positive"]])
        np.testing.assert_array_equal(rows["timestamp"], graph[2][rows["positive"]])


def test_a_text_input_error_gives_a_command_that_converts_it(tmp_path, client):
    (tmp_path / "edges.txt.gz").write_bytes(__import__("gzip").compress(b"# a comment\n1 9 2 10\n3 9 4 20\n"))
    proc = script("--scheduler", client.scheduler.address, "edges.txt.gz", "--columns", "0,2,3", cwd=tmp_path)
    assert proc.returncode == 2
    prefix = ("tarnwick-sample: error: edges.txt.gz: the Dask path reads Parquet: a .parquet file or a folder of "
              "them; convert it first (then drop --columns): ")
    assert proc.stderr.startswith(prefix) and proc.stderr.count("\n") == 1
    command = shlex.split(proc.stderr[len(prefix):])
    assert command[0] == "python"
    converted = subprocess.run([sys.executable, *command[1:]], cwd=tmp_path, capture_output=True, text=True)
    assert converted.returncode == 0, converted.stderr
    table = pq.read_table(tmp_path / "edges.parquet")
    assert table.to_pydict() == {"source": [1, 3], "target": [2, 4], "timestamp": [10, 20]}
    proc = script("--scheduler", client.scheduler.address, "edges.parquet", "-o", "neg.parquet", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize(
    "options",
    [[], ["--undirected", "-n", "3", "--historical", "0.25"], ["-n", "2", "--sample-from", "0"],
     ["-n", "2", "--sampled", "test", "--undirected"]],
    ids=["plain", "undirected", "sample-from", "sampled-column"],
)
def test_a_dataset_regenerates_from_its_settings_as_on_one_machine(tmp_path, client, graph, options):
    write_edges(tmp_path / "edges", graph, ("u", "v", "t"), files=3, test=graph[2] >= 20)
    on_cluster = ["--scheduler", client.scheduler.address]
    proc = script(*on_cluster, "edges", "--columns", "u,v,t", *options, "-o", "a.parquet", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    settings = _command.read_settings(str(tmp_path / "a.parquet"))
    # Every file of the dataset holds them.
    for name in os.listdir(tmp_path / "a.parquet"):
        metadata = pq.read_schema(tmp_path / "a.parquet" / name).metadata
        assert _command.Settings.from_json(metadata[b"tarnwick"]) == settings
    assert f"settings:    {' '.join(settings.options())} (tarnwick " in proc.stdout
    proc = script(*on_cluster, *settings.argv(), "-o", "b.parquet", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert_same_rows(rows_by_positive(tmp_path / "a.parquet"), rows_by_positive(tmp_path / "b.parquet"))
    # One machine, from a single file of the same edges in the same order.
    write_edges(tmp_path / "edges.parquet", graph, ("u", "v", "t"), test=graph[2] >= 20)
    argv = [str(tmp_path / "edges.parquet"), *settings.argv()[1:], "-o", str(tmp_path / "one.npz")]
    assert cli.main(argv) == 0
    with np.load(tmp_path / "one.npz") as data:
        order = np.argsort(data["positive"], kind="stable")
        one = {key: data[key][order] for key in ("positive", "source", "target", "timestamp", "negatives")}
    assert_same_rows(one, rows_by_positive(tmp_path / "a.parquet"))


def check_dataset(path, graph, *, directed, n):
    """Every row of the dataset names its positive edge and draws from that
    edge's exact candidate sets, n per edge."""
    rows = rows_by_positive(path)
    np.testing.assert_array_equal(rows["positive"], np.arange(len(graph[0])))
    for key, column in zip(("source", "target", "timestamp"), graph, strict=True):
        np.testing.assert_array_equal(rows[key], column)
    assert rows["negatives"].shape == (len(graph[0]), n)
    # The single machine's layout: by the stable timestamp order, n rows each.
    order = np.argsort(graph[2], kind="stable")
    result = (np.repeat(graph[0][order], n), rows["negatives"][order].ravel())
    check_result(result, *graph, directed, n)


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_a_scheduler_run_writes_the_dataset_under_its_default_name(client, tmp_path, graph, directed):
    write_edges(tmp_path / "edges.parquet", graph)
    mode = [] if directed else ["--undirected"]
    proc = script("--scheduler", client.scheduler.address, "edges.parquet", "-n", "3", *mode, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert f"negatives:   {3 * len(graph[0]):,} (3 per edge" in proc.stdout
    # The input's name, .negatives.parquet, and nothing else left behind.
    check_dataset(tmp_path / "edges.negatives.parquet", graph, directed=directed, n=3)
    assert sorted(os.listdir(tmp_path)) == ["edges.negatives.parquet", "edges.parquet"]


def test_a_local_cluster_reads_a_folder_by_positions_and_names_and_replaces_the_output(tmp_path, graph):
    write_edges(tmp_path / "edges", graph, names=("u", "v", "t"), files=3)
    old = tmp_path / "neg.parquet"
    old.mkdir()
    (old / "stale.parquet").write_bytes(b"not parquet")
    proc = script("--local-cluster", "edges", "--columns", "0,v,2", "-n", "2", "-o", "neg.parquet", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert not (old / "stale.parquet").exists()
    check_dataset(old, graph, directed=True, n=2)
    assert sorted(os.listdir(tmp_path)) == ["edges", "neg.parquet"]


@pytest.mark.parametrize(
    "options, message",
    [
        (["--sampled", "weight"], "column 'weight' must hold booleans, not int64"),
        (["--sampled", "nope"], "no column 'nope' for --sampled (its columns: source, target, timestamp, weight)"),
        (["--sample-from", "1000"], "no edge at or after timestamp 1000 (--sample-from): nothing to sample"),
        (["--sampled", "none"], "the column 'none' (--sampled) is false for every edge"),
    ],
    ids=["integers", "absent", "after-the-last", "none-true"],
)
def test_bad_sampling_choices_leave_nothing_behind(tmp_path, client, graph, options, message):
    write_edges(tmp_path / "e.parquet", graph, weight=np.ones(len(graph[0]), np.int64),
                **({"none": np.zeros(len(graph[0]), bool)} if "none" in options else {}))
    proc = script("--scheduler", client.scheduler.address, "e.parquet", *options, "-o", "o.parquet", cwd=tmp_path)
    assert (proc.returncode, proc.stderr) == (2, f"tarnwick-sample: error: e.parquet: {message}\n")
    assert sorted(os.listdir(tmp_path)) == ["e.parquet"]


def test_the_dataset_holds_the_settings(tmp_path, client, graph):
    write_edges(tmp_path / "e.parquet", graph)
    proc = script("--scheduler", client.scheduler.address, "e.parquet", "-n", "2", "-o", "o.parquet", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    settings = _command.read_settings(str(tmp_path / "o.parquet"))
    assert (settings.input, settings.columns, settings.num_negatives_per_positive) == (
        "e.parquet", ("source", "target", "timestamp"), 2)
    assert f"settings:    {' '.join(settings.options())} (tarnwick {_command.version()})\n" in proc.stdout


@pytest.mark.parametrize("verbose", [False, True], ids=["quiet", "verbose"])
def test_a_local_cluster_run_prints_no_dask_warnings_unless_asked(tmp_path, graph, verbose):
    write_edges(tmp_path / "e.parquet", graph)
    # Any graph is a large one to warn of, so that Dask has a warning to give.
    environ = dict(os.environ, DASK_DISTRIBUTED__ADMIN__LARGE_GRAPH_WARNING_THRESHOLD="1B")
    proc = script("--local-cluster", "e.parquet", "-n", "2", *(["-v"] if verbose else []), cwd=tmp_path, env=environ)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("graph:       e.parquet (directed)\n")
    if verbose:
        assert "Sending large graph of size" in proc.stderr
    else:
        assert proc.stderr == ""


class FakeTerminal(io.StringIO):
    def isatty(self):
        return True


def test_a_terminal_shows_the_tasks_progress(tmp_path, monkeypatch, capsys, client, graph):
    write_edges(tmp_path / "e.parquet", graph)
    terminal = FakeTerminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    monkeypatch.setenv("TERM", "xterm")
    argv = ["--scheduler", client.scheduler.address, str(tmp_path / "e.parquet"), "-o", str(tmp_path / "o.parquet")]
    assert cli.main(argv) == 0, capsys.readouterr().err + terminal.getvalue()
    drawn = terminal.getvalue()
    assert "\r\x1b[2Kconnecting ..." in drawn and "\r\x1b[2Ktasks [" in drawn and "100%" in drawn, drawn
    assert drawn.endswith("\r\x1b[2K")
    assert capsys.readouterr().out.startswith("graph:")
