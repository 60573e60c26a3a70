"""tarnwick-sample on a Dask cluster (--scheduler ADDRESS or --local-cluster):
a Parquet file or dataset folder in, a partitioned Parquet dataset out."""

from __future__ import annotations

import argparse
import contextlib
import logging
import os
import secrets
import shutil
import time
from collections.abc import Iterator
from typing import Any

import dask.dataframe as dd
import distributed
import pyarrow as pa
from dask.base import compute

from tarnwick_sample.distributed import LINE_KINDS, EdgeValueError, _sample
from tarnwick_sample.edges import PARQUET_COLUMNS, PARQUET_SUFFIX, EdgeFileError
from tarnwick_sample.negatives import COMPRESSION, NEGATIVES_SCHEMA, ROW_GROUP_ROWS, _signals_blocked

LINE_NAMES = {
    "first_ever_fallback": "first-ever fallbacks",
    "known_fallback": "all-known fallbacks",
    "empty_historical_pool": "empty historical pools",
    "empty_random_pool": "empty random pools",
}


def input_problem(path: str) -> str | None:
    """Why a path cannot be the Dask path's input, checked before any work."""
    if not (os.path.isdir(path) or path.lower().endswith(PARQUET_SUFFIX)):
        return f"{path}: the Dask path reads Parquet: a .parquet file or a folder of them"
    if not os.path.exists(path):
        return f"{path}: no such file or folder"
    return None


@contextlib.contextmanager
def connect(args: argparse.Namespace) -> Iterator[distributed.Client]:
    if args.scheduler:
        with distributed.Client(args.scheduler) as client:
            yield client
        return
    # On loopback only: the cluster serves this run and nothing else. Its
    # scheduler runs here, and its shuffle would log every start and end.
    logging.getLogger("distributed.shuffle").setLevel(logging.ERROR)
    with (
        distributed.LocalCluster(host="127.0.0.1", dashboard_address=None, worker_dashboard_address=None) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


def read_frame(path: str, columns: list[str] | None) -> tuple[dd.DataFrame, tuple[str, str, str]]:
    """The edges and the names of their source, target and timestamp
    columns, chosen by name or by position (a string of digits)."""
    try:
        edges = dd.read_parquet(path)
    except (OSError, ValueError, pa.ArrowException) as error:
        raise EdgeFileError(f"{path}: cannot read as Parquet: {error}") from None
    names = [str(name) for name in edges.columns]
    chosen = []
    for choice in columns or PARQUET_COLUMNS:
        if choice in names:
            chosen.append(choice)
        elif choice.isdigit() and int(choice) < len(names):
            chosen.append(names[int(choice)])
        else:
            raise EdgeFileError(f"{path}: no column {choice!r} (its columns: {', '.join(names)})")
    source, target, timestamp = chosen
    return edges, (source, target, timestamp)


@contextlib.contextmanager
def dataset_in_place(path: str) -> Iterator[str]:
    """A temporary sibling folder to write into, renamed onto `path` when
    the block ends without error; on any failure or signal it is removed
    and `path` is left as it was."""
    parent = os.path.dirname(os.path.abspath(path))
    temporary = os.path.join(parent, f".{os.path.basename(path)}.{os.getpid()}.{secrets.token_hex(4)}.tmp")
    os.mkdir(temporary)
    done = False
    try:
        yield temporary
        with _signals_blocked():
            old = None
            if os.path.isdir(path):
                # A folder cannot be renamed over another: the old one moves
                # aside first, and goes once the new one is in place.
                old = temporary + ".old"
                os.rename(path, old)
            os.rename(temporary, path)
            done = True
            if old is not None:
                shutil.rmtree(old, ignore_errors=True)
    finally:
        if not done:
            with _signals_blocked():
                shutil.rmtree(temporary, ignore_errors=True)


def run_distributed(args: argparse.Namespace, output: str, progress: Any) -> int:
    from tarnwick_sample.cli import SamplingError, demo_graph

    if os.path.exists(output) and not os.path.isdir(output):
        raise EdgeFileError(f"{output}: cannot write a dataset: is a file")
    # The folder that takes the dataset and its temporary sibling.
    parent = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(parent):
        raise EdgeFileError(f"{output}: cannot write: the folder {parent} does not exist")
    if not os.access(parent, os.W_OK | os.X_OK):
        raise EdgeFileError(f"{output}: cannot write: the folder {parent} is not writable")
    # The options were checked before anything was read, quotas included.
    n, share, is_directed = args.negatives, args.historical, not args.undirected

    start = time.perf_counter()
    with connect(args) as client:
        if args.demo:
            demo = demo_graph()
            name = "generated graph"
            frame = dd.from_dict(
                {"source": demo.sources, "target": demo.targets, "timestamp": demo.timestamps}, npartitions=2
            )
            names: tuple[str, str, str] = ("source", "target", "timestamp")
        else:
            name = args.file
            frame, names = read_frame(args.file, args.columns)
        negatives, counts = _sample(frame, names, is_directed, n, share, None, with_positive=True)
        with dataset_in_place(output) as folder:
            write = negatives.to_parquet(
                folder,
                write_index=False,
                compression=COMPRESSION,
                schema=NEGATIVES_SCHEMA,
                row_group_size=ROW_GROUP_ROWS,
                compute=False,
            )
            try:
                _, lines, num_edges = compute(write, counts, frame.shape[0])
            except (EdgeValueError, pa.ArrowInvalid) as error:  # the input's values or its data pages
                raise EdgeFileError(f"{name}: {error}") from None
            except (OSError, MemoryError):
                raise
            except Exception as error:  # the sampler's or the cluster's own message
                raise SamplingError(str(error)) from None
        progress.written = output
        workers = len(client.scheduler_info().get("workers", {}))
    seconds = time.perf_counter() - start

    mode = "undirected" if args.undirected else "directed"
    where = args.scheduler or "a local cluster"
    print(f"graph:       {name} ({mode})")
    print(f"edges:       {num_edges:,}")
    print(f"negatives:   {num_edges * n:,} ({n} per edge, historical share {share}) written to {output}/")
    print("lines:       " + ", ".join(f"{lines[kind]:,} {LINE_NAMES[kind]}" for kind in LINE_KINDS))
    print(f"time:        {seconds:.2f} s on {where} ({workers} workers)")
    return 0
