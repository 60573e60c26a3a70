"""Resident memory stays flat over thousands of calls however they end, the
process stays usable after every kind of failure, and calls from several
Python threads get correct results."""

import json
import threading

import numpy as np
import pytest

from conftest import random_graph, run_child
from model import check_result
from tarnwick import collect_all_negatives_by_timestamp as sample

# The loop runs in a fresh child so that nothing the parent did moves its
# memory. Console lines go to /dev/null (they would only fill the pipe) and
# the figures to a saved copy of fd 1.
LEAK_LOOP = """
import gc, json, resource
from conftest import random_graph
from model import check_result

sample = tarnwick.collect_all_negatives_by_timestamp
report = os.dup(1)
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
PAGE = os.sysconf("SC_PAGE_SIZE")

def statm():
    gc.collect()
    with open("/proc/self/statm") as f:
        size, resident = f.read().split()[:2]
    return int(size) * PAGE, int(resident) * PAGE

ARRAYS = random_graph(np.random.default_rng(5), num_edges=20, num_timestamps=3)
LISTS = [a.tolist() for a in ARRAYS]
sample(*ARRAYS, True, 3, 0.5)  # the thread pool and generator exist from here on
{setup}
expected = {exc}

def once():
    try:
        result = {call}
    except BaseException as e:
        if expected is None or type(e) is not expected:
            raise
        assert str(e).startswith({message!r}), str(e)
    else:
        assert expected is None, "no error raised"
        assert len(result[0]) == 20 * 8

for _ in range(200):
    once()
before = statm()[1]
for _ in range({calls}):
    once()
after = statm()[1]

# The same process still gives correct rows.
check_result(sample(*ARRAYS, False, 5, 0.5), *ARRAYS, False, 5, 0.5)
check_result(sample(*LISTS, True, 4, 0.29), *LISTS, True, 4, 0.29)
os.write(report, json.dumps(dict(before=before, after=after)).encode())
"""

SUCCESS_CALLS = 5_000
FAILURE_CALLS = 20_000


def run_leak_loop(name, call, exc="None", message="", calls=FAILURE_CALLS, setup=""):
    code, out, err = run_child(LEAK_LOOP.format(
        setup=setup, call=call, exc=exc, message=message, calls=calls))
    assert code == 0, err
    figures = json.loads(out)
    before, after = figures["before"], figures["after"]
    print(f"{name}: RSS before {before} B, after {after} B, "
          f"growth {after - before} B over {calls} calls")
    # Half of 64 bytes a call: a leak that small is twice the allowance,
    # while allocator noise (a few pages) stays far below it.
    assert after - before <= max(calls * 32, 64 * 1024)


LENGTH_ERROR = "cannot create std::vector larger than max_size()"
TYPE_ERROR = "collect_all_negatives_by_timestamp(): incompatible function arguments."


@pytest.mark.parametrize(
    "call, exc, message, calls",
    [
        ("sample(*ARRAYS, True, 8, 0.5)", "None", "", SUCCESS_CALLS),
        # through NumPy's conversion: temporary arrays for all three inputs
        ("sample(*LISTS, False, 8, 0.5)", "None", "", SUCCESS_CALLS),
        ("sample(np.zeros((2, 20)), *LISTS[1:], True, 2)", "RuntimeError",
         "Input arrays must be 1-dimensional", FAILURE_CALLS),
        ("sample(LISTS[0], LISTS[1][:-1], LISTS[2], True, 2)", "RuntimeError",
         "Input arrays must have the same size", FAILURE_CALLS),
        # the three arrays are converted before the last argument fails
        ("sample(*LISTS, True, 2, '0.5')", "TypeError", TYPE_ERROR, FAILURE_CALLS),
        ("sample(*LISTS, 'yes', 2)", "TypeError", TYPE_ERROR, FAILURE_CALLS),
        ("sample(*LISTS, True, 2, float('nan'))", "ValueError",
         "historical_negative_percentage must be a finite number", FAILURE_CALLS),
        ("sample(*LISTS, True, 2, 1e300)", "ValueError",
         "historical_negative_percentage times num_negatives_per_positive", FAILURE_CALLS),
        # fails at the first batch, with the sampler's state already built
        ("sample(*LISTS, True, -1)", "ValueError", LENGTH_ERROR, FAILURE_CALLS),
    ],
    ids=["rows", "rows-from-lists", "not-1-d", "sizes", "type-percentage",
         "type-is-directed", "not-finite", "quota-range", "negative-n"],
)
@pytest.mark.not_under_asan(reason="its quarantine keeps freed memory resident, so RSS grows")
def test_memory_stays_flat_over_many_calls(call, exc, message, calls):
    run_leak_loop(call, call, exc, message, calls)


# The limit leaves `headroom` bytes of address space above current use.
RLIMIT_SETUP = """
size = statm()[0]
resource.setrlimit(resource.RLIMIT_AS, (size + {headroom}, resource.RLIM_INFINITY))
"""


@pytest.mark.needs_rlimit_as
@pytest.mark.parametrize(
    "n, headroom, calls",
    [
        # the first 400 MB vector cannot be had
        (100_000_000, 300 << 20, 5_000),
        # two 4 MB result arrays: the first fits, the second does not, so
        # the failure comes with a buffer already held
        (1_000_000, 6 << 20, 100),
    ],
    ids=["first-allocation", "mid-call"],
)
def test_memory_stays_flat_over_allocation_failures(n, headroom, calls):
    run_leak_loop(f"MemoryError n={n}", f"sample([1], [2], [0], True, {n})", "MemoryError", "",
                  calls, RLIMIT_SETUP.format(headroom=headroom))


def valid_calls(seed, count=12):
    rng = np.random.default_rng(seed)
    for k in range(count):
        graph = random_graph(rng, num_edges=int(rng.integers(1, 40)),
                             num_timestamps=int(rng.integers(1, 5)))
        n, pct = [(3, 0.5), (5, 1.0), (4, 0.0), (2, 0.29)][k % 4]
        yield graph, bool(k % 2), n, pct


def test_threads_calling_at_once_get_valid_rows():
    # Failing calls are mixed in, so an error in one thread cannot spill
    # into another's call.
    num_threads = 8
    start = threading.Barrier(num_threads)
    failures = []

    def worker(seed):
        try:
            start.wait()
            for graph, directed, n, pct in valid_calls(seed):
                check_result(sample(*graph, directed, n, pct), *graph, directed, n, pct)
                with pytest.raises(ValueError, match="finite number, got nan"):
                    sample(*graph, directed, n, float("nan"))
                with pytest.raises(RuntimeError, match="same size"):
                    sample(graph[0][:-1], *graph[1:], directed, n)
        except BaseException as e:  # re-raised in the main thread
            failures.append(e)

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(num_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]


def test_first_call_from_another_thread():
    # A fresh process whose main thread has only imported the module, so the
    # thread pool and the first generator start from another thread.
    code, out, err = run_child("""
        import threading
        from model import check_result
        from test_robustness import valid_calls
        sample = tarnwick.collect_all_negatives_by_timestamp
        checked = []
        def worker():
            for graph, directed, n, pct in valid_calls(1):
                check_result(sample(*graph, directed, n, pct), *graph, directed, n, pct)
            checked.append("thread")
        t = threading.Thread(target=worker)
        t.start()
        t.join()
        for graph, directed, n, pct in valid_calls(2):
            check_result(sample(*graph, directed, n, pct), *graph, directed, n, pct)
        checked.append("main")
        mark(",".join(checked))
    """, single_cpu=False)
    assert code == 0, err
    assert b"@@thread,main\n" in out


def test_threads_draw_independently():
    # Pinned to one CPU, each thread's draws come from that thread's own
    # generator. 200 draws from 998 nodes: two threads seeded alike would
    # give equal sequences, independent ones practically never do.
    code, out, err = run_child("""
        import json, threading
        sample = tarnwick.collect_all_negatives_by_timestamp
        nodes = list(range(1000))
        sources = nodes[1:] + [0] * 200
        targets = nodes[2:] + [1] + [1] * 200
        timestamps = [0] * 999 + [1] * 200
        drawn = {}
        def worker(k):
            drawn[k] = sample(sources, targets, timestamps, True, 1, 0.0)[1][999:].tolist()
        threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
            t.join()
        mark(json.dumps(list(drawn.values())))
    """)
    assert code == 0, err
    line = next(text for text in out.splitlines() if text.startswith(b"@@"))
    sequences = json.loads(line[2:])
    assert len(sequences) == 8
    for seq in sequences:
        assert set(seq) <= set(range(2, 1000))
    assert len({tuple(seq) for seq in sequences}) == 8
