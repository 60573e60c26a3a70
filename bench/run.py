"""Benchmarks of tarnwick.collect_all_negatives_by_timestamp.

Runs workloads (synthetic graphs, and the real graph ../shared/data/CollegeMsg.txt
when present) and prints one row per case and CPU count: its size, the
call's wall time (and its first call's), negatives per second, the peak
memory the call added, and the ratio of the time to a floor measured in the
same run, NumPy drawing as many int32 targets (Generator.integers) and
repeating the sources (np.repeat).

The method: every figure is the median of --repeat fresh processes (3). In
each process the call runs once, then --warm more times (2), and its time is
the best of them; the floor's likewise. Peak memory is that of the first
call. Outputs are allocated afresh by every call, and no allocator setting
is made. The first call's time is shown beside the figure, since a user who
makes one call per process sees that one.

With --cpus 1,2 every case runs with each CPU count (the child is pinned
before it starts, so the module's thread pool sizes itself from it), and a
second table gives the speed-up. With --against REV the module built from
that git revision runs the same cases, alternating with the current one, and
the tables add its times and the ratio of the two. The summary at the end
says which of the project's targets are met.

Examples:
  python bench/run.py --list
  python bench/run.py review-like 'flat-in-nodes*'
  python bench/run.py --cpus 1,2 --against main tiny-batches review-like
  python bench/run.py scaling-20k --against a84f733 --previous-max-work 1e9 --json bench/results/scaling.json --plot
  python bench/run.py --scale 0.01 --repeat 1 --warm 0     # a quick smoke run
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import launch
import numpy as np
import revisions
import tables
import targets as targets_
import workloads as wl

DEFAULT_PLOT = os.path.join(wl.REPO_ROOT, "bench", "results", "scaling.png")


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("patterns", nargs="*", help="workload or case names, globs allowed (default: all)")
    parser.add_argument("--list", action="store_true", help="list the workloads and their cases, then exit")
    parser.add_argument(
        "--repeat", type=int, default=3, metavar="K",
        help="fresh processes per case, module and CPU setting (default 3)",
    )  # fmt: skip
    parser.add_argument(
        "--warm", type=int, default=2, metavar="W",
        help="calls after the first in each process; its time is the best of all 1 + W (default 2)",
    )  # fmt: skip
    parser.add_argument(
        "--stat", choices=("median", "best"), default="median",
        help="figure over the K processes (default median)",
    )  # fmt: skip
    parser.add_argument(
        "--cpus", metavar="LIST", type=parse_cpus, default=[None],
        help="CPU counts to run every case with, e.g. 1,2: each child is pinned to the first CPUs this run may "
        "use, and a speed-up table compares the fewest with the most (default: no pinning)",
    )  # fmt: skip
    parser.add_argument(
        "--timeout", type=float, default=180.0, metavar="S", help="per-call timeout in seconds (default 180)"
    )
    parser.add_argument(
        "--against", metavar="REV", help="also run the module built from this git revision, side by side"
    )
    parser.add_argument(
        "--current", metavar="REV", help="build the current module from this revision (default: the installed module)"
    )
    parser.add_argument(
        "--previous-max-work", type=float, metavar="W",
        help="do not run the earlier module on cases with edges x nodes above W (default: no limit; 1e9 suits "
        "a84f733, whose calls cost O(edges x nodes))",
    )  # fmt: skip
    parser.add_argument(
        "--extrapolate", action="store_true",
        help="estimate the earlier module's time from prefixes on every case it does not run or times out on "
        "(always done for vs-previous)",
    )  # fmt: skip
    parser.add_argument(
        "--extrapolate-budget", type=float, default=30.0, metavar="S",
        help="longest prefix run when extrapolating, in seconds (default 30)",
    )  # fmt: skip
    parser.add_argument(
        "--scale", type=float, default=1.0,
        help="multiply the generated graphs' edges, nodes and timestamps (quick runs; the real graph stays whole)",
    )  # fmt: skip
    parser.add_argument(
        "--shuffled", action="store_true", help="give the generated edges in random order, not sorted by time"
    )
    parser.add_argument("--seed", type=int, default=0, help="seed of the generated graphs and the floor (default 0)")
    parser.add_argument("--markdown", action="store_true", help="print the table and the summary as Markdown")
    parser.add_argument("--json", metavar="PATH", help="write all results to this JSON file")
    parser.add_argument(
        "--plot", nargs="?", const=DEFAULT_PLOT, metavar="PNG",
        help=f"plot the scaling series (default path {os.path.relpath(DEFAULT_PLOT, wl.REPO_ROOT)})",
    )  # fmt: skip
    args = parser.parse_args(argv)
    if args.repeat < 1 or args.timeout <= 0 or args.scale <= 0:
        parser.error("--repeat, --timeout and --scale must be positive")
    if args.warm < 0:
        parser.error("--warm must not be negative")
    if any(c is not None and c > len(launch.ALLOWED_CPUS) for c in args.cpus):
        allowed = launch.ALLOWED_CPUS
        parser.error(f"--cpus: this run may use {len(allowed)} CPUs ({','.join(map(str, allowed))})")
    return args


def parse_cpus(text: str) -> list[int]:
    """"1,2" -> [1, 2]: distinct positive counts, ascending (the last is the
    setting the targets are judged at)."""
    try:
        counts = sorted({int(part) for part in text.split(",")})
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of CPU counts: {text!r}") from None
    if not counts or counts[0] < 1:
        raise argparse.ArgumentTypeError("CPU counts must be positive")
    return counts


def main(argv=None) -> None:
    args = parse_args(argv)
    all_workloads = wl.build(args.scale, args.seed, args.shuffled)
    if args.list:
        for w in all_workloads:
            print(f"{w.name}: {w.description}" + (f" (skipped: {w.missing})" if w.missing else ""))
            if len(w.cases) > 1:
                print("    " + " ".join(c.name for c in w.cases))
        return
    selected = wl.select(all_workloads, args.patterns)
    if not selected:
        raise SystemExit(f"error: no workload matches {' '.join(args.patterns)} (see --list)")

    modules = {
        "current": revisions.build(args.current, "current")
        if args.current
        else revisions.Module("current", None, None, None)
    }
    if args.against:
        modules["earlier"] = revisions.build(args.against, "earlier")
    files = {role: launch.describe_module(m) for role, m in modules.items()}
    for role, m in modules.items():
        launch.log(f"{role} module: {m.label}: {files[role]}")

    records, skipped, timed_out = [], [], set()
    started = time.time()
    for workload in selected:
        if workload.missing:
            skipped.append(f"{workload.name} skipped: {workload.missing}")
            launch.log(skipped[-1])
            continue
        launch.log(f"{workload.name}: {workload.description}")
        for case in workload.cases:
            records.append(launch.run_case(case, workload, modules, args, timed_out))

    with_earlier = "earlier" in modules
    header, rows = tables.table(records, with_earlier)
    speedups = tables.speedup_table(records, with_earlier)
    targets = targets_.check_targets(selected, records, with_earlier)
    notes = skipped + [f"{r['name']}: {note}" for r in records for note in r["notes"]]
    errors = [
        f"{r['name']}: {role}: {r[role]['message']}"
        for r in records
        for role in ("floor", "current", "earlier")
        if r.get(role, {}).get("status") == "error"
    ]

    print(
        f"tarnwick benchmarks, {datetime.date.today()}, {os.cpu_count()} CPUs, "
        f"Python {platform.python_version()}, NumPy {np.__version__}"
    )
    print(f"current: {modules['current'].label}" + (f"; earlier: {modules['earlier'].label}" if with_earlier else ""))
    floor_calls = 1 + args.warm
    print(
        f"{args.stat} of {args.repeat} fresh process{'es' if args.repeat != 1 else ''} per cell; in each, "
        f"the best of a first call and {args.warm} warm one{'s' if args.warm != 1 else ''} "
        f"(the floor: best of {floor_calls}); peak memory of the first call; "
        f"timeout {args.timeout:g} s per call" + (f"; scale {args.scale:g}" if args.scale != 1 else "")
    )
    print(
        "CPUs: "
        + ", ".join(
            f"{launch.cpu_count(c)} (pinned)" if c is not None else f"all {len(launch.ALLOWED_CPUS)} this run may use"
            for c in args.cpus
        )
        + f"; the machine has {os.cpu_count()}"
    )
    print()
    print(tables.render(header, rows, args.markdown))
    if speedups:
        print()
        print("Speed-up from the fewest to the most CPUs:" + ("\n" if args.markdown else ""))
        print(tables.render(*speedups, args.markdown))
    if notes or errors:
        print()
        print("Notes:" if not args.markdown else "Notes:\n")
        for note in notes + errors:
            print(("- " if args.markdown else "  ") + note)
    if targets:
        print()
        scaled = f" (at --scale {args.scale:g}; the targets are meant for the full sizes)" if args.scale != 1 else ""
        print(f"Targets{scaled}:" + ("\n" if args.markdown else ""))
        print(tables.render_targets(targets, args.markdown))
    launch.log(f"done in {time.time() - started:.0f} s")

    results = {
        "meta": {
            "date": datetime.datetime.now().isoformat(timespec="seconds"),
            "cpus": os.cpu_count(),
            "allowed_cpus": launch.ALLOWED_CPUS,
            "python": platform.python_version(),
            "numpy": np.__version__,
            "modules": {
                role: {"rev": m.rev, "sha": m.sha, "file": files[role], "label": m.label} for role, m in modules.items()
            },
            "args": vars(args),
        },
        "cases": records,
        "targets": targets,
        "notes": notes + errors,
    }
    if args.json:
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
        launch.log(f"results written to {args.json}")
    if args.plot:
        import plot

        if plot.plot(results, args.plot):
            launch.log(f"plot written to {args.plot}")
        else:
            launch.log("no scaling series among the results: no plot")


if __name__ == "__main__":
    main()
