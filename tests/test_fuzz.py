"""Property-based tests over arbitrary inputs: every call either raises the
one error its arguments call for, with its exact text, or returns rows the
model allows. The module's view of an input is NumPy's forced cast, so the
expected inputs are computed with the same cast."""

import fractions
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, Phase, event, given, settings
from hypothesis import strategies as st

from model import check_result
from tarnwick import collect_all_negatives_by_timestamp as sample

settings.register_profile(
    "tarnwick-fuzz",
    max_examples=800,
    deadline=None,
    derandomize=True,  # the same examples on every run, so CI is reproducible
    database=None,
    phases=[Phase.explicit, Phase.generate, Phase.shrink],  # no slow explain phase on failure
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
FUZZ = settings.get_profile("tarnwick-fuzz")

INT32 = np.iinfo(np.int32)
INT64 = np.iinfo(np.int64)

DIM_ERROR = (RuntimeError, "Input arrays must be 1-dimensional")
SIZE_ERROR = (RuntimeError, "Input arrays must have the same size")
QUOTA_ERROR = (ValueError, "historical_negative_percentage times num_negatives_per_positive "
                           "gives a quota outside the 32-bit integer range")
LENGTH_ERROR = (ValueError, "cannot create std::vector larger than max_size()")


def finite_error(pct):
    text = "nan" if math.isnan(pct) else ("inf" if pct > 0 else "-inf")
    return ValueError, f"historical_negative_percentage must be a finite number, got {text}"


def expected_error(seen, n, pct):
    """The error the README prescribes for inputs the module sees as `seen`,
    or None for a result."""
    if any(a.ndim != 1 for a in seen):
        return DIM_ERROR
    if len({a.size for a in seen}) > 1:
        return SIZE_ERROR
    if seen[0].size == 0:
        return None  # no quota is computed and no batch runs
    if not math.isfinite(pct):
        return finite_error(pct)
    product = float(n) * pct  # a double product, as in the module
    if not math.isfinite(product):
        return QUOTA_ERROR
    num_historical = math.trunc(product)
    if not (INT32.min <= num_historical <= INT32.max and INT32.min <= n - num_historical <= INT32.max):
        return QUOTA_ERROR
    if n < 0:
        return LENGTH_ERROR
    return None


# ---------------------------------------------------------------- values

INT_DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]
DTYPES = INT_DTYPES + [np.float32, np.float64, np.bool_]


def in_range(dtype, values):
    info = np.iinfo(dtype)
    return [v for v in values if info.min <= v <= info.max]


def raw_values(dtype, small, special, lo, hi):
    """Values of `dtype` whose cast to the target type is defined: small ones
    (so repeats, duplicates and self-loops are common), the extremes, and
    values that wrap around onto them."""
    if dtype is np.bool_:
        return st.booleans()
    if dtype in (np.float32, np.float64):
        width = 32 if dtype is np.float32 else 64
        # Out-of-range and NaN float casts are undefined, so floats stay in
        # range; fractions show the truncation toward zero.
        floats = [v for v in special if lo <= v <= hi] + [-0.0, 0.5, -0.5, -2.75, 3.9]
        return st.one_of(
            st.sampled_from(small).map(float),
            st.sampled_from(floats),
            st.floats(lo, hi, width=width),
        ).map(lambda v: float(dtype(v)))
    info = np.iinfo(dtype)
    return st.one_of(
        st.sampled_from(in_range(dtype, small)),
        st.sampled_from(in_range(dtype, special + [int(info.min), int(info.max)])),
        st.integers(int(info.min), int(info.max)),
    )


def id_values(dtype):
    wraps = [INT32.min, INT32.max, 2**31, 2**32 - 1, 2**32 + 2, -(2**31) - 1, 2**63]
    # float32 rounds 2**31 - 1 up to 2**31, which is out of range.
    hi = 2**31 - 128 if dtype is np.float32 else INT32.max
    return raw_values(dtype, list(range(-3, 7)), wraps, INT32.min, hi)


def timestamp_values(dtype):
    wraps = [INT64.min, INT64.max, 2**63, 2**63 + 1, 2**64 - 1, 2**62, -(2**62)]
    # The largest double below 2**63 stays in range for both float widths.
    hi = float(np.nextafter(np.float32(2.0**63), np.float32(0))) if dtype is np.float32 else 2.0**63 - 1024
    return raw_values(dtype, list(range(-2, 4)), wraps, float(INT64.min), hi)


# ---------------------------------------------------------------- containers

def python_scalar(dtype, v):
    if dtype is np.bool_:
        return bool(v)
    return float(v) if dtype in (np.float32, np.float64) else int(v)


@st.composite
def input_array(draw, values_of, length, target):
    """One argument: a list, tuple or array of some dtype, often a view, with
    an occasional wrong shape or length."""
    dtype = draw(st.sampled_from(DTYPES))
    pool = draw(st.lists(values_of(dtype), min_size=1, max_size=5))
    shape = draw(st.sampled_from(["1d"] * 12 + ["0d", "2d", "length"]))
    if shape == "length":
        other = draw(st.integers(0, 40))
        length = other if other < length else other + 1
    # One draw for the whole layout keeps generation cheap at 40 elements.
    layout = draw(st.binary(min_size=length, max_size=length))
    values = [pool[b % len(pool)] for b in layout]
    info = np.iinfo(target)

    def fits(items):
        # NumPy refuses a Python int outside the target type instead of wrapping.
        return all(info.min <= python_scalar(dtype, v) <= info.max for v in items)

    if shape == "0d":
        v = pool[0]
        forms = [np.array(v, dtype=dtype), dtype(v)] + ([python_scalar(dtype, v)] if fits([v]) else [])
        return draw(st.sampled_from(forms))
    array = np.array(values, dtype=dtype)
    if shape == "2d":
        return array.reshape(draw(st.sampled_from([(1, length), (length, 1), (1, 1, length)])))
    form = draw(st.sampled_from(["array", "list", "tuple", "strided", "reversed", "column", "sliced"]))
    if form in ("list", "tuple") and fits(values):
        items = [python_scalar(dtype, v) for v in values]
        return items if form == "list" else tuple(items)
    filler = pool[-1]
    if form == "strided":
        step = draw(st.integers(2, 3))
        base = np.full(length * step + 1, filler, dtype=dtype)
        base[1::step][:length] = array
        return base[1::step][:length]
    if form == "reversed":
        return array[::-1].copy()[::-1]
    if form == "column":
        base = np.full((length, 3), filler, dtype=dtype)
        base[:, 1] = array
        return base[:, 1]
    if form == "sliced":
        base = np.concatenate([np.full(3, filler, dtype=dtype), array, np.full(2, filler, dtype=dtype)])
        return base[3:3 + length]
    return array


def seen_as(x, target):
    """The array the module reads: NumPy's forced cast to the target type."""
    return np.asarray(x).astype(target)


# Uniform over the range, so negative counts show up in every run.
COUNTS = st.sampled_from(range(-3, 41))

PERCENTAGES = [0.0, -0.0, 0.5, 0.29, 1.0, 1.5, -0.5, 0.1, 0.9, 1 / 3,
               5e-324, -5e-324, 2.2250738585072014e-308,
               float(np.nextafter(0.0, -1.0)), float(np.nextafter(1.0, 2.0)),
               float(np.nextafter(1.0, 0.0)), 1e300, -1e300, 1e6, 2.0**31,
               math.nan, -math.nan, math.inf, -math.inf]


@st.composite
def percentage(draw, n):
    """Typical values, edge values, anything a double can hold, and values
    whose quotas land just inside or just outside the 32-bit range."""
    kind = draw(st.sampled_from(["table", "unit", "any", "boundary"]))
    if kind == "table":
        return draw(st.sampled_from(PERCENTAGES))
    if kind == "unit":
        return draw(st.floats(-0.1, 1.1))
    if kind == "any" or n == 0:
        return draw(st.floats(allow_nan=True, allow_infinity=True))
    edge = draw(st.sampled_from([INT32.max, INT32.min, n - INT32.max, n - INT32.min]))
    return (edge + draw(st.integers(-2, 2))) / n


# ---------------------------------------------------------------- tests

def call(draw, sources, targets, timestamps, directed, n, pct):
    """Calls by position or keyword, leaving the default percentage out at times."""
    args = dict(sources=sources, targets=targets, timestamps=timestamps,
                is_directed=directed, num_negatives_per_positive=n)
    if pct is not None:
        args["historical_negative_percentage"] = pct
    if draw(st.booleans()):
        return lambda: sample(**args)
    return lambda: sample(*args.values())


def assert_outcome(run, seen, directed, n, pct):
    error = expected_error(seen, n, pct)
    event("outcome", "rows" if error is None else error[1][:40])
    if error is None:
        check_result(run(), *seen, directed, n, pct)
    else:
        exc, message = error
        with pytest.raises(exc) as info:
            run()
        assert str(info.value) == message


@FUZZ
@given(data=st.data())
def test_any_input_gives_its_documented_error_or_valid_rows(data):
    draw = data.draw
    length = draw(st.integers(0, 40))
    sources = draw(input_array(id_values, length, np.int32), label="sources")
    targets = draw(input_array(id_values, length, np.int32), label="targets")
    timestamps = draw(input_array(timestamp_values, length, np.int64), label="timestamps")
    flag = draw(st.sampled_from([True, False, None, 0, 1, np.True_, np.False_]), label="is_directed")
    n = draw(COUNTS, label="n")
    pct = draw(st.none() | percentage(n), label="pct")

    inputs = (sources, targets, timestamps)
    seen = (seen_as(sources, np.int32), seen_as(targets, np.int32), seen_as(timestamps, np.int64))
    before = [np.array(x, copy=True) for x in inputs]
    assert_outcome(call(draw, *inputs, flag, n, pct), seen, bool(flag), n, 0.5 if pct is None else pct)
    for x, copy in zip(inputs, before, strict=True):
        assert np.array_equal(np.asarray(x), copy), "an input was written to"


@FUZZ
@given(data=st.data())
def test_counts_and_percentages_give_the_right_quota_or_error(data):
    draw = data.draw
    length = draw(st.integers(1, 12))
    ids = st.lists(st.integers(-2, 5), min_size=length, max_size=length)
    sources = np.array(draw(ids), dtype=np.int32)
    targets = np.array(draw(ids), dtype=np.int32)
    timestamps = np.array(draw(st.lists(st.integers(0, 3), min_size=length, max_size=length)), dtype=np.int64)
    directed = draw(st.booleans())
    n = draw(COUNTS, label="n")
    value = draw(percentage(n), label="pct")
    # Anything that converts to float is accepted; the module sees its double.
    forms = [float, np.float64]
    if not math.isfinite(value) or abs(value) < 1e38:
        forms.append(np.float32)
    if math.isfinite(value):
        forms.append(fractions.Fraction)
        if value == int(value) and abs(value) < 2**63:
            forms.append(int)
    pct = draw(st.sampled_from(forms))(value)
    run = call(draw, sources, targets, timestamps, directed, n, pct)
    assert_outcome(run, (sources, targets, timestamps), directed, n, float(pct))


@pytest.mark.parametrize(
    "nan",
    [math.nan, -math.nan, math.inf - math.inf, 0 * math.inf, np.float32(-np.nan)],
    ids=["nan", "negated", "inf-inf", "0*inf", "float32-negated"],
)
def test_a_nan_of_either_sign_is_reported_as_nan(nan):
    # x86 arithmetic makes NaNs with the sign bit set; they are still NaN.
    with pytest.raises(ValueError) as info:
        sample([1, 2], [2, 3], [0, 1], True, 2, nan)
    assert str(info.value) == finite_error(math.nan)[1]
