"""tarnwick-sample and its edge-file reader: the formats it reads, the file it
writes, its messages for bad input, and the module's console lines."""

import bz2
import gzip
import lzma
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from conftest import COLLEGE_MSG
from tarnwick_sample import EdgeFileError, cli, negatives, read_edges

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
        ["--demo", "--historical", "nan"],
        ["--demo", "--historical", "inf"],
        ["--demo", "--columns", "a,b"],
        ["--demo", "--columns", "a,,c"],
        # The function's quota rule, before any reading: int(n x share) and
        # n minus it must fit in 32 bits.
        ["e.txt", "-n", str(2**31 - 1), "--historical", "2"],
        ["e.txt", "-n", str(2**31 - 1), "--historical", "-0.5"],
        ["e.txt", "-n", "3", "--historical", "1e300"],
        # Only .npz and .parquet, in either case.
        ["e.txt", "-o", "out.csv"],
        ["e.txt", "-o", "out"],
        ["e.txt", "-o", "out.npz.gz"],
        ["e.parquet", "-o", "e.parquet.txt"],
    ],
    ids=" ".join,
)
def test_bad_options_exit_with_status_2_before_reading(monkeypatch, capsys, argv):
    monkeypatch.setattr(cli, "read_edges", failing_call(AssertionError("read")))
    with pytest.raises(SystemExit) as info:
        cli.main(argv)
    assert info.value.code == 2
    assert "tarnwick-sample: error:" in capsys.readouterr().err


@pytest.mark.parametrize(
    "n, share, fits",
    [
        (2**31 - 1, 1.0, True),  # every draw historical
        (2**31 - 1, 0.0, True),
        (2**31 - 1, 1.0000001, False),
        (2**31 - 1, -1e-300, True),  # int() truncates toward zero: 0 historical
        (2**31 - 1, -1e-9, False),  # -2 historical, so 2**31 + 1 random
        (1, -(2**31) + 2.0, True),  # -2**31 + 2 historical, 2**31 - 1 random
        (1, -(2**31) + 1.0, False),
        (0, 1e308, True),
    ],
)
def test_quota_rule(n, share, fits):
    assert (cli.quota_error(n, share) is None) == fits


def test_output_suffixes_ignore_case(tmp_path, monkeypatch, capsys):
    path = write(tmp_path / "e.txt", DETERMINED)
    monkeypatch.chdir(tmp_path)
    for output in ["A.NPZ", "b.Parquet"]:
        assert cli.main([str(path), "-o", output, "-q"]) == 0
    capsys.readouterr()
    with np.load(tmp_path / "A.NPZ") as data:
        assert set(data.files) == NPZ_KEYS
    assert pq.read_schema(tmp_path / "b.Parquet").names == negatives.NEGATIVES_SCHEMA.names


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
        # A failure inside the sampling is the module's message, status 1.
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


PARQUET_TARGETS = [3, 2, 3, 2]  # DETERMINED's targets, one per sorted positive


@pytest.mark.parametrize("n, group", [(2, negatives.ROW_GROUP_ROWS), (2, 3), (3, 2), (1, 1)], ids=str)
def test_parquet_rows_name_their_positive_in_file_order(tmp_path, monkeypatch, capsys, n, group):
    # Small row groups split a positive's rows across groups.
    monkeypatch.setattr(negatives, "ROW_GROUP_ROWS", group)
    path = write(tmp_path / "graph.txt", DETERMINED)
    out = tmp_path / "graph.parquet"
    assert cli.main([str(path), "-o", str(out), "-n", str(n), "-q"]) == 0
    assert "written to" in capsys.readouterr().out
    table = pq.read_table(out)
    assert table.schema == negatives.NEGATIVES_SCHEMA
    # DETERMINED in file order is (1,3,20), (3,1,30), (1,2,10), (2,1,20);
    # stably sorted by timestamp, positions 2, 0, 3, 1.
    sorted_positions = [2, 0, 3, 1]
    assert table.column("positive").to_pylist() == np.repeat(sorted_positions, n).tolist()
    assert table.column("slot").to_pylist() == list(range(n)) * 4
    assert table.column("source").to_pylist() == np.repeat([1, 1, 2, 3], n).tolist()
    assert table.column("target").to_pylist() == np.repeat(PARQUET_TARGETS, n).tolist()
    assert table.column("positive_target").to_pylist() == np.repeat([2, 3, 1, 1], n).tolist()
    assert table.column("positive_timestamp").to_pylist() == np.repeat([10, 20, 20, 30], n).tolist()
    metadata = pq.ParquetFile(out).metadata
    sizes = [metadata.row_group(i).num_rows for i in range(metadata.num_row_groups)]
    assert sum(sizes) == 4 * n and max(sizes) <= group
    assert {metadata.row_group(0).column(i).compression for i in range(6)} == {"ZSTD"}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["graph.parquet", "graph.txt"]


@pytest.mark.parametrize("tiled", [True, False], ids=["tiled-slots", "modulo-slots"])
@pytest.mark.parametrize("n", [1, 3, 7])
def test_negative_rows_follow_the_row_layout(monkeypatch, n, tiled):
    """Any range of rows, against the definition: row r belongs to the
    edge at position r // n of the stable sort, slot r % n."""
    monkeypatch.setattr(negatives, "_TILED_SLOTS", 1 << 16 if tiled else 0)
    rng = np.random.default_rng(n)
    count = 9
    targets = rng.integers(-5, 5, count).astype(np.int32)
    timestamps = rng.integers(0, 3, count).astype(np.int64)  # ties keep file order
    order = np.argsort(timestamps, kind="stable")
    neg_sources = rng.integers(0, 9, count * n).astype(np.int32)
    neg_targets = rng.integers(0, 9, count * n).astype(np.int32)
    for _ in range(20):
        start = int(rng.integers(0, count * n))
        stop = int(rng.integers(start + 1, count * n + 1))
        table = negatives.negative_rows(neg_sources, neg_targets, targets, timestamps, order, n, start, stop)
        rows = np.arange(start, stop)
        owner = order[rows // n]
        assert table.to_pydict() == {
            "positive": owner.tolist(),
            "slot": (rows % n).tolist(),
            "source": neg_sources[start:stop].tolist(),
            "target": neg_targets[start:stop].tolist(),
            "positive_target": targets[owner].tolist(),
            "positive_timestamp": timestamps[owner].tolist(),
        }


def test_parquet_reads_in_other_libraries(tmp_path, capsys):
    path = write(tmp_path / "graph.txt", DETERMINED)
    out = tmp_path / "graph.parquet"
    assert cli.main([str(path), "-o", str(out), "-n", "2", "-q"]) == 0
    expected = pq.read_table(out).to_pydict()
    pd = pytest.importorskip("pandas")
    frame = pd.read_parquet(out)
    assert frame.to_dict("list") == expected
    assert [str(t) for t in frame.dtypes] == ["int64", "int32", "int32", "int32", "int32", "int64"]
    # Where installed (neither is a test dependency).
    for name, read in [
        ("polars", lambda module: module.read_parquet(out).to_dict(as_series=False)),
        ("duckdb", lambda module: module.sql(f"select * from '{out}'").fetchdf().to_dict("list")),
    ]:
        try:
            module = __import__(name)
        except ImportError:
            continue
        assert read(module) == expected, name


def test_no_negatives_is_an_empty_parquet_file(tmp_path, capsys):
    path = write(tmp_path / "graph.txt", DETERMINED)
    out = tmp_path / "empty.parquet"
    assert cli.main([str(path), "-o", str(out), "-n", "0", "-q"]) == 0
    table = pq.read_table(out)
    assert table.num_rows == 0 and table.schema == negatives.NEGATIVES_SCHEMA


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


def test_a_parquet_input_names_its_default_output(tmp_path, monkeypatch, capsys):
    pq.write_table(pa.table({"source": [1, 3], "target": [3, 1], "timestamp": [20, 30]}), tmp_path / "e.parquet")
    monkeypatch.chdir(tmp_path)
    assert cli.main(["e.parquet", "-q"]) == 0
    with np.load(tmp_path / "e.negatives.npz") as data:
        assert data["positive_timestamps"].tolist() == [20, 30]


def test_the_function_refusing_a_large_n_is_a_clear_error(tmp_path, capsys):
    path = write(tmp_path / "e.txt", DETERMINED)
    status, _, stderr = run_main(capsys, path, "-o", tmp_path / "o.npz", "-n", str(2**31 - 1), "-q")
    assert status == 1
    assert stderr.startswith("tarnwick-sample: error: out of memory: the output needs ")
    assert not (tmp_path / "o.npz").exists()


@pytest.mark.parametrize("output", ["missing/o.npz", "folder.parquet"], ids=["no-folder", "a-folder"])
def test_an_unwritable_output_fails_before_any_work(tmp_path, monkeypatch, capsys, output):
    monkeypatch.setattr(cli, "read_edges", failing_call(AssertionError("read")))
    monkeypatch.chdir(tmp_path)
    (tmp_path / "folder.parquet").mkdir()
    status, _, stderr = run_main(capsys, "e.txt", "-o", output)
    assert status == 2
    assert stderr.startswith(f"tarnwick-sample: error: {output}: cannot write: ")


# ------------------------------------------------------------------ signals

# Stops a run at one stage with a real SIGTERM to itself; the handler
# raises at the next bytecode, inside the stage.
STAGE_CHILD = textwrap.dedent("""
    import os, signal, sys, time
    import numpy as np
    import pyarrow.parquet as pq
    from tarnwick_sample import cli

    def stop():
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(10)
        raise AssertionError("SIGTERM did not stop the run")

    stage = sys.argv[1]
    if stage == "read":
        real_read = cli.read_edges
        def read(*args):
            real_read(*args)
            stop()
        cli.read_edges = read
    elif stage == "sample":
        def call(*args):
            stop()
        cli.tarnwick.collect_all_negatives_by_timestamp = call
    elif stage == "npz":
        def savez(file, **arrays):
            file.write(b"PK partial")
            stop()
        np.savez = savez
    elif stage == "parquet":
        real_write = pq.ParquetWriter.write_table
        def write_table(self, *args, **kwargs):
            real_write(self, *args, **kwargs)  # a row group is in the file
            stop()
        pq.ParquetWriter.write_table = write_table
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


@pytest.mark.parametrize("signum, status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)], ids=["term", "int"])
def test_a_signal_stops_a_long_sampling(tmp_path, signum, status):
    if not SCRIPT.exists():
        pytest.skip(f"{SCRIPT} is not installed")
    env = dict(os.environ, DEBUG_MODE="1")
    # About 20 million negatives over 500 batches: the first progress line
    # comes long before the end.
    proc = subprocess.Popen(
        [str(SCRIPT), "--demo", "-n", "1000", "-o", "o.parquet"],
        cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    try:
        for line in proc.stdout:
            if line.startswith(b"Processing batch"):
                break
        proc.send_signal(signum)
        proc.stdout.read()
        stderr = proc.stderr.read().decode()
        assert proc.wait(timeout=120) == status, stderr
    finally:
        proc.kill()
        proc.wait()
    assert stderr.endswith(", nothing written\n") and stderr.count("\n") == 1, stderr
    assert list(tmp_path.iterdir()) == []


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
            ["f.parquet", "--columns", "source,target,positive_timestamp", "-o", "g.npz"],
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
