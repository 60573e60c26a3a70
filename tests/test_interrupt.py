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

# Long enough that the call is still running when the signal comes.
WORKLOAD = """
rng = np.random.default_rng(0)
N = 40_000
sources = rng.integers(0, 20_000, N).astype(np.int32)
targets = rng.integers(0, 20_000, N).astype(np.int32)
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
    f(sources, targets, timestamps, True, 10)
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
# Nobody reads the rest, so console lines must not fill the pipe.
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
tarnwick.collect_all_negatives_by_timestamp(sources, targets, timestamps, True, 10)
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
    code = """
import itertools
calls = itertools.count()
signal.signal(signal.SIGUSR1, lambda signum, frame: next(calls))
rng = np.random.default_rng(1)
N = 4_000
sources = rng.integers(0, 2_000, N).astype(np.int32)
targets = rng.integers(0, 2_000, N).astype(np.int32)
mark("started")
src, tgt = tarnwick.collect_all_negatives_by_timestamp(sources, targets, np.zeros(N, np.int64), True, 3)
mark(f"finished {len(src)} {next(calls)}")
"""
    proc = start_child(code)
    try:
        assert read_marker(proc) == "started"
        for _ in range(3):
            time.sleep(0.05)
            proc.send_signal(signal.SIGUSR1)
        outcome = read_marker(proc)
        assert outcome.startswith("finished 12000 ")
        assert proc.wait(timeout=30) == 0
    finally:
        proc.kill()
        proc.wait()
