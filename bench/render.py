#!/usr/bin/env python3
"""Renders handler_bench's JSON output (Google Benchmark, --benchmark_out_format=json) as the
Markdown page docs quote: when and where it ran, the medians per case, and the ratios between
the back-ends that the targets are stated in.

usage: render.py BENCH.json > PAGE.md
"""
import json
import sys


def medians(report):
    """Median rows by benchmark name (repetitions aggregated), or the plain rows of one run."""
    rows = {}
    for b in report["benchmarks"]:
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                rows[b["run_name"]] = b
        else:
            rows.setdefault(b["name"], b)
    return rows


def rate(row):
    for key in ("calls/s", "entries/s", "lives/s"):
        if key in row:
            return row[key], key
    return None, None


def fmt_rate(value, unit):
    return f"{value:,.0f} {unit}"


def fmt_time(row):
    ns = row["real_time"] if row.get("time_unit", "ns") == "ns" else row["real_time"] * {
        "us": 1e3, "ms": 1e6, "s": 1e9}[row["time_unit"]]
    return f"{ns / 1000:,.1f} µs"


def main():
    report = json.load(open(sys.argv[1]))
    ctx = report["context"]
    rows = medians(report)
    repetitions = max((b.get("repetitions", 1) for b in report["benchmarks"]), default=1)
    out = []
    out.append("# Benchmark figures")
    out.append("")
    out.append("Written by `scripts/bench.sh` from `handler_bench`'s own JSON output "
               "(`docs/results/handler_bench.json`); do not edit by hand.")
    out.append("")
    out.append(f"- run: {ctx['date']}")
    out.append(f"- machine: {ctx.get('host_name', '?')}, {ctx['num_cpus']} CPUs at "
               f"{ctx['mhz_per_cpu']} MHz; the simulator built Release without the sanitizers "
               f"(the benchmark library itself: {ctx.get('library_build_type', '?')} build)")
    out.append(f"- figures: medians of {repetitions} repetitions, wall time of one core")
    out.append("")
    out.append("| Case | rate or time | port+mem ops | instructions (real images) |")
    out.append("|---|---:|---:|---:|")
    for name, row in rows.items():
        value, unit = rate(row)
        shown = fmt_rate(value, unit) if value is not None else fmt_time(row)
        ops = f"{row['port+mem ops']:,.0f}" if "port+mem ops" in row else ""
        instructions = f"{row['instructions']:,.0f}" if "instructions" in row else ""
        out.append(f"| {name} | {shown} | {ops} | {instructions} |")
    out.append("")

    def ratio(a, b, key):
        if a in rows and b in rows:
            ra, rb = rows[a], rows[b]
            if key == "time":
                return ra["real_time"] / rb["real_time"]
            return ra[key] / rb[key]
        return None

    out.append("Ratios in this run:")
    out.append("")
    lives = ratio("Life/no-account/real", "Life/no-account/host", "lives/s")
    if lives is not None:
        out.append(f"- a whole life without the register changes, real images against host "
                   f"images: {lives:.2f} "
                   f"({rows['Life/no-account/real']['lives/s']:,.0f}/s against "
                   f"{rows['Life/no-account/host']['lives/s']:,.0f}/s)")
    reset = ratio("Board/reset/real", "Board/reset/host", "time")
    if reset is not None:
        out.append(f"- a board reset, real against host: {reset:.2f} times the time")
    print("\n".join(out))


if __name__ == "__main__":
    main()
