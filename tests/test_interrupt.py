"""Long calls answer signals in every stage: a handler that raises stops
the call, every thread of it, which releases everything and raises that
exception."""

import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import CHILD_PRELUDE, running_under_asan

# Instrumented code runs and unwinds several times slower: under ASan the
# bound only shows that the call answers at all, the timing holds elsewhere.
ANSWER_BOUND = 5.0 if running_under_asan() else 1.0

# Long enough (seconds) that the call is still running when the signal
# comes. The module's console lines (the first batch writes two per edge) go
# to /dev/null; the markers go to a saved copy of the pipe.
WORKLOAD = """
report = os.dup(1)
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
def mark(text):
    _libc.fflush(None)
    os.write(report, ("@@" + text + "\\n").encode())
def cpu_time():
    # every thread of the process, in user and kernel mode
    user, system = os.times()[:2]
    return user + system
def in_stage():
    # whether the signal came in the stage under test
    return True
rng = np.random.default_rng(0)
{graph}
"""

RANDOM_EDGES = """
N = 2_000_000
sources = rng.integers(0, 1_000_000, N).astype(np.int32)
targets = rng.integers(0, 1_000_000, N).astype(np.int32)
"""

# The stages of a call, each long enough that the signal lands in it; n is
# what the call draws per edge (with n = 100, eight CPUs finished the
# batches in under half a second, when the signal comes).
STAGES = {
    "one-batch": RANDOM_EDGES + "timestamps = np.zeros(N, np.int64)\nn = 200",
    "many-batches": RANDOM_EDGES + "timestamps = np.arange(N, dtype=np.int64) // 2\nn = 200",
    # windows of one-edge batches behind a batch that takes half the edges
    "huge-first-batch-then-one-edge-batches": RANDOM_EDGES
    + "timestamps = np.maximum(np.arange(N, dtype=np.int64) - N // 2, 0)\nn = 200",
    # a single edge with a huge n (two one-edge batches, since one edge
    # alone has no candidates): 2.4 GB of output, of which the call
    # touches only what it draws before the signal
    "one-edge-huge-n": "sources, targets, timestamps = [0, 2], [1, 3], [0, 1]\nn = 150_000_000",
    # copy, sort and numbering: unsorted timestamps, ids spread over the
    # whole 32-bit range (so the endpoints are sorted to number them). No
    # progress line may have come before the exception.
    "setup-sparse-ids-unsorted": """
import tempfile
console = tempfile.TemporaryFile()
os.dup2(console.fileno(), 1)
os.environ["DEBUG_MODE"] = "1"
def in_stage():
    _libc.fflush(None)
    return os.fstat(1).st_size == 0
N = 2_000_000
sources = rng.integers(-2**31, 2**31 - 1, N).astype(np.int32)
targets = rng.integers(-2**31, 2**31 - 1, N).astype(np.int32)
timestamps = rng.integers(0, 4, N)
n = 1
""",
}

# CPU time (seconds) the process may use in the second after the exception
# reached Python: an idle thread pool uses next to nothing, while one thread
# still drawing would use most of a CPU.
IDLE_SECOND_CPU = 0.15

HANDLERS = {
    "default": ("", "KeyboardInterrupt"),
    "custom": (
        "def handler(signum, frame):\n"
        "    raise RuntimeError('stopped by handler')\n"
        "signal.signal(signal.SIGINT, handler)\n",
        "RuntimeError: stopped by handler",
    ),
}


def start_child(code, **popen):
    env = dict(os.environ)
    env.pop("DEBUG_MODE", None)
    # Unbuffered C stdio would make every console line a system call.
    env.pop("PYTHONUNBUFFERED", None)
    proc = subprocess.Popen(
        [sys.executable, "-c", CHILD_PRELUDE + "import signal, time, tarnwick\n" + code],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, **popen,
    )
    # A child that hangs is killed, which ends its pipes: the test then
    # fails on a missing marker instead of waiting for ever.
    watchdog = threading.Timer(120, proc.kill)
    watchdog.daemon = True
    watchdog.start()
    return proc


def read_marker(stream, prefix=b"@@"):
    # The module's own console lines are skipped.
    for line in stream:
        if line.startswith(prefix):
            return line[len(prefix):].strip().decode()
    return None


class EndedEarly(AssertionError):
    """The call finished before the signal came: the machine was faster
    than the workload assumes."""


def answer_and_idle(proc, markers, expected, delay=0.5):
    """Sends SIGINT `delay` seconds after the call began; checks that the
    call raises within ANSWER_BOUND and that the process is idle after it."""
    assert read_marker(markers) == "started"
    time.sleep(delay)
    proc.send_signal(signal.SIGINT)
    sent = time.monotonic()
    outcome = read_marker(markers)
    answered = time.monotonic() - sent
    if outcome == "finished":
        raise EndedEarly(f"the workload ended within {delay} s, before the signal; make it larger")
    if outcome is None:
        # The call returned just before the signal, which then stopped the
        # child before it could say so: the default handler's interrupt ends
        # it by the signal, a custom handler's exception uncaught, outside
        # the call's try.
        code = proc.wait(timeout=30)
        uncaught = code == 1 and expected.encode() in proc.stderr.read()
        if code == -signal.SIGINT or uncaught:
            raise EndedEarly(f"the workload ended as the signal came, {delay} s in; make it larger")
    assert outcome == expected
    assert answered < ANSWER_BOUND, f"answered after {answered:.2f} s"
    assert read_marker(markers) == "in stage", "the signal came after the stage; make it longer"
    idle_cpu = float(read_marker(markers).removeprefix("cpu "))
    print(f"answered in {answered:.3f} s; {idle_cpu:.3f} s of CPU in the second after")
    assert idle_cpu < IDLE_SECOND_CPU, f"{idle_cpu:.2f} s of CPU in the second after the exception"


# After the exception: every thread has stopped (the process stays idle for
# a second), and the process is still sound (a small call works).
AFTER_THE_CALL = """
f = tarnwick.collect_all_negatives_by_timestamp
mark("started")
try:
    f(sources, targets, timestamps, True, n)
except BaseException as e:
    mark(type(e).__name__ + (": " + str(e) if str(e) else ""))
else:
    mark("finished")
mark("in stage" if in_stage() else "after the stage")
before = cpu_time()
time.sleep(1.0)
mark(f"cpu {cpu_time() - before}")
src, tgt = f([1, 2, 3], [2, 3, 1], [0, 0, 1], True, 2)
mark("after " + str(src.tolist()))
"""


@pytest.mark.parametrize(
    "stage, handler",
    [(stage, handler) for stage in ["one-batch", "many-batches"] for handler in HANDLERS]
    + [(stage, "default") for stage in STAGES if stage not in ["one-batch", "many-batches"]],
)
def test_signal_stops_a_long_call(stage, handler):
    install, expected = HANDLERS[handler]
    # On a fast machine a call may end within the first delay: the signal
    # then comes sooner, rather than the test failing on the machine's speed.
    for delay in SIGNAL_DELAYS:
        proc = start_child(install + WORKLOAD.format(graph=STAGES[stage]) + AFTER_THE_CALL)
        try:
            answer_and_idle(proc, proc.stdout, expected, delay)
        except EndedEarly:
            if delay == SIGNAL_DELAYS[-1]:
                raise
            continue
        else:
            assert read_marker(proc.stdout) == "after [1, 1, 2, 2, 3, 3]"
            assert proc.wait(timeout=30) == 0
            return
        finally:
            proc.kill()
            proc.wait()


# Seconds from the call's start to the signal, tried in turn while the call
# ends first.
SIGNAL_DELAYS = (0.5, 0.2, 0.05)


# The console's pipe is read slowly while the first batch, of 3M edges,
# writes two fallback lines per edge (about 200 MB): the call spends most of
# its time waiting for the reader, its threads blocked in writes. The
# markers take a pipe of their own. With n = 200 the output is 4.8 GB, of
# which the call touches only what it draws before the signal.
SLOW_READER = """
report = {report}
def mark(text):
    os.write(report, ("@@" + text + "\\n").encode())
def cpu_time():
    user, system = os.times()[:2]
    return user + system
def in_stage():
    return True
rng = np.random.default_rng(0)
N = 3_000_000
sources = rng.integers(0, 1_000_000, N).astype(np.int32)
targets = rng.integers(0, 1_000_000, N).astype(np.int32)
timestamps = np.zeros(N, np.int64)
n = {n}
"""


def drain_slowly(stream):
    # 64 KiB every 10 ms, to the end
    while os.read(stream.fileno(), 64 << 10):
        time.sleep(0.01)


# The signal comes at several moments, since which stage of the call it
# meets depends on the machine's speed.
@pytest.mark.parametrize("n, delay", [(2, 1.2), (200, 0.3), (200, 1.2), (200, 2.4), (200, 3.0)])
def test_signal_while_the_console_pipe_is_read_slowly(n, delay):
    report_read, report_write = os.pipe()
    try:
        proc = start_child(SLOW_READER.format(report=report_write, n=n) + AFTER_THE_CALL,
                           pass_fds=(report_write,))
    finally:
        os.close(report_write)
    drain = threading.Thread(target=drain_slowly, args=(proc.stdout,), daemon=True)
    drain.start()
    with os.fdopen(report_read, "rb") as markers:
        try:
            answer_and_idle(proc, markers, "KeyboardInterrupt", delay)
            assert read_marker(markers) == "after [1, 1, 2, 2, 3, 3]"
            assert proc.wait(timeout=30) == 0
        finally:
            proc.kill()
            proc.wait()
            drain.join()


def test_uncaught_interrupt_ends_the_process_as_usual():
    code = WORKLOAD.format(graph=STAGES["one-batch"]) + """
mark("started")
tarnwick.collect_all_negatives_by_timestamp(sources, targets, timestamps, True, n)
"""
    # A call that ends before the signal leaves the child to exit with 0,
    # and one that ends as it comes leaves the signal to stop the exiting
    # interpreter, which says nothing: the signal then comes sooner, as in
    # the test above.
    for delay in SIGNAL_DELAYS:
        proc = start_child(code)
        try:
            assert read_marker(proc.stdout) == "started"
            time.sleep(delay)
            proc.send_signal(signal.SIGINT)
            returncode = proc.wait(timeout=5)
            stderr = proc.stderr.read().decode()
            ended_first = returncode == 0 or (returncode == -signal.SIGINT and not stderr)
            if ended_first and delay != SIGNAL_DELAYS[-1]:
                continue
            assert returncode == -signal.SIGINT
            assert "KeyboardInterrupt" in stderr
            return
        finally:
            proc.kill()
            proc.wait()


def test_handler_that_does_not_raise_lets_the_call_finish():
    code = WORKLOAD.format(graph=STAGES["one-batch"]) + """
import itertools
calls = itertools.count()
signal.signal(signal.SIGUSR1, lambda signum, frame: next(calls))
mark("started")
src, tgt = tarnwick.collect_all_negatives_by_timestamp(sources, targets, timestamps, True, 3)
mark(f"finished {len(src)} {next(calls)}")
"""
    proc = start_child(code)
    try:
        assert read_marker(proc.stdout) == "started"
        for _ in range(3):
            time.sleep(0.05)
            proc.send_signal(signal.SIGUSR1)
        outcome = read_marker(proc.stdout)
        # the handler ran during the call (signals that come within one
        # poll, or while the process waits for a CPU, merge into one), and
        # the call went on to the end
        finished, rows, handled = outcome.split()
        assert (finished, rows) == ("finished", "6000000")
        assert 1 <= int(handled) <= 3
        assert proc.wait(timeout=30) == 0
    finally:
        proc.kill()
        proc.wait()
