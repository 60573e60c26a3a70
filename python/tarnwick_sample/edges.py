"""Reading temporal edge lists: SNAP and KONECT text files, CSV files,
Parquet files.

A text file holds one edge a line. Fields are separated by whitespace
(spaces or tabs, any number) or, when the first line that is not a comment
has a comma, by commas. Lines starting with ``#`` (SNAP) or ``%`` (KONECT)
are comments: whichever of the two the file's first lines use is the comment
character of the whole file (``#`` when they use neither), and the rest of
any line from it on is ignored. Blank lines are skipped.

The first line that is not a comment or blank is the header when a column
is chosen by name, or when one of its chosen fields is a word (neither a
number nor empty); otherwise it is the first edge. A value is an optional
sign and decimal digits, within range; anything else is an error that names
its line. Files ending in ``.gz``, ``.bz2`` or ``.xz`` are decompressed.

The reader is pyarrow's multithreaded CSV parser. A regular file (one
delimiter between fields, comments only before the edges) is read straight
into columns. Anything else, or any failure, takes a second pass, still in
pyarrow: the file as lines, split and checked column by column. It reads
irregular files and, on the error path, finds the first bad line for the
message, since the parser cannot name it. Both passes check values with the
same function, so they accept exactly the same values.
"""

from __future__ import annotations

import bz2
import gzip
import io
import lzma
import os
import re
import zlib
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import IO, Any, Literal, NamedTuple

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pcsv
from numpy.typing import NDArray

from tarnwick_sample._arrow import index, to_arrow, to_numpy

ROLES = ("source", "target", "timestamp")
DEFAULT_COLUMNS = ("0", "1", "2")
# A Parquet file's columns have names, and these are the defaults.
PARQUET_COLUMNS = ("source", "target", "timestamp")
COMMENT_CHARS = "#%"
PARQUET_SUFFIX = ".parquet"

# ASCII whitespace, the set pyarrow's ascii_* functions trim and split on;
# Python's str.split() and str.strip() would take Unicode spaces too.
WHITESPACE = " \t\n\x0b\x0c\r"
_WHITESPACE_RUN = re.compile(f"[{WHITESPACE}]+")
# A valid value: an optional sign, then decimal digits (leading zeros allowed).
VALUE_PATTERN = r"[+-]?[0-9]+"
_VALUE = re.compile(VALUE_PATTERN)
# What a header cannot hold in a chosen column: a number of any notation. A
# first line of such numbers is an edge, and a value that is not a decimal
# integer an error there, rather than a header silently dropped.
_NUMBER = re.compile(
    r"[+-]?(?:0[xX][0-9a-fA-F]+|(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?)"
)
Compression = Literal["gzip", "bz2", "xz"]
_COMPRESSION: dict[str, Compression] = {".gz": "gzip", ".bz2": "bz2", ".xz": "xz"}
# What reading a missing, unreadable or corrupt file raises: the
# decompressors' errors are not all OSError.
_UNREADABLE = (OSError, EOFError, zlib.error, lzma.LZMAError)
# The fast path reads every column as text; column_types names this many.
_MAX_FAST_COLUMNS = 256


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


def is_parquet(path: str | os.PathLike[str]) -> bool:
    return os.fspath(path).lower().endswith(PARQUET_SUFFIX)


def read_edges(path: str | os.PathLike[str], columns: Sequence[str | int] | None = None) -> Edges:
    """Reads the edges of `path`, a text file or, ending in .parquet, a
    Parquet file. `columns` chooses the source, target and timestamp
    columns, each by name or by position counted from 0 (a string of digits
    is a position); the default is the first three columns of a text file
    and the columns source, target, timestamp of a Parquet file. Sources and
    targets must fit in 32 bits, timestamps in 64. Raises EdgeFileError for
    anything that is not such a file: missing, unreadable, corrupt, empty,
    too few columns, a value that is not a decimal integer or out of
    range."""
    return read_edge_file(path, columns)[0]


# Told how far a read got: (done, total), in bytes of the file for a text
# file, in row groups for a Parquet file.
Progress = Callable[[int, int], None]


def read_edge_file(
    path: str | os.PathLike[str],
    columns: Sequence[str | int] | None = None,
    *,
    sampled: str | None = None,
    progress: Progress | None = None,
) -> tuple[Edges, NDArray[np.bool_] | None]:
    """As read_edges, with the boolean column `sampled` of a Parquet file
    (None without one) and the read's progress reported to `progress`."""
    name = os.fspath(path)
    if columns is not None and len(columns) != 3:
        raise ValueError(f"columns must name 3 columns (source, target, timestamp), got {len(columns)}")
    if sampled is not None and not is_parquet(name):
        raise ValueError("a sampled column can only be read from a Parquet file")
    layout = None
    values: list[NDArray[np.int64]] | None
    flags = None
    try:
        if is_parquet(name):
            values, flags = _read_parquet(name, PARQUET_COLUMNS if columns is None else columns, sampled, progress)
        else:
            layout = _scan_layout(name, DEFAULT_COLUMNS if columns is None else columns)
            values = _read_regular(name, layout, progress)
            if values is None:
                values = _read_lines(name, layout, progress)
    except _UNREADABLE as error:
        raise EdgeFileError(f"{name}: cannot be read: {_reason(error, _compression(name) is not None)}") from None
    if len(values[0]) == 0:
        raise _no_edges(name, layout)
    return Edges(values[0].astype(np.int32), values[1].astype(np.int32), values[2]), flags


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


def _reason(error: BaseException, compressed: bool) -> str:
    if isinstance(error, FileNotFoundError):
        return "no such file"
    if isinstance(error, IsADirectoryError):
        return "is a directory"
    if isinstance(error, PermissionError):
        return "permission denied"
    if isinstance(error, EOFError):
        return "the compressed data ends early"
    # pyarrow's decompressors raise an OSError without errno.
    if isinstance(error, (zlib.error, lzma.LZMAError, gzip.BadGzipFile)) or (
        compressed and isinstance(error, OSError) and error.errno is None
    ):
        return f"the compressed data is corrupt ({str(error).splitlines()[0] if str(error) else 'no details'})"
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error).splitlines()[0] if str(error) else type(error).__name__


def split_fields(line: str, delimiter: str | None) -> list[str]:
    """The fields of a line whose comment is already cut off, as the second
    pass splits them: on runs of ASCII whitespace, or on commas with each
    field trimmed."""
    if delimiter is None:
        text = line.strip(WHITESPACE)
        return _WHITESPACE_RUN.split(text) if text else []
    return [field.strip(WHITESPACE) for field in line.split(delimiter)]


def _is_word(field: str) -> bool:
    return field != "" and not _NUMBER.fullmatch(field)


def _scan_layout(name: str, columns: Sequence[str | int]) -> _Layout:
    """Reads the file's first lines up to the first one that is not a comment
    or blank: its comment character, its delimiter, its header."""
    comment: str | None = None
    first: str | None = None
    index = 0
    with _open_text(name) as f:
        for index, line in enumerate(f):  # noqa: B007 (index is kept after the loop)
            text = line.strip(WHITESPACE)
            if not text:
                continue
            if text[0] in COMMENT_CHARS:
                comment = comment or text[0]
                continue
            first = text
            break
    if first is None:
        raise EdgeFileError(f"{name}: no edges (the file is empty or holds only comments)")

    comment = comment or "#"
    first = first.split(comment, 1)[0]
    delimiter = "," if "," in first else None
    fast_delimiter = delimiter or ("\t" if "\t" in first else " ")
    fields = split_fields(first, delimiter)
    by_name = [_is_name(col) for col in columns]
    named_header = fields if any(by_name) else None
    positions = tuple(_resolve_column(name, col, role, named_header) for col, role in zip(columns, ROLES, strict=True))
    needed = max(positions) + 1
    if len(fields) < needed:
        raise EdgeFileError(f"{name}:{index + 1}: {_too_few(len(fields), needed, positions)}")
    header = named_header
    if header is None and any(_is_word(fields[p]) for p in positions):
        header = fields
    return _Layout(
        comment=comment,
        delimiter=delimiter,
        fast_delimiter=fast_delimiter,
        header=header,
        skip_lines=index + (1 if header is not None else 0),
        positions=(positions[0], positions[1], positions[2]),
    )


def _is_position(text: str) -> bool:
    # Not str.isdigit(), which takes other scripts' digits and superscripts.
    return re.fullmatch("[0-9]+", text) is not None


def _is_name(col: str | int) -> bool:
    return isinstance(col, str) and not _is_position(col.strip())


def _resolve_column(name: str, col: str | int, role: str, header: Sequence[str] | None) -> int:
    if isinstance(col, int):
        if col < 0:
            raise EdgeFileError(f"{name}: the {role} column position {col} is negative")
        return col
    text = col.strip()
    if _is_position(text):
        return int(text)
    if header is None:
        raise EdgeFileError(f"{name}: the {role} column {text!r} is a name, but the file has no header line")
    if text not in header:
        raise EdgeFileError(f"{name}: no column named {text!r} for the {role}; the header has {', '.join(header)}")
    return list(header).index(text)


class ColumnChoiceError(EdgeFileError):
    """A column choice that names no column of the input: its role, the
    choice as given and the input's column names."""

    def __init__(self, message: str, role: str, choice: str, names: Sequence[str]) -> None:
        super().__init__(message)
        self.role, self.choice, self.names = role, choice, list(names)


def choose_column(name: str, col: str | int, role: str, names: Sequence[str]) -> str:
    """The name of the column that `col` chooses for `role` among the named
    columns `names` (of a Parquet file or dataset): an int or a string of
    ASCII digits is a position counted from 0, anything else a name. The one
    rule of both the single-machine reader and the Dask path."""
    if _is_name(col):
        text = str(col).strip()
        if text not in names:
            message = f"{name}: no column named {text!r} for the {role}; the file has {', '.join(names)}"
            raise ColumnChoiceError(message, role, text, names)
        return text
    position = _resolve_column(name, col, role, None)
    if position >= len(names):
        message = f"{name}: too few columns: {len(names)}, but the {role} is column {position} (counted from 0)"
        raise ColumnChoiceError(message, role, str(col).strip(), names)
    return names[position]


def choose_columns(name: str, columns: Sequence[str | int], names: Sequence[str]) -> list[str]:
    """The names of the source, target and timestamp columns that `columns`
    choose among `names` (see choose_column)."""
    return [choose_column(name, col, role, names) for col, role in zip(columns, ROLES, strict=True)]


def is_column_name(text: str) -> bool:
    """Whether --columns can choose a column by this name: not a position,
    no comma, no surrounding whitespace."""
    return bool(text) and text == text.strip() and "," not in text and _is_name(text)


def _too_few(count: int, needed: int, positions: Sequence[int]) -> str:
    last_role = ROLES[list(positions).index(needed - 1)]
    return f"too few columns: {count}, but the {last_role} is column {needed - 1} (counted from 0)"


def _no_edges(name: str, layout: _Layout | None) -> EdgeFileError:
    if layout is None or layout.header is None:
        return EdgeFileError(f"{name}: no edges")
    return EdgeFileError(f"{name}: no edges after the header line {' '.join(layout.header)!r}")


def _text(value: pa.Scalar) -> str:
    """A field for a message: the files are read without a UTF-8 check."""
    raw = pc.cast(value, pa.binary()).as_py()
    return "" if raw is None else bytes(raw).decode("utf-8", errors="replace")


def parse_values(
    field: pa.Array | pa.ChunkedArray, role: str, bits: int
) -> NDArray[np.int64] | tuple[int, str]:
    """The one definition of a valid value, for both passes: the values of a
    column of text fields as int64, or (index, message) of its first bad
    field, one that is not an optional sign and decimal digits or whose
    value is outside the signed `bits`-bit range."""
    low, high = -(2 ** (bits - 1)), 2 ** (bits - 1) - 1
    decimal = pc.ascii_is_decimal(field)  # digits only; an empty field is not
    if pc.all(decimal).as_py() is not False:
        # The common case, unsigned values: a single cast.
        try:
            column = to_numpy(pc.cast(field, pa.int64())).astype(np.int64, copy=False)
        except pa.ArrowInvalid:  # beyond int64
            pass
        else:
            if bits == 64 or not len(column) or (column.min() >= low and column.max() <= high):
                return column
    if isinstance(field, pa.ChunkedArray):
        field = field.combine_chunks()
    valid = to_numpy(decimal).astype(bool, copy=False)
    # Each step runs only where it has work: signed values are few.
    other = np.flatnonzero(~valid)
    signed = False
    if len(other):
        subset = pc.take(field, to_arrow(other))
        valid[other] = to_numpy(pc.match_substring_regex(subset, f"^{VALUE_PATTERN}$"))
        signed = bool(valid[other].any())
    first_bad = None if valid.all() else int(np.argmin(valid))
    rows = np.flatnonzero(valid)
    digits = field if first_bad is None else pc.take(field, to_arrow(rows))
    if signed:
        digits = pc.utf8_ltrim(digits, characters="+")  # the cast refuses a plus sign
    outside: int | None = None
    try:
        column = to_numpy(pc.cast(digits, pa.int64())).astype(np.int64, copy=False)
    except pa.ArrowInvalid:
        # Beyond int64 (the syntax is checked already): the rare path, one by one.
        column = np.zeros(len(digits), np.int64)
        for i, text in enumerate(digits.to_pylist()):
            value = int(text)
            if low <= value <= high:
                column[i] = value
            elif outside is None:
                outside = i
    if bits < 64 and len(column) and (column.min() < low or column.max() > high):
        beyond = int(np.argmax((column < low) | (column > high)))
        if outside is None or beyond < outside:
            outside = beyond
    problems: list[tuple[int, str]] = []
    if first_bad is not None:
        problems.append((first_bad, f"the {role} {_text(field[first_bad])!r} is not an integer"))
    if outside is not None:
        value = int(_text(digits[outside]))
        problems.append((int(rows[outside]), f"the {role} {value} is outside the {bits}-bit integer range"))
    if problems:
        return min(problems)
    if first_bad is None:
        return column
    full = np.zeros(len(field), np.int64)
    full[rows] = column
    return full


class _CountedFile(io.RawIOBase):
    """A file read as it stands, telling `progress` how far each read got."""

    def __init__(self, name: str, progress: Progress) -> None:
        super().__init__()
        self._file = open(name, "rb")  # noqa: SIM115 (closed with this object)
        self._size = os.fstat(self._file.fileno()).st_size
        self._progress = progress

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        count = self._file.readinto(buffer)
        self._progress(self._file.tell(), self._size)
        return count

    def close(self) -> None:
        self._file.close()
        super().close()


def _source(name: str, progress: Progress | None = None) -> str | pa.NativeFile | IO[bytes]:
    compression = _compression(name)
    if progress is not None:
        # Counted before decompression: the bytes of the file on disk.
        raw = pa.PythonFile(_CountedFile(name, progress), mode="r")
        if compression == "xz":
            return lzma.open(raw, "rb")
        if compression is not None:
            return pa.CompressedInputStream(raw, compression)
        return raw
    if compression == "xz":  # not among pyarrow's codecs
        return lzma.open(name, "rb")
    if compression is not None:
        return pa.input_stream(name, compression=compression)
    return name


def _read_regular(name: str, layout: _Layout, progress: Progress | None) -> list[NDArray[np.int64]] | None:
    """The columns of a regular file, or None when the file is not one (or
    holds a bad value): then the lines decide. Every field is read as text
    and checked here, since the parser's own integers take hexadecimal, and
    a regular file holds nothing that the second pass would read
    otherwise: no comment, no empty field between whitespace."""
    try:
        table = pcsv.read_csv(
            _source(name, progress),
            read_options=pcsv.ReadOptions(skip_rows=layout.skip_lines, autogenerate_column_names=True),
            parse_options=pcsv.ParseOptions(delimiter=layout.fast_delimiter, quote_char=False),
            convert_options=pcsv.ConvertOptions(
                column_types={f"f{i}": pa.string() for i in range(_MAX_FAST_COLUMNS)},
                null_values=[],
                strings_can_be_null=False,
                quoted_strings_can_be_null=False,
                check_utf8=False,
            ),
        )
    except pa.ArrowInvalid:
        return None
    if table.num_columns <= max(layout.positions) or not all(
        pa.types.is_string(column.type) for column in table.columns
    ):
        return None
    # An unchosen field that the second pass would split or drop, or a
    # comment: '#' and '%' need no escape in a character class.
    unchosen = f"^[^{WHITESPACE}{layout.comment}]+$"
    for position in range(table.num_columns):
        if position in layout.positions:
            continue
        column = table.column(position)
        if layout.delimiter is None:
            clean = pc.all(pc.match_substring_regex(column, unchosen)).as_py()
        else:
            clean = not pc.any(pc.match_substring(column, layout.comment)).as_py()
        if clean is False:
            return None
    values: list[NDArray[np.int64]] = []
    for role, position, bits in zip(ROLES, layout.positions, (32, 32, 64), strict=True):
        field = table.column(position)
        if layout.delimiter is not None:
            field = pc.ascii_trim_whitespace(field)
        column = parse_values(field, role, bits)
        if isinstance(column, tuple):
            return None
        values.append(column)
    return values


def _read_lines(name: str, layout: _Layout, progress: Progress | None) -> list[NDArray[np.int64]]:
    """The columns from the file's lines, split on runs of whitespace (or on
    commas) after comments are cut off; raises EdgeFileError naming the
    first bad line. Row i of the lines is line skip_lines + 1 + i of the
    file, since empty lines are kept."""
    try:
        table = pcsv.read_csv(
            _source(name, progress),
            # Every line, the skipped ones too: pyarrow cannot skip a last
            # line without a line end, nor lines beyond its block size.
            read_options=pcsv.ReadOptions(column_names=["line"]),
            # A control character that no edge file holds: each line is one field.
            parse_options=pcsv.ParseOptions(delimiter="\x1f", quote_char=False, ignore_empty_lines=False),
            convert_options=pcsv.ConvertOptions(
                column_types={"line": pa.string()}, null_values=[], strings_can_be_null=False, check_utf8=False
            ),
        )
    except pa.ArrowInvalid as error:
        raise EdgeFileError(f"{name}: cannot be read as an edge list: {str(error).splitlines()[0]}") from None
    text = table.column("line").slice(layout.skip_lines).combine_chunks()
    # Each step runs only where it has work: commented lines are few.
    commented = to_numpy(pc.match_substring(text, layout.comment))
    if commented.any():
        where = to_arrow(np.flatnonzero(commented))
        cut = pc.list_element(pc.split_pattern(pc.take(text, where), pattern=layout.comment, max_splits=1), index(0))
        text = pc.replace_with_mask(text, to_arrow(commented), cut)
    text = pc.ascii_trim_whitespace(text)
    if layout.delimiter is None:
        parts = pc.ascii_split_whitespace(text)
    else:
        parts = pc.split_pattern(text, pattern=layout.delimiter)

    needed = max(layout.positions) + 1
    keep = to_numpy(pc.binary_length(text)) > 0
    counts = to_numpy(pc.list_value_length(parts))
    problems: list[tuple[int, str]] = []  # (row, message) of the first bad line of each kind
    short = keep & (counts < needed)
    if short.any():
        row = int(np.argmax(short))
        problems.append((row, _too_few(int(counts[row]), needed, layout.positions)))
    rows = np.flatnonzero(keep & ~short)
    usable = parts if len(rows) == len(parts) else pc.take(parts, to_arrow(rows))
    values: list[NDArray[np.int64]] = []
    for role, position, bits in zip(ROLES, layout.positions, (32, 32, 64), strict=True):
        field = pc.list_element(usable, index(position))
        if layout.delimiter is not None:
            field = pc.ascii_trim_whitespace(field)
        column = parse_values(field, role, bits)
        if isinstance(column, tuple):
            problems.append((int(rows[column[0]]), column[1]))
            column = np.empty(0, np.int64)
        values.append(column)
    if problems:
        row, message = min(problems)
        raise EdgeFileError(f"{name}:{layout.skip_lines + 1 + row}: {message}")
    return values


def _read_parquet(
    name: str, columns: Sequence[str | int], sampled: str | None, progress: Progress | None
) -> tuple[list[NDArray[np.int64]], NDArray[np.bool_] | None]:
    """The columns of a Parquet file, chosen by name or by position: integer
    columns without missing values, within range; and the boolean column
    `sampled`, when named."""
    import pyarrow.parquet as pq

    # ParquetFile rather than read_table, which imports pandas when it is
    # installed: a second of start-up.
    try:
        parquet = pq.ParquetFile(name)
    except pa.ArrowInvalid as error:
        raise EdgeFileError(f"{name}: cannot be read as Parquet: {str(error).splitlines()[0]}") from None
    names = parquet.schema_arrow.names
    chosen = choose_columns(name, columns, names)
    if sampled is not None and sampled not in names:
        raise EdgeFileError(
            f"{name}: no column named {sampled!r} for the sampled edges; the file has {', '.join(names)}"
        )
    wanted = sorted(set(chosen) | ({sampled} if sampled is not None else set()))
    try:
        if progress is None:
            table = parquet.read(columns=wanted, use_pandas_metadata=False)
        else:
            groups = parquet.num_row_groups
            pieces = []
            for group in range(groups):
                pieces.append(parquet.read_row_group(group, columns=wanted, use_pandas_metadata=False))
                progress(group + 1, groups)
            table = pa.concat_tables(pieces) if pieces else parquet.read(columns=wanted, use_pandas_metadata=False)
    except pa.ArrowInvalid as error:
        raise EdgeFileError(f"{name}: cannot be read as Parquet: {str(error).splitlines()[0]}") from None
    values: list[NDArray[np.int64]] = []
    for column_name, role, bits in zip(chosen, ROLES, (32, 32, 64), strict=True):
        column = table.column(column_name)
        if not pa.types.is_integer(column.type):
            raise EdgeFileError(f"{name}: the {role} column {column_name!r} holds {column.type}, not integers")
        if column.null_count:
            row = int(np.argmax(to_numpy(column.is_null())))
            raise EdgeFileError(f"{name}: row {row}: the {role} is missing")
        if column.type == pa.uint64() and len(column) and pc.max(column).as_py() > np.iinfo(np.int64).max:
            row = int(np.argmax(to_numpy(column) > np.iinfo(np.int64).max))
            value = column[row].as_py()
            raise EdgeFileError(f"{name}: row {row}: the {role} {value} is outside the 64-bit integer range")
        array = to_numpy(column).astype(np.int64)
        low, high = -(2 ** (bits - 1)), 2 ** (bits - 1) - 1
        if bits < 64 and len(array) and (array.min() < low or array.max() > high):
            row = int(np.argmax((array < low) | (array > high)))
            raise EdgeFileError(f"{name}: row {row}: the {role} {array[row]} is outside the {bits}-bit integer range")
        values.append(array)
    flags = None
    if sampled is not None:
        column = table.column(sampled)
        if not pa.types.is_boolean(column.type):
            raise EdgeFileError(f"{name}: the sampled column {sampled!r} holds {column.type}, not booleans")
        if column.null_count:
            row = int(np.argmax(to_numpy(column.is_null())))
            raise EdgeFileError(f"{name}: row {row}: the sampled value is missing")
        flags = to_numpy(column)
    return values, flags
