"""tarnwick-sample and its edge-file reader: the formats it reads, the file it
writes, its messages for bad input, and the module's console lines."""

import bz2
import gzip
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from conftest import COLLEGE_MSG
from tarnwick_sample import EdgeFileError, cli, read_edges

SCRIPT = pathlib.Path(sys.executable).parent / "tarnwick-sample"
NPZ_KEYS = {"sources", "targets", "positive_sources", "positive_targets", "positive_timestamps"}
FALLBACK = "First-ever batch \u2014 fallback used.\n"

# The fully determined graph of test_inputs.py: every pool holds one node.
DETERMINED = "1 3 20\n3 1 30\n1 2 10\n2 1 20\n"
DETERMINED_SOURCES = [1, 1, 1, 1, 2, 2, 3, 3]
DETERMINED_TARGETS = [3, 3, 2, 2, 3, 3, 2, 2]


def write(path: pathlib.Path, text: str) -> pathlib.Path:
    data = text.encode()
    if path.suffix == ".gz":
        data = gzip.compress(data)
    elif path.suffix == ".bz2":
        data = bz2.compress(data)
    path.write_bytes(data)
    return path


def run_main(capsys, *argv):
    status = cli.main([str(a) for a in argv])
    captured = capsys.readouterr()
    return status, captured.out, captured.err


# ------------------------------------------------------------------ formats


@pytest.mark.parametrize(
    "name, text, expected",
    [
        ("plain.txt", "1 2 10\n3 4 20\n", ([1, 3], [2, 4], [10, 20])),
        (
            "snap.txt",
            "# Directed graph\n# FromNodeId\tToNodeId\tTime\n1\t2\t10\n3\t4\t20\n",
            ([1, 3], [2, 4], [10, 20]),
        ),
        # KONECT: % comments, runs of spaces and tabs, leading blanks, a
        # comment and a blank line between edges.
        ("out.konect", "% asym unweighted\n% 2 4 4\n 1  2\t10\n\n% note\n3\t 4   20\n", ([1, 3], [2, 4], [10, 20])),
        ("college.txt", "src dst time\n1 2 1082040961\n3 4 1082155839\n", ([1, 3], [2, 4], [1082040961, 1082155839])),
        ("edges.csv", "src,dst,time\r\n1, 2, 10\r\n3,4,20\r\n", ([1, 3], [2, 4], [10, 20])),
        ("noheader.csv", "1,2,10\n3,4,20\n", ([1, 3], [2, 4], [10, 20])),
        ("bom.txt", "\ufeff1 2 10\n3 4 20\n", ([1, 3], [2, 4], [10, 20])),
        ("trailing.txt", "1 2 10 # first\n3 4 20\n\n\n", ([1, 3], [2, 4], [10, 20])),
        ("blanks.txt", "\n\n# c\n\nsrc dst t\n\n1 2 10\n3 4 20\n", ([1, 3], [2, 4], [10, 20])),
        # Later lines may carry more fields than the first.
        ("ragged.txt", "1 2 10\n3 4 20 0.5 x\n", ([1, 3], [2, 4], [10, 20])),
        (
            "extremes.txt",
            f"{-(2**31)} {2**31 - 1} {-(2**63)}\n-1 0 {2**63 - 1}\n5 -0 0\n",
            ([-(2**31), -1, 5], [2**31 - 1, 0, 0], [-(2**63), 2**63 - 1, 0]),
        ),
        ("edges.txt.gz", "# gz\n1 2 10\n3 4 20\n", ([1, 3], [2, 4], [10, 20])),
        ("edges.txt.bz2", "1 2 10\n3 4 20\n", ([1, 3], [2, 4], [10, 20])),
    ],
    ids=lambda v: v if isinstance(v, str) and "\n" not in v else None,
)
def test_formats(tmp_path, name, text, expected):
    edges = read_edges(write(tmp_path / name, text))
    assert edges.sources.dtype == np.int32 and edges.targets.dtype == np.int32
    assert edges.timestamps.dtype == np.int64
    assert (edges.sources.tolist(), edges.targets.tolist(), edges.timestamps.tolist()) == expected


@pytest.mark.parametrize(
    "columns",
    [("src", "dst", "time"), ("3", "2", "0"), (3, 2, 0), ("src", "2", "time"), (" src ", "dst", " 0")],
    ids=str,
)
def test_columns_by_name_or_position(tmp_path, columns):
    path = write(tmp_path / "e.csv", "time,weight,dst,src\n10,0.5,2,1\n20,1.5,4,3\n")
    edges = read_edges(path, columns)
    assert (edges.sources.tolist(), edges.targets.tolist(), edges.timestamps.tolist()) == ([1, 3], [2, 4], [10, 20])


def test_college_msg_reads_as_it_stands(college_msg):
    edges = read_edges(COLLEGE_MSG)
    for got, expected in zip(edges, college_msg, strict=True):
        assert got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected)


# ---------------------------------------------------------------- bad input


@pytest.mark.parametrize(
    "name, text, columns, message",
    [
        ("missing.txt", None, None, "{path}: cannot be read: no such file"),
        ("empty.txt", "", None, "{path}: no edges (the file is empty or holds only comments)"),
        ("comments.txt", "# a\n\n# b\n", None, "{path}: no edges (the file is empty or holds only comments)"),
        ("header.txt", "src dst time\n", None, "{path}: no edges after the header line 'src dst time'"),
        ("short.txt", "1 2 3\n4 5 6\n\n7 8\n", None,
         "{path}:4: too few columns: 2, but the timestamp is column 2 (counted from 0)"),
        ("word.txt", "src dst t\n1 2 3\n# c\n4 five 6\n", None, "{path}:4: the target 'five' is not an integer"),
        # Not even an integral float: a float column would lose timestamps
        # beyond 2**53.
        ("float.txt", "1 2 3\n4.0 5 6\n", None, "{path}:2: the source '4.0' is not an integer"),
        ("exponent.txt", "1 2 3\n4 5 1e3\n", None, "{path}:2: the timestamp '1e3' is not an integer"),
        ("plus.txt", "1 2 3\n+5 2 3\n", None, "{path}:2: the source '+5' is not an integer"),
        # Line numbers count blank and comment lines, before the header too.
        ("counted.txt", "\n\n# c\n\nsrc dst t\n1 2 3\n\n4 5 x\n", None,
         "{path}:8: the timestamp 'x' is not an integer"),
        # The first bad line counts, whatever its kind: line 3 before line 4.
        ("order.txt", "1 2 3\n4 5 6\n7 8 99999999999999999999\nx 1 2\n7 8\n", None,
         "{path}:3: the timestamp 99999999999999999999 is outside the 64-bit integer range"),
        ("big.txt", "1 2 3\n2147483648 5 6\n", None,
         "{path}:2: the source 2147483648 is outside the 32-bit integer range"),
        ("small.csv", "1,2,3\n4,-2147483649,6\n", None,
         "{path}:2: the target -2147483649 is outside the 32-bit integer range"),
        ("time.txt", "1 2 3\n4 5 9223372036854775808\n", None,
         "{path}:2: the timestamp 9223372036854775808 is outside the 64-bit integer range"),
        ("gap.csv", "1,2,3\n4,,6\n", None, "{path}:2: the target '' is not an integer"),
        ("name.txt", "src dst time\n1 2 3\n", "src,to,time",
         "{path}: no column named 'to' for the target; the header has src, dst, time"),
        ("nohead.txt", "1 2 3\n", "src,1,2",
         "{path}: the source column 'src' is a name, but the file has no header line"),
        ("far.txt", "1 2 3\n", "0,1,5", "{path}:1: too few columns: 3, but the timestamp is column 5 (counted from 0)"),
        ("broken.txt.gz", b"\x1f\x8b\x08\x00garbage", None, "{path}: cannot be read: "),
    ],
    ids=lambda v: v if isinstance(v, str) and v.endswith((".txt", ".csv", ".gz")) else None,
)
def test_bad_input_gets_one_line_and_status_2(tmp_path, capsys, name, text, columns, message):
    path = tmp_path / name
    if isinstance(text, bytes):
        path.write_bytes(text)
    elif text is not None:
        write(path, text)
    out = tmp_path / "out.npz"
    argv = [path, "-o", out] + (["--columns", columns] if columns else [])
    status, stdout, stderr = run_main(capsys, *argv)
    assert status == 2
    expected = "tarnwick-sample: error: " + message.format(path=path)
    assert stderr.startswith(expected), stderr
    assert stderr.count("\n") == 1 and stderr.endswith("\n")
    assert stdout == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([name] if text is not None else [])


@pytest.mark.parametrize(
    "argv",
    [
        [],
        ["FILE", "--demo"],
        ["--demo", "--negatives", "-1"],
        ["--demo", "--negatives", "1.5"],
        ["--demo", "--negatives", str(2**31)],
        ["--demo", "--historical", "nan"],
        ["--demo", "--historical", "inf"],
        ["--demo", "--columns", "a,b"],
        ["--demo", "--columns", "a,,c"],
    ],
    ids=" ".join,
)
def test_bad_options_exit_with_status_2(capsys, argv):
    with pytest.raises(SystemExit) as info:
        cli.main(argv)
    assert info.value.code == 2
    assert "tarnwick-sample: error:" in capsys.readouterr().err


def test_help_documents_every_option(capsys):
    parser = cli.build_parser()
    with pytest.raises(SystemExit):
        parser.parse_args(["--help"])
    text = capsys.readouterr().out
    for action in parser._actions:
        assert action.help, action.dest
        for option in action.option_strings:
            assert option in text


# ------------------------------------------------------------------- output


def test_output_rows_belong_to_the_stably_sorted_positives(tmp_path, capfd, monkeypatch):
    write(tmp_path / "graph.txt.gz", DETERMINED)
    monkeypatch.chdir(tmp_path)
    status = cli.main(["graph.txt.gz", "--negatives", "2"])
    out = capfd.readouterr().out
    assert status == 0
    # The default name: the input's, without its extensions, in the current folder.
    with np.load(tmp_path / "graph.negatives.npz") as data:
        assert set(data.files) == NPZ_KEYS
        assert data["sources"].tolist() == DETERMINED_SOURCES
        assert data["targets"].tolist() == DETERMINED_TARGETS
        assert data["positive_sources"].tolist() == [1, 1, 2, 3]
        assert data["positive_targets"].tolist() == [2, 3, 1, 1]
        assert data["positive_timestamps"].tolist() == [10, 20, 20, 30]
        for key in NPZ_KEYS:
            assert data[key].dtype == (np.int64 if key == "positive_timestamps" else np.int32)
    # The module's lines first, as they come, then the summary.
    assert out.startswith(FALLBACK)
    summary = out[out.index("graph:"):]
    assert "edges:       4\n" in summary
    assert "nodes:       3\n" in summary
    assert "timestamps:  3 distinct\n" in summary
    assert "negatives:   8 (2 per edge, historical share 0.5) written to graph.negatives.npz\n" in summary


@pytest.mark.parametrize(
    "options, is_directed, n, share",
    [([], True, 1, 0.5), (["--undirected", "-n", "3", "--historical", "0.25"], False, 3, 0.25),
     (["--negatives", "0", "--historical", "-1.5"], True, 0, -1.5)],
    ids=str,
)
def test_options_reach_the_function(tmp_path, monkeypatch, capsys, options, is_directed, n, share):
    calls = []

    def record(*args):
        calls.append(args)
        rows = len(args[0]) * args[4]
        return np.zeros(rows, np.int32), np.zeros(rows, np.int32)

    monkeypatch.setattr(cli.tarnwick, "collect_all_negatives_by_timestamp", record)
    path = write(tmp_path / "e.txt", "5 6 30\n7 8 10\n")
    assert cli.main([str(path), "-o", str(tmp_path / "o.npz"), *options]) == 0
    (sources, targets, timestamps, *rest), = calls
    assert rest == [is_directed, n, share]
    assert (sources.dtype, targets.dtype, timestamps.dtype) == (np.int32, np.int32, np.int64)
    # In file order: sorting is the function's business.
    assert (sources.tolist(), targets.tolist(), timestamps.tolist()) == ([5, 7], [6, 8], [30, 10])


def failing_call(error):
    def call(*args):
        raise error
    return call


def failing_savez(file, **arrays):
    file.write(b"PK partial")
    raise OSError(28, "No space left on device")


@pytest.mark.parametrize(
    "target, replacement, status, message",
    [
        ("call", failing_call(KeyboardInterrupt()), 130, "tarnwick-sample: interrupted, nothing written"),
        ("call", failing_call(MemoryError("the output needs 8 bytes")), 1,
         "tarnwick-sample: error: out of memory: the output needs 8 bytes"),
        ("call", failing_call(ValueError("quota outside the range")), 2,
         "tarnwick-sample: error: quota outside the range"),
        ("savez", failing_savez, 1, "tarnwick-sample: error: [Errno 28] No space left on device"),
    ],
    ids=["interrupt", "memory", "value", "disk-full"],
)
def test_a_failed_run_leaves_the_old_output_whole(tmp_path, monkeypatch, capsys, target, replacement, status, message):
    if target == "call":
        monkeypatch.setattr(cli.tarnwick, "collect_all_negatives_by_timestamp", replacement)
    else:
        monkeypatch.setattr(cli.np, "savez", replacement)
    path = write(tmp_path / "e.txt", DETERMINED)
    out = tmp_path / "o.npz"
    out.write_bytes(b"previous run")
    got, _, stderr = run_main(capsys, path, "-o", out)
    assert (got, stderr) == (status, message + "\n")
    assert out.read_bytes() == b"previous run"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["e.txt", "o.npz"]


def test_the_function_refusing_a_large_n_is_a_clear_error(tmp_path, capsys):
    path = write(tmp_path / "e.txt", DETERMINED)
    status, _, stderr = run_main(capsys, path, "-o", tmp_path / "o.npz", "-n", str(2**31 - 1), "-q")
    assert status == 1
    assert stderr.startswith("tarnwick-sample: error: out of memory: the output needs ")
    assert not (tmp_path / "o.npz").exists()


@pytest.mark.parametrize("output", ["missing/o.npz", "."], ids=["no-folder", "a-folder"])
def test_an_unwritable_output_fails_before_any_work(tmp_path, monkeypatch, capsys, output):
    monkeypatch.setattr(cli, "read_edges", failing_call(AssertionError("read")))
    monkeypatch.chdir(tmp_path)
    status, _, stderr = run_main(capsys, "e.txt", "-o", output)
    assert status == 2
    assert stderr.startswith(f"tarnwick-sample: error: {output}: cannot write: ")


# ----------------------------------------------------------- console lines


def run_script(*argv, debug=None, cwd):
    env = dict(os.environ)
    # As in tests of the module's console lines: an unbuffered interpreter
    # would unbuffer C's stdout too and hide a missing flush.
    env.pop("PYTHONUNBUFFERED", None)
    env.pop("DEBUG_MODE", None)
    if debug:
        env["DEBUG_MODE"] = debug
    return subprocess.run([str(SCRIPT), *map(str, argv)], env=env, cwd=cwd, capture_output=True, timeout=300)


@pytest.mark.parametrize("debug", [None, "1"], ids=["plain", "debug"])
@pytest.mark.parametrize("quiet", [False, True], ids=["loud", "quiet"])
def test_console_lines_pass_through_or_are_dropped(tmp_path, quiet, debug):
    if not SCRIPT.exists():
        pytest.skip(f"{SCRIPT} is not installed")
    write(tmp_path / "e.txt", DETERMINED)
    argv = ["e.txt", "-o", "o.npz", "-n", "2", *(["--quiet"] if quiet else [])]
    proc = run_script(*argv, debug=debug, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.decode()
    summary = out.index("graph:")
    module_lines = out[:summary]
    if quiet:
        assert module_lines == ""
    else:
        # Batch t=10 falls back for both of its pools; at t=20 source 1 for
        # its random pool (its historical one holds 2) and source 2 for both.
        expected = (
            FALLBACK * 2
            + "src=1 connected to all known nodes \u2014 fallback used.\n"
            + "src=2 connected to all known nodes \u2014 fallback used.\n" * 2
        )
        if debug:
            assert module_lines.count("Processing batch for timestamp ") == 3
            module_lines = "".join(line for line in module_lines.splitlines(True) if not line.startswith("Processing"))
        assert sorted(module_lines.splitlines(True)) == sorted(expected.splitlines(True))
    assert "Processing" not in out[summary:] and "fallback" not in out[summary:]
    assert proc.stderr == b""


def test_demo(tmp_path):
    if not SCRIPT.exists():
        pytest.skip(f"{SCRIPT} is not installed")
    proc = run_script("--demo", "--quiet", "-n", "2", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.decode().splitlines()
    assert lines[1] == f"edges:       {cli.DEMO_EDGES:,}"
    assert lines[3] == f"timestamps:  {cli.DEMO_TIMESTAMPS} distinct"
    with np.load(tmp_path / "demo.negatives.npz") as data:
        n = 2
        assert len(data["sources"]) == cli.DEMO_EDGES * n
        np.testing.assert_array_equal(data["sources"], np.repeat(data["positive_sources"], n))
        assert (np.diff(data["positive_timestamps"]) >= 0).all()


def test_module_entry_point(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "tarnwick_sample", "--version"], capture_output=True, text=True)
    assert proc.returncode == 0
    assert proc.stdout.startswith("tarnwick-sample ")


def test_reader_error_is_an_exception_for_python_callers(tmp_path):
    path = write(tmp_path / "e.txt", "1 2 3\nx 2 3\n")
    with pytest.raises(EdgeFileError, match=r"e\.txt:2: the source 'x' is not an integer$"):
        read_edges(path)
