"""Launching the benchmark's processes: one measuring child (measure.py)
per call setting, pinned to its CPUs, and every role and CPU setting of a
case, --repeat processes each."""

from __future__ import annotations

import json
import os
import select
import subprocess
import sys
import tempfile
import time

import revisions
import stats
import tables
import workloads as wl

MEASURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "measure.py")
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
            message = f"exit status {code}: " + " | ".join(tail)
            if result is None or module is None or module.rev is None:
                return {"status": "error", "message": message}
            # An earlier revision's child that dies after it sent its figures
            # still timed its calls (b5224c1 segfaults now and then at 8
            # CPUs): keep them, and say so.
            print(f"warning: {module.label} exited with status {code} after its result", file=sys.stderr)
    result["status"] = "ok"
    result["wall"] = min(result["walls"])
    result["first"] = result["walls"][0]
    if module and module.pythonpath and not result["module_file"].startswith(module.pythonpath):
        raise SystemExit(f"error: the child imported {result['module_file']}, not the module in {module.pythonpath}")
    if result["cpus_allowed"] != cpu_count(cpus):
        raise SystemExit(f"error: the child ran on {result['cpus_allowed']} CPUs, not {cpu_count(cpus)}")
    return result


def extrapolate(case: wl.Case, module: revisions.Module, edges: int, args, reason: str) -> dict:
    """The earlier module's time on `edges` edges, estimated
    (stats.estimate_from_prefixes) from prefixes of the same graph (its
    first edges in time order), doubling in size while the next one is
    predicted to take less than --extrapolate-budget seconds. Each prefix is
    one call in its own process, with the most CPUs."""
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
        growth = 2 ** stats.fit_power(points)[0] if len(points) >= 2 else 4.0
        if result["wall"] * max(growth, 2.0) > args.extrapolate_budget:
            break
        prefix *= 2
    return stats.estimate_from_prefixes(points, edges, reason)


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
                log(f"  {case.name}: {tables.cpus_text(cpu_count(cpus))}: {role} {rep + 1}/{args.repeat}: {shown}")
                if "edges" in result and "edges" not in record:
                    for key in ("edges", "nodes", "distinct_nodes", "timestamps", "negatives", "setup_seconds"):
                        record[key] = result[key]

    by_cpus = {}
    for cpus, label in zip(args.cpus, labels, strict=True):
        cell = {"cpus": cpu_count(cpus), "pinned": cpus is not None}
        for role, role_runs in runs[label].items():
            cell[role] = stats.summarise(role_runs, args.stat)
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
