"""The files of sampled negatives, written by tarnwick-sample on one
machine and on a Dask cluster.

A Parquet file holds one row per positive edge that got negatives
(`positives_schema`):

- ``positive`` (int64): the edge's position in the input, in file order;
- ``source``, ``target`` (int32), ``timestamp`` (int64): the edge;
- ``negatives``: a fixed-size list of the n negative targets, historical
  slots first; every negative's source is the edge's.

Rows come in the sampler's order (by timestamp, in input order within a
timestamp) on one machine, in no defined order on a Dask cluster; the
``positive`` column lines them up with the input either way. An .npz file
holds the same columns as arrays, ``negatives`` an N x n array. Both carry
the run's settings as a JSON object: the Parquet file's key-value metadata
``tarnwick``, the .npz file's entry ``tarnwick``.

The writers write to a temporary file (or folder) beside the output and
rename it into place, so the output is never a partial file.
"""

from __future__ import annotations

import collections
import contextlib
import itertools
import os
import secrets
import shutil
import signal
from collections.abc import Callable, Iterator, Mapping
from concurrent.futures import Future, ThreadPoolExecutor, wait
from typing import Any

import numpy as np
import pyarrow as pa
from numpy.typing import NDArray

from tarnwick_sample import _parquet_join
from tarnwick_sample._arrow import to_arrow

POSITIVE_COLUMNS = ("positive", "source", "target", "timestamp")
# Row groups of about this many negatives, built and written one at a time,
# so memory stays near the sampler's own output rather than a whole table's.
ROW_GROUP_NEGATIVES = 8_000_000
COMPRESSION = "zstd"
# Plain encoding: dictionaries make the file about a tenth smaller (the
# random targets dominate it either way) and the write 2.5 times slower.
USE_DICTIONARY = False
FORMATS = (".npz", ".parquet")


def positives_schema(n: int) -> pa.Schema:
    """The Parquet layout of one row per positive edge, n negatives each.
    The list's item is named as Parquet's nested types name it, so that the
    schema read back equals this one."""
    negatives = pa.list_(pa.field("element", pa.int32(), nullable=False), n)
    return pa.schema(
        [
            pa.field("positive", pa.int64(), nullable=False),
            pa.field("source", pa.int32(), nullable=False),
            pa.field("target", pa.int32(), nullable=False),
            pa.field("timestamp", pa.int64(), nullable=False),
            pa.field("negatives", negatives, nullable=False),
        ]
    )


def output_format(path: str) -> str | None:
    """The format of an output path by its suffix, ignoring case: ".npz",
    ".parquet", or None for any other."""
    suffix = os.path.splitext(path)[1].lower()
    return suffix if suffix in FORMATS else None


def positive_rows(
    edges: tuple[NDArray[np.int32], NDArray[np.int32], NDArray[np.int64]],
    targets: NDArray[np.int32],
    positives: NDArray[np.int64],
    n: int,
    start: int,
    stop: int,
) -> pa.Table:
    """Rows start to stop - 1 of the table: the positive edge at input
    position positives[r] owns row r, and the negative targets r * n to
    r * n + n - 1 of the sampler's output (taken without a copy)."""
    sources, positive_targets, timestamps = edges
    owners = positives[start:stop]
    schema = positives_schema(n)
    negatives = pa.FixedSizeListArray.from_arrays(to_arrow(targets[start * n : stop * n]), type=schema.field(4).type)
    columns = [to_arrow(owners, pa.int64()), to_arrow(sources[owners]), to_arrow(positive_targets[owners])]
    columns += [to_arrow(timestamps[owners], pa.int64()), negatives]
    return pa.Table.from_arrays(columns, schema=schema)


def write_parquet(
    path: str,
    edges: tuple[NDArray[np.int32], NDArray[np.int32], NDArray[np.int64]],
    targets: NDArray[np.int32],
    positives: NDArray[np.int64],
    n: int,
    metadata: Mapping[str, str],
    progress: Callable[[int, int], None] | None = None,
) -> None:
    """Writes the negative targets `targets` (the sampler's output, n a
    positive) of the edges at input positions `positives` of `edges`
    (sources, targets, timestamps in file order), zstd-compressed, in row
    groups of about ROW_GROUP_NEGATIVES negatives, with `metadata` as the
    file's key-value metadata. The row groups are encoded on as many
    threads as this process may use, each as a file of its own in memory,
    and joined into one file in their order."""
    import pyarrow.parquet as pq

    schema = positives_schema(n).with_metadata(dict(metadata))
    rows = len(positives)
    group = max(1, ROW_GROUP_NEGATIVES // max(n, 1))
    threads = len(os.sched_getaffinity(0))

    def encode(start: int) -> pa.Buffer:
        table = positive_rows(edges, targets, positives, n, start, min(start + group, rows))
        sink = pa.BufferOutputStream()
        # Statistics for the positives' columns, whose ranges a reader can
        # filter on, not for the negatives: they would cost a sixth of the write.
        options = {"compression": COMPRESSION, "use_dictionary": USE_DICTIONARY}
        with pq.ParquetWriter(sink, schema, write_statistics=list(POSITIVE_COLUMNS), **options) as writer:
            writer.write_table(table, row_group_size=group)
        return sink.getvalue()

    def write(temporary: str) -> None:
        if rows == 0:
            with open(temporary, "wb") as f:
                f.write(encode(0))
            return
        starts = iter(range(0, rows, group))
        pool = ThreadPoolExecutor(threads, thread_name_prefix="tarnwick-sample parquet")
        syncer = ThreadPoolExecutor(1, thread_name_prefix="tarnwick-sample sync")
        try:
            # A few parts ahead of the one being written, in order.
            pending = collections.deque(pool.submit(encode, start) for start in itertools.islice(starts, threads + 1))
            with open(temporary, "wb") as f:
                joined = _parquet_join.Joiner(f)
                syncing: Future[None] | None = None
                try:
                    while pending:
                        part = pending.popleft().result()
                        start = next(starts, None)
                        if start is not None:
                            pending.append(pool.submit(encode, start))
                        joined.add(part)
                        del part
                        if syncing is None or syncing.done():
                            # The disk writes what is written so far while
                            # the rest is encoded: the sync before the rename
                            # then waits for the last parts, not the file.
                            # Each sync's error is raised: a later one may
                            # not report it again.
                            if syncing is not None:
                                syncing.result()
                            f.flush()
                            syncing = syncer.submit(os.fdatasync, f.fileno())
                        if progress is not None:
                            progress(min(len(joined.row_groups) * group, rows), rows)
                    joined.finish()
                finally:
                    # The file stays open until its last sync has returned.
                    if syncing is not None:
                        wait([syncing])
                if syncing is not None:
                    syncing.result()
        finally:
            syncer.shutdown(wait=True)
            pool.shutdown(wait=True, cancel_futures=True)

    replace_atomically(path, write)


class _CountedWrites:
    """A file that tells `progress` how many bytes were written to it."""

    def __init__(self, file: Any, total: int, progress: Callable[[int, int], None]) -> None:
        self._file, self._total, self._progress = file, total, progress

    def write(self, data: Any) -> int:
        count: int = self._file.write(data)
        self._progress(min(self._file.tell(), self._total), self._total)
        return count

    def __getattr__(self, name: str) -> Any:
        return getattr(self._file, name)


def write_npz(
    path: str, arrays: dict[str, NDArray[Any]], progress: Callable[[int, int], None] | None = None
) -> None:
    def write(temporary: str) -> None:
        with open(temporary, "wb") as f:
            target = f if progress is None else _CountedWrites(f, sum(a.nbytes for a in arrays.values()), progress)
            np.savez(target, **arrays)  # type: ignore[arg-type]

    replace_atomically(path, write)


@contextlib.contextmanager
def _signals_blocked() -> Iterator[None]:
    """Lets a clean-up finish: a signal whose handler raises could otherwise
    cut it short."""
    held = {signal.SIGINT, signal.SIGTERM}
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


# Checks made just before an output is renamed into place: one that raises
# leaves `path` as it was. The command line adds one for a SIGTERM whose
# exception was swallowed (raised in a finalizer or a weakref callback,
# where Python only reports it), so that the run still stops.
_commit_checks: list[Callable[[], None]] = []


@contextlib.contextmanager
def commit_check(check: Callable[[], None]) -> Iterator[None]:
    """Calls check() before each output is put in place, within the block."""
    _commit_checks.append(check)
    try:
        yield
    finally:
        _commit_checks.remove(check)


def _check_commit() -> None:
    for check in list(_commit_checks):
        check()


def replace_atomically(path: str, write: Callable[[str], None]) -> None:
    """Calls write(temporary) on a new file in the folder of `path`, syncs
    it and renames it over `path`; on any failure or signal the temporary
    file is removed and `path` is left as it was."""
    folder = os.path.dirname(os.path.abspath(path))
    temporary = os.path.join(folder, f".{os.path.basename(path)}.{os.getpid()}.{secrets.token_hex(4)}.tmp")
    done = False
    try:
        # os.open rather than tempfile: the file gets the umask's permissions.
        os.close(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
        write(temporary)
        fd = os.open(temporary, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        _check_commit()
        os.replace(temporary, path)
        done = True
    finally:
        if not done:
            with _signals_blocked(), contextlib.suppress(FileNotFoundError):
                os.unlink(temporary)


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
        _check_commit()
        with _signals_blocked():
            old = None
            if os.path.isdir(path):
                # A folder cannot be renamed over another: the old one moves
                # aside first, and goes once the new one is in place.
                old = temporary + ".old"
                os.rename(path, old)
            try:
                os.rename(temporary, path)
            except BaseException:
                if old is not None:
                    os.rename(old, path)
                raise
            done = True
            if old is not None:
                shutil.rmtree(old, ignore_errors=True)
    finally:
        if not done:
            with _signals_blocked():
                shutil.rmtree(temporary, ignore_errors=True)
