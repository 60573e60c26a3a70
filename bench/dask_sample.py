"""The Dask path against the single-machine call, on the same generated graph.

Usage: python bench/dask_sample.py [--edges 20000000] [--ids 1000000]
       [--timestamps 1000000] [-n 20] [--workers 2] [--memory-limit 4GiB]
       [--folder DIR] [--undirected] [--keep]

The graph (power-law activity, graphs.generate, the coin-like workload's by
default) is written as a Parquet dataset of 1M-edge files. Then:

- the single machine: a fresh process reads the dataset and makes one call
  of tarnwick.collect_all_negatives_by_timestamp; its time and peak RSS;
- the Dask path: a LocalCluster of `--workers` worker processes (one thread
  each, `--memory-limit` each, on 127.0.0.1) reads the dataset, samples it
  with tarnwick_sample.distributed.sample_negatives and writes the
  negatives with to_parquet (never .compute()); its time, each worker's
  peak RSS, and the size of the output in memory and on disk.

Everything is written under `--folder` (default: a temporary folder),
removed at the end unless `--keep`.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import graphs  # noqa: E402

FILE_EDGES = 1_000_000

SINGLE = """
import json, sys, time
import pyarrow.parquet as pq
import tarnwick
table = pq.read_table(sys.argv[1])
args = [table.column(c).to_numpy() for c in ("source", "target", "timestamp")]
start = time.perf_counter()
sources, targets = tarnwick.collect_all_negatives_by_timestamp(*args, sys.argv[2] == "1", int(sys.argv[3]))
seconds = time.perf_counter() - start
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))
print(json.dumps({"seconds": seconds, "peak": peak, "negatives": len(targets)}))
"""


def peak_rss() -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))


def folder_bytes(path: str) -> int:
    return sum(os.path.getsize(os.path.join(root, name)) for root, _, names in os.walk(path) for name in names)


def write_dataset(graph: graphs.Graph, folder: str) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    os.makedirs(folder)
    for k, start in enumerate(range(0, graph.num_edges, FILE_EDGES)):
        stop = min(start + FILE_EDGES, graph.num_edges)
        table = pa.table(
            {
                "source": graph.sources[start:stop],
                "target": graph.targets[start:stop],
                "timestamp": graph.timestamps[start:stop],
            }
        )
        pq.write_table(table, os.path.join(folder, f"part-{k:04d}.parquet"))


def run_dask(args: argparse.Namespace, edges_folder: str, out_folder: str) -> dict:
    import dask
    import dask.dataframe as dd
    import distributed

    from tarnwick_sample.distributed import sample_negatives

    with (
        distributed.LocalCluster(
            n_workers=args.workers,
            threads_per_worker=1,
            processes=True,
            memory_limit=args.memory_limit,
            host="127.0.0.1",
            dashboard_address=None,
            worker_dashboard_address=None,
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        start = time.perf_counter()
        edges = dd.read_parquet(edges_folder)
        negatives, counts = sample_negatives(
            edges, is_directed=not args.undirected, num_negatives_per_positive=args.n, return_counts=True
        )

        with distributed.get_task_stream(client) as stream:
            dask.compute(negatives.to_parquet(out_folder, write_index=False, compute=False), counts)
        seconds = time.perf_counter() - start
        # Where the workers' time went, by the kind of task.
        busy: dict[str, float] = {}
        for task in stream.data:
            prefix = distributed.utils.key_split(task["key"])
            for part in task["startstops"]:
                if part["action"] == "compute":
                    busy[prefix] = busy.get(prefix, 0.0) + part["stop"] - part["start"]
        peaks = client.run(peak_rss)
        limits = {address: info["memory_limit"] for address, info in client.scheduler_info()["workers"].items()}
        return {
            "seconds": seconds,
            "partitions": negatives.npartitions,
            "worker_peaks": sorted(peaks.values()),
            "memory_limit": max(limits.values()),
            "counts": {k: int(v) for k, v in counts.compute().items()},
            "task_seconds": dict(sorted(busy.items(), key=lambda item: -item[1])),
        }


PARTITION = """
import json, sys, time
import numpy as np, pandas as pd
sys.path.insert(0, sys.argv[1])
import graphs
from tarnwick_sample import distributed as D
edges, ids, stamps, n, links, directed = map(int, sys.argv[2:8])
graph = graphs.generate(edges, ids, stamps)
arrays = (graph.sources, graph.targets, graph.timestamps)
table = D._node_table(D._first_seen(arrays))
frame = D._owned_links(arrays, np.zeros(1, dtype=np.int64), 0, bool(directed))
# The links of the sources that one result partition of that many links holds.
owners = np.unique(frame["owner"].to_numpy())
mine = frame[np.isin(frame["owner"].to_numpy(), owners[: max(1, len(owners) * links // len(frame))])]
mine = mine.reset_index(drop=True)
del graph, arrays, frame
def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
start = time.perf_counter()
negatives, counts = D._sample_links(mine, table, bool(directed), n, 0.5, False)
seconds = time.perf_counter() - start
print(json.dumps({"links": len(mine), "peak_added": status("VmHWM") - before, "seconds": seconds}))
"""


def partition_memory(args: argparse.Namespace, partitions: int) -> dict:
    """What sampling one result partition adds to a process, the partition's
    negatives included: a partition of the size the run's partitions had."""
    links = args.edges * (2 if args.undirected else 1) // partitions
    out = subprocess.run(
        [
            sys.executable,
            "-c",
            PARTITION,
            os.path.dirname(os.path.abspath(__file__)),
            str(args.edges),
            str(args.ids),
            str(args.timestamps),
            str(args.n),
            str(links),
            "0" if args.undirected else "1",
        ],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    return json.loads(out.splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--edges", type=int, default=20_000_000)
    parser.add_argument("--ids", type=int, default=1_000_000)
    parser.add_argument("--timestamps", type=int, default=1_000_000)
    parser.add_argument("-n", type=int, default=20)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--memory-limit", default="4GiB")
    parser.add_argument("--undirected", action="store_true")
    parser.add_argument("--folder")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--skip-single", action="store_true", help="do not time the single-machine call")
    args = parser.parse_args()

    folder = args.folder or tempfile.mkdtemp(prefix="tarnwick-dask-bench.")
    os.makedirs(folder, exist_ok=True)
    edges_folder = os.path.join(folder, "edges")
    out_folder = os.path.join(folder, "negatives")
    try:
        start = time.perf_counter()
        graph = graphs.generate(args.edges, args.ids, args.timestamps)
        write_dataset(graph, edges_folder)
        print(
            f"graph: {graph.num_edges:,} edges, {graph.distinct_nodes():,} nodes, "
            f"{graph.distinct_timestamps():,} timestamps, n = {args.n} "
            f"({'undirected' if args.undirected else 'directed'}); written in {time.perf_counter() - start:.1f} s",
            flush=True,
        )
        del graph
        result: dict = {"edges": args.edges, "n": args.n, "workers": args.workers}
        if not args.skip_single:
            out = subprocess.run(
                [sys.executable, "-c", SINGLE, edges_folder, "0" if args.undirected else "1", str(args.n)],
                capture_output=True,
                text=True,
                check=True,
            ).stdout
            single = json.loads(out.splitlines()[-1])
            result["single"] = single
            print(f"single machine: {single['seconds']:.1f} s, peak RSS {single['peak'] / 2**30:.2f} GiB", flush=True)
        dask_result = run_dask(args, edges_folder, out_folder)
        negatives = args.edges * args.n
        dask_result["output_bytes_in_memory"] = negatives * 20
        dask_result["output_bytes_on_disk"] = folder_bytes(out_folder)
        result["dask"] = dask_result
        peaks = ", ".join(f"{p / 2**30:.2f}" for p in dask_result["worker_peaks"])
        print(
            f"dask: {dask_result['seconds']:.1f} s on {args.workers} workers "
            f"(memory_limit {dask_result['memory_limit'] / 2**30:.2f} GiB each), "
            f"{dask_result['partitions']} result partitions; peak RSS per worker {peaks} GiB; "
            f"output {negatives:,} negatives, {dask_result['output_bytes_in_memory'] / 2**30:.2f} GiB as "
            f"columns, {dask_result['output_bytes_on_disk'] / 2**30:.2f} GiB of Parquet",
            flush=True,
        )
        tasks = ", ".join(f"{k} {v:.1f} s" for k, v in list(dask_result["task_seconds"].items())[:8])
        print(f"dask: worker time by task: {tasks}", flush=True)
        part = partition_memory(args, dask_result["partitions"])
        result["partition"] = part
        print(
            f"one result partition of {part['links']:,} links sampled alone: peak added "
            f"{part['peak_added'] / part['links']:.0f} bytes a link "
            f"({part['peak_added'] / (part['links'] * args.n):.1f} bytes a negative), in {part['seconds']:.2f} s",
            flush=True,
        )
        print(json.dumps(result))
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    np.seterr(all="raise")
    main()
