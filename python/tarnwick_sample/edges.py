"""Reading temporal edge lists: SNAP and KONECT text files, CSV files.

A file holds one edge a line. Fields are separated by whitespace (spaces or
tabs, any number) or, when the first line that is not a comment has a comma,
by commas. Lines starting with ``#`` (SNAP) or ``%`` (KONECT) are comments:
whichever of the two the file's first lines use is the comment character of
the whole file (``#`` when they use neither), and the rest of any line from
it on is ignored. Blank lines are skipped. A first line whose fields are not
all integers is a header, and its names can choose the columns. Files ending
in ``.gz``, ``.bz2`` or ``.xz`` are decompressed.

The reader is pyarrow's multithreaded CSV parser. A regular file (one
delimiter between fields, comments only before the edges) is read straight
into integer columns. Anything else, or any failure, takes a second pass,
still in pyarrow: the file as lines, split and checked column by column. It
reads irregular files and, on the error path, finds the first bad line for
the message, since the parser cannot name it.
"""

from __future__ import annotations

import bz2
import gzip
import io
import lzma
import os
import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import IO, Literal, NamedTuple

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pcsv
from numpy.typing import NDArray

ROLES = ("source", "target", "timestamp")
DEFAULT_COLUMNS = ("0", "1", "2")
COMMENT_CHARS = "#%"

_INTEGER = re.compile(r"-?[0-9]+")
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
    fast_delimiter: str  # the one character between fields of a regular file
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
        values = _read_regular(name, layout)
        if values is None:
            values = _read_lines(name, layout)
    except OSError as error:
        raise EdgeFileError(f"{name}: cannot be read: {_os_reason(error)}") from None
    except EOFError:
        raise EdgeFileError(f"{name}: cannot be read: the compressed data ends early") from None
    if len(values[0]) == 0:
        raise _no_edges(name, layout)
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
    fast_delimiter = delimiter or ("\t" if "\t" in first else " ")
    fields = _split(first, delimiter)
    header = None if all(_INTEGER.fullmatch(f) for f in fields) else fields
    positions = tuple(_resolve_column(name, col, role, header) for col, role in zip(columns, ROLES, strict=True))
    return _Layout(
        comment=comment,
        delimiter=delimiter,
        fast_delimiter=fast_delimiter,
        header=header,
        skip_lines=index + (1 if header is not None else 0),
        positions=(positions[0], positions[1], positions[2]),
    )


def _resolve_column(name: str, col: str | int, role: str, header: list[str] | None) -> int:
    if isinstance(col, int):
        if col < 0:
            raise EdgeFileError(f"{name}: the {role} column position {col} is negative")
        return col
    text = col.strip()
    if text.isdigit():
        return int(text)
    if header is None:
        raise EdgeFileError(f"{name}: the {role} column {text!r} is a name, but the file has no header line")
    if text not in header:
        raise EdgeFileError(f"{name}: no column named {text!r} for the {role}; the header has {', '.join(header)}")
    return header.index(text)


def _no_edges(name: str, layout: _Layout) -> EdgeFileError:
    header = " ".join(layout.header or [])
    return EdgeFileError(f"{name}: no edges after the header line {header!r}")


def _source(name: str) -> str | pa.NativeFile | IO[bytes]:
    compression = _compression(name)
    if compression == "xz":  # not among pyarrow's codecs
        return lzma.open(name, "rb")
    if compression is not None:
        return pa.input_stream(name, compression=compression)
    return name


def _read_regular(name: str, layout: _Layout) -> list[NDArray[np.int64]] | None:
    """The columns of a regular file, or None when the file is not one (or
    holds a bad value): then the lines decide."""
    wanted = sorted(set(layout.positions))
    names = {position: f"f{position}" for position in wanted}
    try:
        table = pcsv.read_csv(
            _source(name),
            read_options=pcsv.ReadOptions(skip_rows=layout.skip_lines, autogenerate_column_names=True),
            parse_options=pcsv.ParseOptions(delimiter=layout.fast_delimiter, quote_char=False),
            # Strictly integers: no missing values, no floats (a column read
            # through floats would lose timestamps beyond 2**53).
            convert_options=pcsv.ConvertOptions(
                include_columns=list(names.values()),
                column_types={column: pa.int64() for column in names.values()},
                null_values=[],
                quoted_strings_can_be_null=False,
            ),
        )
    except (pa.ArrowInvalid, KeyError):
        return None
    values = [table.column(names[position]).to_numpy() for position in layout.positions]
    for ids in values[:2]:
        if len(ids) and (ids.min() < _INT32.min or ids.max() > _INT32.max):
            return None
    return values


def _read_lines(name: str, layout: _Layout) -> list[NDArray[np.int64]]:
    """The columns from the file's lines, split on runs of whitespace (or on
    commas) after comments are cut off; raises EdgeFileError naming the
    first bad line. Row i of the lines is line skip_lines + 1 + i of the
    file, since empty lines are kept."""
    try:
        table = pcsv.read_csv(
            _source(name),
            read_options=pcsv.ReadOptions(skip_rows=layout.skip_lines, column_names=["line"]),
            # A control character that no edge file holds: each line is one field.
            parse_options=pcsv.ParseOptions(delimiter="\x1f", quote_char=False, ignore_empty_lines=False),
            convert_options=pcsv.ConvertOptions(
                column_types={"line": pa.string()}, null_values=[], strings_can_be_null=False
            ),
        )
    except pa.ArrowInvalid as error:
        if "Empty CSV file" in str(error):
            return [np.empty(0, np.int64)] * 3
        raise EdgeFileError(f"{name}: cannot be read as an edge list: {str(error).splitlines()[0]}") from None
    text = table.column("line").combine_chunks()
    # Each step runs only where it has work: commented lines are few.
    commented = pc.match_substring(text, layout.comment).to_numpy(zero_copy_only=False)
    if commented.any():
        where = pa.array(np.flatnonzero(commented))
        cut = pc.list_element(pc.split_pattern(pc.take(text, where), pattern=layout.comment, max_splits=1), 0)
        text = pc.replace_with_mask(text, pa.array(commented), cut)
    text = pc.ascii_trim_whitespace(text)
    if layout.delimiter is None:
        parts = pc.ascii_split_whitespace(text)
    else:
        parts = pc.split_pattern(text, pattern=layout.delimiter)

    def line_of(row: int) -> str:
        return f"{name}:{layout.skip_lines + 1 + row}"

    needed = max(layout.positions) + 1
    keep = pc.greater(pc.binary_length(text), 0).to_numpy(zero_copy_only=False)
    counts = pc.list_value_length(parts).to_numpy(zero_copy_only=False)
    problems: list[tuple[int, str]] = []  # (row, message) of the first bad line of each kind
    short = keep & (counts < needed)
    if short.any():
        row = int(np.argmax(short))
        last_role = ROLES[layout.positions.index(needed - 1)]
        problems.append(
            (row, f"too few columns: {counts[row]}, but the {last_role} is column {needed - 1} (counted from 0)")
        )
    rows = np.flatnonzero(keep & ~short)
    usable = parts if len(rows) == len(parts) else pc.take(parts, pa.array(rows))
    values: list[NDArray[np.int64]] = []
    for role, position, bits in zip(ROLES, layout.positions, (32, 32, 64), strict=True):
        field = pc.list_element(usable, position)
        if layout.delimiter is not None:
            field = pc.ascii_trim_whitespace(field)
        integer = pc.ascii_is_decimal(field).to_numpy(zero_copy_only=False)
        signed = np.flatnonzero(~integer)  # negative values, and bad ones
        if len(signed):
            subset = pc.take(field, pa.array(signed))
            integer[signed] = pc.match_substring_regex(subset, r"^-[0-9]+$").to_numpy(zero_copy_only=False)
        if not integer.all():
            i = int(np.argmin(integer))
            problems.append((int(rows[i]), f"the {role} {field[i].as_py()!r} is not an integer"))
        # Up to 18 characters always fit in int64; longer ones, rare, are
        # checked one by one.
        lengths = pc.binary_length(field).to_numpy(zero_copy_only=False)
        column = np.zeros(len(rows), np.int64)
        fits = np.flatnonzero(integer & (lengths <= 18))
        column[fits] = pc.cast(pc.take(field, pa.array(fits)), pa.int64()).to_numpy()
        low, high = -(2 ** (bits - 1)), 2 ** (bits - 1) - 1
        outside = np.flatnonzero(integer & (lengths <= 18) & ((column < low) | (column > high)))
        for i in np.flatnonzero(integer & (lengths > 18)):
            value = int(field[int(i)].as_py())
            if low <= value <= high:
                column[i] = value
            else:
                outside = np.append(outside, i)
        if len(outside):
            i = int(outside.min())
            value = int(field[i].as_py())
            problems.append((int(rows[i]), f"the {role} {value} is outside the {bits}-bit integer range"))
        values.append(column)
    if problems:
        row, message = min(problems)
        raise EdgeFileError(f"{line_of(row)}: {message}")
    return values
