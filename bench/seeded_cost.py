"""What seeded draws cost: the seeded entry (tarnwick_sample.sample_negatives)
against the unseeded function, of this tree and of an earlier revision, on
the same cases, with the bench's method (run.py): every figure the median of
--repeat fresh processes, each the best of a first and --warm more calls,
the three kinds of process alternating, pinned with --cpus.

Example:
  python bench/seeded_cost.py --against b5224c1 --cpus 1,8 tiny-batches review-like dense-history coin-like
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import launch
import revisions
import run
import workloads as wl


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("patterns", nargs="*", default=["tiny-batches", "review-like", "dense-history", "coin-like"])
    parser.add_argument("--against", metavar="REV", help="also time the function of this git revision")
    parser.add_argument("--cpus", type=run.parse_cpus, default=[None], help="CPU counts, e.g. 1,8")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--warm", type=int, default=2)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--timeout", type=float, default=600.0)
    args = parser.parse_args(argv)

    current = revisions.Module("current", None, None, None)
    kinds = [("seeded", "seeded", current), ("function", "call", current)]
    if args.against:
        kinds.append((f"function@{args.against}", "call", revisions.build(args.against, "earlier")))
    selected = wl.select(wl.build(scale=args.scale), args.patterns)
    print("| case | CPUs | " + " | ".join(k for k, _, _ in kinds) + " | seeded / function | "
          + (f"seeded / {kinds[-1][0]} | " if args.against else "") + "seeded bytes a negative |")
    print("|" + "---|" * (4 + len(kinds) + (1 if args.against else 0)))
    for workload in selected:
        for case in workload.cases:
            for cpus in args.cpus:
                walls: dict[str, list[float]] = {k: [] for k, _, _ in kinds}
                peaks = []
                for _ in range(args.repeat):
                    for label, what, module in kinds:
                        result = launch.run_child(what, case, module, args.timeout, 0, args.warm, cpus)
                        if result["status"] != "ok":
                            raise SystemExit(f"{case.name} {label}: {result}")
                        walls[label].append(result["wall"])
                        if what == "seeded" and result.get("peak_added") is not None:
                            peaks.append(result["peak_added"] / result["negatives"])
                med = {k: statistics.median(v) for k, v in walls.items()}
                cells = [f"{med[k]:.3f} s" for k, _, _ in kinds]
                cells.append(f"{med['seeded'] / med['function']:.3f}x")
                if args.against:
                    cells.append(f"{med['seeded'] / med[kinds[-1][0]]:.3f}x")
                cells.append(f"{statistics.median(peaks):.1f}" if peaks else "-")
                print(f"| {case.name} | {launch.cpu_label(cpus)} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
