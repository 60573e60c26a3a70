"""Reading temporal edge lists: SNAP and KONECT text files, CSV files.

A file holds one edge a line. Fields are separated by whitespace (spaces or
tabs, any number) or, when the first line that is not a comment has a comma,
by commas. Lines starting with ``#`` (SNAP) or ``%`` (KONECT) are comments:
whichever of the two the file's first lines use is the comment character of
the whole file (``#`` when they use neither), and the rest of any line from
it on is ignored. Blank lines are skipped. A first line whose fields are not
all integers is a header, and its names can choose the columns. Files ending
in ``.gz``, ``.bz2`` or ``.xz`` are decompressed.

The bulk of the work is pandas' C parser. It cannot say which line was bad,
so when it fails (or a value is out of range) a plain second pass over the
file finds the first bad line for the message; that pass runs on the error
path only.
"""

from __future__ import annotations

import bz2
import gzip
import io
import itertools
import lzma
import os
import re
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import IO, TYPE_CHECKING, Literal, NamedTuple

import numpy as np
from numpy.typing import NDArray

if TYPE_CHECKING:
    import pandas as pd

ROLES = ("source", "target", "timestamp")
DEFAULT_COLUMNS = ("0", "1", "2")
COMMENT_CHARS = "#%"

_INTEGER = re.compile(r"[+-]?[0-9]+")
_INT32 = np.iinfo(np.int32)
Compression = Literal["gzip", "bz2", "xz"]
_COMPRESSION: dict[str, Compression] = {".gz": "gzip", ".bz2": "bz2", ".xz": "xz"}


class EdgeFileError(Exception):
    """A file that cannot be read as an edge list. The message is one line
    that names the file and, for a malformed line, its number."""


class Edges(NamedTuple):
    """The positive edges of a file, in file order."""

    sources: NDArray[np.int32]
    targets: NDArray[np.int32]
    timestamps: NDArray[np.int64]


@dataclass(frozen=True)
class _Layout:
    comment: str
    delimiter: str | None  # None: runs of whitespace
    header: list[str] | None
    skip_lines: int  # physical lines before the first edge line
    positions: tuple[int, int, int]  # of source, target, timestamp


def read_edges(path: str | os.PathLike[str], columns: Sequence[str | int] = DEFAULT_COLUMNS) -> Edges:
    """Reads the edges of `path`. `columns` chooses the source, target and
    timestamp columns, each by header name or by position counted from 0 (a
    string of digits is a position). Sources and targets must fit in 32 bits,
    timestamps in 64. Raises EdgeFileError for anything that is not such a
    file: missing, empty, too few columns, a non-integer or out-of-range
    value."""
    name = os.fspath(path)
    if len(columns) != 3:
        raise ValueError(f"columns must name 3 columns (source, target, timestamp), got {len(columns)}")
    layout = _scan_layout(name, columns)
    try:
        frame = _parse(name, layout)
    except (ValueError, OverflowError, TypeError, IndexError) as error:
        # pandas' errors name no usable line: find it ourselves.
        raise _locate_error(name, layout, error) from None
    except OSError as error:
        raise EdgeFileError(f"{name}: cannot be read: {_os_reason(error)}") from None
    except EOFError:
        raise EdgeFileError(f"{name}: cannot be read: the compressed data ends early") from None

    values = [frame[position].to_numpy() for position in layout.positions]
    if len(values[0]) == 0:
        raise _no_edges(name, layout)
    if any(v.dtype != np.int64 for v in values):
        raise _locate_error(name, layout, None)
    for ids in values[:2]:
        if ids.min() < _INT32.min or ids.max() > _INT32.max:
            raise _locate_error(name, layout, None)
    return Edges(values[0].astype(np.int32), values[1].astype(np.int32), values[2])


def _compression(name: str) -> Compression | None:
    return _COMPRESSION.get(os.path.splitext(name)[1].lower())


def _open_text(name: str) -> IO[str]:
    compression = _compression(name)
    # utf-8-sig: a byte order mark must not turn the first line into a header.
    if compression is None:
        return open(name, encoding="utf-8-sig", errors="replace", newline=None)
    binary: io.BufferedIOBase
    if compression == "gzip":
        binary = gzip.open(name, "rb")
    elif compression == "bz2":
        binary = bz2.open(name, "rb")
    else:
        binary = lzma.open(name, "rb")
    return io.TextIOWrapper(binary, encoding="utf-8-sig", errors="replace")


def _os_reason(error: OSError) -> str:
    if isinstance(error, FileNotFoundError):
        return "no such file"
    if isinstance(error, IsADirectoryError):
        return "is a directory"
    if isinstance(error, PermissionError):
        return "permission denied"
    return error.strerror or str(error)


def _split(line: str, delimiter: str | None) -> list[str]:
    if delimiter is None:
        return line.split()
    return [field.strip() for field in line.split(delimiter)]


def _scan_layout(name: str, columns: Sequence[str | int]) -> _Layout:
    """Reads the file's first lines up to the first one that is not a comment
    or blank: its comment character, its delimiter, its header."""
    comment: str | None = None
    first: str | None = None
    index = 0
    try:
        with _open_text(name) as f:
            for index, line in enumerate(f):  # noqa: B007 (index is kept after the loop)
                text = line.strip()
                if not text:
                    continue
                if text[0] in COMMENT_CHARS:
                    comment = comment or text[0]
                    continue
                first = text
                break
    except OSError as error:
        raise EdgeFileError(f"{name}: cannot be read: {_os_reason(error)}") from None
    except EOFError:
        raise EdgeFileError(f"{name}: cannot be read: the compressed data ends early") from None
    if first is None:
        raise EdgeFileError(f"{name}: no edges (the file is empty or holds only comments)")

    comment = comment or "#"
    first = first.split(comment, 1)[0]
    delimiter = "," if "," in first else None
    fields = _split(first, delimiter)
    header = None if all(_INTEGER.fullmatch(f) for f in fields) else fields
    positions = tuple(_resolve_column(name, spec, role, header) for spec, role in zip(columns, ROLES, strict=True))
    return _Layout(
        comment=comment,
        delimiter=delimiter,
        header=header,
        skip_lines=index + (1 if header is not None else 0),
        positions=(positions[0], positions[1], positions[2]),
    )


def _resolve_column(name: str, spec: str | int, role: str, header: list[str] | None) -> int:
    if isinstance(spec, int):
        if spec < 0:
            raise EdgeFileError(f"{name}: the {role} column position {spec} is negative")
        return spec
    text = spec.strip()
    if text.isdigit():
        return int(text)
    if header is None:
        raise EdgeFileError(f"{name}: the {role} column {text!r} is a name, but the file has no header line")
    if text not in header:
        raise EdgeFileError(f"{name}: no column named {text!r} for the {role}; the header has {', '.join(header)}")
    return header.index(text)


def _parse(name: str, layout: _Layout) -> pd.DataFrame:
    # Imported here: pandas takes a noticeable time to import, and only
    # reading needs it (the demo and --help do not).
    import pandas as pd

    wanted = sorted(set(layout.positions))
    with warnings.catch_warnings():
        # Mixed types across the parser's chunks: refused below all the same.
        warnings.simplefilter("ignore", pd.errors.DtypeWarning)
        return pd.read_csv(
            name,
            sep=r"\s+" if layout.delimiter is None else layout.delimiter,
            skipinitialspace=layout.delimiter is not None,
            header=None,
            skiprows=layout.skip_lines,
            comment=layout.comment,
            usecols=wanted,
            # No dtype: pandas would parse a column with one float in it as
            # floats and cast them back, losing integers beyond 2**53 and
            # taking 4.0 for 4. Inferred, a column of integers is int64 and
            # anything else is refused. No value may be missing, and not
            # looking for missing ones is faster.
            na_filter=False,
            engine="c",
            compression=_compression(name),
            encoding="utf-8-sig",
            encoding_errors="replace",
        )


def _no_edges(name: str, layout: _Layout) -> EdgeFileError:
    header = " ".join(layout.header or [])
    return EdgeFileError(f"{name}: no edges after the header line {header!r}")


def _locate_error(name: str, layout: _Layout, error: BaseException | None) -> EdgeFileError:
    """The first bad line, found by a plain pass over the file. Only the
    error path runs it; it still reads a million lines in a few seconds."""
    needed = max(layout.positions) + 1
    last_role = ROLES[layout.positions.index(needed - 1)]
    checks = [
        (role, position, bits, -(2 ** (bits - 1)), 2 ** (bits - 1) - 1)
        for role, position, bits in zip(ROLES, layout.positions, (32, 32, 64), strict=True)
    ]
    comment, delimiter = layout.comment, layout.delimiter
    seen = False
    try:
        with _open_text(name) as f:
            lines = itertools.islice(f, layout.skip_lines, None)
            for number, line in enumerate(lines, layout.skip_lines + 1):
                text = line.split(comment, 1)[0].strip() if comment in line else line.strip()
                if not text:
                    continue
                seen = True
                fields = _split(text, delimiter)
                if len(fields) < needed:
                    return EdgeFileError(
                        f"{name}:{number}: too few columns: {len(fields)}, but the {last_role} is column "
                        f"{needed - 1} (counted from 0)"
                    )
                for role, position, bits, low, high in checks:
                    field = fields[position]
                    # isdigit alone would let through other scripts' digits.
                    if not (field.isascii() and field.isdigit()) and not _INTEGER.fullmatch(field):
                        return EdgeFileError(f"{name}:{number}: the {role} {field!r} is not an integer")
                    value = int(field)
                    if not low <= value <= high:
                        return EdgeFileError(
                            f"{name}:{number}: the {role} {value} is outside the {bits}-bit integer range"
                        )
    except (OSError, EOFError) as failure:
        return EdgeFileError(f"{name}: cannot be read: {failure}")
    if not seen:
        return _no_edges(name, layout)
    detail = str(error).strip().splitlines()[0] if error is not None and str(error).strip() else "unreadable"
    return EdgeFileError(f"{name}: cannot be read as an edge list: {detail}")
