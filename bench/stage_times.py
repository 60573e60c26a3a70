"""Where one call's time goes, stage by stage.

Builds the module with CMake's TARNWICK_STAGE_TIMES (every call then writes
one line of stage times to stderr) from the working tree, or from a git
revision with --rev, into build/stage-times/<name>/site, once. Then, for each
workload case and each CPU setting, one fresh process (pinned to the first k
CPUs before it starts, as bench/run.py pins) makes the call once, then
--warm more times; each stage's figure is the median over the warm calls.
Prints one Markdown table per case: each stage's wall time in ms and its
share of the call, at every CPU setting.

Stages overlap where the call overlaps them: "windows" is the wall time of
the windows of small batches, during which the threads walk one window
("window_walk", on the calling thread's clock) while the next one is taken
and grouped ("window_group", on the thread that groups it); the grouping
costs the call only what it adds beyond the walk. "window_heavy" is the
time of the walks of each window's heaviest node (its first slot): one
thread's, which bounds the window's walk from below. "batches" (large batches,
source by source) splits into batch_plan, batch_draw and batch_fold.
"system" is the kernel's processor time during the call, on all threads:
the first touch (page faults) of the fresh output, with "faults" their
count, and at several CPUs the idle threads of the pool yielding; "other"
is the call's wall time outside the named top-level stages.

Examples:
  python bench/stage_times.py tiny-batches review-like --cpus 1,8
  python bench/stage_times.py --rev main tiny-batches-n1
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tarfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import revisions
import workloads as wl

ROOT = os.path.join(wl.REPO_ROOT, "build", "stage-times")
BENCH = os.path.dirname(os.path.abspath(__file__))
#: The call's top-level stages, which do not overlap one another.
TOP = ["copy", "sort", "numbering", "allocate", "windows", "batches", "lines"]
#: Shown under their top-level stage.
PARTS = {
    "windows": ["window_walk", "window_group", "window_heavy"],
    "batches": ["batch_plan", "batch_draw", "batch_fold"],
}

CHILD = r"""
import json, os, sys
sys.path.insert(0, {bench!r})
import graphs
params = json.loads(sys.argv[1])
# Generated here, as bench/run.py's processes do: a graph loaded from a
# file leaves the process a small heap, from which every call's buffers
# come back from the kernel (page faults) and the setup takes twice as long.
graph = graphs.load(params["graph"])
sources, targets, timestamps = graph.sources, graph.targets, graph.timestamps
import tarnwick
assert tarnwick.__file__.startswith(sys.argv[2]), tarnwick.__file__
devnull = os.open(os.devnull, os.O_WRONLY)
os.dup2(devnull, 1)
for _ in range(1 + params["warm"]):
    result = tarnwick.collect_all_negatives_by_timestamp(
        sources, targets, timestamps, params["directed"], params["n"], params["percentage"])
    del result
"""


def build(rev: str | None) -> str:
    """The site folder of the stage-timing module of `rev` (None: the working tree)."""
    if rev is None:
        name, src = "worktree", wl.REPO_ROOT
    else:
        sha = subprocess.run(
            ["git", "rev-parse", "--verify", f"{rev}^{{commit}}"],
            cwd=wl.REPO_ROOT,
            check=True,
            capture_output=True,
            text=True,
        ).stdout.strip()
        name, src = sha[:12], os.path.join(ROOT, sha[:12], "src")
    root = os.path.join(ROOT, name)
    site = os.path.join(root, "site")
    stamp = os.path.join(root, "built")
    if rev is not None and os.path.exists(stamp):
        return site
    if rev is not None:
        shutil.rmtree(src, ignore_errors=True)
        os.makedirs(src)
        archive = subprocess.Popen(["git", "archive", "--format=tar", sha], cwd=wl.REPO_ROOT, stdout=subprocess.PIPE)
        with tarfile.open(fileobj=archive.stdout, mode="r|") as tar:
            tar.extractall(src)
        if archive.wait() != 0:
            raise SystemExit(f"error: git archive {rev} failed")
    shutil.rmtree(site, ignore_errors=True)
    print(f"building the stage-timing module of {rev or 'the working tree'} into {site}...", file=sys.stderr)
    env = dict(os.environ)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    command = [
        sys.executable, "-m", "pip", "install", "--quiet", "--no-deps", "--no-warn-script-location",
        "--target", site, "-C", f"build-dir={os.path.join(root, 'build')}",
        "-C", "cmake.define.TARNWICK_STAGE_TIMES=ON", src,
    ]  # fmt: skip
    if subprocess.run(command, env=env).returncode != 0:
        raise SystemExit("error: the stage-timing build failed")
    with open(stamp, "w") as f:
        f.write("built\n")
    return site


def run_case(site: str, case: wl.Case, cpus: int | None, warm: int) -> dict[str, float]:
    """Median stage figures of the warm calls (ms; faults as a count)."""
    import json

    params = {"graph": case.graph, "n": case.n, "percentage": case.percentage, "directed": case.directed, "warm": warm}
    allowed = sorted(os.sched_getaffinity(0))
    chosen = allowed if cpus is None else allowed[:cpus]
    env = revisions.Module("stages", "", "", site).env()
    result = subprocess.run(
        [sys.executable, "-c", CHILD.format(bench=BENCH), json.dumps(params), site],
        env=env,
        capture_output=True,
        text=True,
        preexec_fn=lambda: os.sched_setaffinity(0, chosen),
    )
    if result.returncode != 0:
        raise SystemExit(
            f"error: {case.name} at {cpus or 'all'} CPUs failed (exit {result.returncode}):\n{result.stderr}"
        )
    calls = []
    for line in result.stderr.splitlines():
        if line.startswith("tarnwick-stages "):
            calls.append({k: int(v) for k, v in (field.split("=") for field in line.split()[1:])})
    calls = calls[1:] if len(calls) > 1 else calls
    figures = {}
    for key in calls[0]:
        value = statistics.median(c[key] for c in calls)
        if key.endswith("_ns"):
            figures[key[:-3]] = value / 1e6
        elif key.endswith("_us"):
            figures[key[:-3]] = value / 1e3
        else:
            figures[key] = value
    figures["other"] = figures["total"] - sum(figures[s] for s in TOP)
    return figures


def table(case: wl.Case, columns: list[tuple[str, dict[str, float]]]) -> str:
    head = "| stage | " + " | ".join(f"{label} ms | share" for label, _ in columns) + " |"
    rule = "|---|" + "---:|---:|" * len(columns)
    rows = [f"**{case.name}** ({case.n} per edge, {'directed' if case.directed else 'undirected'})", "", head, rule]

    def row(name: str, key: str) -> str:
        cells = []
        for _, figures in columns:
            value = figures.get(key)
            if value is None:  # a stage the timed revision does not record
                cells.append("– | –")
                continue
            cells.append(f"{value:.1f} | {100 * value / figures['total']:.0f}%")
        return f"| {name} | " + " | ".join(cells) + " |"

    rows.append(row("**call**", "total"))
    for stage in [*TOP, "other"]:
        rows.append(row(stage, stage))
        for part in PARTS.get(stage, []):
            rows.append(row(f"&nbsp;&nbsp;{part}", part))
    rows.append(row("system (kernel)", "system"))
    rows.append("| faults | " + " | ".join(f"{figures['faults']:.0f} | " for _, figures in columns) + " |")
    return "\n".join(rows)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("patterns", nargs="*", help="workloads or cases (globs), as bench/run.py takes them")
    parser.add_argument("--rev", help="time this git revision's module instead of the working tree's")
    parser.add_argument("--cpus", default="1,all", help="CPU counts, comma-separated; 'all' for no pinning")
    parser.add_argument("--warm", type=int, default=3, help="calls after the first, whose median is shown")
    parser.add_argument("--scale", type=float, default=1.0, help="scale every graph (a quick run: 0.01)")
    args = parser.parse_args()
    settings = [None if c == "all" else int(c) for c in args.cpus.split(",")]
    site = build(args.rev)
    for workload in wl.select(wl.build(scale=args.scale), args.patterns):
        for case in workload.cases:
            columns = []
            for cpus in settings:
                label = f"{len(os.sched_getaffinity(0)) if cpus is None else cpus} CPU"
                print(f"{case.name} at {label}...", file=sys.stderr, flush=True)
                columns.append((label, run_case(site, case, cpus, args.warm)))
            print(table(case, columns))
            print(flush=True)


if __name__ == "__main__":
    main()
