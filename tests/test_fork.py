"""Draws after fork: a forked process is a new process, so it reseeds every
generator (the calling thread's included) before its first draw, and its
draws are independent of its parent's and of its siblings'. Its calls finish
and are correct whether or not the parent had started the thread pool.

Each case runs in a fresh interpreter, so that "no call before the fork"
really means that no generator and no thread pool exist yet. That
interpreter forks, and every process it forks is guarded by a timeout: a
child that hangs fails the case instead of stalling the suite."""

import itertools
import math

import numpy as np
import pytest

from conftest import run_child
from model import check_result, walk

N, PCT = 4, 0.0
# How long a forked child may take before it counts as hung.
CHILD_TIMEOUT = 120


def fork_graph():
    """Large random pools (about 2,000 nodes each), so that two independent
    results agree on about one slot in 2,000. A first batch that makes every
    node known, a batch big enough for the thread pool, then one-edge
    batches that run on the calling thread."""
    rng = np.random.default_rng(99)
    nodes = 2000
    ring_sources = np.arange(nodes)
    ring_targets = (ring_sources + 1) % nodes
    big = 3000
    tail = 500
    sources = np.concatenate([ring_sources, rng.integers(0, nodes, big + tail)]).astype(np.int32)
    targets = np.concatenate([ring_targets, rng.integers(0, nodes, big + tail)]).astype(np.int32)
    timestamps = np.concatenate([
        np.zeros(nodes), np.ones(big), 2 + np.arange(tail)]).astype(np.int64)
    return sources, targets, timestamps


# The interpreter that forks. Its own console lines go to /dev/null: they
# only say which fallbacks were used, which other tests check.
PRELUDE = """
import json, multiprocessing, signal, sys, time, traceback, warnings
# From Python 3.12 forking a process that runs threads warns; that is the
# situation under test, not a fault.
warnings.filterwarnings("ignore", message=r".*use of fork\\(\\) may lead to deadlocks",
                        category=DeprecationWarning)
from test_fork import fork_graph, N, PCT, CHILD_TIMEOUT
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
sample = tarnwick.collect_all_negatives_by_timestamp
graph = fork_graph()
OUT = {out!r}

def call(name):
    src, tgt = sample(*graph, True, N, PCT)
    np.savez(os.path.join(OUT, name + ".npz"), src=src, tgt=tgt)

if {call_first}:
    call("before-fork")
"""

WITH_OS_FORK = """
pid = os.fork()
if pid == 0:
    status = 1
    try:
        call("child")
        status = 0
    except BaseException:
        traceback.print_exc()
    finally:
        # Never back into the parent's code, whatever happened.
        os._exit(status)
call("parent")
deadline = time.monotonic() + CHILD_TIMEOUT
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        sys.exit("the forked child hung")
    time.sleep(0.01)
if os.waitstatus_to_exitcode(status) != 0:
    sys.exit(f"the forked child failed: {os.waitstatus_to_exitcode(status)}")
"""

# Two workers, each calling once on the same input: the barrier holds the
# first task until the other worker has taken the second.
WITH_POOL = """
def start(shared):
    global barrier
    barrier = shared

def work(name):
    barrier.wait(timeout=CHILD_TIMEOUT)
    call(name)
    return os.getpid()

ctx = multiprocessing.get_context("fork")
with ctx.Pool(2, initializer=start, initargs=(ctx.Barrier(2),)) as pool:
    pending = pool.map_async(work, ["worker-0", "worker-1"], chunksize=1)
    call("parent")
    # A hung worker raises TimeoutError here; leaving the block terminates
    # the workers either way.
    pids = pending.get(timeout=CHILD_TIMEOUT)
if len(set(pids)) != 2 or os.getpid() in pids:
    sys.exit(f"expected two distinct workers, got {pids}")
"""

MODES = {"os.fork": (WITH_OS_FORK, ["parent", "child"]),
         "fork-pool": (WITH_POOL, ["parent", "worker-0", "worker-1"])}


def chance_of_equal_slots():
    """Expected number of slots on which two independent results agree, and
    the number of slots: the sum over slots of 1 / pool size."""
    expected = 0.0
    slots = 0
    for batch in walk(*fork_graph(), True, N, PCT):
        for edge in batch.edges:
            for pool in edge.slots:
                slots += 1
                expected += 1.0 / len(pool)
    return expected, slots


@pytest.mark.parametrize("call_first", [True, False], ids=["after-a-call", "before-any-call"])
@pytest.mark.parametrize("mode", MODES)
def test_forked_processes_draw_independently(tmp_path, mode, call_first):
    script, names = MODES[mode]
    code, _, err = run_child(PRELUDE.format(out=str(tmp_path), call_first=call_first) + script,
                             single_cpu=False, timeout=2 * CHILD_TIMEOUT + 60)
    assert code == 0, err
    if call_first:
        names = ["before-fork", *names]

    graph = fork_graph()
    targets = {}
    for name in names:
        result = np.load(tmp_path / f"{name}.npz")
        check_result((result["src"], result["tgt"]), *graph, True, N, PCT)
        targets[name] = result["tgt"]

    # Independent results agree on a slot with probability 1 / pool size.
    # The bound is ten standard deviations above that (plus a margin for a
    # small mean): chance never reaches it, while a generator state shared
    # by the processes for even one slot in a hundred exceeds it by far.
    expected, slots = chance_of_equal_slots()
    assert expected < slots / 1000
    bound = expected + 10 * math.sqrt(expected) + 10
    agreeing = {f"{a} and {b}": int(np.count_nonzero(targets[a] == targets[b]))
                for a, b in itertools.combinations(names, 2)}
    assert max(agreeing.values()) <= bound, (
        f"slots of {slots} on which two results agree: {agreeing}; independent "
        f"draws agree on about {expected:.0f}")
