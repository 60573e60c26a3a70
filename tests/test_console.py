"""Console lines, read from a child process's standard output. The child is
pinned to one CPU so that lines from different threads cannot interleave."""

import collections
import json

import numpy as np
import pytest

from conftest import random_graph, run_child, split_batches
from model import progress_line, walk

DASH = "\u2014".encode()


def run_calls(calls, debug="1"):
    """Runs each (sources, targets, timestamps, directed, n, pct) in one child
    and returns the output of each call, split at markers."""
    payload = json.dumps([[list(map(int, a)) for a in c[:3]] + list(c[3:]) for c in calls])
    code, out, err = run_child(f"""
        import json
        for k, (s, d, t, directed, n, pct) in enumerate(json.loads({payload!r})):
            mark(f"call {{k}}")
            tarnwick.collect_all_negatives_by_timestamp(s, d, t, directed, n, pct)
        mark("end")
    """, debug=debug)
    assert code == 0, err
    chunks = out.split(b"@@call ")[1:]
    return [chunk.split(b"\n", 1)[1] for chunk in chunks]


@pytest.mark.parametrize("directed", [True, False])
def test_lines_per_batch_match_the_model(directed):
    rng = np.random.default_rng(11 + directed)
    calls = []
    for k in range(40):
        graph = random_graph(rng, num_edges=int(rng.integers(1, 30)),
                             num_timestamps=int(rng.integers(1, 5)))
        n, pct = [(2, 0.5), (3, 1.0), (3, 0.0), (4, 1.5), (4, -0.5), (0, 0.5)][k % 6]
        calls.append((*graph, directed, n, pct))
    outputs = run_calls(calls)
    for call, out in zip(calls, outputs, strict=True):
        out = out.split(b"@@end")[0]
        got = [(t, collections.Counter(lines)) for t, lines in split_batches(out)]
        expected = [(b.timestamp, b.lines) for b in walk(*call)]
        assert got == expected


def test_lines_on_the_real_graph(college_msg):
    head = tuple(a[:3000] for a in college_msg)
    (out,) = run_calls([(*head, True, 2, 0.5)])
    got = [(t, collections.Counter(lines)) for t, lines in split_batches(out.split(b"@@end")[0])]
    assert got == [(b.timestamp, b.lines) for b in walk(*head, True, 2, 0.5)]


@pytest.mark.parametrize(
    "call, expected",
    [
        # source 7 alone: nothing to draw from, whichever quota asks
        (([7], [7], [100], True, 1, 0.0),
         b"First-ever batch " + DASH + b" fallback used.\n"
         b"Could not found candidates for random negatives. Source 7Timestamp 100\n"),
        (([7], [7], [100], True, 1, 1.0),
         b"First-ever batch " + DASH + b" fallback used.\n"
         b"Could not found candidates for historical negatives. Source 7Timestamp 100\n"),
        (([7], [7], [100], True, 2, 0.5),
         b"First-ever batch " + DASH + b" fallback used.\n"
         b"Could not found candidates for historical negatives. Source 7Timestamp 100\n"
         b"First-ever batch " + DASH + b" fallback used.\n"
         b"Could not found candidates for random negatives. Source 7Timestamp 100\n"),
        # -5 is linked to every other known node: the wider pool is used
        (([-5, -5], [1, 2], [0, 1], True, 1, 0.0),
         b"First-ever batch " + DASH + b" fallback used.\n"
         b"src=-5 connected to all known nodes " + DASH + b" fallback used.\n"),
        # both quotas positive in the first batch: two lines per edge
        (([1, 2, 3], [2, 3, 1], [0, 0, 0], True, 2, 0.5),
         (b"First-ever batch " + DASH + b" fallback used.\n") * 6),
        (([1, 2, 3], [2, 3, 1], [0, 0, 0], True, 0, 0.5), b""),
    ],
)
def test_exact_bytes_without_debug_mode(call, expected):
    (out,) = run_calls([call], debug="")
    assert out == expected + b"@@end\n"


def test_progress_and_warnings_are_flushed_fallback_lines_are_not():
    # A marker written straight to the file descriptor, with no flush of C's
    # stdout, lands after whatever the module left in its buffer.
    code, out, err = run_child("""
        f = tarnwick.collect_all_negatives_by_timestamp
        f([1, 3], [2, 4], [0, 0], True, 1, 0.0)
        os.write(1, b"@@after-fallbacks\\n")
        f([7], [7], [100], True, 1, 0.0)
        os.write(1, b"@@after-warning\\n")
    """, debug="1")
    assert code == 0, err
    first_ever = "First-ever batch \u2014 fallback used.\n"
    assert out.decode() == (
        progress_line(0)
        + "@@after-fallbacks\n"
        + first_ever * 2
        + progress_line(100)
        + first_ever
        + "Could not found candidates for random negatives. Source 7Timestamp 100\n"
        + "@@after-warning\n"
    )


@pytest.mark.parametrize(
    "value, on",
    [("1", True), ("true", True), ("TRUE", True),
     ("True", False), ("yes", False), ("0", False), ("", False), ("1 ", False), (None, False)],
)
def test_debug_mode_values(value, on):
    (out,) = run_calls([([1, 2, 3], [2, 3, 1], [-7, 0, 0], True, 1, 0.0)], debug=value)
    progress = [line for line in out.decode().splitlines(keepends=True)
                if line.startswith("Processing")]
    assert progress == ([progress_line(-7), progress_line(0)] if on else [])


@pytest.mark.parametrize(
    "start, script, printed",
    [
        # the first batch of the process fixes the flag; later changes count for nothing
        ("1", "f(*E); os.environ['DEBUG_MODE'] = '0'; f(*E)", 2),
        (None, "f(*E); os.environ['DEBUG_MODE'] = '1'; f(*E)", 0),
        # a call without edges runs no batch, so it does not fix the flag
        (None, "f([], [], [], True, 1); os.environ['DEBUG_MODE'] = '1'; f(*E)", 1),
    ],
)
def test_debug_mode_is_read_once_per_process(start, script, printed):
    code, out, err = run_child(f"""
        f = tarnwick.collect_all_negatives_by_timestamp
        E = ([1], [2], [5], True, 1)
        {script}
    """, debug=start)
    assert code == 0, err
    assert out.decode().count(progress_line(5)) == printed


@pytest.mark.parametrize(
    "n, pct, expected_out, error",
    [
        (0, 0.5, progress_line(3) + progress_line(9), None),
        # the length error comes at the first batch, after its progress line
        (-1, 0.5, progress_line(3), "ValueError: cannot create std::vector larger than max_size()"),
        # an unusable percentage is refused before any batch
        (2, float("nan"), "", "ValueError: historical_negative_percentage must be a finite number, got nan"),
    ],
)
def test_progress_lines_and_failures(n, pct, expected_out, error):
    code, out, err = run_child(f"""
        try:
            tarnwick.collect_all_negatives_by_timestamp([1, 2], [2, 3], [9, 3], True, {n}, float({str(pct)!r}))
        except Exception as e:
            mark(type(e).__name__ + ": " + str(e))
        else:
            mark("ok")
    """, debug="1")
    assert code == 0, err
    assert out.decode() == expected_out + "@@" + (error or "ok") + "\n"
