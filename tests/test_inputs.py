"""Inputs as researchers hold them: array.array, memoryview, NumPy arrays of
every integer and float dtype, pandas Series. Each gives the same result, in
the same layout, as the int32/int64 arrays the function reads directly."""

import array

import numpy as np
import pytest

from tarnwick import collect_all_negatives_by_timestamp as sample

# Every pool of this graph holds one node, so the result is fully determined
# (row r of the stable sort's edge r // n). In timestamp order:
#   t=10 (1,2): first batch, nodes minus 1 and 2          -> 3
#   t=20 (1,3): known {1,2} minus 1, 2 (past), 3 (now) is empty,
#               all minus 1 and 3                          -> 2
#   t=20 (2,1): known minus 2 and 1 (now) is empty, all minus 2 and 1 -> 3
#   t=30 (3,1): known {1,2,3} minus 3 and 1 (now)          -> 2
# The input order is not the timestamp order, and (1,3) comes before (2,1)
# at t=20, which the stable sort keeps.
SOURCES = [1, 3, 1, 2]
TARGETS = [3, 1, 2, 1]
TIMESTAMPS = [20, 30, 10, 20]
N = 2
EXPECTED_SOURCES = [1, 1, 1, 1, 2, 2, 3, 3]
EXPECTED_TARGETS = [3, 3, 2, 2, 3, 3, 2, 2]


def assert_expected(result):
    neg_sources, neg_targets = result
    for column, expected in ((neg_sources, EXPECTED_SOURCES), (neg_targets, EXPECTED_TARGETS)):
        assert isinstance(column, np.ndarray)
        assert column.dtype == np.int32 and column.ndim == 1
        assert column.flags.owndata and column.flags.c_contiguous
        assert column.tolist() == expected


def test_reference_arrays():
    assert_expected(
        sample(
            np.array(SOURCES, dtype=np.int32),
            np.array(TARGETS, dtype=np.int32),
            np.array(TIMESTAMPS, dtype=np.int64),
            True,
            N,
        )
    )


# Every distinct integer and float dtype of this platform, the aliases
# (intp, longlong, ...) folded into the dtypes they stand for.
NUMPY_DTYPES = sorted(
    {np.dtype(code) for code in np.typecodes["AllInteger"] + np.typecodes["Float"]},
    key=lambda dtype: (dtype.kind, dtype.itemsize),
)


@pytest.mark.parametrize("dtype", NUMPY_DTYPES, ids=str)
def test_numpy_dtypes(dtype):
    arrays = [np.array(values, dtype=dtype) for values in (SOURCES, TARGETS, TIMESTAMPS)]
    assert_expected(sample(*arrays, True, N))


@pytest.mark.parametrize("typecode", list(array.typecodes.replace("u", "").replace("w", "")))
def test_array_array(typecode):
    arrays = [array.array(typecode, values) for values in (SOURCES, TARGETS, TIMESTAMPS)]
    assert_expected(sample(*arrays, True, N))


@pytest.mark.parametrize(
    "make",
    [
        lambda values, code: memoryview(array.array(code, values)),
        lambda values, code: memoryview(np.array(values, dtype=code)),
        # Strided: every second element of a longer buffer.
        lambda values, code: memoryview(np.repeat(np.array(values, dtype=code), 2))[::2],
        # Cast to bytes and back: a memoryview with a format of its own.
        lambda values, code: memoryview(array.array(code, values)).cast("B").cast(code),
    ],
    ids=["array.array", "ndarray", "strided", "recast"],
)
@pytest.mark.parametrize("codes", [("i", "i", "q"), ("d", "d", "d"), ("B", "H", "l")], ids=str)
def test_memoryview(make, codes):
    views = [make(values, code) for values, code in zip((SOURCES, TARGETS, TIMESTAMPS), codes, strict=True)]
    assert_expected(sample(*views, True, N))


def test_inputs_are_left_unchanged():
    sources = array.array("i", SOURCES)
    timestamps = np.array(TIMESTAMPS, dtype=np.float64)
    sample(sources, memoryview(array.array("i", TARGETS)), timestamps, True, N)
    assert sources.tolist() == SOURCES
    assert timestamps.tolist() == TIMESTAMPS


PANDAS_DTYPES = ["int32", "int64", "uint16", "float64", "Int64", "Float64"]


@pytest.mark.parametrize("dtype", PANDAS_DTYPES)
def test_pandas_series(dtype):
    pd = pytest.importorskip("pandas")
    # An index that is not 0..N-1 must not matter: positions count.
    index = [7, 5, 3, 1]
    series = [pd.Series(values, index=index, dtype=dtype) for values in (SOURCES, TARGETS, TIMESTAMPS)]
    assert_expected(sample(*series, True, N))


def test_pandas_data_frame_columns():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"src": SOURCES, "dst": TARGETS, "t": TIMESTAMPS})
    assert_expected(sample(frame["src"], frame["dst"], frame["t"], True, N))
    # The same from the frame's NumPy view, as the frame stores them.
    assert_expected(sample(*frame.to_numpy().T, True, N))
