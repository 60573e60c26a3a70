"""The files of sampled negatives: the Parquet schema, shared by every path
that writes negatives as Parquet, and the writers of tarnwick-sample.

A Parquet file holds one row per negative:

- ``positive`` (int64): the position of the negative's positive edge in the
  input, in file order;
- ``slot`` (int32): 0 to n - 1 within that edge's negatives, historical
  slots first;
- ``source``, ``target`` (int32): the negative edge;
- ``positive_target`` (int32), ``positive_timestamp`` (int64): the rest of
  the positive edge, whose source is the negative's.

Both writers write to a temporary file in the output's folder and rename
it into place, so the output is never a partial file.
"""

from __future__ import annotations

import contextlib
import os
import secrets
import signal
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np
import pyarrow as pa
from numpy.typing import NDArray

from tarnwick_sample._arrow import to_arrow

NEGATIVES_SCHEMA = pa.schema(
    [
        pa.field("positive", pa.int64(), nullable=False),
        pa.field("slot", pa.int32(), nullable=False),
        pa.field("source", pa.int32(), nullable=False),
        pa.field("target", pa.int32(), nullable=False),
        pa.field("positive_target", pa.int32(), nullable=False),
        pa.field("positive_timestamp", pa.int64(), nullable=False),
    ]
)
# Rows are built and written one row group at a time, so memory stays near
# the sampler's own output (8 bytes a negative) rather than the 32 bytes a
# row of the whole table would take.
ROW_GROUP_ROWS = 8_000_000
COMPRESSION = "zstd"
# Plain encoding: dictionaries make the file about a tenth smaller (the
# random targets dominate it either way) and the write 2.5 times slower.
USE_DICTIONARY = False
_TILED_SLOTS = 1 << 16
FORMATS = (".npz", ".parquet")


def output_format(path: str) -> str | None:
    """The format of an output path by its suffix, ignoring case: ".npz",
    ".parquet", or None for any other."""
    suffix = os.path.splitext(path)[1].lower()
    return suffix if suffix in FORMATS else None


def negative_rows(
    sources: NDArray[np.int32],
    targets: NDArray[np.int32],
    positive_targets: NDArray[np.int32],
    positive_timestamps: NDArray[np.int64],
    order: NDArray[np.intp],
    n: int,
    start: int,
    stop: int,
) -> pa.Table:
    """Rows start to stop - 1 of the table. Row r of the sampler's output
    belongs to the edge at position r // n of the stable sort by timestamp,
    `order` (the positions in file order of the sorted edges)."""
    first, last = start // n, (stop - 1) // n
    owners = order[first : last + 1]
    # The rows of each owner within start..stop - 1: n, but fewer for the
    # first and the last when the range cuts them. Repeating per owner is
    # several times faster than dividing every row number by n.
    ranks = np.arange(first, last + 1, dtype=np.int64)
    counts = np.minimum(stop, (ranks + 1) * n) - np.maximum(start, ranks * n)
    if n <= _TILED_SLOTS:
        offset = start - first * n
        slot = np.tile(np.arange(n, dtype=np.int32), len(owners))[offset : offset + stop - start]
    else:  # a few owners, each with many rows: no tile of n entries each
        slot = (np.arange(start, stop, dtype=np.int64) % n).astype(np.int32)
    columns: list[NDArray[Any]] = [
        np.repeat(owners.astype(np.int64), counts),
        slot,
        sources[start:stop],
        targets[start:stop],
        np.repeat(positive_targets[owners], counts),
        np.repeat(positive_timestamps[owners], counts),
    ]
    return pa.Table.from_arrays(
        [to_arrow(column, field.type) for column, field in zip(columns, NEGATIVES_SCHEMA, strict=True)],
        schema=NEGATIVES_SCHEMA,
    )


def write_parquet(
    path: str,
    sources: NDArray[np.int32],
    targets: NDArray[np.int32],
    positive_targets: NDArray[np.int32],
    positive_timestamps: NDArray[np.int64],
    order: NDArray[np.intp],
    n: int,
) -> None:
    """Writes the negatives `sources`, `targets` (the sampler's output) of
    the positives `positive_targets`, `positive_timestamps` (in file order),
    zstd-compressed, in row groups of at most ROW_GROUP_ROWS rows."""
    import pyarrow.parquet as pq

    def write(temporary: str) -> None:
        with pq.ParquetWriter(
            temporary, NEGATIVES_SCHEMA, compression=COMPRESSION, use_dictionary=USE_DICTIONARY
        ) as writer:
            for start in range(0, len(sources), ROW_GROUP_ROWS):
                stop = min(start + ROW_GROUP_ROWS, len(sources))
                table = negative_rows(
                    sources, targets, positive_targets, positive_timestamps, order, n, start, stop
                )
                writer.write_table(table, row_group_size=ROW_GROUP_ROWS)
                del table

    replace_atomically(path, write)


def write_npz(path: str, arrays: dict[str, NDArray[np.generic]]) -> None:
    def write(temporary: str) -> None:
        with open(temporary, "wb") as f:
            np.savez(f, **arrays)  # type: ignore[arg-type]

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
        os.replace(temporary, path)
        done = True
    finally:
        if not done:
            with _signals_blocked(), contextlib.suppress(FileNotFoundError):
                os.unlink(temporary)
