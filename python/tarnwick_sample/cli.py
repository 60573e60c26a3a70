"""tarnwick-sample: sample negative edges for a temporal edge file."""

from __future__ import annotations

import argparse
import contextlib
import logging
import math
import os
import secrets
import signal
import sys
import threading
import time
from collections.abc import Iterator, Sequence
from types import FrameType
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tarnwick_sample import _partition
from tarnwick_sample._command import (
    DEMO_EDGES,
    DEMO_NODES,
    DEMO_TIMESTAMPS,
    METADATA_KEY,
    PROG,
    RunState,
    SamplingError,
    Settings,
    as_arguments,
    check_writable,
    demo_graph,
    input_stem,
    print_summary,
    progress_bar,
    version,
)
from tarnwick_sample.edges import PARQUET_COLUMNS, EdgeFileError, is_parquet, read_edge_file
from tarnwick_sample.negatives import FORMATS, commit_check, output_format, write_npz, write_parquet
from tarnwick_sample.seeded import sample_rows

__all__ = ["DEMO_EDGES", "DEMO_NODES", "DEMO_TIMESTAMPS", "build_parser", "main"]

DESCRIPTION = """\
Reads the positive edges of a temporal graph from FILE, samples n negatives
for each with the seeded sampler of tarnwick_sample (the rules of
tarnwick.collect_all_negatives_by_timestamp, reproducible with --seed) and
writes them to an .npz or a Parquet file.

FILE holds one edge a line, separated by whitespace or by commas, with or
without a header line. Comment lines start with # (SNAP) or % (KONECT),
whichever the file's first lines use. The first line is a header when a
column is chosen by name or when one of its chosen fields is a word; its
names can choose the columns. Values are decimal integers with an optional
sign; sources and targets must fit in 32 bits, timestamps in 64. Files
ending in .gz, .bz2 or .xz are decompressed. A FILE ending in .parquet is a
Parquet file, its columns chosen by name (default source,target,timestamp).

Either file holds one row per positive edge that got negatives, in the
sampler's order (by timestamp, in file order within a timestamp):
`positive` (int64, the edge's position in FILE, counted from 0), `source`,
`target` (int32) and `timestamp` (int64), the edge, and `negatives`, its n
negative targets (int32, historical slots first; each negative's source is
the edge's). In the .npz file these are arrays, `negatives` an N x n array;
a .parquet file (zstd-compressed) stores `negatives` as a fixed-size list,
which pyarrow reads as an N x n array:
  table.column("negatives").combine_chunks().flatten().to_numpy().reshape(-1, n)
Both hold the run's settings, everything needed to write the same rows
again, as a JSON object: the .npz file's entry `tarnwick`, the Parquet
file's key-value metadata `tarnwick`. The summary prints them as options.
On a Dask cluster (--scheduler, --local-cluster) the output is a folder of
such Parquet files, its rows in no defined order.
"""

EPILOG = """\
examples:
  tarnwick-sample --demo
  tarnwick-sample CollegeMsg.txt --negatives 5 --seed 42 -o college.npz
  tarnwick-sample edges.csv --columns src,dst,time --undirected
  tarnwick-sample out.konect --columns 0,1,3 -n 20 -o negatives.parquet
  tarnwick-sample edges.parquet --sample-from 1700000000 -n 100 -o test.parquet
  tarnwick-sample --scheduler tcp://HOST:8786 edges/ -n 20 -o negatives.parquet

The sampler's notices (empty pools, and with -v its fallbacks) go to
standard error; --quiet drops them. On a terminal, a progress bar on standard
error shows the reading, the sampling and the writing. Exit status: 0 on
success, 2 for bad input or options (checked before anything is read), 1
when the sampling or the writing fails (for instance out of memory), 130 when
interrupted, 143 on SIGTERM. A failed or stopped run leaves no partial output.
"""

INT32 = np.iinfo(np.int32)
INT64 = np.iinfo(np.int64)
SEED_BOUND = 1 << 64


class Terminated(BaseException):
    """Raised by the SIGTERM handler, wherever the run is, so that clean-ups
    run on the way out (a BaseException: no `except Exception` stops it)."""


def _integer(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None


def _negatives(text: str) -> int:
    value = _integer(text)
    if value == 0:
        raise argparse.ArgumentTypeError("no negatives to write (N must be 1 or more)")
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 1 or more, got {value}")
    if value > INT32.max:
        raise argparse.ArgumentTypeError(f"must fit in 32 bits, got {value}")
    return value


def _share(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, got {text}")
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(
            f"must be between 0 and 1, got {text}: the share of each edge's negatives drawn from the "
            "targets its source was linked to before (0: all random, 1: all historical)"
        )
    return value


def _seed(text: str) -> int:
    value = _integer(text)
    if not 0 <= value < SEED_BOUND:
        raise argparse.ArgumentTypeError(f"must be between 0 and 2**64 - 1, got {value}")
    return value


def _timestamp(text: str) -> int:
    value = _integer(text)
    if not INT64.min <= value <= INT64.max:
        raise argparse.ArgumentTypeError(f"must fit in 64 bits, got {value}")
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
        type=_negatives,
        default=1,
        metavar="N",
        help="negatives per positive edge, 1 or more (default: 1)",
    )
    parser.add_argument(
        "--historical",
        type=_share,
        default=0.5,
        metavar="SHARE",
        help="share of each edge's negatives drawn from the source's past targets, between 0 and 1; "
        "int(N x SHARE) of them, the rest random (default: 0.5)",
    )
    parser.add_argument(
        "--seed",
        type=_seed,
        default=None,
        metavar="SEED",
        help="the seed of the draws, 0 to 2**64 - 1: the same input, options and seed give the same rows, "
        "on any number of cores and on a Dask cluster (default: a seed drawn for the run, printed in the "
        "summary and written into the output)",
    )
    sampling = parser.add_mutually_exclusive_group()
    sampling.add_argument(
        "--sample-from",
        type=_timestamp,
        default=None,
        metavar="TIMESTAMP",
        help="only the edges at or after TIMESTAMP get negatives (say, a chronological split's validation "
        "and test edges); all the edges feed the history (default: every edge gets negatives)",
    )
    sampling.add_argument(
        "--sampled",
        default=None,
        metavar="COLUMN",
        help="only the edges whose boolean column COLUMN is true get negatives; all the edges feed the "
        "history (a Parquet FILE only)",
    )
    parser.add_argument(
        "--undirected",
        action="store_true",
        help="count each edge as a link both ways (default: directed)",
    )
    talk = parser.add_mutually_exclusive_group()
    talk.add_argument(
        "-q",
        "--quiet",
        action="store_true",
        help="drop the sampler's notices of empty pools (the summary is still printed)",
    )
    talk.add_argument(
        "-v",
        "--verbose",
        action="store_true",
        help="also print the sampler's fallback counts as notices and, on a Dask cluster, Dask's own "
        "warnings and log lines (which are dropped otherwise)",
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
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    return parser


def default_output(file: str | None) -> str:
    return "demo.negatives.npz" if file is None else input_stem(file) + ".negatives.npz"


def settings_of(args: argparse.Namespace) -> Settings:
    if args.demo:
        columns = None
    elif args.columns is not None:
        columns = tuple(args.columns)
    else:
        columns = PARQUET_COLUMNS if args.scheduler or args.local_cluster or is_parquet(args.file) else ("0", "1", "2")
    return Settings(
        input=None if args.demo else args.file,
        columns=columns,
        is_directed=not args.undirected,
        num_negatives_per_positive=args.negatives,
        historical_negative_percentage=args.historical,
        seed=secrets.randbits(64) if args.seed is None else args.seed,
        sample_from=args.sample_from,
        sampled_column=args.sampled,
    )


@contextlib.contextmanager
def notices(quiet: bool, verbose: bool) -> Iterator[None]:
    """The seeded sampler's log records, one per kind of line with its
    count, on standard error: its empty pools (WARNING), with -v its
    fallbacks (INFO) too, none with -q."""
    logger = logging.getLogger("tarnwick_sample")
    handler: logging.Handler = logging.NullHandler() if quiet else logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter(f"{PROG}: %(message)s"))
    handler.setLevel(logging.INFO if verbose else logging.WARNING)
    saved = logger.level, logger.propagate
    # Its own handler, and none of the root logger's (nor Python's last
    # resort, which would print the warnings of a quiet run).
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    logger.propagate = False
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(saved[0])
        logger.propagate = saved[1]


def sampled_edges(
    name: str, settings: Settings, timestamps: NDArray[np.int64], flags: NDArray[np.bool_] | None
) -> NDArray[np.bool_] | None:
    """Which edges get negatives (None: every edge); none at all is an error."""
    if settings.sample_from is not None:
        flags = timestamps >= settings.sample_from
        if not flags.any():
            raise EdgeFileError(
                f"{name}: no edge at or after timestamp {settings.sample_from} (--sample-from): nothing to sample; "
                f"its timestamps run from {timestamps.min()} to {timestamps.max()}"
            )
    elif flags is not None and not flags.any():
        raise EdgeFileError(f"{name}: the column {settings.sampled_column!r} (--sampled) is false for every edge")
    return flags


def run(args: argparse.Namespace, settings: Settings, output: str, state: RunState) -> int:
    check_writable(output)

    start = time.perf_counter()
    flags = None
    if args.demo:
        edges = demo_graph()
        name = "generated graph"
    else:
        name = args.file
        with progress_bar("reading") as bar:
            edges, flags = read_edge_file(
                args.file, settings.columns, sampled=args.sampled, progress=None if bar is None else bar.update
            )
    flags = sampled_edges(name, settings, edges.timestamps, flags)
    read_seconds = time.perf_counter() - start

    n = settings.num_negatives_per_positive
    start = time.perf_counter()
    try:
        with notices(args.quiet, args.verbose), progress_bar("sampling", ticking=True):
            rows = sample_rows(edges.sources, edges.targets, edges.timestamps, sampled=flags, **as_arguments(settings))
    except MemoryError:
        raise
    except Exception as error:  # the sampler's own message
        raise SamplingError(str(error)) from None
    sample_seconds = time.perf_counter() - start
    # Every negative's source is its edge's: the file needs only the targets.
    targets, positives, counts = rows.targets, rows.positives, rows.counts
    del rows

    start = time.perf_counter()
    metadata = {METADATA_KEY: settings.to_json()}
    with progress_bar("writing") as bar:
        update = None if bar is None else bar.update
        if output_format(output) == ".parquet":
            write_parquet(output, edges, targets, positives, n, metadata, update)
        else:
            arrays: dict[str, NDArray[Any]] = {
                "positive": positives,
                "source": edges.sources[positives],
                "target": edges.targets[positives],
                "timestamp": edges.timestamps[positives],
                "negatives": targets.reshape(len(positives), n),
                METADATA_KEY: np.array(metadata[METADATA_KEY]),
            }
            write_npz(output, arrays, update)
    state.written = output
    write_seconds = time.perf_counter() - start

    print_summary(
        name=name,
        settings=settings,
        edges=len(edges.sources),
        sampled=len(positives),
        output=output,
        counts=counts,
        time_line=f"{read_seconds + sample_seconds + write_seconds:.2f} s "
        f"({'generate' if args.demo else 'read'} {read_seconds:.2f} s, sample {sample_seconds:.2f} s, "
        f"write {write_seconds:.2f} s)",
    )
    return 0


@contextlib.contextmanager
def sigterm_raises(state: RunState) -> Iterator[None]:
    """SIGTERM raises Terminated, once, for the length of the run; the
    previous handler comes back after it. Only the main thread can set
    handlers, so elsewhere (a caller's thread) the default stays. Where the
    handler runs inside a finalizer, Python swallows its exception: the
    output then fails its check before it is put in place."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def handler(signum: int, frame: FrameType | None) -> None:
        if not state.terminated:  # a second signal must not cut the clean-up short
            state.terminated = True
            raise Terminated

    def check() -> None:
        if state.terminated:
            raise Terminated

    previous = signal.signal(signal.SIGTERM, handler)
    try:
        with commit_check(check):
            yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def main(argv: Sequence[str] | None = None) -> int:
    state = RunState()
    with sigterm_raises(state):
        try:
            code = _main(argv, state)
            if state.terminated:  # came after the output was in place
                raise Terminated
            return code
        except KeyboardInterrupt:
            print(f"{PROG}: interrupted{'' if state.written else ', nothing written'}", file=sys.stderr)
            return 130
        except Terminated:
            print(f"{PROG}: terminated{'' if state.written else ', nothing written'}", file=sys.stderr)
            return 128 + signal.SIGTERM


def _main(argv: Sequence[str] | None, state: RunState) -> int:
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
    if args.sampled is not None and (args.demo or not (on_cluster or is_parquet(args.file))):
        parser.error("--sampled names a boolean column of a Parquet FILE; for other input use --sample-from")
    try:
        _partition.check_arguments(args.negatives, args.historical)
    except ValueError as error:
        parser.error(str(error))
    settings = settings_of(args)
    if on_cluster:
        # Imported only here: Dask is an optional dependency, and slow to import.
        try:
            from tarnwick_sample import distributed_cli
        except ImportError as missing:
            parser.error(f"--scheduler and --local-cluster need Dask: pip install 'tarnwick[dask]' ({missing})")
        problem = None if args.demo else distributed_cli.input_problem(args.file, args.columns)
        if problem:
            print(f"{PROG}: error: {problem}", file=sys.stderr)
            return 2
    try:
        if on_cluster:
            return distributed_cli.run_distributed(args, settings, output, state)
        return run(args, settings, output, state)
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
