"""The join of Parquet files into one, by which tarnwick-sample writes its
row groups on several threads: the footer read and written back byte for
byte, and a joined file whose every column chunk is where its footer says,
whatever pyarrow's writer put in the parts."""

import struct

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from tarnwick_sample import _parquet_join

OPTIONS = {
    "plain": {"compression": "zstd", "use_dictionary": False},
    "dictionary": {"compression": "snappy", "use_dictionary": True},
    "page-index": {"compression": "none", "write_page_index": True},
    "no-statistics": {"compression": "zstd", "write_statistics": False, "data_page_size": 64},
}


def table(rng, rows, offset=0):
    """Many columns (more than a short Thrift list holds), a nested one, a
    fixed-size list, strings and booleans."""
    columns = {f"c{k}": rng.integers(-5, 5, rows) for k in range(16)}
    columns["positive"] = np.arange(offset, offset + rows)
    columns["text"] = pa.array([f"t{v}" for v in rng.integers(0, 3, rows)])
    columns["flag"] = rng.random(rows) < 0.5
    columns["lists"] = pa.array([list(range(v)) for v in rng.integers(0, 4, rows)])
    columns["negatives"] = pa.FixedSizeListArray.from_arrays(pa.array(rng.integers(0, 9, rows * 3, dtype=np.int32)), 3)
    return pa.table(columns).replace_schema_metadata({"tarnwick": '{"seed": 1}'})


def parquet_bytes(data, **options):
    sink = pa.BufferOutputStream()
    pq.write_table(data, sink, row_group_size=7, **options)
    return sink.getvalue()


@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
def test_a_footer_reads_and_writes_back_byte_for_byte(options):
    part = parquet_bytes(table(np.random.default_rng(0), 30), **options)
    raw = part.to_pybytes()
    (length,) = struct.unpack("<I", raw[-8:-4])
    _, footer = _parquet_join.split(part)
    writer = _parquet_join._Writer()
    writer.struct(footer)
    assert bytes(writer.out) == raw[-8 - length : -8]


def test_any_thrift_value_reads_back():
    t = _parquet_join
    fields = [
        [1, t._I32, -7],
        [2, t._BOOL, True],
        [3, t._BOOL, False],
        [20, t._I64, -(2**63)],  # a field id 17 past the last: the long header
        [21, t._LIST, (t._BINARY, [b"x" * k for k in range(20)])],  # 20 items: the long list header
        [22, t._SET, (t._TRUE, [True, False])],
        [23, t._MAP, (t._I16, t._STRUCT, [(1, [[1, t._BYTE, 255]]), (-2, [])])],
        [24, t._MAP, (0, 0, [])],
        [25, t._DOUBLE, struct.pack("<d", 0.5)],
        [300, t._I64, 2**63 - 1],
    ]
    writer = t._Writer()
    writer.struct(fields)
    assert t._Reader(bytes(writer.out)).struct() == fields


def chunks(metadata):
    for g in range(metadata.num_row_groups):
        group = metadata.row_group(g)
        for c in range(group.num_columns):
            yield g, group.column(c)


@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
def test_joined_parts_are_one_file_of_all_their_row_groups(tmp_path, options):
    rng = np.random.default_rng(1)
    tables, parts, start = [], [], 0
    for rows in (1, 30, 7, 15):
        tables.append(table(rng, rows, start))
        parts.append(parquet_bytes(tables[-1], **options))
        start += rows
    path = tmp_path / "joined.parquet"
    with open(path, "wb") as f:
        joiner = _parquet_join.Joiner(f)
        for part in parts:
            joiner.add(part)
        joiner.finish()

    joined = pq.ParquetFile(path)
    assert joined.read().equals(pa.concat_tables(tables))
    assert joined.schema_arrow.metadata[b"tarnwick"] == b'{"seed": 1}'
    # Row group by row group, the parts' own, numbered on; each part's
    # chunks moved by the length of the parts' chunks before it.
    metadata = [pq.ParquetFile(pa.BufferReader(part)).metadata for part in parts]
    expected = [(p, g) for p, m in enumerate(metadata) for g in range(m.num_row_groups)]
    assert joined.metadata.num_row_groups == len(expected)
    assert joined.metadata.num_rows == start
    footers = [struct.unpack("<I", part.to_pybytes()[-8:-4])[0] for part in parts]
    shifts = np.cumsum([0] + [len(part) - 12 - footer for part, footer in zip(parts, footers, strict=True)])
    data = path.read_bytes()
    for k, (p, g) in enumerate(expected):
        mine, theirs, part = joined.metadata.row_group(k), metadata[p].row_group(g), parts[p].to_pybytes()
        assert mine.num_rows == theirs.num_rows
        for c in range(mine.num_columns):
            a, b = mine.column(c), theirs.column(c)
            assert a.statistics == b.statistics
            assert (a.has_column_index, a.has_offset_index) == (b.has_column_index, b.has_offset_index)
            # Each chunk, its dictionary page first when it has one, holds
            # the part's bytes at the offsets the footer gives.
            first_a = a.dictionary_page_offset if a.has_dictionary_page else a.data_page_offset
            first_b = b.dictionary_page_offset if b.has_dictionary_page else b.data_page_offset
            assert (first_a, a.data_page_offset) == (first_b + shifts[p], b.data_page_offset + shifts[p])
            size = a.total_compressed_size
            assert data[first_a : first_a + size] == part[first_b : first_b + size]
        assert joined.read_row_group(k).equals(pq.ParquetFile(pa.BufferReader(parts[p])).read_row_group(g))


def test_nothing_to_join_is_an_error(tmp_path):
    with open(tmp_path / "f", "wb") as f, pytest.raises(ValueError, match="no part to join"):
        _parquet_join.Joiner(f).finish()
    with pytest.raises(ValueError, match="not a Parquet file"):
        _parquet_join.split(b"PAR1 not really")
