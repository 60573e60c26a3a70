"""Rendering the benchmark's results: the figures as text, the table of
cases, the speed-up table, and the list of targets, as plain text or
Markdown."""

from __future__ import annotations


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


def cpus_text(count: int) -> str:
    return f"{count} CPU" + ("s" if count != 1 else "")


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


def render_targets(results: list[dict], markdown: bool) -> str:
    label = {True: "met", False: "NOT MET", None: "unknown"}
    lines = []
    for r in results:
        detail = f": {r['detail']}" if r["detail"] else ""
        lines.append(("- " if markdown else "  ") + f"[{label[r['met']]}] {r['target']}{detail}")
    return "\n".join(lines)
