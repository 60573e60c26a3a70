"""Draws the figure of the Concepts page: source 1 of the worked example at
its three timestamps, with its history, its current neighbours and the two
pools its negatives are drawn from. Run by conf.py at every build; writes
docs/_generated/pools.svg. The edges are the worked example's."""

from __future__ import annotations

import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.patches import Patch  # noqa: E402

# (source, target, timestamp): the worked example of concepts.md.
EDGES = [
    (1, 2, 10), (1, 3, 10), (4, 5, 10), (7, 8, 10),
    (1, 3, 20), (1, 4, 20), (2, 6, 20), (8, 9, 20),
    (1, 2, 30), (1, 5, 30), (6, 10, 30),
]  # fmt: skip
SOURCE = 1
OUTPUT = pathlib.Path(__file__).resolve().parents[1] / "_generated" / "pools.svg"

# Each node's role for the source at one timestamp, in drawing order.
ROLES = {
    "source": ("the source", "#444444"),
    "current": ("current neighbour (excluded)", "#f2c14e"),
    "historical": ("historical pool", "#d1495b"),
    "random": ("random pool", "#3a7ca5"),
    "unseen": ("not seen before (excluded)", "#ffffff"),
}


def pools(edges: list[tuple[int, int, int]], source: int, t: int) -> dict[str, set[int]]:
    """The sets of the rules, directed, for `source` at timestamp t."""
    nodes = {v for s, d, _ in edges for v in (s, d)}
    known = {v for s, d, ts in edges if ts < t for v in (s, d)}
    history = {d for s, d, ts in edges if s == source and ts < t}
    current = {d for s, d, ts in edges if s == source and ts == t}
    random = known - {source} - history - current
    first_ever = not random
    if first_ever:  # no earlier batch: any node but the source and its current neighbours
        random = nodes - {source} - current
    historical = (history - current) or random
    return {
        "nodes": nodes,
        "history": history,
        "current": current,
        "historical": historical,
        "random": random,
        "fallback": {1} if first_ever or historical is random else set(),
    }


def role(v: int, p: dict[str, set[int]], t: int, known: set[int]) -> str:
    if v == SOURCE:
        return "source"
    if v in p["current"]:
        return "current"
    if v in p["historical"] and v in p["history"]:
        return "historical"
    if v in p["random"]:
        return "random"
    return "unseen"


def draw(output: pathlib.Path = OUTPUT) -> None:
    timestamps = sorted({ts for *_, ts in EDGES})
    nodes = sorted({v for s, d, _ in EDGES for v in (s, d)})
    fig, ax = plt.subplots(figsize=(8.2, 3.1))
    for row, t in enumerate(timestamps):
        p = pools(EDGES, SOURCE, t)
        known = {v for s, d, ts in EDGES if ts < t for v in (s, d)}
        y = len(timestamps) - 1 - row
        for x, v in enumerate(nodes):
            kind = role(v, p, t, known)
            colour = ROLES[kind][1]
            ax.scatter(x, y, s=520, color=colour, edgecolors="#222222", linewidths=1.2, zorder=2)
            ax.text(x, y, str(v), ha="center", va="center", fontsize=10, zorder=3,
                    color="white" if kind in ("source", "historical", "random") else "black")
            if v in p["history"]:  # the source's history: a ring
                ax.scatter(x, y, s=900, facecolors="none", edgecolors="#222222", linewidths=1.0,
                           linestyle="--", zorder=1)
        history = ", ".join(map(str, sorted(p["history"]))) or "none"
        label = f"t = {t}\nhistory: {history}"
        if not known:
            label += "\n(first batch: both pools\nfall back to every node)"
        ax.text(-0.9, y, label, ha="right", va="center", fontsize=9)
    ax.set_xlim(-4.2, len(nodes) - 0.4)
    ax.set_ylim(-0.7, len(timestamps) - 0.3)
    ax.axis("off")
    handles = [Patch(facecolor=c, edgecolor="#222222", label=name) for name, c in ROLES.values()]
    handles.append(Patch(facecolor="none", edgecolor="#222222", linestyle="--", label="in the history (dashed ring)"))
    ax.legend(handles=handles, loc="upper center", bbox_to_anchor=(0.5, -0.02), ncol=3, fontsize=8, frameon=False)
    ax.set_title(f"Negatives of source {SOURCE}'s edges, timestamp by timestamp", fontsize=11)
    output.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(output, format="svg", bbox_inches="tight", metadata={"Date": None})
    plt.close(fig)


if __name__ == "__main__":
    draw()
