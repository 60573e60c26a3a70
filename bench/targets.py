"""Judging the workloads' targets (workloads.py) against a run's records:
met, not met, or unknown when not measured."""

from __future__ import annotations

import tables
import workloads as wl


def check_targets(selected: list[wl.Workload], records: list[dict], with_earlier: bool) -> list[dict]:
    by_workload: dict[str, list[dict]] = {}
    for r in records:
        by_workload.setdefault(r["workload"], []).append(r)
    results = []
    for workload in selected:
        for target in workload.targets:
            kind, name, limit_text = target.split(":")
            limit = float(limit_text)
            cases = [c for c in by_workload.get(name, []) if "by_cpus" in c]
            results.append(judge(kind, name, limit, cases, with_earlier))
    return results


def measure_target(kind: str, cases: list[dict], role: str) -> tuple[float | None, str, bool]:
    """The value a target compares with its limit, for one role: (value,
    detail, is_bound). A timeout gives a lower bound (is_bound); None when
    not measured, the detail saying why."""
    labels = list(cases[0]["by_cpus"])
    main = labels[-1]

    def cell(case: dict, label: str = main) -> dict:
        return case["by_cpus"][label].get(role, {})

    def quotient(top: dict, bottom: dict, shown: str) -> tuple[float | None, str, bool]:
        if top.get("status") == "timeout" and bottom.get("status") == "ok":
            bound = top["after"] / bottom["wall"]
            return bound, f"timed out: > {tables.fmt_ratio(bound)}", True
        if top.get("status") != "ok" or bottom.get("status") != "ok":
            return None, "not measured", False
        value = top["wall"] / bottom["wall"]
        return value, f"{shown.format(tables.fmt_ratio(value))} ({top['wall']:.3g} s vs {bottom['wall']:.3g} s)", False

    if kind == "floor":
        cur, floor = cell(cases[0]), cases[0]["by_cpus"][main]["floor"]
        return quotient(cur, floor, "{}")
    if kind == "memory":
        cur = cell(cases[0])
        if "bytes_per_negative" not in cur:
            return None, "not measured", False
        value = cur["bytes_per_negative"]
        mib = cur["peak_added"] / 2**20
        return value, f"{value:.1f} bytes ({mib:.0f} MiB for {cases[0]['negatives']:,} negatives)", False
    if kind in ("flat", "ratio"):
        ordered = sorted(cases, key=lambda c: c["nodes"]) if kind == "flat" else cases
        if len(ordered) < 2:
            return None, "needs at least two of its cases", False
        return quotient(cell(ordered[-1]), cell(ordered[0]), "ratio {}")
    if kind == "speedup":
        if len(labels) < 2:
            return None, "not measured: run with --cpus 1,2", False
        few, many = cell(cases[0], labels[0]), cell(cases[0], main)
        if few.get("status") != "ok" or many.get("status") != "ok":
            return None, "not measured", False
        value = few["wall"] / many["wall"]
        return value, f"{tables.fmt_ratio(value)} ({few['wall']:.3g} s vs {many['wall']:.3g} s)", False
    raise ValueError(kind)


def judge(kind: str, name: str, limit: float, cases: list[dict], with_earlier: bool) -> dict:
    if not cases:
        return {"target": f"{name}: not run", "met": None, "detail": ""}
    case = cases[0]
    settings = case["by_cpus"]
    labels = list(settings)
    main_count = settings[labels[-1]]["cpus"]
    at = f" at {tables.cpus_text(main_count)}" if len(labels) > 1 or settings[labels[-1]]["pinned"] else ""
    if kind == "previous":
        return judge_previous(name, limit, case, with_earlier)
    if kind == "floor":
        text = f"{name}: wall time <= {limit:g}x floor{at}"
    elif kind == "memory":
        text = f"{name}: peak added memory <= {limit:g} bytes per output negative{at}"
    elif kind == "flat":
        ordered = sorted(cases, key=lambda c: c["nodes"])
        small, big = ordered[0], ordered[-1]
        text = f"{name}: time at {big['nodes']:,} nodes <= {limit:g}x time at {small['nodes']:,} nodes{at}"
    elif kind == "ratio":
        text = f"{name}: time of {cases[-1]['label']} <= {limit:g}x time of {cases[0]['label']}{at}"
    elif kind == "speedup":
        few = settings[labels[0]]["cpus"]
        text = f"{name}: {tables.cpus_text(few)} -> {tables.cpus_text(main_count)} >= {limit:g}x faster"
        if len(labels) < 2:
            text = f"{name}: fewest -> most CPUs >= {limit:g}x faster"
    else:
        raise ValueError(kind)

    value, detail, is_bound = measure_target(kind, cases, "current")
    higher_is_better = kind == "speedup"
    if value is None:
        met = None
    elif is_bound:
        met = False if value > limit else None
    else:
        met = value >= limit if higher_is_better else value <= limit
    if with_earlier:
        earlier, earlier_detail, _ = measure_target(kind, cases, "earlier")
        if earlier is not None:
            detail += f"; earlier: {earlier_detail}"
    return {"target": text, "met": met, "detail": detail, "value": value}


def judge_previous(name: str, limit: float, case: dict, with_earlier: bool) -> dict:
    cur = case["current"]
    text = f"{name}: >= {limit:g}x faster than the earlier module"
    if not with_earlier:
        return {"target": text, "met": None, "detail": "not measured: run with --against REV"}
    earlier = case.get("earlier", {})
    if cur.get("status") != "ok":
        return {"target": text, "met": None, "detail": "current module not measured"}
    if earlier.get("status") == "ok":
        value = earlier["wall"] / cur["wall"]
        return {"target": text, "met": value >= limit, "detail": f"{tables.fmt_ratio(value)}"}
    if earlier.get("status") == "extrapolated":
        high, low = earlier["wall"] / cur["wall"], earlier["lower"] / cur["wall"]
        met = True if low >= limit else False if high < limit else None
        return {
            "target": text,
            "met": met,
            "detail": f"{tables.fmt_ratio(low)} to {tables.fmt_ratio(high)} "
            "(earlier time extrapolated: lower and fitted estimates)",
        }
    if earlier.get("status") == "timeout":
        bound = earlier["after"] / cur["wall"]
        return {
            "target": text,
            "met": True if bound >= limit else None,
            "detail": f"earlier timed out: > {tables.fmt_ratio(bound)}",
        }
    return {"target": text, "met": None, "detail": "earlier module not measured"}
