"""How much tarnwick-sample adds to the sampling call: the single-machine
command line with a Parquet input and output, side by side with the call
alone, on the coin-like graph (20M edges, 1M ids, 1M timestamps, n = 20).

The graph is generated once (graphs.generate, seed 0, the workload's
parameters) and written as a Parquet edge file and as .npy arrays. Then, in
alternation, --repeat processes of each:

- the call alone: a child loads the arrays and times the seeded entry
  (tarnwick_sample.seeded.sample_rows, as the command line calls it) on
  them, seed 1;
- the command line: `tarnwick-sample EDGES.parquet -n 20 --seed 1 -o
  OUT.parquet -q`, timed by its own summary (read, sample and write, from
  the reading's start to the file in place) and by the process's wall time.

Medians of the runs, and the ratio of the command line's read-sample-write
time to the call's, the figure the target (at most 1.5) is about.

    python bench/cli_parquet.py                     # coin-like, 3 runs each
    python bench/cli_parquet.py --scale 0.1 --repeat 1
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import graphs
import numpy as np
import workloads

CALL = """
import sys, time
import numpy as np
from tarnwick_sample.seeded import sample_rows
folder, n = sys.argv[1], int(sys.argv[2])
arrays = [np.load(f"{folder}/{name}.npy") for name in ("sources", "targets", "timestamps")]
start = time.perf_counter()
rows = sample_rows(*arrays, is_directed=True, num_negatives_per_positive=n, seed=1)
print(time.perf_counter() - start)
"""
TIME_LINE = re.compile(r"^time: +([0-9.]+) s \(read ([0-9.]+) s, sample ([0-9.]+) s, write ([0-9.]+) s\)$", re.M)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scale", type=float, default=1.0, help="of the coin-like graph's edges, ids, timestamps")
    parser.add_argument("--repeat", type=int, default=3, help="processes of each (default 3)")
    parser.add_argument("--keep", metavar="FOLDER", help="write the files here and keep them")
    args = parser.parse_args()

    (case,) = next(w for w in workloads.build(scale=args.scale) if w.name == "coin-like").cases
    params = case.graph
    n = case.n
    folder = args.keep or tempfile.mkdtemp(prefix="cli-parquet-")
    os.makedirs(folder, exist_ok=True)
    script = os.path.join(os.path.dirname(sys.executable), "tarnwick-sample")
    try:
        start = time.perf_counter()
        graph = graphs.generate(params["edges"], params["nodes"], params["timestamps"], seed=params["seed"])
        import pyarrow as pa
        import pyarrow.parquet as pq

        edges = os.path.join(folder, "edges.parquet")
        pq.write_table(pa.table({"source": graph.sources, "target": graph.targets, "timestamp": graph.timestamps}),
                       edges)
        for name in ("sources", "targets", "timestamps"):
            np.save(os.path.join(folder, f"{name}.npy"), getattr(graph, name))
        print(f"coin-like x {args.scale:g}: {graph.num_edges:,} edges, {graph.distinct_nodes():,} nodes, "
              f"n = {n} ({graph.num_edges * n:,} negatives); {os.cpu_count()} CPUs; "
              f"generated in {time.perf_counter() - start:.1f} s", flush=True)
        del graph

        calls, totals, walls, stages = [], [], [], []
        output = os.path.join(folder, "negatives.parquet")
        for run in range(args.repeat):
            proc = subprocess.run([sys.executable, "-c", CALL, folder, str(n)], capture_output=True, text=True,
                                  check=True)
            calls.append(float(proc.stdout.split()[-1]))
            start = time.perf_counter()
            proc = subprocess.run([script, edges, "-n", str(n), "--seed", "1", "-o", output, "-q"],
                                  capture_output=True, text=True, check=True)
            walls.append(time.perf_counter() - start)
            match = TIME_LINE.search(proc.stdout)
            assert match, proc.stdout
            total, read, sample, write = map(float, match.groups())
            totals.append(total)
            stages.append((read, sample, write))
            print(f"run {run + 1}: call {calls[-1]:.2f} s; command line {total:.2f} s (read {read:.2f}, "
                  f"sample {sample:.2f}, write {write:.2f}; process {walls[-1]:.2f} s)", flush=True)
        size = os.path.getsize(output)
        call, total = statistics.median(calls), statistics.median(totals)
        read, sample, write = (statistics.median(s[i] for s in stages) for i in range(3))
        print(f"median: call {call:.2f} s; command line {total:.2f} s (read {read:.2f}, sample {sample:.2f}, "
              f"write {write:.2f}; process {statistics.median(walls):.2f} s); output {size / 2**20:,.0f} MiB")
        print(f"ratio:  {total / call:.2f} x the call alone (target <= 1.5)")
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
