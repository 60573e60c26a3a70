"""Plots the scaling series of a run.py JSON file: wall time against the
node id range, log-log, one line per module and series.

Usage: python bench/plot.py RESULTS.json [-o bench/results/scaling.png]
"""

from __future__ import annotations

import argparse
import json
import math
import os

DEFAULT_OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results", "scaling.png")


def plot(results: dict, output: str) -> bool:
    """Writes the figure; False when the results hold no scaling series."""
    records = [r for r in results["cases"] if r.get("series") and "nodes" in r]
    if not records:
        return False
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    modules = results["meta"]["modules"]
    names = {"current": "current", "earlier": "earlier"}
    for role, info in modules.items():
        if info.get("sha"):
            names[role] += f" ({info['sha'][:7]})"
    series = list(dict.fromkeys(r["series"] for r in records))
    # Colour tells the modules apart, the marker the series.
    colours = {"current": "tab:blue", "earlier": "tab:red"}
    markers = "osD^v<>"

    fig, ax = plt.subplots(figsize=(7, 4.5), dpi=120)
    for s_index, name in enumerate(series):
        marker = markers[s_index % len(markers)]
        for role, style in (("current", "-"), ("earlier", "--")):
            if role not in modules:
                continue
            colour = colours[role]
            measured, estimated, timeouts = [], [], []
            for r in sorted((r for r in records if r["series"] == name), key=lambda r: r["nodes"]):
                cell = r.get(role, {})
                if cell.get("status") == "ok":
                    measured.append((r["nodes"], cell["wall"]))
                elif cell.get("status") == "extrapolated":
                    estimated.append((r["nodes"], cell["wall"]))
                elif cell.get("status") == "timeout" and not cell.get("skipped"):
                    timeouts.append((r["nodes"], cell["after"]))
            if measured:
                xs, ys = zip(*measured, strict=False)
                ax.plot(xs, ys, style, marker=marker, color=colour, label=f"{names[role]}, {name}")
            if estimated:
                xs, ys = zip(*estimated, strict=False)
                ax.plot(
                    xs,
                    ys,
                    linestyle="none",
                    marker=marker,
                    mfc="none",
                    color=colour,
                    label=f"{names[role]}, {name}: extrapolated",
                )
            if timeouts:
                xs, ys = zip(*timeouts, strict=False)
                ax.plot(
                    xs,
                    ys,
                    linestyle="none",
                    marker="^",
                    mfc="none",
                    color=colour,
                    label=f"{names[role]}, {name}: timed out (lower bound)",
                )
    ax.set_xscale("log")
    ax.set_yscale("log")
    plain = matplotlib.ticker.FuncFormatter(lambda value, _: f"{value:g}")

    def two_and_five(value, _):
        mantissa = round(value / 10 ** math.floor(math.log10(value)), 6)
        return f"{value:g}" if mantissa in (2, 5) else ""

    for axis, (low, high) in ((ax.xaxis, ax.get_xlim()), (ax.yaxis, ax.get_ylim())):
        axis.set_major_formatter(plain)
        # Under two decades the powers of ten alone leave the axis unreadable.
        short = math.log10(high / low) < 2
        axis.set_minor_formatter(
            matplotlib.ticker.FuncFormatter(two_and_five) if short else matplotlib.ticker.NullFormatter()
        )
    ax.set_xlabel("node id range")
    ax.set_ylabel("wall time per call (s)")
    first = records[0]
    ax.set_title(f"Wall time against nodes (n={first['n']}, percentage {first['percentage']:g})")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    fig.savefig(output)
    plt.close(fig)
    return True


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("results", help="JSON written by run.py --json")
    parser.add_argument(
        "-o", "--output", default=DEFAULT_OUTPUT, help="PNG to write (default bench/results/scaling.png)"
    )
    args = parser.parse_args()
    with open(args.results) as f:
        results = json.load(f)
    if not plot(results, args.output):
        raise SystemExit("no scaling series in these results (run the scaling-* workloads)")
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
