"""Console lines, read from a child process's standard output. Most
children are pinned to one CPU so that lines from different threads cannot
interleave; those that run many batches at once are not, and every line
must still come whole."""

import collections
import functools
import json
import os
import re
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from conftest import CHILD_PRELUDE, random_graph, run_child, split_batches
from model import EM_DASH, progress_line, walk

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


# Across windows of batches: the call may work many consecutive batches at
# once, yet its console reads as if it ran them one after another. The
# child is not pinned, so the thread pool has every CPU this process has.

LINE = re.compile(
    "(Processing batch for timestamp -?[0-9]+"
    f"|First-ever batch {EM_DASH} fallback used\\."
    f"|src=-?[0-9]+ connected to all known nodes {EM_DASH} fallback used\\."
    "|Could not found candidates for (historical|random) negatives\\. Source -?[0-9]+Timestamp -?[0-9]+)\n"
)


def window_graph(seed=3):
    """A huge first batch, then a long tail of one-edge batches with two
    batches among them in which one source is linked to every node. Lines
    come from every part: each first-batch edge writes first-ever lines; the
    hub, linked to every known node because only it brings in new ones,
    writes its fallback line in each of its one-edge batches; the batches
    of a source linked to everything write warnings."""
    rng = np.random.default_rng(seed)
    nodes, hub = 400, 0
    known = 200  # the first batch's nodes are 0 .. known - 1
    edges = [(hub, v, 0) for v in range(1, known)]
    edges += [(int(s), int(d), 0) for s, d in rng.integers(1, known, (20_000, 2))]
    linked_to_all = {6_000: hub, 15_000: 7}
    t = 1
    for k in range(20_000):
        if k in linked_to_all:
            source = linked_to_all[k]
            edges += [(source, v, t) for v in range(nodes) if v != source]
            known, t = nodes, t + 1
        r = rng.random()
        if r < 0.02 and known < nodes:
            edges.append((hub, known, t))
            known += 1
        elif r < 0.3:
            edges.append((hub, int(rng.integers(1, known)), t))
        else:
            edges.append((int(rng.integers(1, known)), int(rng.integers(1, known)), t))
        t += 1
    rng.shuffle(edges)  # the call sorts them; within a batch the order stays
    s, d, ts = np.array(edges, dtype=np.int64).T
    # negative ids and timestamps, with gaps between timestamps
    return (s - 150).astype(np.int32), (d - 150).astype(np.int32), 3 * ts - 1000


def assert_lines_in_batch_order(out: bytes, batches, debug: bool):
    """Every line whole; the lines of each batch (after its progress line in
    debug mode) before any line of a later batch, in any order within it."""
    lines = out.decode().splitlines(keepends=True)
    torn = [line for line in lines if not LINE.fullmatch(line)]
    assert not torn, f"{len(torn)} torn or unknown lines, the first: {torn[:3]}"
    if debug:
        got = [(t, collections.Counter(batch)) for t, batch in split_batches(out)]
        assert [t for t, _ in got] == [t for t, _ in batches]
        for (t, counts), (_, expected) in zip(got, batches, strict=True):
            assert counts == expected, f"batch {t}"
        return
    start = 0
    for t, expected in batches:
        stop = start + sum(expected.values())
        assert collections.Counter(lines[start:stop]) == expected, f"batch {t}"
        start = stop
    assert start == len(lines)


WINDOW_CALLS = [(2, 0.5), (3, 0.0), (2, 1.0)]


@functools.cache
def window_batches(directed, n, pct):
    """The model's batches of window_graph(), for the debug and the quiet
    run alike: [(timestamp, Counter of lines)]."""
    return [(b.timestamp, b.lines) for b in walk(*window_graph(), directed, n, pct)]


@pytest.mark.parametrize("debug", ["1", None], ids=["debug", "quiet"])
@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_lines_keep_batch_order_across_windows(directed, debug):
    code, out, err = run_child(f"""
        from test_console import WINDOW_CALLS, window_graph
        graph = window_graph()
        for n, pct in WINDOW_CALLS:
            mark(f"call {{n}} {{pct}}")
            tarnwick.collect_all_negatives_by_timestamp(*graph, {directed}, n, pct)
        mark("end")
    """, debug=debug, single_cpu=False)
    assert code == 0, err
    outputs = [chunk.split(b"\n", 1)[1] for chunk in out.split(b"@@end\n")[0].split(b"@@call ")[1:]]
    assert len(outputs) == len(WINDOW_CALLS)
    for (n, pct), output in zip(WINDOW_CALLS, outputs, strict=True):
        batches = window_batches(directed, n, pct)
        assert len(batches) > 20_000
        assert_lines_in_batch_order(output, batches, debug is not None)


def tiny_batches_graph(num_edges=50_000, edges_per_batch=1):
    rng = np.random.default_rng(8)
    sources = rng.integers(0, 1000, num_edges).astype(np.int32)
    targets = rng.integers(0, 1000, num_edges).astype(np.int32)
    return sources, targets, np.arange(num_edges, dtype=np.int64) // edges_per_batch + 5


LONG_CALLS = {"huge-first-batch-then-one-edge-batches": window_graph, "tiny-batches": tiny_batches_graph}


@pytest.mark.parametrize("n", [-1, -(2**31)])
@pytest.mark.parametrize("shape", LONG_CALLS)
def test_negative_n_fails_at_the_first_batch_of_a_long_call(shape, n):
    # Nothing of a later batch may show: not its progress line, not a line
    # drawn ahead for it.
    code, out, err = run_child(f"""
        from test_console import LONG_CALLS
        graph = LONG_CALLS[{shape!r}]()
        mark("start")
        try:
            tarnwick.collect_all_negatives_by_timestamp(*graph, True, {n}, 0.5)
        except Exception as e:
            mark(type(e).__name__ + ": " + str(e))
        else:
            mark("ok")
    """, debug="1", single_cpu=False)
    assert code == 0, err
    first = int(LONG_CALLS[shape]()[2].min())
    assert out.decode() == (
        "@@start\n" + progress_line(first)
        + "@@ValueError: cannot create std::vector larger than max_size()\n")


def test_progress_lines_appear_while_the_call_runs():
    # Lines may be held back while a window is worked, but not to the end of
    # the call: with 50,000 batches, the first progress line comes well
    # before the last quarter of the call. Both processes read the same
    # monotonic clock; the reader drains in large chunks, so it never holds
    # the child back.
    num_edges, edges_per_batch = 1_000_000, 20
    env = dict(os.environ, DEBUG_MODE="1")
    env.pop("PYTHONUNBUFFERED", None)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(__file__), env.get("PYTHONPATH")]))
    code = CHILD_PRELUDE + textwrap.dedent(f"""
        import time, tarnwick
        from test_console import tiny_batches_graph
        graph = tiny_batches_graph({num_edges}, {edges_per_batch})
        mark(f"start {{time.monotonic()!r}}")
        tarnwick.collect_all_negatives_by_timestamp(*graph, True, 200)
        mark(f"end {{time.monotonic()!r}}")
    """)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    try:
        received = bytearray()
        first_progress = None
        while chunk := os.read(proc.stdout.fileno(), 1 << 20):
            received += chunk
            if first_progress is None and b"Processing batch" in chunk:
                first_progress = time.monotonic()
        assert proc.wait(timeout=120) == 0, proc.stderr.read().decode()
    finally:
        proc.kill()
        proc.wait()
    start = float(re.search(rb"@@start (\S+)\n", received)[1])
    end = float(re.search(rb"@@end (\S+)\n", received)[1])
    assert first_progress is not None
    print(f"call {end - start:.2f} s, first progress line after {first_progress - start:.3f} s")
    assert end - start > 0.3, "the call is too short to tell; make it larger"
    assert received.count(b"Processing batch for timestamp ") == num_edges // edges_per_batch
    assert first_progress - start < 0.75 * (end - start), (
        f"the first progress line came {first_progress - start:.2f} s into a call of {end - start:.2f} s")
