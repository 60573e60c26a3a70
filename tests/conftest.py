import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

COLLEGE_MSG = pathlib.Path(__file__).resolve().parents[2] / "shared" / "data" / "CollegeMsg.txt"

# Prepended to every child script: an fd-level marker that keeps its place
# among the module's own writes, which go through C's stdout.
CHILD_PRELUDE = """
import ctypes, os, sys
import numpy as np
_libc = ctypes.CDLL(None)
def mark(text):
    _libc.fflush(None)
    os.write(1, ("@@" + text + "\\n").encode())
"""


def running_under_asan() -> bool:
    """True when AddressSanitizer's runtime is loaded into this process (as
    scripts/sanitize.sh asan does with LD_PRELOAD)."""
    try:
        with open("/proc/self/maps") as maps:
            return any("libasan" in line for line in maps)
    except OSError:
        return False


def pytest_configure(config):
    # A suite started in the background of a shell without job control
    # inherits SIGINT ignored, and so would every child it starts: their
    # Ctrl-C tests would see no interrupt at all. Catching it here gives
    # the children the default disposition back (exec resets caught
    # signals, not ignored ones).
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    config.addinivalue_line(
        "markers",
        "needs_rlimit_as: limits the address space (RLIMIT_AS); skipped under AddressSanitizer",
    )
    config.addinivalue_line(
        "markers",
        "not_under_asan(reason): cannot hold under AddressSanitizer, for the given reason; skipped there",
    )


def pytest_collection_modifyitems(config, items):
    if not running_under_asan():
        return
    skip = pytest.mark.skip(
        reason="AddressSanitizer reserves terabytes of shadow memory, so no "
        "address-space limit (RLIMIT_AS) can be set under it"
    )
    for item in items:
        if item.get_closest_marker("needs_rlimit_as"):
            item.add_marker(skip)
        marker = item.get_closest_marker("not_under_asan")
        if marker:
            reason = marker.kwargs.get("reason") or marker.args[0]
            item.add_marker(pytest.mark.skip(reason=f"under AddressSanitizer: {reason}"))


def run_child(code: str, *, debug=None, single_cpu=True, cpus=None, timeout=300):
    """Runs `code` in a fresh interpreter and returns (returncode, stdout
    bytes, stderr text). With single_cpu the child is pinned to one CPU
    before the module loads, so the thread pool has one thread and console
    lines cannot interleave; with cpus=k, to the first k CPUs of this
    process."""
    env = dict(os.environ)
    env.pop("DEBUG_MODE", None)
    # An unbuffered interpreter also unbuffers C's stdout, which would hide
    # which lines the module flushes.
    env.pop("PYTHONUNBUFFERED", None)
    tests_dir = str(pathlib.Path(__file__).resolve().parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [tests_dir, env.get("PYTHONPATH")]))
    if debug is not None:
        env["DEBUG_MODE"] = debug
    prelude = CHILD_PRELUDE
    if cpus is None and single_cpu:
        cpus = 1
    if cpus is not None:
        prelude += f"os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:{cpus}])\n"
    script = prelude + "import tarnwick\n" + textwrap.dedent(code)
    proc = subprocess.run(
        [sys.executable, "-c", script], env=env, capture_output=True, timeout=timeout
    )
    return proc.returncode, proc.stdout, proc.stderr.decode(errors="replace")


def split_batches(stdout: bytes):
    """Splits debug-mode output into [(timestamp, [lines])] at progress lines."""
    batches = []
    for line in stdout.decode().splitlines(keepends=True):
        if line.startswith("Processing batch for timestamp "):
            batches.append((int(line.split()[-1]), []))
        elif line.startswith("@@"):
            continue
        else:
            assert batches, f"line before any progress line: {line!r}"
            batches[-1][1].append(line)
    return batches


@pytest.fixture(scope="session")
def college_msg():
    if not COLLEGE_MSG.exists():
        pytest.skip("CollegeMsg.txt is not present")
    data = np.loadtxt(COLLEGE_MSG, skiprows=1, dtype=np.int64)
    return (
        data[:, 0].astype(np.int32),
        data[:, 1].astype(np.int32),
        data[:, 2].astype(np.int64),
    )


def random_graph(rng, *, num_edges, node_range=(-3, 6), num_timestamps=4):
    """Small graphs with negative ids, self-loops, repeated edges and
    timestamps shared by several edges."""
    lo, hi = node_range
    sources = rng.integers(lo, hi + 1, num_edges).astype(np.int32)
    targets = rng.integers(lo, hi + 1, num_edges).astype(np.int32)
    pool = rng.choice(np.arange(-50, 50), size=num_timestamps, replace=False)
    timestamps = rng.choice(pool, size=num_edges).astype(np.int64)
    return sources, targets, timestamps
