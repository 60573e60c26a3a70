"""The Dask path against the single-machine call, on the same generated graph.

Usage: python bench/dask_sample.py [--edges 20000000] [--ids 1000000]
       [--timestamps 1000000] [-n 20] [--workers 2] [--memory-limit 4GiB]
       [--hub-share 0] [--max-source-links N] [--undirected] [--check]
       [--tasks] [--folder DIR] [--keep] [--skip-single] [--repeat 1]
       [--no-dictionary] [--cold]

The graph (power-law activity, graphs.generate, the coin-like workload's by
default; with `--hub-share`, one planted source holds that share of the
edges) is written as a Parquet dataset of 1M-edge files. Then:

- the single machine: a fresh process reads the dataset and makes two calls
  of tarnwick.collect_all_negatives_by_timestamp (the time is the faster,
  warm as the Dask path's) and one of the seeded entry,
  tarnwick_sample.sample_negatives (seed 1), on all CPUs; their times and
  the process's peak RSS;
- the Dask path: a LocalCluster of `--workers` worker processes (one thread
  each, `--memory-limit` each, on 127.0.0.1) reads the dataset, samples it
  with tarnwick_sample.distributed.sample_negatives (seed 1) and writes the
  rows with to_parquet (never .compute(); with `--no-dictionary`, with
  use_dictionary=False, as docs/recipes/dask.md suggests), after a first
  run of the same with seed 2 that warms the workers (their imports, their
  first memory; `--cold` skips it, and the time is the first run's); its
  time, each
  worker's peak RSS, whether any worker was restarted, the workers' time by
  kind of task, and the size of the output;
- with `--check`, the Dask rows are read back and compared with the seeded
  single-machine rows (a 64-bit digest per positive edge);
- with `--tasks`, the memory each kind of task adds to a process: a fresh
  process runs the same pipeline on Dask's synchronous scheduler (on the
  first `--task-edges` edges) and records, for every task, the peak RSS it
  added and the nodes, links and negatives it held.

With `--repeat N`, the single machine and the Dask path run N times,
alternating (a fresh process and a fresh cluster each time), and the
figures are the medians, with the ratio of the Dask path's time to the
single call's: on a shared machine the two then see the same load.

Everything is written under `--folder` (default: a temporary folder),
removed at the end unless `--keep`.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import graphs  # noqa: E402

FILE_EDGES = 1_000_000
SEED = 1

# A 64-bit digest of each row of an N x n array of negatives.
DIGEST = """
import numpy as np
def digest(rows, order=None):
    # Block by block: the rows in 64-bit words would take 16 bytes a negative.
    weights = np.uint64(0x9E3779B97F4A7C15) ** np.arange(1, rows.shape[1] + 1, dtype=np.uint64)
    out = np.empty(len(rows), dtype=np.uint64)
    for start in range(0, len(rows), 1 << 20):
        block = rows[start : start + (1 << 20)] if order is None else rows[order[start : start + (1 << 20)]]
        out[start : start + len(block)] = (block.astype(np.uint64) * weights).sum(axis=1, dtype=np.uint64)
    return out
"""

SINGLE = (
    DIGEST
    + """
import json, sys, time
import pyarrow.parquet as pq
import tarnwick
from tarnwick_sample.seeded import sample_rows
table = pq.read_table(sys.argv[1])
args = [table.column(c).to_numpy() for c in ("source", "target", "timestamp")]
del table
directed, n = sys.argv[2] == "1", int(sys.argv[3])
calls = []
for _ in range(1 if sys.argv[6] == "cold" else 2):
    start = time.perf_counter()
    sources, targets = tarnwick.collect_all_negatives_by_timestamp(*args, directed, n)
    calls.append(time.perf_counter() - start)
    del sources, targets
seconds = min(calls)
start = time.perf_counter()
rows = sample_rows(*args, is_directed=directed, num_negatives_per_positive=n, seed=int(sys.argv[4]))
seeded = time.perf_counter() - start
if sys.argv[5]:
    order = np.argsort(rows.positives)
    np.save(sys.argv[5], digest(rows.targets.reshape(-1, n), order))
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))
result = {"seconds": seconds, "calls": calls, "seeded_seconds": seeded, "peak": peak, "negatives": len(rows.targets)}
print(json.dumps(result))
"""
)


def run_single(args: argparse.Namespace, edges_folder: str, digests: str) -> dict:
    """The single machine in a fresh process: its call's and the seeded
    entry's times and its peak RSS."""
    out = subprocess.run(
        [
            sys.executable,
            "-c",
            SINGLE,
            edges_folder,
            "0" if args.undirected else "1",
            str(args.n),
            str(SEED),
            digests,
            "cold" if args.cold else "warm",
        ],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    return json.loads(out.splitlines()[-1])


def _seconds(values: list[float]) -> str:
    return ", ".join(f"{v:.1f}" for v in values) + " s"


def peak_rss() -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))


def folder_bytes(path: str) -> int:
    return sum(os.path.getsize(os.path.join(root, name)) for root, _, names in os.walk(path) for name in names)


def make_graph(args: argparse.Namespace) -> graphs.Graph:
    graph = graphs.generate(args.edges, args.ids, args.timestamps)
    if args.hub_share > 0:
        # One source (the busiest id's neighbour in the range, so that it is
        # no other hub) takes the planted share of the edges, at random times.
        rng = np.random.default_rng(7)
        planted = rng.random(graph.num_edges) < args.hub_share
        hub = np.int32(args.ids // 2)
        graph.sources[planted] = hub
        loops = planted & (graph.targets == hub)
        graph.targets[loops] = (hub + 1) % args.ids
    return graph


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


def run_pipeline(args: argparse.Namespace, edges_folder: str, out_folder: str, seed: int) -> tuple[dict, int, int]:
    """Read, sample and write once on the current client: the line counts,
    and the input and result partitions."""
    import dask
    import dask.dataframe as dd

    from tarnwick_sample.distributed import sample_negatives

    edges = dd.read_parquet(edges_folder)
    negatives, counts = sample_negatives(
        edges,
        is_directed=not args.undirected,
        num_negatives_per_positive=args.n,
        seed=seed,
        max_source_links=args.max_source_links,
        return_counts=True,
    )
    written = negatives.to_parquet(
        out_folder,
        write_index=False,
        compute=False,
        **({"use_dictionary": False} if args.no_dictionary else {}),
    )
    _, lines = dask.compute(written, counts)
    return lines, edges.npartitions, negatives.npartitions


def run_dask(args: argparse.Namespace, edges_folder: str, out_folder: str) -> dict:
    import distributed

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
        client.wait_for_workers(args.workers)
        if args.pin:
            # One CPU per worker, before the native module starts its
            # threads: "W workers x 1 thread" on the native side too.
            for cpu, address in enumerate(sorted(client.scheduler_info()["workers"])):
                client.run(os.sched_setaffinity, 0, {cpu % os.cpu_count()}, workers=[address])
        pids = client.run(os.getpid)
        cold_seconds = None
        if not args.cold:
            # The same pipeline on another seed first, so that the timed run
            # finds the workers' modules imported, as a second call finds
            # the single machine's; nothing of it is cached, its keys differ.
            warm_folder = out_folder + ".warm"
            start = time.perf_counter()
            run_pipeline(args, edges_folder, warm_folder, SEED + 1)
            cold_seconds = time.perf_counter() - start
            shutil.rmtree(warm_folder, ignore_errors=True)
        start = time.perf_counter()
        with distributed.get_task_stream(client) as stream:
            lines, inputs, partitions = run_pipeline(args, edges_folder, out_folder, SEED)
        seconds = time.perf_counter() - start
        # Where the workers' time went, by the kind of task, and when each
        # kind ran (from its first start to its last end, after the start).
        busy: dict[str, float] = {}
        spans: dict[str, list[float]] = {}
        origin = min((p["start"] for t in stream.data for p in t["startstops"]), default=0.0)
        for task in stream.data:
            prefix = distributed.utils.key_split(task["key"])
            for part in task["startstops"]:
                if part["action"] == "compute":
                    busy[prefix] = busy.get(prefix, 0.0) + part["stop"] - part["start"]
                    span = spans.setdefault(prefix, [part["start"] - origin, part["stop"] - origin])
                    span[0] = min(span[0], part["start"] - origin)
                    span[1] = max(span[1], part["stop"] - origin)
        peaks = client.run(peak_rss)
        after = client.run(os.getpid)
        limits = {address: info["memory_limit"] for address, info in client.scheduler_info()["workers"].items()}
        return {
            "seconds": seconds,
            "cold_seconds": cold_seconds,
            "input_partitions": inputs,
            "partitions": partitions,
            "worker_peaks": sorted(peaks.values()),
            "restarted": len(set(pids.values()) - set(after.values())),
            "memory_limit": max(limits.values()),
            "counts": {k: int(v) for k, v in lines.items()},
            "task_seconds": dict(sorted(busy.items(), key=lambda item: -item[1])),
            "task_spans": {k: [round(a, 2), round(b, 2)] for k, (a, b) in sorted(spans.items(), key=lambda i: i[1])},
        }


def check_rows(out_folder: str, digests_path: str, n: int) -> dict:
    import pyarrow.parquet as pq

    namespace: dict = {}
    exec(DIGEST, namespace)
    expected = np.load(digests_path)
    table = pq.read_table(out_folder, columns=["positive", "negatives"])
    positives = table.column("positive").to_numpy()
    rows = table.column("negatives").combine_chunks().flatten().to_numpy().reshape(-1, n)
    del table
    order = np.argsort(positives)
    same = bool((positives[order] == np.arange(len(expected))).all()) and bool(
        (namespace["digest"](rows, order) == expected).all()
    )
    return {"rows": len(positives), "identical": same}


TASKS = """
import json, os, pickle, sys
import numpy as np, pandas as pd, dask
import dask.dataframe as dd
sys.path.insert(0, sys.argv[1])
import graphs
from tarnwick_sample import distributed as D
edges, ids, stamps, n, directed, share, bound = (float(a) for a in sys.argv[2:9])
folder = sys.argv[9]
graph = graphs.generate(int(edges), int(ids), int(stamps))
if share > 0:
    rng = np.random.default_rng(7)
    planted = rng.random(graph.num_edges) < share
    hub = np.int32(int(ids) // 2)
    graph.sources[planted] = hub
frame = dd.from_pandas(
    pd.DataFrame({"source": graph.sources, "target": graph.targets, "timestamp": graph.timestamps}),
    npartitions=max(1, int(edges) // 1_000_000), sort=False)
del graph
largest = {}
def watched(name, function, size):
    def run(*args):
        held = size(*args)
        if held["weight"] >= largest.get(name, ({"weight": -1},))[0]["weight"]:
            largest[name] = (held, args)
        return function(*args)
    return run
def sampled(pieces, graph, *rest):
    flags = np.concatenate([piece["flags"] for piece in pieces])
    kind = flags >> 3
    links = int((kind == 0).sum())
    chosen = int(((kind == 0) & ((flags & 2) != 0)).sum())
    return {"weight": links, "links": links, "history": int((kind == 2).sum()), "negatives": chosen * int(n),
            "graph_nodes": len(graph.ids)}
D._sample_owners = watched("sample", D._sample_owners, sampled)
D._link_copies = watched("link copies", D._link_copies,
                         lambda e, *r: {"weight": len(e.sources), "edges": len(e.sources)})
def rows(pieces):
    return sum(len(piece["id"]) for piece in pieces)
D._node_shard = watched("node table", D._node_shard, lambda f, r: {"weight": rows(f), "rows": rows(f)})
D._ranked = watched("ranking", D._ranked, lambda f, s: {"weight": rows(f), "nodes": rows(f)})
D._first_links = watched("first links", D._first_links,
                         lambda e, *r: {"weight": len(e.sources), "edges": len(e.sources)})
D._graph = watched("id table", D._graph, lambda p, s: {"weight": int(s[-1]), "nodes": int(s[-1])})
result = D.sample_negatives(frame, is_directed=bool(directed), num_negatives_per_positive=int(n), seed=1,
                            max_source_links=int(bound) or None)
result.to_parquet(os.path.join(folder, "out"), write_index=False, compute=False).compute(scheduler="sync")
tasks = {}
for name, (held, args) in largest.items():
    path = os.path.join(folder, name.replace(" ", "_") + ".pickle")
    with open(path, "wb") as f:
        pickle.dump(args, f, protocol=5)
    tasks[name] = {"held": held, "path": path}
    if name == "sample":
        table = args[1]
        tasks[name]["graph_bytes"] = int(table.ids.nbytes + table.step_ts.nbytes + table.step_index.nbytes
                                         + table.index_of.nbytes
                                         + (0 if table.sorted_ids is None else table.sorted_ids.nbytes))
        tasks[name]["graph_steps"] = len(table.step_ts)
print(json.dumps(tasks))
"""

# One task alone in a fresh process: the peak RSS it adds to what its
# inputs hold.
TASK = """
import json, pickle, sys, time
from tarnwick_sample import distributed as D
function = {"sample": D._sample_owners, "link copies": D._link_copies, "node table": D._node_shard,
            "ranking": D._ranked, "first links": D._first_links, "id table": D._graph}[sys.argv[1]]
with open(sys.argv[2], "rb") as f:
    args = pickle.load(f)
def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
start = time.perf_counter()
function(*args)
print(json.dumps({"added": status("VmHWM") - before, "seconds": time.perf_counter() - start}))
"""


def task_memory(args: argparse.Namespace, folder: str) -> dict:
    """What the largest task of each kind adds to a fresh process, and what
    it held."""
    edges = min(args.edges, args.task_edges)
    tasks = json.loads(
        subprocess.run(
            [
                sys.executable,
                "-c",
                TASKS,
                os.path.dirname(os.path.abspath(__file__)),
                str(edges),
                str(min(args.ids, max(1, args.ids * edges // args.edges))),
                str(min(args.timestamps, edges)),
                str(args.n),
                "0" if args.undirected else "1",
                str(args.hub_share),
                str(args.max_source_links or 0),
                folder,
            ],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.splitlines()[-1]
    )
    for name, task in tasks.items():
        out = subprocess.run(
            [sys.executable, "-c", TASK, name, task.pop("path")], capture_output=True, text=True, check=True
        ).stdout
        task.update(json.loads(out.splitlines()[-1]))
    return {"edges": edges, **tasks}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--edges", type=int, default=20_000_000)
    parser.add_argument("--ids", type=int, default=1_000_000)
    parser.add_argument("--timestamps", type=int, default=1_000_000)
    parser.add_argument("-n", type=int, default=20)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--memory-limit", default="4GiB")
    parser.add_argument("--hub-share", type=float, default=0.0, help="share of the edges of one planted source")
    parser.add_argument("--max-source-links", type=int, default=None)
    parser.add_argument("--undirected", action="store_true")
    parser.add_argument("--pin", action="store_true", help="pin each worker to one CPU (its native threads too)")
    parser.add_argument("--check", action="store_true", help="compare the rows with the seeded single machine")
    parser.add_argument("--tasks", action="store_true", help="measure what each kind of task adds to a process")
    parser.add_argument("--task-edges", type=int, default=4_000_000)
    parser.add_argument("--folder")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--skip-single", action="store_true", help="do not time the single-machine call")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each, alternating; the medians are shown")
    parser.add_argument("--no-dictionary", action="store_true", help="write the Parquet output without dictionaries")
    parser.add_argument("--cold", action="store_true", help="time first runs: no warm-up run or second call")
    args = parser.parse_args()

    folder = args.folder or tempfile.mkdtemp(prefix="tarnwick-dask-bench.")
    os.makedirs(folder, exist_ok=True)
    edges_folder = os.path.join(folder, "edges")
    out_folder = os.path.join(folder, "negatives")
    digests = os.path.join(folder, "digests.npy") if args.check else ""
    try:
        start = time.perf_counter()
        graph = make_graph(args)
        write_dataset(graph, edges_folder)
        busiest = int(np.bincount(graph.sources - graph.sources.min()).max())
        print(
            f"graph: {graph.num_edges:,} edges, {graph.distinct_nodes():,} nodes, "
            f"{graph.distinct_timestamps():,} timestamps, busiest source {busiest:,} edges, n = {args.n} "
            f"({'undirected' if args.undirected else 'directed'}); written in {time.perf_counter() - start:.1f} s",
            flush=True,
        )
        del graph
        result: dict = {"edges": args.edges, "n": args.n, "workers": args.workers}
        singles: list[dict] = []
        dasks: list[dict] = []
        for _ in range(max(1, args.repeat)):
            if not args.skip_single or args.check:
                singles.append(run_single(args, edges_folder, digests))
            shutil.rmtree(out_folder, ignore_errors=True)
            dasks.append(run_dask(args, edges_folder, out_folder))
            dasks[-1]["output_bytes_on_disk"] = folder_bytes(out_folder)
        if singles:
            single = dict(singles[0])
            for field in ("seconds", "seeded_seconds", "peak"):
                single[field] = statistics.median(s[field] for s in singles)
            single["runs"] = [s["seconds"] for s in singles]
            result["single"] = single
            print(
                f"single machine: {single['seconds']:.1f} s (seeded entry {single['seeded_seconds']:.1f} s), "
                f"peak RSS {single['peak'] / 2**30:.2f} GiB"
                + (f"; runs {_seconds(single['runs'])}" if len(singles) > 1 else ""),
                flush=True,
            )
        # The figures of the run of median time.
        dask_result = sorted(dasks, key=lambda d: d["seconds"])[len(dasks) // 2]
        dask_result["runs"] = [d["seconds"] for d in dasks]
        negatives = args.edges * args.n
        result["dask"] = dask_result
        peaks = ", ".join(f"{p / 2**30:.2f}" for p in dask_result["worker_peaks"])
        print(
            f"dask: {dask_result['seconds']:.1f} s on {args.workers} workers "
            f"(memory_limit {dask_result['memory_limit'] / 2**30:.2f} GiB each), "
            f"{dask_result['input_partitions']} input and {dask_result['partitions']} result partitions; "
            f"{dask_result['restarted']} workers restarted; peak RSS per worker {peaks} GiB; "
            f"output {negatives:,} negatives, {dask_result['output_bytes_on_disk'] / 2**30:.2f} GiB of Parquet"
            + (f"; runs {_seconds(dask_result['runs'])}" if len(dasks) > 1 else ""),
            flush=True,
        )
        if singles:
            print(f"dask / single machine: {dask_result['seconds'] / single['seconds']:.2f}x", flush=True)
        tasks = ", ".join(f"{k} {v:.1f} s" for k, v in list(dask_result["task_seconds"].items())[:10])
        print(f"dask: worker time by task: {tasks}", flush=True)
        spans = ", ".join(f"{k} {a:.1f}-{b:.1f}" for k, (a, b) in dask_result["task_spans"].items() if b - a > 0.2)
        print(f"dask: when each kind of task ran (s): {spans}", flush=True)
        if args.check:
            result["check"] = check_rows(out_folder, digests, args.n)
            print(f"check: {result['check']}", flush=True)
        if args.tasks:
            result["tasks"] = task_memory(args, folder)
            for name, task in result["tasks"].items():
                if name != "edges":
                    print(f"tasks: {name}: {task}", flush=True)
        print(json.dumps(result))
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    np.seterr(all="raise")
    main()
