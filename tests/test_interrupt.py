"""Long calls answer signals: a handler that raises stops the call, which
releases everything and raises that exception."""

import os
import signal
import subprocess
import sys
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
rng = np.random.default_rng(0)
N = 2_000_000
sources = rng.integers(0, 1_000_000, N).astype(np.int32)
targets = rng.integers(0, 1_000_000, N).astype(np.int32)
timestamps = {timestamps}
"""

BATCHES = {
    "one-batch": "np.zeros(N, np.int64)",
    "many-batches": "np.arange(N, dtype=np.int64) // 2",
}

HANDLERS = {
    "default": ("", "KeyboardInterrupt"),
    "custom": (
        "def handler(signum, frame):\n"
        "    raise RuntimeError('stopped by handler')\n"
        "signal.signal(signal.SIGINT, handler)\n",
        "RuntimeError: stopped by handler",
    ),
}


def start_child(code):
    env = dict(os.environ)
    env.pop("DEBUG_MODE", None)
    # Unbuffered C stdio would make every console line a system call.
    env.pop("PYTHONUNBUFFERED", None)
    return subprocess.Popen(
        [sys.executable, "-c", CHILD_PRELUDE + "import signal, tarnwick\n" + code],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
    )


def read_marker(proc, prefix=b"@@"):
    # The module's own console lines are skipped.
    for line in proc.stdout:
        if line.startswith(prefix):
            return line[len(prefix):].strip().decode()
    return None


@pytest.mark.parametrize("handler", HANDLERS)
@pytest.mark.parametrize("batches", BATCHES)
def test_signal_stops_a_long_call(batches, handler):
    install, expected = HANDLERS[handler]
    code = install + WORKLOAD.format(timestamps=BATCHES[batches]) + """
f = tarnwick.collect_all_negatives_by_timestamp
mark("started")
try:
    f(sources, targets, timestamps, True, 40)
except BaseException as e:
    mark(type(e).__name__ + (": " + str(e) if str(e) else ""))
else:
    mark("finished")
# the process is still sound: a small call right after works
src, tgt = f([1, 2, 3], [2, 3, 1], [0, 0, 1], True, 2)
mark("after " + str(src.tolist()))
"""
    proc = start_child(code)
    try:
        assert read_marker(proc) == "started"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        outcome = read_marker(proc)
        answered = time.monotonic() - sent
        assert outcome != "finished", "the workload ended before the signal; make it larger"
        assert outcome == expected
        assert answered < ANSWER_BOUND
        assert read_marker(proc) == "after [1, 1, 2, 2, 3, 3]"
        assert proc.wait(timeout=30) == 0
    finally:
        proc.kill()
        proc.wait()


def test_uncaught_interrupt_ends_the_process_as_usual():
    code = WORKLOAD.format(timestamps=BATCHES["one-batch"]) + """
mark("started")
tarnwick.collect_all_negatives_by_timestamp(sources, targets, timestamps, True, 40)
"""
    proc = start_child(code)
    try:
        assert read_marker(proc) == "started"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=5) == -signal.SIGINT
        assert "KeyboardInterrupt" in proc.stderr.read().decode()
    finally:
        proc.kill()
        proc.wait()


def test_handler_that_does_not_raise_lets_the_call_finish():
    code = WORKLOAD.format(timestamps=BATCHES["one-batch"]) + """
import itertools
calls = itertools.count()
signal.signal(signal.SIGUSR1, lambda signum, frame: next(calls))
mark("started")
src, tgt = tarnwick.collect_all_negatives_by_timestamp(sources, targets, timestamps, True, 3)
mark(f"finished {len(src)} {next(calls)}")
"""
    proc = start_child(code)
    try:
        assert read_marker(proc) == "started"
        for _ in range(3):
            time.sleep(0.05)
            proc.send_signal(signal.SIGUSR1)
        outcome = read_marker(proc)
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
