"""Calls whose output could never fit in memory fail fast with MemoryError,
before any batch runs, instead of being killed halfway."""

import os
import pathlib
import re

import pytest

from conftest import run_child
from tarnwick import collect_all_negatives_by_timestamp as sample

MESSAGE = re.compile(
    r"the output needs (\d+) bytes \((\d+) edges x (\d+) negatives x 8 bytes\), "
    r"more than the memory limit of (\d+) bytes"
)
PHYSICAL = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
N_MAX = 2**31 - 1


def test_output_beyond_memory_fails_fast():
    edges = 1000
    with pytest.raises(MemoryError) as info:
        sample([1] * edges, [2] * edges, list(range(edges)), True, N_MAX)
    needed, num_edges, n, limit = map(int, MESSAGE.fullmatch(str(info.value)).groups())
    assert (needed, num_edges, n) == (edges * N_MAX * 8, edges, N_MAX)
    assert 0 < limit <= PHYSICAL


@pytest.mark.parametrize(
    "n, pct, exc, text",
    [
        # the argument checks come first
        (N_MAX, float("nan"), ValueError, "historical_negative_percentage must be a finite number, got nan"),
        # a negative n keeps its own error
        (-(2**31), 0.5, ValueError, "cannot create std::vector larger than max_size()"),
    ],
)
def test_other_errors_take_precedence(n, pct, exc, text):
    with pytest.raises(exc) as info:
        sample([1] * 1000, [2] * 1000, [0] * 1000, True, n, pct)
    assert str(info.value) == text


def test_refused_before_any_batch():
    code, out, err = run_child("""
        try:
            tarnwick.collect_all_negatives_by_timestamp([1] * 1000, [2] * 1000, [3] * 1000, True, 2**31 - 1)
        except MemoryError:
            mark("refused")
    """, debug="1")
    assert code == 0, err
    assert out == b"@@refused\n"


def memory_cgroup_root():
    """The mount point of a memory cgroup hierarchy we may create groups in,
    with its version, or None."""
    for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split()
        fstype, options = fields[fields.index("-") + 1], fields[-1].split(",")
        mountpoint = pathlib.Path(fields[4])
        if fstype == "cgroup" and "memory" in options:
            return mountpoint, 1
        if fstype == "cgroup2" and "memory" in (mountpoint / "cgroup.subtree_control").read_text().split():
            return mountpoint, 2
    return None


@pytest.fixture
def limited_cgroup():
    """A fresh memory cgroup limited to 512 MiB; yields its procs file."""
    found = memory_cgroup_root()
    if found is None:
        pytest.skip("no memory cgroup hierarchy")
    root, version = found
    group = root / f"tarnwick-test-{os.getpid()}"
    try:
        group.mkdir()
        limit_file = "memory.max" if version == 2 else "memory.limit_in_bytes"
        (group / limit_file).write_text(str(512 * 2**20))
    except OSError as e:
        if group.exists():
            group.rmdir()
        pytest.skip(f"cannot create a memory cgroup: {e}")
    try:
        yield group / "cgroup.procs"
    finally:
        group.rmdir()


def test_cgroup_limit_is_the_limit(limited_cgroup):
    code, out, err = run_child(f"""
        with open({str(limited_cgroup)!r}, "w") as f:
            f.write(str(os.getpid()))
        f = tarnwick.collect_all_negatives_by_timestamp
        n = 2**17  # 1000 edges need 1 GiB of output
        try:
            f([1] * 1000, [2] * 1000, [0] * 1000, True, n)
        except MemoryError as e:
            mark(str(e))
        # a call that fits runs as before
        src, tgt = f(list(range(1000)), [2] * 1000, [0] * 1000, True, 100)
        mark(str(len(src)))
    """)
    assert code == 0, err
    markers = [line for line in out.decode().splitlines() if line.startswith("@@")]
    assert markers == [
        "@@the output needs 1048576000 bytes (1000 edges x 131072 negatives x 8 bytes), "
        f"more than the memory limit of {512 * 2**20} bytes",
        "@@100000",
    ]


# Under an address-space cap a little above what the interpreter already
# holds, calls whose working memory alone cannot fit (n = 1) and calls whose
# output cannot fit (large n) are refused before they copy anything. The
# inputs are views of one value, so they take no memory themselves: only the
# call's own buffers could meet the cap. Timestamps in order let the call
# skip the sort; reversed ones make the sort's buffers the largest stage.
CAPPED_CALL = """
import resource
from tarnwick_sample import sample_negatives
cap = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE") + (256 << 20)
edges, n = {edges}, {n}
timestamps = {timestamps}
resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))
one = np.broadcast_to(np.int32(1), (edges,))
two = np.broadcast_to(np.int32(2), (edges,))
try:
    if {seeded}:
        sample_negatives(one, two, timestamps, is_directed=True, num_negatives_per_positive=n, seed=1)
    else:
        tarnwick.collect_all_negatives_by_timestamp(one, two, timestamps, True, n)
    mark("ran")
except MemoryError as e:
    mark(f"{{cap}} {{e}}")
"""
WORKING = re.compile(
    r"the call needs at least (\d+) bytes at once \(output and working memory for "
    r"(\d+) edges at (\d+) negatives each\), more than the memory limit of (\d+) bytes"
)


@pytest.mark.needs_rlimit_as
@pytest.mark.parametrize(
    "edges, n, timestamps, pattern, per_edge",
    [
        # copies, node indices and output: 24 bytes an edge; the edge count
        # gives 24 bytes an edge of twice the cap, while the output alone
        # (8 bytes an edge) fits
        ("cap // 12", 1, "np.broadcast_to(np.int64(0), (edges,))", WORKING, 24),
        # the sort's pairs and merge buffer: 48 bytes an edge. The reversed
        # timestamps are allocated before the cap; 24 bytes an edge fit, 48
        # do not.
        ("cap // 32", 1, "np.arange(edges, 0, -1, dtype=np.int64)", WORKING, 48),
        # the output alone, of twice the cap
        ("1000", "cap // 4000", "np.arange(edges, dtype=np.int64)", MESSAGE, None),
    ],
    ids=["n1-in-order", "n1-to-sort", "large-n"],
)
@pytest.mark.parametrize("seeded", [False, True], ids=["function", "seeded"])
def test_capped_address_space_refuses_before_any_work(edges, n, timestamps, pattern, per_edge, seeded):
    # The seeded entry also holds a draw key (8 bytes) an edge.
    if seeded and per_edge is not None:
        per_edge += 8
    code, out, err = run_child(CAPPED_CALL.format(edges=edges, n=n, timestamps=timestamps, seeded=seeded))
    assert code == 0, err
    marker = next(line for line in out.decode().splitlines() if line.startswith("@@"))
    cap, _, message = marker[2:].partition(" ")
    match = pattern.fullmatch(message)
    assert match, message
    needed, num_edges, negatives, limit = map(int, match.groups())
    assert limit == int(cap)
    assert needed > limit
    if per_edge is not None:
        assert (needed, negatives) == (per_edge * num_edges, 1)
    else:
        assert needed == num_edges * negatives * 8
