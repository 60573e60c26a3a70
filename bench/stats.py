"""Statistics of the benchmark's runs: a cell's figure over its processes,
and the estimate of a time from shorter runs (prefixes of the graph)."""

from __future__ import annotations

import math
import statistics


def summarise(runs: list[dict], stat: str) -> dict:
    """The figure of a cell over its processes: the median (or with --stat
    best the least) of each process's best time, of its first call's time
    and of its first call's peak memory (with best: the largest peak, since
    memory targets are upper bounds)."""
    ok = [r for r in runs if r["status"] == "ok"]
    if not runs:
        return {"status": "skipped"}
    if len(ok) < len(runs):
        bad = next(r for r in runs if r["status"] != "ok")
        return dict(bad, walls=[r["wall"] for r in ok])
    walls = [r["wall"] for r in ok]
    firsts = [r["first"] for r in ok]
    peaks = [r["peak_added"] for r in ok if r["peak_added"] is not None]
    if stat == "best":
        wall, first, peak = min(walls), min(firsts), max(peaks) if peaks else None
    else:
        wall, first = statistics.median(walls), statistics.median(firsts)
        peak = statistics.median(peaks) if peaks else None
    return {
        "status": "ok",
        "wall": wall,
        "first": first,
        "peak_added": peak,
        "walls": walls,
        "firsts": firsts,
        "peaks": peaks,
        "calls": [r["walls"] for r in ok],
        "threads_added": max(r.get("threads_added", 0) for r in ok),
        "module_file": ok[0].get("module_file"),
    }


def fit_power(points: list[tuple[int, float]]) -> tuple[float, float]:
    """Exponent and coefficient of t = c * E^b through the last two points."""
    (e1, t1), (e2, t2) = points[-2:]
    b = math.log(t2 / t1) / math.log(e2 / e1)
    return b, t2 / e2**b


def estimate_from_prefixes(points: list[tuple[int, float]], edges: int, reason: str) -> dict:
    """A time on `edges` edges estimated from (prefix edges, seconds) points
    of shorter runs, as launch.extrapolate measures them.

    Two estimates come from the two largest prefixes: t = c * E^b through
    both (the reported figure), and the larger prefix's time scaled linearly
    in edges (the lower estimate). The power fit tends to overestimate an
    O(edges x nodes) module, whose growth slows as the graph's node count
    saturates; the linear one underestimates it as long as its cost per edge
    does not fall as the history grows. Target verdicts use the lower one.
    Points under 50 ms are too noisy to count."""
    points = [p for p in points if p[1] >= 0.05]
    if len(points) < 2:
        return {"status": "error", "message": f"{reason}; too few prefix timings to extrapolate from"}
    b, c = fit_power(points)
    (e1, t1), (e2, t2) = points[-2:]
    linear = t2 * edges / e2
    fitted = max(c * edges**b, linear)
    return {
        "status": "extrapolated",
        "wall": fitted,
        "lower": linear,
        "peak_added": None,
        "extrapolation": {"prefixes": [e1, e2], "walls": [t1, t2], "exponent": b, "lower": linear, "reason": reason},
        "note": (
            f"earlier time extrapolated ({reason}): {t1:.3g} s and {t2:.3g} s measured on the first "
            f"{e1:,} and {e2:,} edges in time order; t = c * edges^{b:.2f} through both gives {fitted:.3g} s "
            f"at {edges:,} edges (shown), the larger prefix scaled linearly {linear:.3g} s (lower estimate)"
        ),
    }
