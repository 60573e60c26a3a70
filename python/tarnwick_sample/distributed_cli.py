"""tarnwick-sample on a Dask cluster (--scheduler ADDRESS or --local-cluster):
a Parquet file or dataset folder in, a partitioned Parquet dataset out."""

from __future__ import annotations

import argparse
import contextlib
import json
import logging
import os
import shlex
import time
import warnings
from collections.abc import Iterator, Sequence
from typing import Any

import dask
import dask.dataframe as dd
import distributed
import pyarrow as pa
from distributed.diagnostics.progressbar import TextProgressBar

from tarnwick_sample import distributed as sampler
from tarnwick_sample._command import (
    METADATA_KEY,
    RunState,
    SamplingError,
    Settings,
    as_arguments,
    check_writable,
    demo_graph,
    input_stem,
    print_summary,
    progress_bar,
)
from tarnwick_sample.edges import (
    PARQUET_COLUMNS,
    PARQUET_SUFFIX,
    ROLES,
    ColumnChoiceError,
    EdgeFileError,
    choose_column,
    is_column_name,
)
from tarnwick_sample.negatives import (
    COMPRESSION,
    ROW_GROUP_NEGATIVES,
    dataset_in_place,
    positives_schema,
)

# Column names that usually hold each role, for the hint of a column error.
ROLE_NAMES = {
    "source": ("source", "src", "from", "u", "sender", "head", "user", "user_id", "source_id", "src_id", "from_id"),
    "target": ("target", "dst", "to", "v", "receiver", "tail", "item", "item_id", "target_id", "dst_id", "to_id"),
    "timestamp": ("timestamp", "time", "ts", "t", "unix_time", "date", "datetime", "created_at"),
}
# The loggers of Dask and of what it runs on, quiet unless -v.
DASK_LOGGERS = ("distributed", "dask", "tornado", "asyncio", "bokeh")
# Seeded and one row per positive edge: the Dask path of this version
# takes a seed; an earlier one sampled unseeded, one row per negative.


def conversion(path: str, columns: Sequence[str] | None) -> str:
    """A one-line command that writes the edges of a text file as Parquet,
    with the columns this path reads by default."""
    parquet = os.path.join(os.path.dirname(path), input_stem(path) + PARQUET_SUFFIX)
    chosen = "" if columns is None else f", {json.dumps(list(columns))}"
    code = (
        "import pyarrow as pa, pyarrow.parquet as pq; from tarnwick_sample import read_edges; "
        f"e = read_edges({json.dumps(path)}{chosen}); "
        "pq.write_table(pa.table({'source': e.sources, 'target': e.targets, 'timestamp': e.timestamps}), "
        f"{json.dumps(parquet)})"
    )
    return f"python -c {shlex.quote(code)}"


def input_problem(path: str, columns: Sequence[str] | None = None) -> str | None:
    """Why a path cannot be the Dask path's input, checked before any work."""
    if not (os.path.isdir(path) or path.lower().endswith(PARQUET_SUFFIX)):
        return (
            f"{path}: the Dask path reads Parquet: a .parquet file or a folder of them; convert it first "
            f"(then drop --columns): {conversion(path, columns)}"
        )
    if not os.path.exists(path):
        return f"{path}: no such file or folder"
    return None


def suggest_columns(columns: Sequence[str], names: Sequence[str]) -> str | None:
    """A --columns value that chooses three columns of `names`: the choices
    that were good, and for each of the others the column whose name usually
    holds that role, else the first one left."""
    if len(set(names)) < 3:
        return None
    picks: list[str | None] = []
    for choice, role in zip(columns, ROLES, strict=True):
        try:
            picks.append(choose_column("", choice, role, names))
        except EdgeFileError:
            picks.append(None)
    by_lower = {name.lower(): name for name in names}
    for i, role in enumerate(ROLES):
        for alias in ROLE_NAMES[role]:
            if picks[i] is not None:
                break
            if by_lower.get(alias) is not None and by_lower[alias] not in picks:
                picks[i] = by_lower[alias]
    chosen = []
    for pick in picks:
        if pick is None:
            pick = next(name for name in names if name not in picks and name not in chosen)
        chosen.append(pick)
    return ",".join(name if is_column_name(name) else str(list(names).index(name)) for name in chosen)


def read_frame(path: str, columns: Sequence[str] | None) -> tuple[dd.DataFrame, tuple[str, str, str]]:
    """The edges and the names of their source, target and timestamp
    columns, chosen as the single-machine reader chooses them: a string of
    digits is a position, anything else a name."""
    try:
        edges = dd.read_parquet(path)
    except (OSError, ValueError, pa.ArrowException) as error:
        raise EdgeFileError(f"{path}: cannot read as Parquet: {error}") from None
    names = [str(name) for name in edges.columns]
    choices = list(columns or PARQUET_COLUMNS)
    try:
        chosen = [choose_column(path, choice, role, names) for choice, role in zip(choices, ROLES, strict=True)]
    except ColumnChoiceError as error:
        hint = suggest_columns(choices, names)
        message = f"{path}: no column {error.choice!r} (its columns: {', '.join(names)})"
        raise EdgeFileError(message + (f"; try --columns {hint}" if hint else "")) from None
    for i, j in ((0, 1), (0, 2), (1, 2)):
        if chosen[i] == chosen[j]:
            raise EdgeFileError(
                f"{path}: the {ROLES[i]} and the {ROLES[j]} are both column {chosen[i]!r}; "
                "the Dask path needs three different columns"
            )
    source, target, timestamp = chosen
    return edges, (source, target, timestamp)


@contextlib.contextmanager
def dask_quiet(verbose: bool) -> Iterator[None]:
    """Dask's own warnings and log lines dropped, in this process and in
    the worker processes of a local cluster, unless -v; its errors too,
    since a failed task's error is the run's message."""
    if verbose:
        yield
        return
    loggers = [logging.getLogger(name) for name in DASK_LOGGERS]
    levels = [logger.level for logger in loggers]
    # A local cluster's workers read these when they start: set before
    # the worker processes are spawned.
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}) or {})
    environ.update({"DASK_LOGGING__DISTRIBUTED": "critical", "PYTHONWARNINGS": "ignore"})
    try:
        for logger in loggers:
            logger.setLevel(logging.CRITICAL)
        with warnings.catch_warnings(), dask.config.set({"distributed.nanny.pre-spawn-environ": environ}):
            warnings.simplefilter("ignore")
            yield
    finally:
        for logger, level in zip(loggers, levels, strict=True):
            logger.setLevel(level)


@contextlib.contextmanager
def connect(args: argparse.Namespace) -> Iterator[distributed.Client]:
    if args.scheduler:
        with distributed.Client(args.scheduler) as client:
            yield client
        return
    # On loopback only: the cluster serves this run and nothing else.
    with (
        distributed.LocalCluster(host="127.0.0.1", dashboard_address=None, worker_dashboard_address=None) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


class _TaskBar(TextProgressBar):
    """Dask's progress of the tasks, drawn as the single-machine run draws
    its bars: on standard error, on a terminal only."""

    def __init__(self, keys: Any, address: str, bar: Any) -> None:
        self._bar = bar
        super().__init__(keys, scheduler=address, interval="200ms", complete=True, start=True)

    def _draw_bar(self, remaining: int, all: int, **kwargs: Any) -> None:  # noqa: A002 (Dask's name)
        self._bar.update(all - remaining, all)

    def _draw_stop(self, **kwargs: Any) -> None:
        pass


def _sampled(
    frame: dd.DataFrame, path: str, names: tuple[str, str, str], settings: Settings
) -> tuple[dd.DataFrame, str | None]:
    """The frame with the column that chooses the sampled edges, and that
    column's name (None: every edge)."""
    if settings.sample_from is not None:
        flag = "sampled"
        while flag in frame.columns:
            flag = "_" + flag
        return frame.assign(**{flag: frame[names[2]] >= settings.sample_from}), flag
    if settings.sampled_column is not None:
        if settings.sampled_column not in frame.columns:
            columns = ", ".join(map(str, frame.columns))
            raise EdgeFileError(f"{path}: no column {settings.sampled_column!r} for --sampled (its columns: {columns})")
        return frame, settings.sampled_column
    return frame, None


def _check_sampled(client: distributed.Client, path: str, frame: dd.DataFrame, flag: str, settings: Settings) -> None:
    """Refuses a run in which no edge would get negatives, as one machine
    does, before anything is written: a pass over one or two columns."""
    try:
        chosen = client.compute(frame[flag].any()).result()
    except (sampler.EdgeValueError, pa.ArrowInvalid, TypeError, ValueError) as error:
        raise EdgeFileError(f"{path}: {error}") from None
    if chosen:
        return
    if settings.sample_from is not None:
        timestamp = settings.sample_from
        raise EdgeFileError(f"{path}: no edge at or after timestamp {timestamp} (--sample-from): nothing to sample")
    raise EdgeFileError(f"{path}: the column {flag!r} (--sampled) is false for every edge")


def run_distributed(args: argparse.Namespace, settings: Settings, output: str, state: RunState) -> int:
    check_writable(output, dataset=True)

    start = time.perf_counter()
    with dask_quiet(args.verbose):
        # The input's columns are checked before a cluster starts.
        if args.demo:
            demo = demo_graph()
            name = "generated graph"
            frame = dd.from_dict(
                {"source": demo.sources, "target": demo.targets, "timestamp": demo.timestamps}, npartitions=2
            )
            names: tuple[str, str, str] = ("source", "target", "timestamp")
        else:
            name = args.file
            frame, names = read_frame(args.file, settings.columns)
        frame, flag = _sampled(frame, name, names, settings)
        with contextlib.ExitStack() as stack:
            with progress_bar("connecting", ticking=True):
                client = stack.enter_context(connect(args))
            if flag is not None:
                _check_sampled(client, name, frame, flag, settings)
            num_sampled = _write(client, name, frame, names, flag, settings, output)
            state.written = output
            workers = len(client.scheduler_info().get("workers", {}))
    seconds = time.perf_counter() - start

    where = args.scheduler or "a local cluster"
    print_summary(
        name=name,
        settings=settings,
        edges=num_sampled[0],
        sampled=num_sampled[1],
        output=output + "/",
        counts=num_sampled[2],
        time_line=f"{seconds:.2f} s on {where} ({workers} workers)",
    )
    return 0


def _write(
    client: distributed.Client,
    name: str,
    frame: dd.DataFrame,
    names: tuple[str, str, str],
    flag: str | None,
    settings: Settings,
    output: str,
) -> tuple[int, int, dict[str, int]]:
    """Samples and writes the dataset: the number of edges, of sampled
    edges, and the count of each kind of line."""
    n = settings.num_negatives_per_positive
    source, target, timestamp = names
    try:
        negatives, counts = sampler.sample_negatives(
            frame, source=source, target=target, timestamp=timestamp, sampled=flag, return_counts=True,
            **as_arguments(settings),
        )
    except (TypeError, ValueError) as error:  # the columns' types, checked as the graph is built
        raise EdgeFileError(f"{name}: {error}") from None
    schema, rows_per_group = positives_schema(n), max(1, ROW_GROUP_NEGATIVES // n)
    sampled = frame.shape[0] if flag is None else frame[flag].sum()
    with dataset_in_place(output) as folder:
        write = negatives.to_parquet(
            folder,
            write_index=False,
            compression=COMPRESSION,
            schema=schema,
            row_group_size=rows_per_group,
            custom_metadata={METADATA_KEY: settings.to_json()},
            write_metadata_file=True,
            compute=False,
        )
        try:
            futures = client.compute([write, counts, frame.shape[0], sampled])
            with progress_bar("tasks") as bar:
                if bar is not None:
                    _TaskBar(futures, client.scheduler_info()["address"], bar)
                _, lines, num_edges, num_sampled = client.gather(futures)
        except (sampler.EdgeValueError, pa.ArrowInvalid) as error:  # the input's values or its data pages
            raise EdgeFileError(f"{name}: {error}") from None
        except (OSError, MemoryError):
            raise
        except Exception as error:  # the sampler's or the cluster's own message
            raise SamplingError(str(error)) from None
    return int(num_edges), int(num_sampled), {str(kind): int(lines[kind]) for kind in lines.index}
