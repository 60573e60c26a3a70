"""Checks of edge values shared by the seeded entry and the Dask path: a
value that a forced cast to the sampler's types would change (an id outside
int32, a timestamp outside int64, a fraction, NaN) is refused, never
altered."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

INT32 = (int(np.iinfo(np.int32).min), int(np.iinfo(np.int32).max))
INT64 = (int(np.iinfo(np.int64).min), int(np.iinfo(np.int64).max))


class EdgeValueError(ValueError):
    """A value of the edges that the sampler cannot take as it stands."""


def checked_integers(values: Any, subject: str, bounds: tuple[int, int], dtype: type) -> NDArray[Any]:
    """`values` as an array of `dtype`, or EdgeValueError naming `subject`
    (an argument's name, or "column 'x'")."""
    array = np.asarray(values)
    if array.dtype == np.object_:
        # Python ints of any size: exact as long as they fit in int64.
        try:
            array = np.array(values, dtype=np.int64)
        except OverflowError:
            raise EdgeValueError(f"{subject} holds values outside the range {bounds[0]} to {bounds[1]}") from None
        except (TypeError, ValueError):
            raise EdgeValueError(f"{subject} must hold integers") from None
    numeric = np.issubdtype(array.dtype, np.integer) or np.issubdtype(array.dtype, np.floating)
    if array.dtype == np.bool_ or not numeric:
        raise EdgeValueError(f"{subject} must hold integers, not {array.dtype}")
    if array.size == 0:
        return np.asarray(array, dtype=dtype)
    if np.issubdtype(array.dtype, np.floating):
        if np.isnan(array).any():
            raise EdgeValueError(f"{subject} has missing values")
        if not np.all(np.isfinite(array)) or np.any(array != np.trunc(array)):
            raise EdgeValueError(f"{subject} holds values that are not integers")
        # A float of 2**63 or more is outside int64 however it compares.
        low, high = array.min(), array.max()
        if low < float(bounds[0]) or high >= float(bounds[1]) + 1.0:
            raise EdgeValueError(f"{subject} holds values outside the range {bounds[0]} to {bounds[1]}")
        return np.asarray(array, dtype=dtype)
    low, high = int(array.min()), int(array.max())
    if low < bounds[0] or high > bounds[1]:
        raise EdgeValueError(f"{subject} holds values outside the range {bounds[0]} to {bounds[1]}")
    return np.asarray(array, dtype=dtype)


def as_ids(values: Any, subject: str) -> NDArray[np.int32]:
    return checked_integers(values, subject, INT32, np.int32)


def as_timestamps(values: Any, subject: str) -> NDArray[np.int64]:
    return checked_integers(values, subject, INT64, np.int64)
