"""The module's Python face: docstrings, argument conversion, errors and the
result's form."""

import glob
import math
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import tarnwick
from tarnwick import collect_all_negatives_by_timestamp as sample

SIGNATURE = (
    "collect_all_negatives_by_timestamp("
    "sources: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], "
    "targets: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], "
    "timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], "
    "is_directed: bool, "
    "num_negatives_per_positive: typing.SupportsInt | typing.SupportsIndex, "
    "historical_negative_percentage: typing.SupportsFloat | typing.SupportsIndex = 0.5"
    ") -> tuple[numpy.typing.NDArray[numpy.int32], numpy.typing.NDArray[numpy.int32]]"
)

LENGTH_ERROR = "cannot create std::vector larger than max_size()"

# One edge from a known history: source 1 was linked to 2 before, and nodes
# 4, 5, 6 are known but were never linked to 1. So historical slots hold 2
# and random slots hold 4, 5 or 6, which makes the quota split visible.
QUOTA_GRAPH = dict(
    sources=[1, 4, 4, 1], targets=[2, 5, 6, 3], timestamps=[1, 1, 1, 2]
)


def quota_row(n, *args, **kwargs):
    src, tgt = sample(
        QUOTA_GRAPH["sources"], QUOTA_GRAPH["targets"], QUOTA_GRAPH["timestamps"],
        True, n, *args, **kwargs,
    )
    return tgt[3 * n:]  # the last edge is the only one at timestamp 2


def test_module_docstring():
    assert tarnwick.__doc__ == "Fast tarnwick"


def test_function_docstring_and_signature():
    assert sample.__doc__ == SIGNATURE + "\n\nSample negative edges for temporal graphs\n"


RUNNING = f"{sys.version_info.major}.{sys.version_info.minor}"
SUPPORTED = ["3.10", "3.11", "3.12", "3.13"]
# (built for, loaded by): the symbol whose absence stops the dynamic loader
# before the guard runs; every other pair gets the guard's message.
UNLINKED = {
    ("3.10", "3.13"): "_PyThreadState_UncheckedGet",
    ("3.11", "3.10"): "PyObject_Vectorcall",
    ("3.11", "3.13"): "_PyThreadState_UncheckedGet",
    ("3.12", "3.10"): "PyObject_Vectorcall",
    ("3.12", "3.13"): "_PyThreadState_UncheckedGet",
    ("3.13", "3.10"): "PyThreadState_GetUnchecked",
    ("3.13", "3.11"): "PyThreadState_GetUnchecked",
    ("3.13", "3.12"): "PyThreadState_GetUnchecked",
}


def interpreter(version):
    """pyenv's CPython of that major.minor version, or python3.1x on PATH."""
    try:
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates = sorted(glob.glob(f"{root}/versions/{version}.*/bin/python{version}"))
    return next(iter(candidates), None) or shutil.which(f"python{version}")


@pytest.mark.parametrize("version", [v for v in SUPPORTED if v != RUNNING])
def test_version_guard_refuses_another_interpreter(version):
    other = interpreter(version)
    if other is None:
        pytest.skip(f"no Python {version} interpreter to load the module with")
    code = (
        "import importlib.machinery, importlib.util, sys\n"
        f"loader = importlib.machinery.ExtensionFileLoader('tarnwick', {tarnwick.__file__!r})\n"
        "found = importlib.util.spec_from_loader('tarnwick', loader)\n"
        "print(sys.version)\n"
        "try:\n"
        "    importlib.util.module_from_spec(found)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "else:\n"
        "    print('imported')\n"
    )
    out = subprocess.run([other, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    version_line, message = out.stdout.splitlines()[:2]
    guard = (
        f"Python version mismatch: module was compiled for Python {RUNNING}, "
        f"but the interpreter version is incompatible: {version_line}."
    )
    if (RUNNING, version) in UNLINKED:
        # Across a change of the C API the dynamic loader refuses first: a
        # symbol the module needs is missing from that interpreter.
        assert message == f"{tarnwick.__file__}: undefined symbol: {UNLINKED[RUNNING, version]}"
    else:
        assert message == guard


@pytest.mark.parametrize(
    "n, pct, num_historical",
    [
        (100, 0.29, 28),  # the double product is 28.999999999999996
        (5, 0.5, 2),
        (1, 0.5, 0),
        (10, 0.0, 0),
        (10, 1.0, 10),
        (4, 1.5, 4),  # only historical draws, the first four written
        (4, -0.5, 0),  # only random draws
        (7, -0.0, 0),
        (6, 5e-324, 0),
    ],
)
def test_quota_split_truncates_toward_zero(n, pct, num_historical):
    row = quota_row(n, pct)
    assert (row[:num_historical] == 2).all()
    assert np.isin(row[num_historical:], [4, 5, 6]).all()


def test_default_percentage_is_one_half():
    row = quota_row(2)
    assert row[0] == 2 and row[1] in (4, 5, 6)


def test_all_arguments_by_keyword_in_any_order():
    src, tgt = sample(
        historical_negative_percentage=0.0,
        num_negatives_per_positive=3,
        is_directed=True,
        timestamps=QUOTA_GRAPH["timestamps"],
        targets=QUOTA_GRAPH["targets"],
        sources=QUOTA_GRAPH["sources"],
    )
    assert np.isin(tgt[9:], [4, 5, 6]).all()


@pytest.mark.parametrize(
    "sources",
    [
        [1, 4, 4, 1],
        (1, 4, 4, 1),
        np.array([1.7, 4.2, 4.9, 1.0]),  # force-cast truncates
        np.array([1, 4, 4, 1], dtype=np.int64),
        np.array([1, 4, 4, 1], dtype=np.uint8),
    ],
    ids=["list", "tuple", "float64", "int64", "uint8"],
)
def test_array_like_sources_are_cast(sources):
    src, _ = sample(sources, QUOTA_GRAPH["targets"], np.array(QUOTA_GRAPH["timestamps"], dtype=np.float32), True, 2)
    assert src.tolist() == [1, 1, 4, 4, 4, 4, 1, 1]


# Edges (1, 2), (2, 3) in one batch over nodes {1, 2, 3}: directed, source 2
# may draw 1; undirected, 2 is linked to both others and nothing is left.
@pytest.mark.parametrize(
    "flag, directed",
    [(True, True), (1, True), (2.5, True), (np.True_, True),
     (False, False), (None, False), (0, False), (0.0, False), (np.False_, False)],
)
def test_is_directed_truth_values(flag, directed):
    _, tgt = sample([1, 2], [2, 3], [0, 0], flag, 1, 0.0)
    assert tgt[1] == (1 if directed else 0)


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(num_negatives_per_positive=2.0),
        dict(num_negatives_per_positive=2**31),
        dict(num_negatives_per_positive=-(2**31) - 1),
        dict(num_negatives_per_positive="2"),
        dict(is_directed="yes"),
        dict(is_directed=[1]),
        dict(historical_negative_percentage="0.5"),
        dict(sources=["a", "b"]),
        dict(timestamps=[{}, {}]),
    ],
    ids=lambda kw: next(iter(kw)) + "=" + repr(next(iter(kw.values()))),
)
def test_unconvertible_arguments_raise_type_error(kwargs):
    args = dict(sources=[1, 2], targets=[2, 3], timestamps=[0, 1], is_directed=True,
                num_negatives_per_positive=1)
    args.update(kwargs)
    with pytest.raises(TypeError) as info:
        sample(**args)
    message = str(info.value)
    assert message.startswith(
        "collect_all_negatives_by_timestamp(): incompatible function arguments. "
        "The following argument types are supported:"
    )
    assert "Invoked with:" in message


def test_numpy_integer_is_accepted_as_count():
    src, _ = sample([1], [2], [0], True, np.int16(3))
    assert len(src) == 3


col = np.array([1, 2, 3])
@pytest.mark.parametrize(
    "arrays, exc, message",
    [
        ((col.reshape(3, 1), col, col), RuntimeError, "Input arrays must be 1-dimensional"),
        ((col, col, np.int64(5)), RuntimeError, "Input arrays must be 1-dimensional"),
        ((5, 5, 5), RuntimeError, "Input arrays must be 1-dimensional"),
        ((col, col, [1, 2, 3, 4]), RuntimeError, "Input arrays must have the same size"),
        ((col, [1, 2], col), RuntimeError, "Input arrays must have the same size"),
        # dimensions are tested on all three before any size
        ((col, [1, 2, 3, 4], np.zeros((1, 3))), RuntimeError, "Input arrays must be 1-dimensional"),
        ((np.zeros((2, 3)), col, col), RuntimeError, "Input arrays must be 1-dimensional"),
    ],
)
def test_shape_errors(arrays, exc, message):
    with pytest.raises(exc) as info:
        sample(*arrays, True, 2)
    assert str(info.value) == message


@pytest.mark.parametrize("n", [-1, -7, -(2**31)])
def test_negative_count_raises_length_error(n):
    with pytest.raises(ValueError) as info:
        sample([1, 2], [2, 3], [0, 1], True, n)
    assert str(info.value) == LENGTH_ERROR


@pytest.mark.parametrize(
    "n, pct, message",
    [
        (2, math.nan, "historical_negative_percentage must be a finite number, got nan"),
        (2, math.inf, "historical_negative_percentage must be a finite number, got inf"),
        (2, -math.inf, "historical_negative_percentage must be a finite number, got -inf"),
        (2, 1e300, None),
        (2, 2**31 / 2, None),  # the product is exactly 2**31
        (-(2**31), -1e-7, None),  # the product fits, n minus it does not
        (-1, math.nan, "historical_negative_percentage must be a finite number, got nan"),
    ],
)
def test_unusable_percentage_raises_value_error(n, pct, message):
    with pytest.raises(ValueError) as info:
        sample([1, 2], [2, 3], [0, 1], True, n, pct)
    if message is None:
        message = ("historical_negative_percentage times num_negatives_per_positive "
                   "gives a quota outside the 32-bit integer range")
    assert str(info.value) == message


@pytest.mark.parametrize("n, pct", [(2, 0.5), (0, 0.5), (-1, 0.5), (3, math.nan), (3, 1e300)])
def test_empty_input_gives_two_empty_arrays(n, pct):
    result = sample(np.array([], dtype=np.int32), [], np.array([], dtype=np.int64), True, n, pct)
    assert isinstance(result, tuple) and len(result) == 2
    for arr in result:
        assert arr.dtype == np.int32 and arr.shape == (0,)


def test_zero_count_gives_two_empty_arrays():
    src, tgt = sample([1, 2, 3], [2, 3, 1], [0, 1, 2], False, 0)
    assert src.shape == tgt.shape == (0,) and src.dtype == tgt.dtype == np.int32


def test_result_arrays_are_new_and_own_their_data():
    sources = np.array([1, 4, 4, 1], dtype=np.int32)
    result = sample(sources, QUOTA_GRAPH["targets"], QUOTA_GRAPH["timestamps"], True, 3)
    assert type(result) is tuple and len(result) == 2
    for arr in result:
        assert arr.dtype == np.int32 and arr.shape == (12,)
        assert arr.flags.owndata and arr.flags.c_contiguous and arr.flags.writeable
        assert not np.shares_memory(arr, sources)
    assert not np.shares_memory(result[0], result[1])


def test_int64_extreme_timestamps_and_ids():
    lo, hi = np.iinfo(np.int32).min, np.iinfo(np.int32).max
    ts = [np.iinfo(np.int64).max, np.iinfo(np.int64).min, 0]
    src, tgt = sample([hi, lo, 0], [lo, hi, hi], ts, True, 2)
    assert src.tolist() == [lo, lo, 0, 0, hi, hi]
