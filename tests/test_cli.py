"""tarnwick-sample and its edge-file reader: the formats it reads, the file it
writes and the settings it writes into it, its messages for bad input, and
the sampler's notices."""

import bz2
import contextlib
import gzip
import io
import json
import lzma
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from conftest import COLLEGE_MSG, random_graph
from tarnwick_sample import EdgeFileError, _command, cli, negatives, read_edges
from tarnwick_sample.seeded import sample_rows

SCRIPT = pathlib.Path(sys.executable).parent / "tarnwick-sample"
NPZ_KEYS = {"positive", "source", "target", "timestamp", "negatives", "tarnwick"}

# The fully determined graph of test_inputs.py: every pool holds one node.
# In file order (1,3,20), (3,1,30), (1,2,10), (2,1,20); stably sorted by
# timestamp, positions 2, 0, 3, 1, each of whose pools holds one target.
DETERMINED = "1 3 20\n3 1 30\n1 2 10\n2 1 20\n"
DETERMINED_ORDER = [2, 0, 3, 1]
DETERMINED_NEGATIVES = [3, 2, 3, 2]  # the one negative target of each sorted positive


def write(path: pathlib.Path, text: str) -> pathlib.Path:
    data = text.encode()
    if path.suffix == ".gz":
        data = gzip.compress(data)
    elif path.suffix == ".bz2":
        data = bz2.compress(data)
    elif path.suffix == ".xz":
        data = lzma.compress(data)
    path.write_bytes(data)
    return path


def columns_of(edges):
    return edges.sources.tolist(), edges.targets.tolist(), edges.timestamps.tolist()


def run_main(capsys, *argv):
    status = cli.main([str(a) for a in argv])
    captured = capsys.readouterr()
    return status, captured.out, captured.err


# ------------------------------------------------------------------ formats

GZIP_HEADER = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"  # then deflate data zlib refuses
BAD_CRC = gzip.compress(b"1 2 3\n")[:-8] + b"\x00\x00\x00\x00" + gzip.compress(b"1 2 3\n")[-4:]


def corrupt_later(compress):
    """A valid start (the first lines read well), corrupt past it."""
    data = bytearray(compress(b"".join(b"%d %d %d\n" % (i, i + 1, i) for i in range(200_000))))
    middle = len(data) // 2
    data[middle:middle + 64] = b"\x00" * 64
    return bytes(data)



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
        ("edges.txt.xz", "1 2 10\n3 4 20\n", ([1, 3], [2, 4], [10, 20])),
        # A sign, leading zeros: decimal integers all the same.
        ("signs.txt", "+1 007 -0\n-2 +0 0009223372036854775807\n", ([1, -2], [7, 0], [0, 2**63 - 1])),
        # Trailing commas: an empty last column, which is not read.
        ("trailing.csv", "1,2,3,\n4,5,6,\n", ([1, 4], [2, 5], [3, 6])),
        # Only the chosen fields decide the header: a weight column's word
        # or number does not.
        ("named.txt", "src dst time 2020\n1 2 3 4\n", ([1], [2], [3])),
        ("numbered.txt", "1 2 3 w\n4 5 6 x\n", ([1, 4], [2, 5], [3, 6])),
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


@pytest.mark.parametrize(
    "name, text, columns, expected",
    [
        # KONECT with a weight column: the first edge is no header.
        ("out.weighted", "% asym weighted\n1 2 0.5 100\n3 4 1.5 200\n", "0,1,3", ([1, 3], [2, 4], [100, 200])),
        # A comment whose '#' sits in a column that is not read is still a
        # comment, and a word there makes no header.
        ("unread.txt", "a 1 2 3\n# 7 8 9\nb 4 5 6\n", "1,2,3", ([1, 4], [2, 5], [3, 6])),
        ("unread.csv", "a,1,2,3\n%,7,8,9\n", "1,2,3", ([1, 7], [2, 8], [3, 9])),
        # In a regular file too, where the fast path reads every field.
        ("regular.txt", "0 1 2 3\n# 7 8 9\n9 4 5 6\n", "1,2,3", ([1, 4], [2, 5], [3, 6])),
        ("gzipped.txt.gz", "0 1 2 3\n# 7 8 9\n9 4 5 6\n", "1,2,3", ([1, 4], [2, 5], [3, 6])),
        # A leading blank shifts no column.
        ("leading.txt", " 1 2 3\n 4 5 6\n", "0,1,2", ([1, 4], [2, 5], [3, 6])),
        # A name makes the first line the header, whatever it holds.
        ("numbers.txt", "1 2 time\n5 6 7\n", "1,0,time", ([6], [5], [7])),
    ],
    ids=lambda v: v if isinstance(v, str) and "\n" not in v and "," not in v else None,
)
def test_the_chosen_fields_decide(tmp_path, name, text, columns, expected):
    assert columns_of(read_edges(write(tmp_path / name, text), columns.split(","))) == expected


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
        ("hex.txt", "1 2 3\n0x10 2 3\n", None, "{path}:2: the source '0x10' is not an integer"),
        # A first line of numbers is no header: a value that is not a
        # decimal integer is an error there.
        ("allhex.txt", "0x1 0x2 0x3\n0x4 0x5 0x6\n", None, "{path}:1: the source '0x1' is not an integer"),
        ("fraction.txt", "# c\n1.5 2 3\n4 5 6\n", None, "{path}:2: the source '1.5' is not an integer"),
        ("wide.txt", "99999999999 2 3\n", None, "{path}:1: the source 99999999999 is outside the 32-bit integer range"),
        ("lacking.txt", "src dst\n1 2 3\n", None,
         "{path}:1: too few columns: 2, but the timestamp is column 2 (counted from 0)"),
        ("signs.txt", "1 2 3\n+-5 2 3\n", None, "{path}:2: the source '+-5' is not an integer"),
        ("cut.txt", "1 2 3\n4 5 #6\n", None,
         "{path}:2: too few columns: 2, but the timestamp is column 2 (counted from 0)"),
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
        ("firstgap.csv", "1,,3\n4,5,6\n", None, "{path}:1: the target '' is not an integer"),
        ("name.txt", "src dst time\n1 2 3\n", "src,to,time",
         "{path}: no column named 'to' for the target; the header has src, dst, time"),
        ("nohead.txt", "1 2 3\n", "src,1,2", "{path}: no column named 'src' for the source; the header has 1, 2, 3"),
        ("far.txt", "1 2 3\n", "0,1,5", "{path}:1: too few columns: 3, but the timestamp is column 5 (counted from 0)"),
        # Corrupt compressed files, whichever error their decompressor raises.
        ("broken.txt.gz", b"\x1f\x8b\x08\x00garbage", None, "{path}: cannot be read: the compressed data ends early"),
        ("inflate.txt.gz", GZIP_HEADER + b"\xff" * 20, None, "{path}: cannot be read: the compressed data is corrupt"),
        ("crc.txt.gz", BAD_CRC, None, "{path}: cannot be read: the compressed data is corrupt"),
        ("cut.txt.gz", gzip.compress(b"1 2 3\n" * 1000)[:-20], None,
         "{path}: cannot be read: the compressed data ends early"),
        ("late.txt.gz", corrupt_later(gzip.compress), None, "{path}: cannot be read: "),
        ("broken.txt.xz", b"\xfd7zXZ\x00garbage", None, "{path}: cannot be read: the compressed data is corrupt"),
        ("late.txt.xz", corrupt_later(lzma.compress), None, "{path}: cannot be read: the compressed data is corrupt"),
        ("broken.txt.bz2", b"BZh9garbage", None, "{path}: cannot be read: "),
        ("broken.parquet", b"PAR1 not really", None, "{path}: cannot be read as Parquet: "),
    ],
    ids=lambda v: v if isinstance(v, str) and v.endswith((".txt", ".csv", ".gz", ".xz", ".bz2", ".parquet")) else None,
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
        ["--demo", "--negatives", "0"],
        ["--demo", "--historical", "nan"],
        ["--demo", "--historical", "inf"],
        # A share outside [0, 1], which the function itself would take.
        ["--demo", "--historical", "2"],
        ["--demo", "--historical", "-0.5"],
        ["--demo", "--historical", "1.0000001"],
        ["e.txt", "-n", str(2**31 - 1), "--historical", "1e300"],
        ["--demo", "--columns", "a,b"],
        ["--demo", "--columns", "a,,c"],
        ["--demo", "--seed", "-1"],
        ["--demo", "--seed", str(2**64)],
        ["--demo", "--seed", "0x10"],
        ["--demo", "--sample-from", str(2**63)],
        ["--demo", "--sample-from", "1.5"],
        ["e.parquet", "--sample-from", "3", "--sampled", "test"],
        # A boolean column needs a Parquet FILE.
        ["e.txt", "--sampled", "test"],
        ["--demo", "--sampled", "test"],
        ["--demo", "-q", "-v"],
        # Only .npz and .parquet, in either case.
        ["e.txt", "-o", "out.csv"],
        ["e.txt", "-o", "out"],
        ["e.txt", "-o", "out.npz.gz"],
        ["e.parquet", "-o", "e.parquet.txt"],
    ],
    ids=" ".join,
)
def test_bad_options_exit_with_status_2_before_reading(monkeypatch, capsys, argv):
    monkeypatch.setattr(cli, "read_edge_file", failing_call(AssertionError("read")))
    monkeypatch.setattr(cli, "sample_rows", failing_call(AssertionError("sample")))
    with pytest.raises(SystemExit) as info:
        cli.main(argv)
    assert info.value.code == 2
    assert "tarnwick-sample: error:" in capsys.readouterr().err


@pytest.mark.parametrize(
    "argv, message",
    [
        (["-n", "0"], "argument -n/--negatives: no negatives to write (N must be 1 or more)"),
        (["--historical", "2"], "argument --historical: must be between 0 and 1, got 2: the share of each edge's "
         "negatives drawn from the targets its source was linked to before (0: all random, 1: all historical)"),
        (["--sampled", "test"],
         "--sampled names a boolean column of a Parquet FILE; for other input use --sample-from"),
    ],
    ids=["no-negatives", "share", "sampled-text"],
)
def test_refused_options_say_why(capsys, argv, message):
    with pytest.raises(SystemExit):
        cli.main(["e.txt", *argv])
    assert capsys.readouterr().err.splitlines()[-1] == f"tarnwick-sample: error: {message}"


def test_output_suffixes_ignore_case(tmp_path, monkeypatch, capsys):
    path = write(tmp_path / "e.txt", DETERMINED)
    monkeypatch.chdir(tmp_path)
    for output in ["A.NPZ", "b.Parquet"]:
        assert cli.main([str(path), "-o", output, "-q"]) == 0
    capsys.readouterr()
    with np.load(tmp_path / "A.NPZ") as data:
        assert set(data.files) == NPZ_KEYS
    assert pq.read_schema(tmp_path / "b.Parquet").names == negatives.positives_schema(1).names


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


def load_rows(path):
    """The columns of an output, .npz or .parquet, `negatives` as N x n."""
    if str(path).lower().endswith(".npz"):
        with np.load(path) as data:
            return {key: data[key] for key in data.files if key != "tarnwick"}
    table = pq.read_table(path)
    n = table.schema.field("negatives").type.list_size
    rows = {name: table.column(name).to_numpy() for name in negatives.POSITIVE_COLUMNS}
    # Straight into an N x n array: the fixed-size list's values, without a copy.
    rows["negatives"] = table.column("negatives").combine_chunks().flatten().to_numpy().reshape(-1, n)
    return rows


def test_output_rows_belong_to_the_stably_sorted_positives(tmp_path, capfd, monkeypatch):
    write(tmp_path / "graph.txt.gz", DETERMINED)
    monkeypatch.chdir(tmp_path)
    status = cli.main(["graph.txt.gz", "--negatives", "2", "--seed", "7"])
    out, err = capfd.readouterr()
    assert status == 0
    # The default name: the input's, without its extensions, in the current folder.
    with np.load(tmp_path / "graph.negatives.npz") as data:
        assert set(data.files) == NPZ_KEYS
        assert data["positive"].tolist() == DETERMINED_ORDER
        assert data["source"].tolist() == [1, 1, 2, 3]
        assert data["target"].tolist() == [2, 3, 1, 1]
        assert data["timestamp"].tolist() == [10, 20, 20, 30]
        assert data["negatives"].tolist() == [[t, t] for t in DETERMINED_NEGATIVES]
        dtypes = {"positive": np.int64, "source": np.int32, "target": np.int32, "timestamp": np.int64,
                  "negatives": np.int32}
        assert {key: data[key].dtype for key in dtypes} == dtypes
        assert json.loads(str(data["tarnwick"]))["seed"] == 7
    # No line of the sampler's own on standard output: only the summary.
    assert err == ""
    assert out == (
        "graph:       graph.txt.gz (directed)\n"
        "edges:       4\n"
        "negatives:   8 (2 per edge, historical share 0.5) written to graph.negatives.npz\n"
        # Batch t=10 falls back for both of its pools; at t=20 source 1 for
        # its random pool (its historical one holds 2) and source 2 for both.
        "lines:       2 first-ever fallbacks, 3 all-known fallbacks, 0 empty historical pools, 0 empty random pools\n"
        f"settings:    --columns 0,1,2 -n 2 --historical 0.5 --seed 7 (tarnwick {_command.version()})\n"
        + out[out.index("time:"):]
    )


@pytest.mark.parametrize(
    "options, is_directed, n, share, sampled",
    [
        ([], True, 1, 0.5, None),
        (["--undirected", "-n", "3", "--historical", "0.25", "--seed", "18446744073709551615"], False, 3, 0.25, None),
        (["--historical", "1", "--sample-from", "20"], True, 1, 1.0, [True, False, True]),
        (["--historical", "0", "--sample-from=-5"], True, 1, 0.0, [True, True, True]),
    ],
    ids=str,
)
def test_options_reach_the_sampler(tmp_path, monkeypatch, capsys, options, is_directed, n, share, sampled):
    calls = []
    real = cli.sample_rows

    def record(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(cli, "sample_rows", record)
    path = write(tmp_path / "e.txt", "5 6 30\n7 8 10\n5 8 20\n")
    assert cli.main([str(path), "-o", str(tmp_path / "o.npz"), *options]) == 0
    ((sources, targets, timestamps), kwargs), = calls
    flags = kwargs.pop("sampled")
    seed = kwargs.pop("seed")
    assert kwargs == {"is_directed": is_directed, "num_negatives_per_positive": n,
                      "historical_negative_percentage": share}
    assert (sources.dtype, targets.dtype, timestamps.dtype) == (np.int32, np.int32, np.int64)
    # In file order: sorting is the sampler's business.
    assert (sources.tolist(), targets.tolist(), timestamps.tolist()) == ([5, 7, 5], [6, 8, 8], [30, 10, 20])
    assert (None if flags is None else flags.tolist()) == sampled
    assert seed == (18446744073709551615 if "--seed" in options else seed)
    assert 0 <= seed < 2**64
    assert f"--seed {seed} " in capsys.readouterr().out


def test_without_a_seed_each_run_draws_its_own(tmp_path, capsys):
    path = write(tmp_path / "e.txt", DETERMINED)
    seeds = set()
    for k in range(3):
        assert cli.main([str(path), "-o", str(tmp_path / f"{k}.npz"), "-q"]) == 0
        seeds.add(_command.read_settings(str(tmp_path / f"{k}.npz")).seed)
    assert len(seeds) == 3


@pytest.fixture(scope="module")
def split_graph(tmp_path_factory):
    """A Parquet edge file with a boolean column marking its last fifth."""
    sources, targets, timestamps = random_graph(np.random.default_rng(4), num_edges=600, node_range=(-20, 40),
                                                num_timestamps=30)
    test = timestamps >= np.quantile(timestamps, 0.8)
    path = tmp_path_factory.mktemp("split") / "edges.parquet"
    pq.write_table(pa.table({"time": timestamps, "src": sources, "dst": targets, "test": test}), path)
    return path, (sources, targets, timestamps), test


@pytest.mark.parametrize(
    "options",
    [
        [],
        ["--undirected", "-n", "3", "--historical", "0.25"],
        ["-n", "4", "--sample-from", "SPLIT"],
        ["-n", "2", "--sampled", "test", "--undirected"],
    ],
    ids=["plain", "undirected", "sample-from", "sampled-column"],
)
@pytest.mark.parametrize("first, second", [(".npz", ".parquet"), (".parquet", ".npz")], ids=["npz", "parquet"])
def test_an_output_regenerates_from_its_settings(tmp_path, capsys, split_graph, options, first, second):
    """A file's settings, read back, give the same rows again (in either
    format), and they are the seeded sampler's rows for that seed."""
    path, (sources, targets, timestamps), test = split_graph
    split = int(timestamps[test].min())
    options = [str(split) if option == "SPLIT" else option for option in options]
    argv = [str(path), "--columns", "src,dst,0", *options, "-q"]
    assert cli.main([*argv, "-o", str(tmp_path / f"a{first}")]) == 0
    settings = _command.read_settings(str(tmp_path / f"a{first}"))
    assert settings.input == str(path) and settings.columns == ("src", "dst", "0")
    assert settings.tarnwick_version == _command.version()
    assert cli.main([*settings.argv(), "-o", str(tmp_path / f"b{second}"), "-q"]) == 0
    assert _command.read_settings(str(tmp_path / f"b{second}")) == settings
    assert f"settings:    {' '.join(settings.options())} (tarnwick " in capsys.readouterr().out

    a, b = load_rows(tmp_path / f"a{first}"), load_rows(tmp_path / f"b{second}")
    assert a.keys() == b.keys()
    for key in a:
        np.testing.assert_array_equal(a[key], b[key])
        assert a[key].dtype == b[key].dtype
    chosen = {"--sample-from": timestamps >= split, "--sampled": test}
    flags = next((chosen[o] for o in options if o in chosen), None)
    rows = sample_rows(sources, targets, timestamps, sampled=flags, **_command.as_arguments(settings))
    n = settings.num_negatives_per_positive
    np.testing.assert_array_equal(a["positive"], rows.positives)
    np.testing.assert_array_equal(a["negatives"], rows.targets.reshape(-1, n))
    # Each row names its positive edge, and owns that edge's source.
    np.testing.assert_array_equal(a["source"], sources[a["positive"]])
    np.testing.assert_array_equal(a["target"], targets[a["positive"]])
    np.testing.assert_array_equal(a["timestamp"], timestamps[a["positive"]])
    np.testing.assert_array_equal(np.repeat(a["source"], n), rows.sources)
    expected = np.argsort(timestamps, kind="stable")
    np.testing.assert_array_equal(a["positive"], expected if flags is None else expected[flags[expected]])


@pytest.mark.parametrize(
    "settings",
    [
        _command.Settings(None, None, True, 1, 0.5, 0),
        _command.Settings("e d.csv", ("src", "dst", "3"), False, 20, 0.1, 2**64 - 1, sample_from=-7),
        _command.Settings("e.parquet", ("source", "target", "timestamp"), True, 3, 1.0, 5, sampled_column="is test"),
    ],
    ids=["demo", "sample-from", "sampled"],
)
def test_settings_read_back_as_options(settings):
    args = cli.build_parser().parse_args(settings.argv())
    assert cli.settings_of(args) == settings
    assert _command.Settings.from_json(settings.to_json()) == settings


def test_sampled_edges_must_not_be_none(tmp_path, capsys, split_graph):
    path = split_graph[0]
    argv = [path, "--columns", "src,dst,time", "--sample-from", "100", "-o", tmp_path / "o.npz"]
    status, _, err = run_main(capsys, *argv)
    assert status == 2
    assert err.startswith(f"tarnwick-sample: error: {path}: no edge at or after timestamp 100 (--sample-from): ")
    pq.write_table(pa.table({"source": [1], "target": [2], "timestamp": [3], "test": [False]}), tmp_path / "f.parquet")
    status, _, err = run_main(capsys, tmp_path / "f.parquet", "--sampled", "test", "-o", tmp_path / "o.npz")
    assert (status, err.splitlines()[-1]) == (
        2, f"tarnwick-sample: error: {tmp_path / 'f.parquet'}: the column 'test' (--sampled) is false for every edge"
    )
    assert not (tmp_path / "o.npz").exists()


def failing_call(error):
    def call(*args, **kwargs):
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
        # A failure inside the sampling is the sampler's message, status 1.
        ("call", failing_call(ValueError("too many distinct nodes")), 1,
         "tarnwick-sample: error: too many distinct nodes"),
        ("call", failing_call(RuntimeError("Input arrays must have the same size")), 1,
         "tarnwick-sample: error: Input arrays must have the same size"),
        ("savez", failing_savez, 1, "tarnwick-sample: error: [Errno 28] No space left on device"),
    ],
    ids=["interrupt", "memory", "value", "runtime", "disk-full"],
)
def test_a_failed_run_leaves_the_old_output_whole(tmp_path, monkeypatch, capsys, target, replacement, status, message):
    if target == "call":
        monkeypatch.setattr(cli, "sample_rows", replacement)
    else:
        monkeypatch.setattr(cli.np, "savez", replacement)
    path = write(tmp_path / "e.txt", DETERMINED)
    out = tmp_path / "o.npz"
    out.write_bytes(b"previous run")
    got, _, stderr = run_main(capsys, path, "-o", out)
    assert (got, stderr) == (status, message + "\n")
    assert out.read_bytes() == b"previous run"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["e.txt", "o.npz"]


def test_a_failed_sync_while_a_parquet_output_is_written_fails_the_run(tmp_path, monkeypatch, capsys):
    # Row groups of one positive: the file is synced while the later ones
    # are still written, and an error in the first sync is the run's, though
    # the syncs after it succeed.
    monkeypatch.setattr(negatives, "ROW_GROUP_NEGATIVES", 1)
    calls = []

    def fdatasync(fd):
        calls.append(fd)
        if len(calls) == 1:
            raise OSError(5, "Input/output error")

    monkeypatch.setattr(negatives.os, "fdatasync", fdatasync)
    path = write(tmp_path / "e.txt", DETERMINED)
    out = tmp_path / "o.parquet"
    out.write_bytes(b"previous run")
    got, _, stderr = run_main(capsys, path, "-o", out, "-q", "-n", "1")
    assert (got, stderr) == (1, "tarnwick-sample: error: [Errno 5] Input/output error\n")
    assert out.read_bytes() == b"previous run"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["e.txt", "o.parquet"]


def swallowed_sigterm():
    """A SIGTERM handled inside a finalizer, where Python only reports the
    exception its handler raises (as when it lands in a weakref callback)."""

    class Finalized:
        def __del__(self):
            os.kill(os.getpid(), signal.SIGTERM)
            for _ in range(100_000):  # the handler runs here, between bytecodes
                pass

    Finalized()


@pytest.mark.parametrize("when", ["sampling", "written"])
def test_a_sigterm_swallowed_in_a_finalizer_still_stops_the_run(tmp_path, monkeypatch, capsys, when):
    swallowed = []
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: swallowed.append(unraisable.exc_type))
    real_sample, real_write = cli.sample_rows, cli.write_npz

    def sample_rows(*args, **kwargs):
        if when == "sampling":
            swallowed_sigterm()
        return real_sample(*args, **kwargs)

    def write_npz(*args, **kwargs):
        real_write(*args, **kwargs)
        if when == "written":
            swallowed_sigterm()

    monkeypatch.setattr(cli, "sample_rows", sample_rows)
    monkeypatch.setattr(cli, "write_npz", write_npz)
    path = write(tmp_path / "e.txt", DETERMINED)
    out = tmp_path / "o.npz"
    out.write_bytes(b"previous run")
    got, _, stderr = run_main(capsys, path, "-o", out, "-q")
    assert swallowed == [cli.Terminated]
    if when == "sampling":
        # Stopped before the output was put in place: the old one stays.
        assert (got, stderr) == (143, "tarnwick-sample: terminated, nothing written\n")
        assert out.read_bytes() == b"previous run"
    else:
        assert (got, stderr) == (143, "tarnwick-sample: terminated\n")
        assert len(np.load(out)["negatives"]) == 4
    assert sorted(p.name for p in tmp_path.iterdir()) == ["e.txt", "o.npz"]


@pytest.mark.parametrize("n, group", [(2, negatives.ROW_GROUP_NEGATIVES), (2, 4), (3, 6), (1, 1), (3, 2)], ids=str)
def test_parquet_rows_name_their_positive_in_file_order(tmp_path, monkeypatch, capsys, n, group):
    # Small row groups: one to three positives each.
    monkeypatch.setattr(negatives, "ROW_GROUP_NEGATIVES", group)
    path = write(tmp_path / "graph.txt", DETERMINED)
    out = tmp_path / "graph.parquet"
    assert cli.main([str(path), "-o", str(out), "-n", str(n), "-q", "--seed", "3"]) == 0
    assert "written to" in capsys.readouterr().out
    table = pq.read_table(out)
    assert table.schema.remove_metadata() == negatives.positives_schema(n)
    assert _command.Settings.from_json(table.schema.metadata[b"tarnwick"]) == _command.read_settings(str(out))
    assert table.to_pydict() == {
        "positive": DETERMINED_ORDER,
        "source": [1, 1, 2, 3],
        "target": [2, 3, 1, 1],
        "timestamp": [10, 20, 20, 30],
        "negatives": [[t] * n for t in DETERMINED_NEGATIVES],
    }
    metadata = pq.ParquetFile(out).metadata
    sizes = [metadata.row_group(i).num_rows for i in range(metadata.num_row_groups)]
    per_group = max(1, group // n)  # about `group` negatives, at least one positive
    assert sizes == [min(per_group, 4 - first) for first in range(0, 4, per_group)]
    columns = metadata.row_group(0)
    assert {columns.column(i).compression for i in range(columns.num_columns)} == {"ZSTD"}
    # Statistics for the positives' columns only.
    assert [columns.column(i).is_stats_set for i in range(columns.num_columns)] == [True] * 4 + [False]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["graph.parquet", "graph.txt"]


@pytest.mark.parametrize("n", [1, 3, 7])
def test_positive_rows_follow_the_row_layout(n):
    """Any range of rows, against the definition: row r is the edge at
    input position positives[r], with negatives r * n to r * n + n - 1."""
    rng = np.random.default_rng(n)
    count = 9
    edges = (rng.integers(-5, 5, count).astype(np.int32), rng.integers(-5, 5, count).astype(np.int32),
             rng.integers(0, 3, count).astype(np.int64))
    positives = rng.permutation(count).astype(np.int64)
    targets = rng.integers(0, 9, count * n).astype(np.int32)
    for _ in range(20):
        start = int(rng.integers(0, count))
        stop = int(rng.integers(start + 1, count + 1))
        table = negatives.positive_rows(edges, targets, positives, n, start, stop)
        owner = positives[start:stop]
        assert table.to_pydict() == {
            "positive": owner.tolist(),
            "source": edges[0][owner].tolist(),
            "target": edges[1][owner].tolist(),
            "timestamp": edges[2][owner].tolist(),
            "negatives": targets[start * n:stop * n].reshape(-1, n).tolist(),
        }


def test_parquet_reads_in_other_libraries(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(negatives, "ROW_GROUP_NEGATIVES", 2)  # a file joined from four parts
    path = write(tmp_path / "graph.txt", DETERMINED)
    out = tmp_path / "graph.parquet"
    assert cli.main([str(path), "-o", str(out), "-n", "2", "-q"]) == 0
    expected = pq.read_table(out).to_pydict()
    pd = pytest.importorskip("pandas")
    frame = pd.read_parquet(out)
    assert {name: [list(v) if name == "negatives" else v for v in frame[name]] for name in frame} == expected
    assert [str(t) for t in frame.dtypes] == ["int64", "int32", "int32", "int64", "object"]
    # Where installed (neither is a test dependency).
    for name, read in [
        ("polars", lambda module: module.read_parquet(out).to_dict(as_series=False)),
        ("duckdb", lambda module: {
            key: [list(v) for v in values] if key == "negatives" else list(values)
            for key, values in module.sql(f"select * from '{out}'").fetchnumpy().items()
        }),
    ]:
        try:
            module = __import__(name)
        except ImportError:
            continue
        assert read(module) == expected, name


@pytest.mark.parametrize(
    "columns, schema, expected",
    [
        (None, {"source": pa.int32(), "target": pa.int64(), "timestamp": pa.int64()}, ([1, 3], [2, 4], [10, 20])),
        # Any integer type, any order of columns, chosen by name or position.
        (["to", "from", "t"], {"t": pa.uint16(), "from": pa.int8(), "to": pa.uint32()}, ([2, 4], [1, 3], [10, 20])),
        (["2", "0", "1"], {"a": pa.int64(), "b": pa.int64(), "c": pa.int16()}, ([2, 4], [10, 20], [1, 3])),
    ],
    ids=["default", "names", "positions"],
)
def test_parquet_edge_files(tmp_path, columns, schema, expected):
    values = {"source": [1, 3], "target": [2, 4], "timestamp": [10, 20], "from": [1, 3], "to": [2, 4], "t": [10, 20],
              "a": [10, 20], "b": [1, 3], "c": [2, 4]}
    table = pa.table({name: pa.array(values[name], type) for name, type in schema.items()})
    path = tmp_path / "edges.parquet"
    pq.write_table(table, path)
    assert columns_of(read_edges(path, columns)) == expected


@pytest.mark.parametrize(
    "columns, message",
    [
        ({"source": pa.array([1.0]), "target": pa.array([2]), "timestamp": pa.array([3])},
         "the source column 'source' holds double, not integers"),
        ({"source": pa.array([1, None]), "target": pa.array([2, 2]), "timestamp": pa.array([3, 3])},
         "row 1: the source is missing"),
        ({"source": pa.array([1]), "target": pa.array([2**31]), "timestamp": pa.array([3])},
         "row 0: the target 2147483648 is outside the 32-bit integer range"),
        ({"source": pa.array([1]), "target": pa.array([2]), "timestamp": pa.array([2**63], pa.uint64())},
         "row 0: the timestamp 9223372036854775808 is outside the 64-bit integer range"),
        ({"src": pa.array([1]), "target": pa.array([2]), "timestamp": pa.array([3])},
         "no column named 'source' for the source; the file has src, target, timestamp"),
        ({"source": pa.array([], pa.int32()), "target": pa.array([], pa.int32()),
          "timestamp": pa.array([], pa.int64())},
         "no edges"),
    ],
    ids=["float", "null", "range", "uint64", "name", "empty"],
)
def test_bad_parquet_edge_files(tmp_path, capsys, columns, message):
    path = tmp_path / "edges.parquet"
    pq.write_table(pa.table(columns), path)
    status, _, stderr = run_main(capsys, path, "-o", tmp_path / "out.npz")
    assert (status, stderr) == (2, f"tarnwick-sample: error: {path}: {message}\n")


def test_a_sampled_column_of_a_parquet_file(tmp_path, capsys):
    table = {"source": [1, 3, 1, 2], "target": [3, 1, 2, 1], "timestamp": [20, 30, 10, 20],
             "test": [False, True, True, False]}
    pq.write_table(pa.table(table), tmp_path / "e.parquet")
    assert cli.main([str(tmp_path / "e.parquet"), "--sampled", "test", "-o", str(tmp_path / "o.npz"), "-q"]) == 0
    assert "edges:       4 (2 sampled, where column 'test' is true)\n" in capsys.readouterr().out
    # The rows of positions 2 (t=10) and 1 (t=30), in timestamp order.
    assert load_rows(tmp_path / "o.npz")["positive"].tolist() == [2, 1]


@pytest.mark.parametrize(
    "test, message",
    [
        (pa.array([1, 0]), "the sampled column 'test' holds int64, not booleans"),
        (pa.array([True, None]), "row 1: the sampled value is missing"),
        (None, "no column named 'test' for the sampled edges; the file has source, target, timestamp"),
    ],
    ids=["integers", "missing", "absent"],
)
def test_bad_sampled_columns(tmp_path, capsys, test, message):
    columns = {"source": pa.array([1, 2]), "target": pa.array([2, 1]), "timestamp": pa.array([3, 4])}
    if test is not None:
        columns["test"] = test
    pq.write_table(pa.table(columns), tmp_path / "e.parquet")
    status, _, stderr = run_main(capsys, tmp_path / "e.parquet", "--sampled", "test", "-o", tmp_path / "o.npz")
    assert (status, stderr) == (2, f"tarnwick-sample: error: {tmp_path / 'e.parquet'}: {message}\n")


@pytest.mark.parametrize(
    "columns, expected",
    [
        # Digits are positions, even where a column has that name.
        (["0", "1", "2"], ([10, 20], [1, 3], [2, 4])),
        (["1", "2", "0"], ([1, 3], [2, 4], [10, 20])),
        # Another script's digit is a name, not a position.
        (["\u00b2", "1", "0"], None),
    ],
    ids=["digits", "positions", "superscript"],
)
def test_parquet_columns_named_like_positions(tmp_path, capsys, columns, expected):
    pq.write_table(pa.table({"2": [10, 20], "0": [1, 3], "1": [2, 4]}), tmp_path / "e.parquet")
    if expected is not None:
        assert columns_of(read_edges(tmp_path / "e.parquet", columns)) == expected
        return
    status, _, stderr = run_main(capsys, tmp_path / "e.parquet", "--columns", ",".join(columns), "-o",
                                 tmp_path / "o.npz")
    assert (status, stderr) == (2, f"tarnwick-sample: error: {tmp_path / 'e.parquet'}: no column named "
                                   "'\u00b2' for the source; the file has 2, 0, 1\n")


def test_a_parquet_input_names_its_default_output(tmp_path, monkeypatch, capsys):
    pq.write_table(pa.table({"source": [1, 3], "target": [3, 1], "timestamp": [20, 30]}), tmp_path / "e.parquet")
    monkeypatch.chdir(tmp_path)
    assert cli.main(["e.parquet", "-q"]) == 0
    with np.load(tmp_path / "e.negatives.npz") as data:
        assert data["timestamp"].tolist() == [20, 30]


def test_the_sampler_refusing_a_large_n_is_a_clear_error(tmp_path, capsys):
    path = write(tmp_path / "e.txt", DETERMINED)
    status, _, stderr = run_main(capsys, path, "-o", tmp_path / "o.npz", "-n", str(2**31 - 1), "-q")
    assert status == 1
    assert stderr.startswith("tarnwick-sample: error: out of memory: the output needs ")
    assert not (tmp_path / "o.npz").exists()


@pytest.mark.parametrize("output", ["missing/o.npz", "folder.parquet"], ids=["no-folder", "a-folder"])
def test_an_unwritable_output_fails_before_any_work(tmp_path, monkeypatch, capsys, output):
    monkeypatch.setattr(cli, "read_edge_file", failing_call(AssertionError("read")))
    monkeypatch.chdir(tmp_path)
    (tmp_path / "folder.parquet").mkdir()
    status, _, stderr = run_main(capsys, "e.txt", "-o", output)
    assert status == 2
    assert stderr.startswith(f"tarnwick-sample: error: {output}: cannot write: ")


@pytest.mark.parametrize("fails", [None, 1, 2], ids=["replaced", "first-rename", "second-rename"])
def test_a_dataset_replaces_the_old_one_or_leaves_it(tmp_path, monkeypatch, fails):
    old = tmp_path / "neg.parquet"
    old.mkdir()
    (old / "part.0.parquet").write_bytes(b"old")
    real = os.rename
    calls = []

    def rename(source, destination):
        calls.append(source)
        if len(calls) == fails:
            raise OSError(28, "No space left on device")
        real(source, destination)

    monkeypatch.setattr(os, "rename", rename)
    with contextlib.ExitStack() as stack:
        if fails:
            stack.enter_context(pytest.raises(OSError, match="No space left"))
        folder = stack.enter_context(negatives.dataset_in_place(str(old)))
        (pathlib.Path(folder) / "part.0.parquet").write_bytes(b"new")
    assert (old / "part.0.parquet").read_bytes() == (b"old" if fails else b"new")
    assert os.listdir(tmp_path) == ["neg.parquet"]


class FakeTerminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("output", ["o.npz", "o.parquet"])
@pytest.mark.parametrize("name, text", [("e.txt", DETERMINED), ("e.txt.gz", DETERMINED), ("e.parquet", None)])
def test_a_terminal_shows_progress_bars(tmp_path, monkeypatch, capsys, name, text, output):
    if text is None:
        pq.write_table(pa.table({"source": [1, 3, 1, 2], "target": [3, 1, 2, 1], "timestamp": [20, 30, 10, 20]}),
                       tmp_path / name, row_group_size=2)
    else:
        write(tmp_path / name, text)
    terminal = FakeTerminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    monkeypatch.setenv("TERM", "xterm")
    assert cli.main([str(tmp_path / name), "-o", str(tmp_path / output), "-q"]) == 0
    drawn = terminal.getvalue()
    for stage in ("reading [", "sampling ...", "writing ["):
        assert "\r\x1b[2K" + stage in drawn, drawn
    assert "100%" in drawn and drawn.endswith("\r\x1b[2K")
    # Standard output holds the summary alone.
    assert capsys.readouterr().out.startswith("graph:")
    monkeypatch.setenv("TERM", "dumb")
    terminal.truncate(0)
    assert cli.main([str(tmp_path / name), "-o", str(tmp_path / output), "-q"]) == 0
    assert terminal.getvalue() == ""


# ------------------------------------------------------------------ signals

# Stops a run at one stage with a real SIGTERM to itself; the handler
# raises at the next bytecode, inside the stage.
STAGE_CHILD = textwrap.dedent("""
    import os, signal, sys, time
    import numpy as np
    from tarnwick_sample import _parquet_join, cli, negatives

    def stop():
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(10)
        raise AssertionError("SIGTERM did not stop the run")

    stage = sys.argv[1]
    if stage == "read":
        real_read = cli.read_edge_file
        def read(*args, **kwargs):
            real_read(*args, **kwargs)
            stop()
        cli.read_edge_file = read
    elif stage == "sample":
        def call(*args, **kwargs):
            stop()
        cli.sample_rows = call
    elif stage == "npz":
        def savez(file, **arrays):
            file.write(b"PK partial")
            stop()
        np.savez = savez
    elif stage == "parquet":
        # A row group per positive; the signal once the first is in the file.
        negatives.ROW_GROUP_NEGATIVES = 1
        real_move = _parquet_join.moved_row_groups
        calls = []
        def moved_row_groups(*args):
            calls.append(args)
            if len(calls) == 2:
                stop()
            return real_move(*args)
        _parquet_join.moved_row_groups = moved_row_groups
    sys.exit(cli.main(sys.argv[2:]))
""")


@pytest.mark.parametrize(
    "stage, output", [("read", "o.npz"), ("sample", "o.npz"), ("npz", "o.npz"), ("parquet", "o.parquet")]
)
def test_sigterm_at_any_stage_leaves_no_file(tmp_path, stage, output):
    write(tmp_path / "e.txt", DETERMINED)
    (tmp_path / output).write_bytes(b"previous run")
    proc = subprocess.run(
        [sys.executable, "-c", STAGE_CHILD, stage, "e.txt", "-o", output, "-q"],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    assert (proc.returncode, proc.stderr) == (143, "tarnwick-sample: terminated, nothing written\n")
    assert (tmp_path / output).read_bytes() == b"previous run"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["e.txt", output])


# Says when the sampling starts, then samples two one-edge batches of a
# huge n: seconds of drawing (2.4 GB of output, of which it touches only
# what it draws before the signal).
SAMPLING_CHILD = textwrap.dedent("""
    import os, sys
    from tarnwick_sample import cli
    real = cli.sample_rows
    def sample_rows(*args, **kwargs):
        os.write(1, b"sampling\\n")
        return real(*args, **kwargs)
    cli.sample_rows = sample_rows
    sys.exit(cli.main(sys.argv[1:]))
""")


@pytest.mark.parametrize("signum, status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)], ids=["term", "int"])
def test_a_signal_stops_a_long_sampling(tmp_path, signum, status):
    write(tmp_path / "e.txt", "0 1 0\n2 3 1\n")
    proc = subprocess.Popen(
        [sys.executable, "-c", SAMPLING_CHILD, "e.txt", "-n", "150000000", "-o", "o.parquet"],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    try:
        assert proc.stdout.readline() == b"sampling\n"
        time.sleep(0.3)
        proc.send_signal(signum)
        proc.stdout.read()
        stderr = proc.stderr.read().decode()
        assert proc.wait(timeout=120) == status, stderr
    finally:
        proc.kill()
        proc.wait()
    assert stderr.endswith(", nothing written\n") and stderr.count("\n") == 1, stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["e.txt"]


# ---------------------------------------------------------- notices


def run_script(*argv, debug=None, cwd):
    env = dict(os.environ)
    env.pop("DEBUG_MODE", None)
    if debug:
        env["DEBUG_MODE"] = debug
    return subprocess.run([str(SCRIPT), *map(str, argv)], env=env, cwd=cwd, capture_output=True, timeout=300,
                          text=True)


# One edge alone: both of its pools are empty; n = 2 gives one draw from each.
EMPTY_POOLS = (
    "tarnwick-sample: 1 edges found no candidates for historical negatives; their historical slots hold target 0\n"
    "tarnwick-sample: 1 edges found no candidates for random negatives; their random slots hold target 0\n"
)
FALLBACKS = (
    "tarnwick-sample: 2 random-candidate requests in the first batch fell back to all nodes (no node is known yet)\n"
)


@pytest.mark.parametrize(
    "option, debug, expected",
    [
        ([], None, EMPTY_POOLS),
        ([], "1", EMPTY_POOLS),  # DEBUG_MODE changes nothing
        (["-q"], None, ""),
        (["-v"], None, FALLBACKS + EMPTY_POOLS),
    ],
    ids=["plain", "debug", "quiet", "verbose"],
)
def test_the_samplers_notices_go_to_standard_error(tmp_path, option, debug, expected):
    if not SCRIPT.exists():
        pytest.skip(f"{SCRIPT} is not installed")
    write(tmp_path / "e.txt", "1 2 10\n")
    proc = run_script("e.txt", "-o", "o.npz", "-n", "2", *option, debug=debug, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == expected
    assert proc.stdout.startswith("graph:")
    counts = "2 first-ever fallbacks, 0 all-known fallbacks, 1 empty historical pools, 1 empty random pools"
    assert f"lines:       {counts}\n" in proc.stdout


def test_demo(tmp_path):
    if not SCRIPT.exists():
        pytest.skip(f"{SCRIPT} is not installed")
    proc = run_script("--demo", "--quiet", "-n", "2", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "graph:       generated graph (directed)"
    assert lines[1] == f"edges:       {cli.DEMO_EDGES:,}"
    # Its fallbacks, explained in one sentence.
    assert lines[3].startswith("lines:       ") and "first-ever fallbacks" in lines[3]
    assert lines[4] == f"             ({_command.FALLBACK_NOTE})"
    assert lines[5].startswith("settings:    -n 2 --historical 0.5 --seed ")
    with np.load(tmp_path / "demo.negatives.npz") as data:
        assert data["negatives"].shape == (cli.DEMO_EDGES, 2)
        assert (np.diff(data["timestamp"]) >= 0).all()
        assert sorted(data["positive"]) == list(range(cli.DEMO_EDGES))
    assert _command.read_settings(str(tmp_path / "demo.negatives.npz")).input is None


def test_no_run_imports_pandas(tmp_path):
    """pyarrow imports pandas, when installed, for many of its conversions:
    a second of start-up that no run of the command needs."""
    write(tmp_path / "e.txt", "1 2 3\n# c\n-4 5 6\n2 x 9\n")
    write(tmp_path / "f.csv", "s,t,time\n1,3,20\n3,1,30\n")
    code = textwrap.dedent("""
        import sys
        from tarnwick_sample import cli
        statuses = [cli.main(argv + ["-q"]) for argv in (
            ["e.txt", "-o", "e.npz"],
            ["f.csv", "-o", "f.parquet"],
            ["f.parquet", "--columns", "source,target,timestamp", "-o", "g.npz"],
        )]
        print(statuses, "pandas" in sys.modules)
    """)
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.stdout.splitlines()[-1] == "[2, 0, 0] False", proc.stdout + proc.stderr


def test_module_entry_point(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "tarnwick_sample", "--version"], capture_output=True, text=True)
    assert proc.returncode == 0
    assert proc.stdout.startswith("tarnwick-sample ")


def test_reader_error_is_an_exception_for_python_callers(tmp_path):
    path = write(tmp_path / "e.txt", "1 2 3\nx 2 3\n")
    with pytest.raises(EdgeFileError, match=r"e\.txt:2: the source 'x' is not an integer$"):
        read_edges(path)
