"""Draws after fork: a forked process is a new process, so it reseeds every
generator (the calling thread's included) before its first draw, and its
draws are independent of its parent's and of its siblings'. Its calls finish
and are correct whether or not the parent had started the thread pool, and
they run on a pool of its own, even when the parent's had started.

Each case runs in a fresh interpreter, so that "no call before the fork"
really means that no generator and no thread pool exist yet. That
interpreter forks, and every process it forks is guarded by a timeout: a
child that hangs fails the case instead of stalling the suite."""

import itertools
import json
import math
import os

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


# A child forked after the parent's pool started, as DataLoader workers are:
# its call must start a pool of its own on its CPUs, and the parent's next
# call one again. The workers of a pool outlive its calls, so the threads a
# process shows after a call are those it sampled on.
THREADS_AFTER_FORK = """
import json, multiprocessing, warnings
warnings.filterwarnings("ignore", message=r".*use of fork\\(\\) may lead to deadlocks",
                        category=DeprecationWarning)
from test_fork import fork_graph, N, PCT
report = os.dup(1)
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
sample = tarnwick.collect_all_negatives_by_timestamp
graph = fork_graph()

def threads_after_a_call(_=None):
    sample(*graph, True, N, PCT)
    return len(os.listdir("/proc/self/task"))

seen = {"parent before the fork": threads_after_a_call()}
if POOL:
    with multiprocessing.get_context("fork").Pool(2) as pool:
        for k, count in enumerate(pool.map(threads_after_a_call, range(2), chunksize=1)):
            seen[f"worker {k}"] = count
else:
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.write(write_end, str(threads_after_a_call()).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    seen["child"] = int(os.read(read_end, 32) or b"0")
    os.waitpid(pid, 0)
seen["parent after the fork"] = threads_after_a_call()
os.write(report, ("@@" + json.dumps(seen) + "\\n").encode())
"""


@pytest.mark.parametrize("pool", [False, True], ids=["os.fork", "fork-pool"])
def test_forked_child_samples_on_several_threads(pool, monkeypatch):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two CPUs")
    # NumPy's BLAS would start threads of its own at import.
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        monkeypatch.setenv(name, "1")
    code, out, err = run_child(f"POOL = {pool}\n" + THREADS_AFTER_FORK, cpus=2,
                               timeout=2 * CHILD_TIMEOUT)
    assert code == 0, err
    seen = json.loads(next(line for line in out.splitlines() if line.startswith(b"@@"))[2:])
    assert len(seen) == (4 if pool else 3)
    # the calling thread and at least one worker of the process's own pool
    assert min(seen.values()) >= 2, seen


# A grandchild can get the process id that its grandparent's state recorded:
# here it is the first process of a new process namespace, so its id is 1,
# as was its parent's, whose state it copies. Its draws must still be its
# own. On one CPU, so that the calls run on the calling thread alone (equal
# generators would give equal rows), and so that the parent, whose process
# namespace is no longer its children's, need start no thread.
GRANDCHILD_WITH_THE_SAME_ID = """
import json
CLONE_NEWPID = 0x20000000
report = os.dup(1)
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
sample = tarnwick.collect_all_negatives_by_timestamp
ring = np.arange(200, dtype=np.int32)
sources = np.concatenate([ring, [0]]).astype(np.int32)
targets = np.concatenate([(ring + 1) % 200, [2]]).astype(np.int32)
timestamps = np.concatenate([np.zeros(200), [1]]).astype(np.int64)

def draws():
    return sample(sources, targets, timestamps, True, 8, 0.0)[1].tolist()

def in_new_namespace(body):
    # runs body() in a forked process, the first of a new process namespace
    if _libc.unshare(CLONE_NEWPID) != 0:
        os.write(report, b"@@no namespace\\n")
        os._exit(0)
    pid = os.fork()
    if pid == 0:
        try:
            assert os.getpid() == 1
            body()
        finally:
            os._exit(0)
    os.waitpid(pid, 0)

def child():
    draws()
    in_new_namespace(lambda: os.write(report, ("@@" + json.dumps(draws()) + "\\n").encode()))
    os.write(report, ("@@" + json.dumps(draws()) + "\\n").encode())

# From a forked process, which ends without the interpreter's shutdown: a
# process whose children's namespace is not its own can start no thread,
# which a leak checker at exit (the sanitizer build's) would need.
pid = os.fork()
if pid == 0:
    try:
        in_new_namespace(child)
    finally:
        os._exit(0)
os.waitpid(pid, 0)
"""


def test_grandchild_with_a_reused_process_id_draws_its_own():
    code, out, err = run_child(GRANDCHILD_WITH_THE_SAME_ID)
    assert code == 0, err
    lines = [text[2:] for text in out.decode().splitlines() if text.startswith("@@")]
    if lines and lines[0] == "no namespace":
        pytest.skip("cannot create a process namespace here")
    assert len(lines) == 2, err
    grandchild, child = (json.loads(line) for line in lines)
    assert len(grandchild) == len(child) == 201 * 8
    # Independent draws agree on about one slot in 200 (1,608 slots, pools
    # of about 200 nodes); copies of one generator on every one.
    agreeing = sum(a == b for a, b in zip(grandchild, child, strict=True))
    assert agreeing < 100, f"{agreeing} of {len(child)} slots agree"
