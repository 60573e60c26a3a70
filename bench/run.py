"""Benchmarks of tarnwick.collect_all_negatives_by_timestamp.

Runs workloads (synthetic graphs, and the real graph ../shared/data/CollegeMsg.txt
when present) and prints one row per case: its size, the call's wall time,
negatives per second, the peak memory the call added, and the ratio of the
time to a floor measured in the same run, NumPy drawing as many int32 targets
(Generator.integers) and repeating the sources (np.repeat). Every measurement
runs in a fresh child process, so memory figures start clean.

With --against REV the module built from that git revision runs the same
cases, alternating with the current one, and the table adds its time and the
ratio of the two. The summary at the end says which of the project's targets
are met.

Examples:
  python bench/run.py --list
  python bench/run.py review-like 'flat-in-nodes*' --repeat 3
  python bench/run.py scaling-20k --against a84f733 --json bench/results/scaling.json --plot
  python bench/run.py --scale 0.01 --repeat 1          # a quick smoke run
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


# --- one child ---------------------------------------------------------------


def run_child(
    what: str, case: wl.Case, module: revisions.Module | None, timeout: float, seed: int, prefix: int | None = None
) -> dict:
    """Runs measure.py once. Status ok, timeout (the timed part ran longer
    than `timeout`; the child is killed) or error."""
    graph = dict(case.graph, prefix=prefix)
    params = {
        "what": what,
        "graph": graph,
        "n": case.n,
        "percentage": case.percentage,
        "directed": case.directed,
        "seed": seed,
    }
    read_fd, write_fd = os.pipe()
    env = module.env() if module else revisions.Module("floor", None, None, None).env()
    with tempfile.TemporaryFile() as errors:
        proc = subprocess.Popen(
            [sys.executable, MEASURE, json.dumps(params), str(write_fd)],
            pass_fds=(write_fd,),
            env=env,
            stdout=sys.stderr,  # nothing is expected; keep it off the table
            stderr=errors,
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
    if module and module.pythonpath and not result["module_file"].startswith(module.pythonpath):
        raise SystemExit(f"error: the child imported {result['module_file']}, not the module in {module.pythonpath}")
    return result


# --- summaries of repeated runs ----------------------------------------------


def summarise(runs: list[dict], stat: str) -> dict:
    ok = [r for r in runs if r["status"] == "ok"]
    if not runs:
        return {"status": "skipped"}
    if len(ok) < len(runs):
        bad = next(r for r in runs if r["status"] != "ok")
        return dict(bad, walls=[r["wall"] for r in ok])
    walls = [r["wall"] for r in ok]
    peaks = [r["peak_added"] for r in ok if r["peak_added"] is not None]
    return {
        "status": "ok",
        "wall": min(walls) if stat == "best" else statistics.median(walls),
        "walls": walls,
        # The largest peak: memory targets are upper bounds.
        "peak_added": max(peaks) if peaks else None,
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
    does not fall as the history grows. Target verdicts use the lower one."""
    points: list[tuple[int, float]] = []
    prefix = max(1000, edges // 128)
    while prefix < edges:
        log(f"  {case.name}: earlier module on a {prefix:,}-edge prefix (extrapolating)")
        result = run_child("call", case, module, min(args.timeout, 4 * args.extrapolate_budget), args.seed, prefix)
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
    roles = ["current"] + (["earlier"] if "earlier" in modules else [])
    runs = {"floor": [], **{role: [] for role in roles}}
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
        if (case.workload, "earlier") in timed_out:
            earlier_plan = "timed out before"
            notes.append("earlier module not run: it timed out on a smaller case of this workload")
        elif case.size > args.previous_max_work:
            earlier_plan = "extrapolate" if (workload.extrapolate_previous or args.extrapolate) else "skip"
            if earlier_plan == "skip":
                notes.append(
                    f"earlier module not run: edges x nodes = {case.size:.3g} > "
                    f"--previous-max-work {args.previous_max_work:.3g}"
                )
        else:
            earlier_plan = "run"

    current_skipped = (case.workload, "current") in timed_out
    if current_skipped:
        notes.append("current module not run: it timed out on a smaller case of this workload")

    for rep in range(args.repeat):
        # Alternate the modules' order so that drift in the machine's load
        # does not favour either.
        order = ["floor"] + (roles if rep % 2 == 0 else roles[::-1])
        for role in order:
            if role == "earlier" and earlier_plan != "run":
                continue
            if role == "current" and current_skipped:
                continue
            if runs[role] and runs[role][-1]["status"] != "ok":
                continue  # a timeout or an error is not repeated
            what = "floor" if role == "floor" else "call"
            result = run_child(what, case, modules.get(role), args.timeout, args.seed)
            runs[role].append(result)
            shown = f"{result['wall']:.3g} s" if result["status"] == "ok" else result["status"]
            if result["status"] == "error":
                shown += f" ({result['message']})"
            log(f"  {case.name}: {role} {rep + 1}/{args.repeat}: {shown}")
            if "edges" in result and "edges" not in record:
                for key in ("edges", "nodes", "distinct_nodes", "timestamps", "negatives", "setup_seconds"):
                    record[key] = result[key]

    for role in runs:
        record[role] = summarise(runs[role], args.stat)
        if record[role]["status"] == "timeout":
            timed_out.add((case.workload, role))
    # A larger case of a workload that timed out would time out too: shown
    # as a timeout, marked as not run.
    if current_skipped:
        record["current"] = {"status": "timeout", "after": args.timeout, "skipped": True}
    if earlier_plan == "timed out before":
        record["earlier"] = {"status": "timeout", "after": args.timeout, "skipped": True}

    if "earlier" in modules:
        earlier = record["earlier"]
        reason = None
        if earlier_plan == "extrapolate":
            reason = "too big to run"
        elif earlier["status"] == "timeout" and (workload.extrapolate_previous or args.extrapolate):
            reason = f"timed out after {args.timeout:g} s"
        if reason and "edges" in record:
            record["earlier"] = extrapolate(case, modules["earlier"], record["edges"], args, reason)
        elif earlier_plan == "skip":
            record["earlier"] = {"status": "skipped"}
        if "note" in record["earlier"]:
            notes.append(record["earlier"]["note"])

    for role in runs:
        summary = record[role]
        if summary.get("peak_added") is not None and record.get("negatives"):
            summary["bytes_per_negative"] = summary["peak_added"] / record["negatives"]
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


def ratio(numerator: dict, denominator: dict) -> str:
    """numerator / denominator, a timeout giving a bound; '-' when unknown."""
    n_status, d_status = numerator.get("status"), denominator.get("status")
    if d_status != "ok":
        return "-"
    if n_status in ("ok", "extrapolated"):
        value = numerator["wall"] / denominator["wall"]
        return ("~" if n_status == "extrapolated" else "") + fmt_ratio(value)
    if n_status == "timeout":
        return "> " + fmt_ratio(numerator["after"] / denominator["wall"])
    return "-"


def table(records: list[dict], with_earlier: bool) -> tuple[list[str], list[list[str]]]:
    header = [
        "workload",
        "edges",
        "nodes",
        "distinct nodes",
        "timestamps",
        "n",
        "wall time",
        "negatives/s",
        "peak added",
        "bytes/negative",
        "floor time",
        "x floor",
    ]
    if with_earlier:
        header += ["earlier", "earlier / current"]
    rows = []
    for r in records:
        cur, floor = r["current"], r["floor"]
        if "edges" not in r:
            rows.append([r["name"]] + ["-"] * (len(header) - 1))
            continue
        rate = "-"
        if cur.get("status") == "ok" and cur["wall"] > 0:
            per_second = r["negatives"] / cur["wall"]
            rate = f"{per_second / 1e6:.3g}M" if per_second >= 1e6 else f"{per_second / 1e3:.3g}k"
        peak = cur.get("peak_added")
        row = [
            r["name"],
            f"{r['edges']:,}",
            f"{r['nodes']:,}",
            f"{r['distinct_nodes']:,}",
            f"{r['timestamps']:,}",
            str(r["n"]),
            time_cell(cur),
            rate,
            f"{peak / 2**20:.1f} MiB" if peak is not None else "-",
            f"{cur['bytes_per_negative']:.1f}" if "bytes_per_negative" in cur else "-",
            time_cell(floor),
            ratio(cur, floor),
        ]
        if with_earlier:
            row += [time_cell(r.get("earlier", {})), ratio(r.get("earlier", {}), cur)]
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
            cases = by_workload.get(name, [])
            results.append(judge(kind, name, limit, cases, with_earlier))
    return results


def judge(kind: str, name: str, limit: float, cases: list[dict], with_earlier: bool) -> dict:
    if not cases:
        return {"target": f"{name}: not run", "met": None, "detail": ""}
    case = cases[0]
    cur, floor = case["current"], case["floor"]
    if kind == "floor":
        text = f"{name}: wall time <= {limit:g}x floor"
        if cur.get("status") == "timeout" and floor.get("status") == "ok":
            bound = cur["after"] / floor["wall"]
            return {
                "target": text,
                "met": False if bound > limit else None,
                "detail": f"timed out: > {fmt_ratio(bound)}",
            }
        if cur.get("status") != "ok" or floor.get("status") != "ok":
            return {"target": text, "met": None, "detail": "not measured"}
        value = cur["wall"] / floor["wall"]
        return {
            "target": text,
            "met": value <= limit,
            "detail": f"{fmt_ratio(value)} ({cur['wall']:.3g} s vs {floor['wall']:.3g} s)",
        }
    if kind == "memory":
        text = f"{name}: peak added memory <= {limit:g} bytes per output negative"
        if "bytes_per_negative" not in cur:
            return {"target": text, "met": None, "detail": "not measured"}
        value = cur["bytes_per_negative"]
        return {
            "target": text,
            "met": value <= limit,
            "detail": f"{value:.1f} bytes ({cur['peak_added'] / 2**20:.0f} MiB for {case['negatives']:,} negatives)",
        }
    if kind == "flat":
        ordered = sorted((c for c in cases if "nodes" in c), key=lambda c: c["nodes"])
        if len(ordered) < 2:
            return {"target": f"{name}: flat in nodes", "met": None, "detail": "needs at least two of its cases"}
        small, big = ordered[0], ordered[-1]
        text = f"{name}: time at {big['nodes']:,} nodes <= {limit:g}x time at {small['nodes']:,} nodes"
        s, b = small["current"], big["current"]
        if s.get("status") == "ok" and b.get("status") == "timeout":
            bound = b["after"] / s["wall"]
            return {
                "target": text,
                "met": False if bound > limit else None,
                "detail": f"timed out: > {fmt_ratio(bound)}",
            }
        if s.get("status") != "ok" or b.get("status") != "ok":
            return {"target": text, "met": None, "detail": "not measured"}
        value = b["wall"] / s["wall"]
        return {
            "target": text,
            "met": value <= limit,
            "detail": f"ratio {value:.3g} ({b['wall']:.3g} s vs {s['wall']:.3g} s)",
        }
    if kind == "previous":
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
                "detail": f"{fmt_ratio(low)} to {fmt_ratio(high)} "
                "(earlier time extrapolated: lower and fitted estimates)",
            }
        if earlier.get("status") == "timeout":
            bound = earlier["after"] / cur["wall"]
            return {
                "target": text,
                "met": True if bound >= limit else None,
                "detail": f"earlier timed out: > {fmt_ratio(bound)}",
            }
        return {"target": text, "met": None, "detail": "earlier module not measured"}
    raise ValueError(kind)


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
    parser.add_argument("--repeat", type=int, default=3, metavar="K", help="runs per case and module (default 3)")
    parser.add_argument(
        "--stat", choices=("best", "median"), default="best", help="time reported of the K runs (default best)"
    )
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
        "--previous-max-work", type=float, default=1e9, metavar="W",
        help="do not run the earlier module on cases with edges x nodes above W (default 1e9)",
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
    return args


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
    print(
        f"{args.stat} of {args.repeat} runs per cell, timeout {args.timeout:g} s"
        + (f", scale {args.scale:g}" if args.scale != 1 else "")
    )
    print()
    print(render(header, rows, args.markdown))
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
