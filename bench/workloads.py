"""The predefined workloads and the targets they check.

A workload is a named list of cases (one graph and one set of call
arguments each). "nodes" is always the generator's id range; the distinct
nodes that occur are measured. Every generated graph uses the defaults of
graphs.generate (Zipf-like activity with exponent 1.1, a tenth of the edges
repeating an earlier pair, edges sorted by time) and seed 0 unless run.py's
--seed says otherwise; hub-history is graphs.hub's chain and hub.

A target is "kind:workload:limit", judged by run.py:
  floor     the call's time <= limit x the floor's
  memory    peak added memory <= limit bytes per negative
  flat      time at the largest id range <= limit x time at the smallest
  ratio     time of the last case <= limit x time of the first
  speedup   time at the fewest CPUs >= limit x time at the most (--cpus)
  previous  >= limit x faster than the --against module
"""

from __future__ import annotations

import fnmatch
import os
from dataclasses import dataclass, field

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COLLEGE_MSG = os.path.normpath(os.path.join(REPO_ROOT, "..", "shared", "data", "CollegeMsg.txt"))


@dataclass
class Case:
    workload: str
    label: str  # distinguishes the cases of one workload ("" when alone)
    graph: dict  # graph parameters for measure.py
    n: int = 20
    percentage: float = 0.5
    directed: bool = True
    #: Plot series this case belongs to (x = its id range).
    series: str | None = None

    @property
    def name(self) -> str:
        return f"{self.workload}/{self.label}" if self.label else self.workload

    @property
    def size(self) -> float:
        """edges x id range: what the earlier O(edges x nodes) module pays for."""
        g = self.graph
        if g["kind"] == "file":
            return float(g.get("edges_hint", 0) * g.get("nodes_hint", 0))
        if g["kind"] == "hub":
            return float(g["known"] + g["history"] + g["tail"]) * float(g["known"] + 1)
        return float(g["edges"]) * float(g["nodes"])


@dataclass
class Workload:
    name: str
    description: str
    cases: list[Case]
    #: Estimate the earlier module's time from prefixes when it is too big
    #: to run (the target needs that figure).
    extrapolate_previous: bool = False
    #: Why the workload has no cases (e.g. a missing data file).
    missing: str | None = None
    targets: list[str] = field(default_factory=list)


def generated(edges: int, nodes: int, timestamps: int, scale: float, seed: int, shuffle: bool = False) -> dict:
    edges_s = max(1, round(edges * scale))
    nodes_s = max(2, round(nodes * scale))
    timestamps_s = min(max(1, round(timestamps * scale)), edges_s)
    return {
        "kind": "generated",
        "edges": edges_s,
        "nodes": nodes_s,
        "timestamps": timestamps_s,
        "seed": seed,
        "exponent": 1.1,
        "repeat_share": 0.1,
        "shuffle": shuffle,
    }


def hub(known: int, history: int, tail: int, scale: float, seed: int) -> dict:
    return {
        "kind": "hub",
        "known": max(2, round(known * scale)),
        "history": max(1, round(history * scale)),
        "tail": max(1, round(tail * scale)),
        "batches": 20,
        "seed": seed,
    }


def short(count: int) -> str:
    if count >= 1_000_000:
        return f"{count / 1_000_000:g}M"
    if count >= 1000:
        return f"{count / 1000:g}k"
    return str(count)


def build(scale: float = 1.0, seed: int = 0, shuffle: bool = False) -> list[Workload]:
    def g(*a):
        return generated(*a, scale=scale, seed=seed, shuffle=shuffle)

    workloads = [
        Workload(
            "review-like",
            "2M edges, 200k nodes, 3,000 timestamps, n=20, percentage 0.5, directed",
            [Case("review-like", "", g(2_000_000, 200_000, 3_000))],
            targets=["floor:review-like:5", "memory:review-like:12", "speedup:review-like:1.7"],
        ),
        Workload(
            "flat-in-nodes",
            "1M edges, 10k timestamps, n=20, nodes 100k to 1.6M",
            [
                Case("flat-in-nodes", short(params["nodes"]), params)
                for params in (g(1_000_000, nodes, 10_000) for nodes in (100_000, 200_000, 400_000, 800_000, 1_600_000))
            ],
            targets=["flat:flat-in-nodes:1.5"],
        ),
        Workload(
            "tiny-batches",
            "2M edges, 500k nodes, 1.4M timestamps, n=20",
            [Case("tiny-batches", "", g(2_000_000, 500_000, 1_400_000))],
            targets=["floor:tiny-batches:6", "speedup:tiny-batches:1.7"],
        ),
        # The same graph at one negative an edge, as training often asks:
        # the work done per edge (numbering, grouping, planning, folding the
        # histories) rather than per negative.
        Workload(
            "tiny-batches-n1",
            "the tiny-batches graph (2M edges, 500k nodes, 1.4M timestamps) at n=1",
            [Case("tiny-batches-n1", "", g(2_000_000, 500_000, 1_400_000), n=1)],
        ),
        Workload(
            "dense-history",
            "2M edges, 18k nodes, 100 timestamps, n=20, undirected",
            [Case("dense-history", "", g(2_000_000, 18_000, 100), directed=False)],
            targets=["floor:dense-history:5"],
        ),
        Workload(
            "coin-like",
            "20M edges, 1M nodes, 1M timestamps, n=20 (a large graph of small batches)",
            [Case("coin-like", "", g(20_000_000, 1_000_000, 1_000_000))],
            targets=["floor:coin-like:8", "memory:coin-like:12"],
        ),
        Workload(
            "hub-history",
            "a 200k-node chain, a hub linked to 90k or 110k of them, then 5,000 one-edge batches "
            "from the hub; n=2, percentage 0",
            [
                Case("hub-history", label, hub(200_000, history, 5_000, scale, seed), n=2, percentage=0.0)
                for label, history in (("90k", 90_000), ("110k", 110_000))
            ],
            targets=["ratio:hub-history:1.3"],
        ),
        Workload(
            "vs-previous",
            "200k edges, 100k nodes, 2,000 timestamps, n=20, percentage 0.5",
            [Case("vs-previous", "", g(200_000, 100_000, 2_000))],
            extrapolate_previous=True,
            targets=["previous:vs-previous:100"],
        ),
    ]

    if os.path.exists(COLLEGE_MSG):
        college = [
            Case(
                "college-msg",
                "",
                {"kind": "file", "path": COLLEGE_MSG, "edges_hint": 59_835, "nodes_hint": 1_899},
            )
        ]
        missing = None
    else:
        college, missing = [], f"{COLLEGE_MSG} not found"
    workloads.append(
        Workload("college-msg", "the real graph ../shared/data/CollegeMsg.txt, n=20", college, missing=missing)
    )

    doubling = [1000 * 2**k for k in range(13)]  # 1k .. 4.096M
    workloads.append(
        Workload(
            "scaling-20k",
            "20k edges, 1,000 timestamps, n=20, node range doubling 1k to 4.1M",
            [
                Case("scaling-20k", short(s["nodes"]), s, series=f"{short(s['edges'])} edges")
                for s in (g(20_000, m, 1_000) for m in doubling)
            ],
        )
    )
    workloads.append(
        Workload(
            "scaling-1m",
            "1M edges, 10k timestamps, n=20, node range doubling 1k to 4.1M",
            [
                Case("scaling-1m", short(s["nodes"]), s, series=f"{short(s['edges'])} edges")
                for s in (g(1_000_000, m, 10_000) for m in doubling)
            ],
        )
    )
    return workloads


def select(workloads: list[Workload], patterns: list[str]) -> list[Workload]:
    """Workloads, or single cases, whose name matches one of the globs."""
    if not patterns:
        return workloads
    chosen = []
    for workload in workloads:
        if any(fnmatch.fnmatchcase(workload.name, p) for p in patterns):
            chosen.append(workload)
            continue
        cases = [c for c in workload.cases if any(fnmatch.fnmatchcase(c.name, p) for p in patterns)]
        if cases:
            chosen.append(
                Workload(
                    workload.name, workload.description, cases, workload.extrapolate_previous, None, workload.targets
                )
            )
    return chosen
