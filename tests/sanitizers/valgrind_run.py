"""A small run of the module for memcheck (scripts/sanitize.sh valgrind): each
path that allocates on our side once, the error paths included, since an
exception thrown halfway is where memory is most easily lost."""

import signal

import numpy as np

from tarnwick import collect_all_negatives_by_timestamp as sample

rng = np.random.default_rng(0)
sources = rng.integers(-20, 60, 400).astype(np.int32)
targets = rng.integers(-20, 60, 400).astype(np.int32)
timestamps = rng.integers(0, 6, 400).astype(np.int64)

for directed in (True, False):
    for n, pct in ((3, 0.5), (2, 1.5), (2, -0.5), (0, 0.5)):
        src, tgt = sample(sources, targets, timestamps, directed, n, pct)
        assert len(src) == len(tgt) == 400 * n

# Strided views, lists and other dtypes go through the conversions.
sample(sources[::2], targets[::2], timestamps[::2], True, 2)
sample(sources.tolist()[:50], targets.astype(np.float64)[:50], timestamps[:50], True, 2)
# Empty pools leave zeros and print warnings.
sample([7], [7], [100], True, 2, 0.5)
sample([], [], [], True, 2)

failing = [
    ((sources, targets, timestamps, True, -1), ValueError),  # negative n, at the first batch
    ((sources, targets, timestamps, True, 2, float("nan")), ValueError),
    ((sources, targets, timestamps, True, 2, 1e300), ValueError),
    ((sources.reshape(-1, 2), targets, timestamps, True, 2), RuntimeError),
    ((sources, targets[:-1], timestamps, True, 2), RuntimeError),
    ((sources, targets, timestamps, "yes", 2), TypeError),
    (([1] * 1000, [2] * 1000, [0] * 1000, True, 2**31 - 1), MemoryError),
]
for args, exc in failing:
    try:
        sample(*args)
    except exc:
        pass
    else:
        raise AssertionError(f"{exc.__name__} expected")

# A signal during a long call stops it with an exception thrown from inside
# the parallel loops. An interval timer, since the call holds the interpreter
# lock and no Python thread could send the signal meanwhile.
def stop(signum, frame):
    raise KeyboardInterrupt


signal.signal(signal.SIGALRM, stop)
many = rng.integers(0, 20_000, 40_000).astype(np.int32)
try:
    signal.setitimer(signal.ITIMER_REAL, 0.5)
    sample(many, many[::-1].copy(), np.zeros(40_000, np.int64), True, 2)
    raise AssertionError("the call ended before the signal")
except KeyboardInterrupt:
    pass

print("valgrind run: done")
