"""How fast tarnwick-sample writes its output: 40 million negatives (2
million positives, n = 20) written as Parquet (one row per positive, zstd,
row groups of about 8M negatives) and, side by side, as the .npz file, each
timed alone with the peak memory it adds over the arrays it writes. The
negative targets are drawn at random like the sampler's (uniform over the
ids), so the compressed size is realistic for a graph of that many ids;
timestamps ascend like a log's.

    python bench/write_parquet.py                 # 2,000,000 positives, n = 20
    python bench/write_parquet.py --positives 200000 --repeat 1
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time

import numpy as np

from tarnwick_sample.negatives import ROW_GROUP_NEGATIVES, write_npz, write_parquet


def status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak() -> None:
    """Sets VmHWM back to the current RSS (Linux 4.0+)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--positives", type=int, default=2_000_000, help="positive edges (default 2,000,000)")
    parser.add_argument("-n", type=int, default=20, help="negatives per positive (default 20)")
    parser.add_argument("--nodes", type=int, default=200_000, help="id range (default 200,000)")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each writer; the best counts (default 3)")
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    count, n = args.positives, args.n
    sources = rng.integers(0, args.nodes, count).astype(np.int32)
    targets = rng.integers(0, args.nodes, count).astype(np.int32)
    timestamps = np.sort(rng.integers(1_082_040_961, 1_082_040_961 + count * 30, count)).astype(np.int64)
    order = np.argsort(timestamps, kind="stable")
    neg_targets = rng.integers(0, args.nodes, count * n).astype(np.int32)
    rows = count * n
    print(f"{rows:,} negatives ({count:,} positives, n = {n}, ids below {args.nodes:,}); "
          f"row groups of about {ROW_GROUP_NEGATIVES:,} negatives")

    folder = tempfile.mkdtemp(prefix="write-negatives-")
    writers = {
        "parquet": lambda path: write_parquet(path, (sources, targets, timestamps), neg_targets, order, n, {}),
        "npz": lambda path: write_npz(
            path,
            {
                "positive": order,
                "source": sources[order],
                "target": targets[order],
                "timestamp": timestamps[order],
                "negatives": neg_targets.reshape(count, n),
            },
        ),
    }
    try:
        for name, writer in writers.items():
            path = os.path.join(folder, f"negatives.{name}")
            runs, peaks = [], []
            for _ in range(args.repeat):
                before = status_kib("VmRSS")
                reset_peak()
                start = time.perf_counter()
                writer(path)
                runs.append(time.perf_counter() - start)
                peaks.append(status_kib("VmHWM") - before)
            best = min(runs)
            size = os.path.getsize(path)
            print(
                f"{name:8} {best:6.2f} s  {rows / best / 1e6:5.1f} M negatives/s  file {size / 2**20:7.1f} MiB "
                f"({size / rows:.2f} bytes/negative)  peak added {max(peaks) / 1024:6.1f} MiB  "
                f"(runs {', '.join(f'{s:.2f}' for s in runs)})"
            )
            os.remove(path)
    finally:
        os.rmdir(folder)


if __name__ == "__main__":
    main()
