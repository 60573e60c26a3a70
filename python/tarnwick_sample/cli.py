"""tarnwick-sample: sample negative edges for a temporal edge file."""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import math
import os
import signal
import sys
import threading
import time
from collections.abc import Iterator, Sequence
from importlib import metadata
from types import FrameType

import numpy as np

import tarnwick
from tarnwick_sample.edges import PARQUET_SUFFIX, EdgeFileError, Edges, read_edges
from tarnwick_sample.negatives import FORMATS, output_format, write_npz, write_parquet

PROG = "tarnwick-sample"

DESCRIPTION = """\
Reads the positive edges of a temporal graph from FILE, samples negatives
for each with tarnwick.collect_all_negatives_by_timestamp and writes them to
an .npz or a Parquet file.

FILE holds one edge a line, separated by whitespace or by commas, with or
without a header line. Comment lines start with # (SNAP) or % (KONECT),
whichever the file's first lines use. The first line is a header when a
column is chosen by name or when one of its chosen fields is a word; its
names can choose the columns. Values are decimal integers with an optional
sign; sources and targets must fit in 32 bits, timestamps in 64. Files
ending in .gz, .bz2 or .xz are decompressed. A FILE ending in .parquet is a
Parquet file, its columns chosen by name (default source,target,timestamp).

The .npz file holds int32 arrays `sources` and `targets`, the N x n
negatives, and `positive_sources`, `positive_targets` (int32) and
`positive_timestamps` (int64), the N positive edges stably sorted by
timestamp: the negatives in row r belong to the positive edge in row r // n.
A .parquet file holds one row per negative, zstd-compressed: `positive`
(int64, the positive edge's position in FILE), `slot` (int32, 0 to n - 1,
historical slots first), `source`, `target` (int32, the negative),
`positive_target` (int32) and `positive_timestamp` (int64).
"""

EPILOG = """\
examples:
  tarnwick-sample --demo
  tarnwick-sample CollegeMsg.txt --negatives 5 -o college.npz
  tarnwick-sample edges.csv --columns src,dst,time --undirected
  tarnwick-sample out.konect --columns 0,1,3 -n 20 -o negatives.parquet
  tarnwick-sample --scheduler tcp://HOST:8786 edges/ -n 20 -o negatives.parquet

The module's console lines (fallbacks, warnings, and with DEBUG_MODE=1 the
progress lines) are written to standard output as they come; --quiet drops
them. Exit status: 0 on success, 2 for bad input or options (checked before
anything is read), 1 when the sampling or the writing fails (for instance out
of memory), 130 when interrupted, 143 on SIGTERM. A failed or stopped run
leaves no partial output.
"""

# The generated graph of --demo.
DEMO_EDGES = 20_000
DEMO_NODES = 2_000
DEMO_TIMESTAMPS = 500
DEMO_SEED = 0

COMPRESSION_SUFFIXES = (".gz", ".bz2", ".xz")
INPUT_SUFFIXES = (".txt", ".csv", ".tsv", ".edges", ".dat", PARQUET_SUFFIX)
INT32 = np.iinfo(np.int32)


class Terminated(BaseException):
    """Raised by the SIGTERM handler, wherever the run is, so that clean-ups
    run on the way out (a BaseException: no `except Exception` stops it)."""


def _non_negative_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, got {value}")
    if value > np.iinfo(np.int32).max:
        raise argparse.ArgumentTypeError(f"must fit in 32 bits, got {value}")
    return value


def _finite_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, got {text}")
    return value


def _columns(text: str) -> list[str]:
    choices = [choice.strip() for choice in text.split(",")]
    if len(choices) != 3 or not all(choices):
        raise argparse.ArgumentTypeError(f"expected three columns SOURCE,TARGET,TIMESTAMP, got {text!r}")
    return choices


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("file", nargs="?", metavar="FILE", help="the edge file to read")
    parser.add_argument(
        "--demo",
        action="store_true",
        help=f"sample a generated graph instead of reading a file ({DEMO_EDGES:,} edges among "
        f"{DEMO_NODES:,} nodes with power-law activity, {DEMO_TIMESTAMPS} timestamps); "
        "writes demo.negatives.npz unless -o is given",
    )
    parser.add_argument(
        "-o",
        "--output",
        metavar="PATH",
        help="the file to write, .npz or .parquet by its suffix (default: the input's name with its "
        "extension replaced by .negatives.npz, in the current folder); written whole or not at all",
    )
    parser.add_argument(
        "--columns",
        type=_columns,
        default=None,
        metavar="S,T,TS",
        help="the source, target and timestamp columns, each a header name or a position counted "
        "from 0 (default: 0,1,2, the first three columns; source,target,timestamp for a Parquet FILE)",
    )
    parser.add_argument(
        "-n",
        "--negatives",
        type=_non_negative_int,
        default=1,
        metavar="N",
        help="negatives per positive edge (default: 1)",
    )
    parser.add_argument(
        "--historical",
        type=_finite_float,
        default=0.5,
        metavar="SHARE",
        help="share of each edge's negatives drawn from the source's past targets; "
        "int(N x SHARE) of them, the rest random (default: 0.5)",
    )
    parser.add_argument(
        "--undirected",
        action="store_true",
        help="count each edge as a link both ways (default: directed)",
    )
    parser.add_argument(
        "-q",
        "--quiet",
        action="store_true",
        help="drop the module's console lines during the sampling (the summary is still printed)",
    )
    cluster = parser.add_mutually_exclusive_group()
    cluster.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="sample on the Dask cluster of this scheduler (tcp://HOST:PORT): FILE is then a Parquet file or "
        "dataset folder, and the output a Parquet dataset folder (needs tarnwick[dask])",
    )
    cluster.add_argument(
        "--local-cluster",
        action="store_true",
        help="sample on a Dask cluster of this machine, started for the run on 127.0.0.1; as --scheduler",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    return parser


def _version() -> str:
    try:
        return metadata.version("tarnwick")
    except metadata.PackageNotFoundError:
        return "unknown"


def demo_graph() -> Edges:
    """The graph of --demo: node activity follows a power law, a tenth of the
    edges repeat an earlier pair, and the edges share DEMO_TIMESTAMPS
    timestamps."""
    rng = np.random.default_rng(DEMO_SEED)
    weights = 1.0 / np.arange(1, DEMO_NODES + 1) ** 1.1
    weights /= weights.sum()
    sources = rng.choice(DEMO_NODES, size=DEMO_EDGES, p=weights)
    targets = rng.choice(DEMO_NODES, size=DEMO_EDGES, p=weights)
    repeat = rng.random(DEMO_EDGES) < 0.1
    picks = rng.integers(0, DEMO_EDGES, size=DEMO_EDGES)
    sources[repeat] = sources[picks[repeat]]
    targets[repeat] = targets[picks[repeat]]
    timestamps = np.sort(rng.integers(0, DEMO_TIMESTAMPS, size=DEMO_EDGES))
    return Edges(sources.astype(np.int32), targets.astype(np.int32), timestamps.astype(np.int64))


def default_output(file: str | None) -> str:
    if file is None:
        return "demo.negatives.npz"
    name = os.path.basename(file)
    for suffixes in (COMPRESSION_SUFFIXES, INPUT_SUFFIXES):
        stem, ext = os.path.splitext(name)
        if stem and ext.lower() in suffixes:
            name = stem
    return name + ".negatives.npz"


@contextlib.contextmanager
def console_lines(quiet: bool) -> Iterator[None]:
    """Around the sampling call. The module writes its console lines through
    C's stdout to file descriptor 1, past sys.stdout, and does not flush the
    fallback lines: C's buffers are flushed at the end so that the lines come
    out before anything printed next, and before descriptor 1 is restored
    when --quiet pointed it at /dev/null."""
    libc = ctypes.CDLL(None)
    sys.stdout.flush()
    if not quiet:
        try:
            yield
        finally:
            libc.fflush(None)
        return
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 1)
        try:
            yield
        finally:
            libc.fflush(None)
            os.dup2(saved, 1)
    finally:
        os.close(devnull)
        os.close(saved)


def quota_error(n: int, share: float) -> str | None:
    """The function's own quota rule, checked before any reading: int(n x
    share), truncated toward zero in double precision, and n minus it must
    both fit in 32 bits."""
    historical = math.trunc(n * share)
    if INT32.min <= historical <= INT32.max and INT32.min <= n - historical <= INT32.max:
        return None
    return (
        f"--historical {share} with --negatives {n} gives a quota outside the 32-bit integer range "
        f"({historical} historical, {n - historical} random)"
    )


def check_writable(path: str) -> None:
    """Fails before any work when the output's folder cannot take the file."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise EdgeFileError(f"{path}: cannot write: the folder {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise EdgeFileError(f"{path}: cannot write: the folder {folder} is not writable")
    if os.path.isdir(path):
        raise EdgeFileError(f"{path}: cannot write: is a directory")


class SamplingError(Exception):
    """The function failed: its message, for exit status 1."""


class _Progress:
    """How far a run got, for the message of a stopped run."""

    written: str | None = None


def run(args: argparse.Namespace, output: str, progress: _Progress) -> int:
    check_writable(output)

    start = time.perf_counter()
    if args.demo:
        edges = demo_graph()
        name = "generated graph"
    else:
        edges = read_edges(args.file, args.columns)
        name = args.file
    read_seconds = time.perf_counter() - start

    n = args.negatives
    start = time.perf_counter()
    try:
        with console_lines(args.quiet):
            neg_sources, neg_targets = tarnwick.collect_all_negatives_by_timestamp(
                edges.sources, edges.targets, edges.timestamps, not args.undirected, n, args.historical
            )
    except MemoryError:
        raise
    except Exception as error:  # the module's own message
        raise SamplingError(str(error)) from None
    sample_seconds = time.perf_counter() - start

    start = time.perf_counter()
    # The order of the rows: the edge at position r // n of the stable sort
    # by timestamp owns row r.
    order = np.argsort(edges.timestamps, kind="stable")
    if output_format(output) == ".parquet":
        write_parquet(output, neg_sources, neg_targets, edges.targets, edges.timestamps, order, n)
    else:
        write_npz(
            output,
            {
                "sources": neg_sources,
                "targets": neg_targets,
                "positive_sources": edges.sources[order],
                "positive_targets": edges.targets[order],
                "positive_timestamps": edges.timestamps[order],
            },
        )
    progress.written = output
    write_seconds = time.perf_counter() - start

    nodes = np.unique(np.concatenate([edges.sources, edges.targets])).size
    distinct = np.unique(edges.timestamps).size
    mode = "undirected" if args.undirected else "directed"
    print(f"graph:       {name} ({mode})")
    print(f"edges:       {len(edges.sources):,}")
    print(f"nodes:       {nodes:,}")
    print(f"timestamps:  {distinct:,} distinct")
    print(f"negatives:   {len(neg_targets):,} ({n} per edge, historical share {args.historical}) written to {output}")
    print(
        f"time:        {read_seconds + sample_seconds + write_seconds:.2f} s "
        f"({'generate' if args.demo else 'read'} {read_seconds:.2f} s, sample {sample_seconds:.2f} s, "
        f"write {write_seconds:.2f} s)"
    )
    return 0


@contextlib.contextmanager
def sigterm_raises() -> Iterator[None]:
    """SIGTERM raises Terminated, once, for the length of the run; the
    previous handler comes back after it. Only the main thread can set
    handlers, so elsewhere (a caller's thread) the default stays."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    raised = False

    def handler(signum: int, frame: FrameType | None) -> None:
        nonlocal raised
        if not raised:  # a second signal must not cut the clean-up short
            raised = True
            raise Terminated

    previous = signal.signal(signal.SIGTERM, handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def main(argv: Sequence[str] | None = None) -> int:
    with sigterm_raises():
        progress = _Progress()
        try:
            return _main(argv, progress)
        except KeyboardInterrupt:
            print(f"{PROG}: interrupted{'' if progress.written else ', nothing written'}", file=sys.stderr)
            return 130
        except Terminated:
            print(f"{PROG}: terminated{'' if progress.written else ', nothing written'}", file=sys.stderr)
            return 128 + signal.SIGTERM


def _main(argv: Sequence[str] | None, progress: _Progress) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.demo == (args.file is not None):
        parser.error("give either FILE or --demo")
    # Every option is checked before anything is read.
    output = args.output or default_output(args.file)
    on_cluster = args.scheduler is not None or args.local_cluster
    if on_cluster:
        if args.output is None:
            output = os.path.splitext(output)[0] + ".parquet"
        if output_format(output) != ".parquet":
            parser.error(f"on a Dask cluster the output is a Parquet dataset: {output} must end in .parquet")
    elif output_format(output) is None:
        parser.error(f"the output {output} must end in {' or '.join(FORMATS)} (either case)")
    error = quota_error(args.negatives, args.historical)
    if error:
        parser.error(error)
    if on_cluster:
        try:
            from tarnwick_sample import distributed_cli
        except ImportError as missing:
            parser.error(f"--scheduler and --local-cluster need Dask: pip install 'tarnwick[dask]' ({missing})")
        problem = None if args.demo else distributed_cli.input_problem(args.file)
        if problem:
            print(f"{PROG}: error: {problem}", file=sys.stderr)
            return 2
    try:
        if on_cluster:
            return distributed_cli.run_distributed(args, output, progress)
        return run(args, output, progress)
    except EdgeFileError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 2
    except SamplingError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1
    except MemoryError as error:
        print(f"{PROG}: error: out of memory: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
