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
import math
import os
import platform
import select
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np
import revisions
import workloads as wl

MEASURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "measure.py")
DEFAULT_PLOT = os.path.join(wl.REPO_ROOT, "bench", "results", "scaling.png")
SETUP_TIMEOUT = 600.0  # generating or reading a graph, before the timed part


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


# --- CPU settings ----------------------------------------------------------------

#: The CPUs this run may use; pinned children get the first ones.
ALLOWED_CPUS = sorted(os.sched_getaffinity(0))


def cpu_label(cpus: int | None) -> str:
    """A CPU setting's name: the count, or "all" for no pinning."""
    return "all" if cpus is None else str(cpus)


def cpu_count(cpus: int | None) -> int:
    return len(ALLOWED_CPUS) if cpus is None else cpus


# --- one child ---------------------------------------------------------------


def run_child(
    what: str,
    case: wl.Case,
    module: revisions.Module | None,
    timeout: float,
    seed: int,
    warm: int,
    cpus: int | None,
    prefix: int | None = None,
) -> dict:
    """Runs measure.py once: 1 + warm calls in one fresh process, pinned to
    `cpus` CPUs unless None. Status ok, timeout (one call ran longer than
    `timeout`; the child is killed) or error."""
    graph = dict(case.graph, prefix=prefix)
    params = {
        "what": what,
        "graph": graph,
        "n": case.n,
        "percentage": case.percentage,
        "directed": case.directed,
        "seed": seed,
        "warm": warm,
    }
    pin = None
    if cpus is not None:
        chosen = set(ALLOWED_CPUS[:cpus])

        # Before exec, so the interpreter, NumPy and the module's thread pool
        # all start with the mask (oneTBB reads it once, at start).
        def pin():
            os.sched_setaffinity(0, chosen)

    read_fd, write_fd = os.pipe()
    env = module.env() if module else revisions.Module("floor", None, None, None).env()
    with tempfile.TemporaryFile() as errors:
        proc = subprocess.Popen(
            [sys.executable, MEASURE, json.dumps(params), str(write_fd)],
            pass_fds=(write_fd,),
            env=env,
            stdout=sys.stderr,  # nothing is expected; keep it off the table
            stderr=errors,
            preexec_fn=pin,  # safe: run.py starts no threads
        )
        os.close(write_fd)
        deadline = time.monotonic() + SETUP_TIMEOUT
        buffer, result, started = b"", None, False
        try:
            while result is None:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    proc.kill()
                    proc.wait()
                    if started:
                        return {"status": "timeout", "after": timeout}
                    return {"status": "error", "message": f"no start within {SETUP_TIMEOUT:g} s"}
                ready, _, _ = select.select([read_fd], [], [], remaining)
                if not ready:
                    continue
                chunk = os.read(read_fd, 65536)
                if not chunk:
                    break  # the child exited
                buffer += chunk
                while b"\n" in buffer:
                    line, buffer = buffer.split(b"\n", 1)
                    message = json.loads(line)
                    if message["event"] == "start":
                        # Each call gets the whole timeout.
                        started = True
                        deadline = time.monotonic() + timeout
                    elif message["event"] == "result":
                        result = message
        finally:
            os.close(read_fd)
        code = proc.wait()
        if result is None or code != 0:
            errors.seek(0)
            tail = errors.read().decode(errors="replace").strip().splitlines()[-5:]
            return {"status": "error", "message": f"exit status {code}: " + " | ".join(tail)}
    result["status"] = "ok"
    result["wall"] = min(result["walls"])
    result["first"] = result["walls"][0]
    if module and module.pythonpath and not result["module_file"].startswith(module.pythonpath):
        raise SystemExit(f"error: the child imported {result['module_file']}, not the module in {module.pythonpath}")
    if result["cpus_allowed"] != cpu_count(cpus):
        raise SystemExit(f"error: the child ran on {result['cpus_allowed']} CPUs, not {cpu_count(cpus)}")
    return result


# --- summaries of repeated runs ----------------------------------------------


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


def extrapolate(case: wl.Case, module: revisions.Module, edges: int, args, reason: str) -> dict:
    """The earlier module's time on `edges` edges, estimated from prefixes of
    the same graph (its first edges in time order), doubling in size while
    the next one is predicted to take less than --extrapolate-budget seconds.

    Two estimates come from the two largest prefixes: t = c * E^b through
    both (the reported figure), and the larger prefix's time scaled linearly
    in edges (the lower estimate). The power fit tends to overestimate an
    O(edges x nodes) module, whose growth slows as the graph's node count
    saturates; the linear one underestimates it as long as its cost per edge
    does not fall as the history grows. Target verdicts use the lower one.
    Each prefix is one call in its own process, with the most CPUs."""
    points: list[tuple[int, float]] = []
    prefix = max(1000, edges // 128)
    while prefix < edges:
        log(f"  {case.name}: earlier module on a {prefix:,}-edge prefix (extrapolating)")
        result = run_child(
            "call", case, module, min(args.timeout, 4 * args.extrapolate_budget), args.seed, 0, args.cpus[-1], prefix
        )
        if result["status"] != "ok":
            break
        points.append((prefix, result["wall"]))
        growth = 2 ** fit_power(points)[0] if len(points) >= 2 else 4.0
        if result["wall"] * max(growth, 2.0) > args.extrapolate_budget:
            break
        prefix *= 2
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


# --- the run -------------------------------------------------------------------


def run_case(case: wl.Case, workload: wl.Workload, modules: dict, args, timed_out: set) -> dict:
    """Every role (floor, current, earlier) at every CPU setting, --repeat
    processes each. record["by_cpus"][label][role] holds the summaries;
    record[role] those of the setting with the most CPUs, which the targets
    and the plot use."""
    roles = ["current"] + (["earlier"] if "earlier" in modules else [])
    labels = [cpu_label(c) for c in args.cpus]
    main = labels[-1]
    runs = {label: {"floor": [], **{role: [] for role in roles}} for label in labels}
    record = {
        "name": case.name,
        "workload": case.workload,
        "label": case.label,
        "series": case.series,
        "n": case.n,
        "percentage": case.percentage,
        "directed": case.directed,
        "graph": case.graph,
    }
    notes = []

    earlier_plan = None
    if "earlier" in modules:
        if any((case.workload, "earlier", label) in timed_out for label in labels):
            earlier_plan = "timed out before"
            notes.append("earlier module not run: it timed out on a smaller case of this workload")
        elif args.previous_max_work is not None and case.size > args.previous_max_work:
            earlier_plan = "extrapolate" if (workload.extrapolate_previous or args.extrapolate) else "skip"
            if earlier_plan == "skip":
                notes.append(
                    f"earlier module not run: edges x nodes = {case.size:.3g} > "
                    f"--previous-max-work {args.previous_max_work:.3g}"
                )
        else:
            earlier_plan = "run"

    current_skipped = {label for label in labels if (case.workload, "current", label) in timed_out}
    if current_skipped:
        notes.append("current module not run: it timed out on a smaller case of this workload")

    for rep in range(args.repeat):
        # Alternate the modules' order so that drift in the machine's load
        # does not favour either.
        order = ["floor"] + (roles if rep % 2 == 0 else roles[::-1])
        for cpus, label in zip(args.cpus, labels, strict=True):
            for role in order:
                if role == "earlier" and earlier_plan != "run":
                    continue
                if role == "current" and label in current_skipped:
                    continue
                if runs[label][role] and runs[label][role][-1]["status"] != "ok":
                    continue  # a timeout or an error is not repeated
                what = "floor" if role == "floor" else "call"
                result = run_child(what, case, modules.get(role), args.timeout, args.seed, args.warm, cpus)
                runs[label][role].append(result)
                if result["status"] == "ok":
                    shown = f"{result['wall']:.3g} s (first {result['first']:.3g} s)"
                else:
                    shown = result["status"]
                if result["status"] == "error":
                    shown += f" ({result['message']})"
                log(f"  {case.name}: {cpus_text(cpu_count(cpus))}: {role} {rep + 1}/{args.repeat}: {shown}")
                if "edges" in result and "edges" not in record:
                    for key in ("edges", "nodes", "distinct_nodes", "timestamps", "negatives", "setup_seconds"):
                        record[key] = result[key]

    by_cpus = {}
    for cpus, label in zip(args.cpus, labels, strict=True):
        cell = {"cpus": cpu_count(cpus), "pinned": cpus is not None}
        for role, role_runs in runs[label].items():
            cell[role] = summarise(role_runs, args.stat)
            if cell[role]["status"] == "timeout":
                timed_out.add((case.workload, role, label))
        # A larger case of a workload that timed out would time out too:
        # shown as a timeout, marked as not run.
        if label in current_skipped:
            cell["current"] = {"status": "timeout", "after": args.timeout, "skipped": True}
        if earlier_plan == "timed out before":
            cell["earlier"] = {"status": "timeout", "after": args.timeout, "skipped": True}
        by_cpus[label] = cell

    if "earlier" in modules:
        earlier = by_cpus[main]["earlier"]
        reason = None
        if earlier_plan == "extrapolate":
            reason = "too big to run"
        elif earlier["status"] == "timeout" and (workload.extrapolate_previous or args.extrapolate):
            reason = f"timed out after {args.timeout:g} s"
        if reason and "edges" in record:
            by_cpus[main]["earlier"] = extrapolate(case, modules["earlier"], record["edges"], args, reason)
        elif earlier_plan == "skip":
            by_cpus[main]["earlier"] = {"status": "skipped"}
        if "note" in by_cpus[main]["earlier"]:
            notes.append(by_cpus[main]["earlier"]["note"])

    for cell in by_cpus.values():
        for role in ("floor", *roles):
            summary = cell[role]
            if summary.get("peak_added") is not None and record.get("negatives"):
                summary["bytes_per_negative"] = summary["peak_added"] / record["negatives"]
            # More worker threads than CPUs: the pool did not see the mask.
            if summary.get("threads_added", 0) > cell["cpus"] - 1 and cell["pinned"] and role != "floor":
                notes.append(
                    f"{role} module at {cell['cpus']} CPUs started {summary['threads_added']} threads "
                    "in its first call: its thread pool may not follow the CPU mask"
                )
    record["by_cpus"] = by_cpus
    for role in by_cpus[main]:
        if role not in ("cpus", "pinned"):
            record[role] = by_cpus[main][role]
    record["notes"] = notes
    return record


# --- output --------------------------------------------------------------------


def fmt_seconds(s: float) -> str:
    if s >= 1000:
        return f"{s:,.0f} s"
    if s >= 1:
        return f"{s:.3g} s"
    if s >= 1e-3:
        return f"{s * 1e3:.3g} ms"
    return f"{s * 1e6:.3g} us"


def fmt_ratio(value: float) -> str:
    return f"{value:,.0f}x" if value >= 100 else f"{value:.3g}x"


def time_cell(summary: dict) -> str:
    status = summary.get("status")
    if status == "ok":
        return fmt_seconds(summary["wall"])
    if status == "extrapolated":
        return "~" + fmt_seconds(summary["wall"]) + " (extrap.)"
    if status == "timeout":
        return f"> {summary['after']:g} s (timeout)"
    if status == "error":
        return "error"
    return "-"


def ratio(numerator: dict, denominator: dict, key: str = "wall") -> str:
    """numerator / denominator (their `key` times), a timeout giving a bound;
    '-' when unknown."""
    n_status, d_status = numerator.get("status"), denominator.get("status")
    if d_status != "ok":
        return "-"
    if n_status in ("ok", "extrapolated") and key in numerator:
        value = numerator[key] / denominator[key]
        return ("~" if n_status == "extrapolated" else "") + fmt_ratio(value)
    if n_status == "timeout":
        return "> " + fmt_ratio(numerator["after"] / denominator[key])
    return "-"


def first_cell(summary: dict) -> str:
    return fmt_seconds(summary["first"]) if summary.get("status") == "ok" else "-"


def table(records: list[dict], with_earlier: bool) -> tuple[list[str], list[list[str]]]:
    """One row per case and CPU setting."""
    header = [
        "workload",
        "CPUs",
        "edges",
        "nodes",
        "distinct nodes",
        "timestamps",
        "n",
        "wall time",
        "first call",
        "negatives/s",
        "peak added",
        "bytes/negative",
        "floor time",
        "x floor",
    ]
    if with_earlier:
        header += ["earlier", "earlier first call", "earlier / current"]
    rows = []
    for r in records:
        if "edges" not in r:
            rows.append([r["name"]] + ["-"] * (len(header) - 1))
            continue
        for label, cell in r["by_cpus"].items():
            cur, floor = cell["current"], cell["floor"]
            rate = "-"
            if cur.get("status") == "ok" and cur["wall"] > 0:
                per_second = r["negatives"] / cur["wall"]
                rate = f"{per_second / 1e6:.3g}M" if per_second >= 1e6 else f"{per_second / 1e3:.3g}k"
            peak = cur.get("peak_added")
            row = [
                r["name"],
                label,
                f"{r['edges']:,}",
                f"{r['nodes']:,}",
                f"{r['distinct_nodes']:,}",
                f"{r['timestamps']:,}",
                str(r["n"]),
                time_cell(cur),
                first_cell(cur),
                rate,
                f"{peak / 2**20:.1f} MiB" if peak is not None else "-",
                f"{cur['bytes_per_negative']:.1f}" if "bytes_per_negative" in cur else "-",
                time_cell(floor),
                ratio(cur, floor),
            ]
            if with_earlier:
                earlier = cell.get("earlier", {})
                row += [time_cell(earlier), first_cell(earlier), ratio(earlier, cur)]
            rows.append(row)
    return header, rows


def speedup_table(records: list[dict], with_earlier: bool) -> tuple[list[str], list[list[str]]] | None:
    """Per case, the time at the fewest CPUs over the time at the most; None
    with a single CPU setting."""
    measured = [r for r in records if "by_cpus" in r]
    if not measured or len(measured[0]["by_cpus"]) < 2:
        return None
    labels = list(measured[0]["by_cpus"])
    low, high = labels[0], labels[-1]
    low_n, high_n = (measured[0]["by_cpus"][x]["cpus"] for x in (low, high))
    header = [
        "workload",
        f"{low_n} CPU" + ("s" if low_n > 1 else ""),
        f"{high_n} CPUs",
        "speed-up",
        f"first call, {low_n}",
        f"first call, {high_n}",
        "first-call speed-up",
    ]
    if with_earlier:
        header += [f"earlier, {low_n}", f"earlier, {high_n}", "earlier speed-up"]
    rows = []
    for r in measured:
        a, b = r["by_cpus"][low], r["by_cpus"][high]
        row = [r["name"], time_cell(a["current"]), time_cell(b["current"]), ratio(a["current"], b["current"])]
        row += [first_cell(a["current"]), first_cell(b["current"]), ratio(a["current"], b["current"], "first")]
        if with_earlier:
            ea, eb = a.get("earlier", {}), b.get("earlier", {})
            row += [time_cell(ea), time_cell(eb), ratio(ea, eb)]
        rows.append(row)
    return header, rows


def render(header: list[str], rows: list[list[str]], markdown: bool) -> str:
    if markdown:
        right = [i > 0 for i in range(len(header))]
        lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---:" if r else "---" for r in right) + "|"]
        lines += ["| " + " | ".join(row) + " |" for row in rows]
        return "\n".join(lines)
    widths = [
        max(len(header[i]), *(len(row[i]) for row in rows)) if rows else len(header[i]) for i in range(len(header))
    ]
    def fmt(cells):
        return "  ".join(
            c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths, strict=False))
        )
    return "\n".join([fmt(header), fmt(["-" * w for w in widths])] + [fmt(row) for row in rows])


# --- targets ---------------------------------------------------------------------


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


def cpus_text(count: int) -> str:
    return f"{count} CPU" + ("s" if count != 1 else "")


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
            return bound, f"timed out: > {fmt_ratio(bound)}", True
        if top.get("status") != "ok" or bottom.get("status") != "ok":
            return None, "not measured", False
        value = top["wall"] / bottom["wall"]
        return value, f"{shown.format(fmt_ratio(value))} ({top['wall']:.3g} s vs {bottom['wall']:.3g} s)", False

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
        return value, f"{fmt_ratio(value)} ({few['wall']:.3g} s vs {many['wall']:.3g} s)", False
    raise ValueError(kind)


def judge(kind: str, name: str, limit: float, cases: list[dict], with_earlier: bool) -> dict:
    if not cases:
        return {"target": f"{name}: not run", "met": None, "detail": ""}
    case = cases[0]
    settings = case["by_cpus"]
    labels = list(settings)
    main_count = settings[labels[-1]]["cpus"]
    at = f" at {cpus_text(main_count)}" if len(labels) > 1 or settings[labels[-1]]["pinned"] else ""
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
        text = f"{name}: {cpus_text(few)} -> {cpus_text(main_count)} >= {limit:g}x faster"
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
        return {"target": text, "met": value >= limit, "detail": f"{fmt_ratio(value)}"}
    if earlier.get("status") == "extrapolated":
        high, low = earlier["wall"] / cur["wall"], earlier["lower"] / cur["wall"]
        met = True if low >= limit else False if high < limit else None
        return {
            "target": text,
            "met": met,
            "detail": f"{fmt_ratio(low)} to {fmt_ratio(high)} (earlier time extrapolated: lower and fitted estimates)",
        }
    if earlier.get("status") == "timeout":
        bound = earlier["after"] / cur["wall"]
        return {
            "target": text,
            "met": True if bound >= limit else None,
            "detail": f"earlier timed out: > {fmt_ratio(bound)}",
        }
    return {"target": text, "met": None, "detail": "earlier module not measured"}


def render_targets(results: list[dict], markdown: bool) -> str:
    label = {True: "met", False: "NOT MET", None: "unknown"}
    lines = []
    for r in results:
        detail = f": {r['detail']}" if r["detail"] else ""
        lines.append(("- " if markdown else "  ") + f"[{label[r['met']]}] {r['target']}{detail}")
    return "\n".join(lines)


# --- main --------------------------------------------------------------------------


def describe_module(module: revisions.Module) -> str:
    probe = subprocess.run(
        [sys.executable, "-c", "import tarnwick; print(tarnwick.__file__)"],
        env=module.env(),
        capture_output=True,
        text=True,
    )
    if probe.returncode != 0:
        hint = "install it (pip install .) or pass --current REV" if not module.rev else "its build looks broken"
        raise SystemExit(f"error: cannot import tarnwick for the {module.role} module: {hint}\n{probe.stderr.strip()}")
    return probe.stdout.strip()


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
    if any(c is not None and c > len(ALLOWED_CPUS) for c in args.cpus):
        parser.error(f"--cpus: this run may use {len(ALLOWED_CPUS)} CPUs ({','.join(map(str, ALLOWED_CPUS))})")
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
    files = {role: describe_module(m) for role, m in modules.items()}
    for role, m in modules.items():
        log(f"{role} module: {m.label}: {files[role]}")

    records, skipped, timed_out = [], [], set()
    started = time.time()
    for workload in selected:
        if workload.missing:
            skipped.append(f"{workload.name} skipped: {workload.missing}")
            log(skipped[-1])
            continue
        log(f"{workload.name}: {workload.description}")
        for case in workload.cases:
            records.append(run_case(case, workload, modules, args, timed_out))

    with_earlier = "earlier" in modules
    header, rows = table(records, with_earlier)
    speedups = speedup_table(records, with_earlier)
    targets = check_targets(selected, records, with_earlier)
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
            f"{cpu_count(c)} (pinned)" if c is not None else f"all {len(ALLOWED_CPUS)} this run may use"
            for c in args.cpus
        )
        + f"; the machine has {os.cpu_count()}"
    )
    print()
    print(render(header, rows, args.markdown))
    if speedups:
        print()
        print("Speed-up from the fewest to the most CPUs:" + ("\n" if args.markdown else ""))
        print(render(*speedups, args.markdown))
    if notes or errors:
        print()
        print("Notes:" if not args.markdown else "Notes:\n")
        for note in notes + errors:
            print(("- " if args.markdown else "  ") + note)
    if targets:
        print()
        scaled = f" (at --scale {args.scale:g}; the targets are meant for the full sizes)" if args.scale != 1 else ""
        print(f"Targets{scaled}:" + ("\n" if args.markdown else ""))
        print(render_targets(targets, args.markdown))
    log(f"done in {time.time() - started:.0f} s")

    results = {
        "meta": {
            "date": datetime.datetime.now().isoformat(timespec="seconds"),
            "cpus": os.cpu_count(),
            "allowed_cpus": ALLOWED_CPUS,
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
        log(f"results written to {args.json}")
    if args.plot:
        import plot

        if plot.plot(results, args.plot):
            log(f"plot written to {args.plot}")
        else:
            log("no scaling series among the results: no plot")


if __name__ == "__main__":
    main()
