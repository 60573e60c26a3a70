"""Columns between NumPy and pyarrow through their buffers, for columns
without nulls: pyarrow's own conversions (pa.array, pa.scalar, to_numpy,
to_pandas_dtype, a Python number as a compute function's argument) import
pandas when it is installed, a second of start-up for every run of
tarnwick-sample, which never needs it."""

from __future__ import annotations

from typing import Any

import numpy as np
import pyarrow as pa
from numpy.typing import NDArray

_TYPES = {np.dtype(f"{kind}{size}"): getattr(pa, f"{name}{8 * size}")() for kind, name in (("i", "int"), ("u", "uint"))
          for size in (1, 2, 4, 8)}


def to_numpy(values: pa.Array | pa.ChunkedArray) -> NDArray[Any]:
    """A boolean or integer column as NumPy; integers without a copy (and
    read-only)."""
    if isinstance(values, pa.ChunkedArray):
        values = values.combine_chunks()
    boolean = pa.types.is_boolean(values.type)
    if len(values) == 0:
        return np.zeros(0, bool if boolean else np.int64)
    data = values.buffers()[1]
    if boolean:
        bits = np.unpackbits(np.frombuffer(data, np.uint8), bitorder="little")
        return bits[values.offset : values.offset + len(values)].astype(bool)
    kind = "i" if pa.types.is_signed_integer(values.type) else "u"
    dtype = np.dtype(f"{kind}{values.type.bit_width // 8}")
    return np.frombuffer(data, dtype, count=values.offset + len(values))[values.offset :]


def to_arrow(values: NDArray[Any], type: pa.DataType | None = None) -> pa.Array:
    """A boolean or integer NumPy column as Arrow (of `type`, or of its own
    dtype), integers without a copy when they are contiguous already."""
    if values.dtype == np.bool_:
        bits = np.packbits(values, bitorder="little")
        return pa.Array.from_buffers(pa.bool_(), len(values), [None, pa.py_buffer(bits)])
    if type is None:
        type = _TYPES[values.dtype]
    else:
        kind = "i" if pa.types.is_signed_integer(type) else "u"
        values = values.astype(np.dtype(f"{kind}{type.bit_width // 8}"), copy=False)
    values = np.ascontiguousarray(values)
    return pa.Array.from_buffers(type, len(values), [None, pa.py_buffer(values)])


def index(value: int) -> pa.Scalar:
    """An int64 scalar for a compute function's argument."""
    return to_arrow(np.array([value], np.int64))[0]
