"""One Parquet file from several, each holding row groups of the same
schema: their column chunks one after another, and one footer that lists
all their row groups with the offsets moved to where the chunks now are.

pyarrow encodes a file's row groups one after another on one thread, a
third of the command line's time on a large output; separate files encode
on as many threads as there are CPUs. The footer is Parquet's FileMetaData
in Thrift's compact protocol, read and written here field by field, so that
whatever it holds besides the offsets (statistics, the Arrow schema, the
key-value metadata) is kept byte for byte.
"""

from __future__ import annotations

import struct
from typing import Any

MAGIC = b"PAR1"

# Thrift compact protocol types.
_TRUE, _FALSE, _BYTE, _I16, _I32, _I64, _DOUBLE, _BINARY, _LIST, _SET, _MAP, _STRUCT = range(1, 13)
_UUID = 13
_BOOL = _TRUE  # how a boolean field is held here: its type is _TRUE, its value the boolean

# FileMetaData's fields, and those of its parts that hold file offsets.
_NUM_ROWS, _ROW_GROUPS = 3, 4
_GROUP_COLUMNS, _GROUP_FILE_OFFSET, _GROUP_ORDINAL = 1, 5, 7
_CHUNK_FILE_OFFSET, _CHUNK_META, _CHUNK_OFFSET_INDEX, _CHUNK_COLUMN_INDEX = 2, 3, 4, 6
# ColumnMetaData: data_page_offset, index_page_offset, dictionary_page_offset, bloom_filter_offset.
_META_OFFSETS = (9, 10, 11, 14)

Field = list[Any]  # [field id, type, value]


class _Reader:
    def __init__(self, data: bytes | memoryview) -> None:
        self.data = memoryview(data).cast("B")
        self.pos = 0

    def byte(self) -> int:
        value = self.data[self.pos]
        self.pos += 1
        return value

    def varint(self) -> int:
        shift = result = 0
        while True:
            byte = self.byte()
            result |= (byte & 0x7F) << shift
            if not byte & 0x80:
                return result
            shift += 7

    def zigzag(self) -> int:
        value = self.varint()
        return (value >> 1) ^ -(value & 1)

    def value(self, kind: int) -> Any:
        if kind in (_TRUE, _FALSE):  # an element of a collection: a byte of its own
            return self.byte() == _TRUE
        if kind == _BYTE:
            return self.byte()
        if kind in (_I16, _I32, _I64):
            return self.zigzag()
        if kind == _DOUBLE:
            raw = bytes(self.data[self.pos : self.pos + 8])
            self.pos += 8
            return raw
        if kind == _UUID:
            raw = bytes(self.data[self.pos : self.pos + 16])
            self.pos += 16
            return raw
        if kind == _BINARY:
            size = self.varint()
            raw = bytes(self.data[self.pos : self.pos + size])
            self.pos += size
            return raw
        if kind in (_LIST, _SET):
            header = self.byte()
            size, element = header >> 4, header & 0x0F
            if size == 15:
                size = self.varint()
            return element, [self.value(element) for _ in range(size)]
        if kind == _MAP:
            size = self.varint()
            if size == 0:
                return 0, 0, []
            types = self.byte()
            key, item = types >> 4, types & 0x0F
            return key, item, [(self.value(key), self.value(item)) for _ in range(size)]
        if kind == _STRUCT:
            return self.struct()
        raise ValueError(f"not a Thrift compact type: {kind}")

    def struct(self) -> list[Field]:
        fields: list[Field] = []
        last = 0
        while True:
            header = self.byte()
            if header == 0:
                return fields
            kind, delta = header & 0x0F, header >> 4
            field = last + delta if delta else self.zigzag()
            if kind in (_TRUE, _FALSE):
                fields.append([field, _BOOL, kind == _TRUE])
            else:
                fields.append([field, kind, self.value(kind)])
            last = field


class _Writer:
    def __init__(self) -> None:
        self.out = bytearray()

    def varint(self, value: int) -> None:
        while value > 0x7F:
            self.out.append((value & 0x7F) | 0x80)
            value >>= 7
        self.out.append(value)

    def zigzag(self, value: int) -> None:
        self.varint((value << 1) ^ (value >> 63))

    def value(self, kind: int, value: Any) -> None:
        if kind in (_TRUE, _FALSE):
            self.out.append(_TRUE if value else _FALSE)
        elif kind == _BYTE:
            self.out.append(value)
        elif kind in (_I16, _I32, _I64):
            self.zigzag(value)
        elif kind in (_DOUBLE, _UUID):
            self.out += value
        elif kind == _BINARY:
            self.varint(len(value))
            self.out += value
        elif kind in (_LIST, _SET):
            element, items = value
            if len(items) < 15:
                self.out.append(len(items) << 4 | element)
            else:
                self.out.append(0xF0 | element)
                self.varint(len(items))
            for item in items:
                self.value(element, item)
        elif kind == _MAP:
            key, item, pairs = value
            self.varint(len(pairs))
            if pairs:
                self.out.append(key << 4 | item)
                for k, v in pairs:
                    self.value(key, k)
                    self.value(item, v)
        elif kind == _STRUCT:
            self.struct(value)
        else:
            raise ValueError(f"not a Thrift compact type: {kind}")

    def struct(self, fields: list[Field]) -> None:
        last = 0
        for field, kind, value in fields:
            wire = (_TRUE if value else _FALSE) if kind == _BOOL else kind
            if 0 < field - last <= 15:
                self.out.append((field - last) << 4 | wire)
            else:
                self.out.append(wire)
                self.zigzag(field)
            if kind != _BOOL:
                self.value(kind, value)
            last = field
        self.out.append(0)


def _get(fields: list[Field], field: int) -> Field | None:
    return next((f for f in fields if f[0] == field), None)


def split(part: bytes | memoryview) -> tuple[memoryview, list[Field]]:
    """A whole Parquet file's column chunks (everything between its leading
    magic and its footer) and its footer."""
    view = memoryview(part).cast("B")  # bytes, whatever the buffer's own format
    if bytes(view[:4]) != MAGIC or bytes(view[-4:]) != MAGIC:
        raise ValueError("not a Parquet file")
    (length,) = struct.unpack("<I", view[-8:-4])
    start = len(view) - 8 - length
    return view[4:start], _Reader(view[start:-8]).struct()


def moved_row_groups(footer: list[Field], shift: int, first_ordinal: int) -> list[list[Field]]:
    """The footer's row groups, their offsets moved by `shift` bytes and
    numbered on from `first_ordinal`."""
    row_groups = _get(footer, _ROW_GROUPS)
    groups: list[list[Field]] = [] if row_groups is None else row_groups[2][1]
    for number, group in enumerate(groups):
        for field in group:
            if field[0] == _GROUP_FILE_OFFSET:
                field[2] += shift
            elif field[0] == _GROUP_ORDINAL:
                field[2] = first_ordinal + number
        columns = _get(group, _GROUP_COLUMNS)
        for chunk in [] if columns is None else columns[2][1]:
            for field in chunk:
                if field[0] in (_CHUNK_FILE_OFFSET, _CHUNK_OFFSET_INDEX, _CHUNK_COLUMN_INDEX):
                    field[2] += shift
                elif field[0] == _CHUNK_META:
                    for meta in field[2]:
                        if meta[0] in _META_OFFSETS:
                            meta[2] += shift
    return groups


def footer_bytes(first: list[Field], row_groups: list[list[Field]]) -> bytes:
    """The tail of the joined file: the first part's footer with every row
    group and their row count, its length and the magic."""
    rows = 0
    for group in row_groups:
        count = _get(group, 3)
        rows += 0 if count is None else count[2]
    fields = [list(f) for f in first]
    for field in fields:
        if field[0] == _NUM_ROWS:
            field[2] = rows
        elif field[0] == _ROW_GROUPS:
            field[2] = (_STRUCT, row_groups)
    writer = _Writer()
    writer.struct(fields)
    return bytes(writer.out) + struct.pack("<I", len(writer.out)) + MAGIC


class Joiner:
    """Writes the Parquet files given to add(), one after another, as one
    Parquet file to `file` (opened for writing, at its start); finish()
    writes its footer."""

    def __init__(self, file: Any) -> None:
        self._file = file
        self._first: list[Field] | None = None
        self.row_groups: list[list[Field]] = []
        file.write(MAGIC)

    def add(self, part: bytes | memoryview) -> None:
        data, footer = split(part)
        self.row_groups += moved_row_groups(footer, self._file.tell() - len(MAGIC), len(self.row_groups))
        if self._first is None:
            self._first = footer
        self._file.write(data)

    def finish(self) -> None:
        if self._first is None:
            raise ValueError("no part to join")
        self._file.write(footer_bytes(self._first, self.row_groups))
