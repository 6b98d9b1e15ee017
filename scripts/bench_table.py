#!/usr/bin/env python3
"""Runs build/qel_bench and prints the README's benchmark table: each row is
one of qel's benchmarks beside a baseline measured in the same run.

    scripts/bench_table.py [--bench build/qel_bench] [--min-time 0.5] [--write-readme]
"""
import argparse
import json
import os
import re
import subprocess
import sys

# (row label, qel benchmark, baseline benchmark, baseline label)
ROWS = [
    ("`validate_utf8`, ASCII text", "BM_utf8_ascii_qel", "BM_utf8_ascii_simdjson", "simdjson"),
    ("`validate_utf8`, ASCII text", "BM_utf8_ascii_qel", "BM_utf8_ascii_scalar", "scalar decoder"),
    ("`validate_utf8`, mixed scripts and emoji", "BM_utf8_mixed_qel", "BM_utf8_mixed_simdjson", "simdjson"),
    ("`validate_utf8`, mixed scripts and emoji", "BM_utf8_mixed_qel", "BM_utf8_mixed_scalar", "scalar decoder"),
    ("`find_byte`, 4 KiB", "BM_find_byte_qel/4096", "BM_find_byte_memchr/4096", "memchr"),
    ("`find_byte`, 64 KiB", "BM_find_byte_qel/65536", "BM_find_byte_memchr/65536", "memchr"),
    ("`find_byte`, 1 MiB", "BM_find_byte_qel/1048576", "BM_find_byte_memchr/1048576", "memchr"),
    ("`scan_json_string`, long plain body", "BM_scan_string_qel", "BM_scan_string_memchr", "memchr"),
    ("`qel_head_object_end_v1`, payload-heavy JSON", "BM_object_end_qel", "BM_object_end_memchr", "memchr"),
    ("`qel_head_git_index_prefix_v1`, 100,000 records", "BM_git_index_prefix_qel", "BM_git_index_prefix_memchr",
     "memchr"),
    ("`qel_head_topic_journal_spans_v1`, 16 MiB journal", "BM_journal_spans/16MiB", "BM_journal_memchr/16MiB",
     "memchr"),
    ("lower bound: `validate_utf8` alone over the same 16 MiB journal", "BM_journal_floor_validate/16MiB",
     "BM_journal_memchr/16MiB", "memchr"),
    ("lower bound: UTF-8 check and string stop bytes, one fused pass, same journal",
     "BM_journal_floor_utf8_stops/16MiB", "BM_journal_memchr/16MiB", "memchr"),
    ("`qel_group_compact_deltas_v1`, 8 MiB, 70 % delta lines", "BM_compact_deltas/8MiB_deltas70",
     "BM_compact_memmove/8MiB_deltas70", "memmove"),
    ("`qel_group_compact_deltas_v1`, 8 MiB, long agent_end lines", "BM_compact_deltas/8MiB_agent_end",
     "BM_compact_memmove/8MiB_agent_end", "memmove"),
    ("`qel_head_completion_index_v1`, 16 MiB session log", "BM_completion_index/16MiB",
     "BM_completion_index_memchr/16MiB", "memchr"),
    ("`qel_head_completion_index_v1`, 16 MiB session log", "BM_completion_index/16MiB",
     "BM_completion_index_simdjson_dom/16MiB", "simdjson DOM, every line"),
    ("`qel_head_pr_ci_inplace_v1`, 10 pages x 100 check runs", "BM_ci_summary_check_runs/10x100",
     "BM_ci_summary_memchr/10x100", "memchr"),
    ("`qel_head_pr_ci_inplace_v1`, 10 pages x 100 check runs", "BM_ci_summary_check_runs/10x100",
     "BM_ci_summary_simdjson_dom/10x100", "simdjson DOM"),
    ("`qel_head_pr_ci_inplace_v1`, the same with each run's ids and links distinct",
     "BM_ci_summary_check_runs_distinct/10x100", "BM_ci_summary_memchr_distinct/10x100", "memchr"),
    ("`qel_head_pr_ci_inplace_v1`, the same with each run's ids and links distinct",
     "BM_ci_summary_check_runs_distinct/10x100", "BM_ci_summary_simdjson_dom_distinct/10x100", "simdjson DOM"),
    ("`qel_head_pr_complete_patch_v1`, 1 MiB file, 200 hunks", "BM_patch_complete/1MiB", "BM_patch_memcmp/1MiB",
     "memcmp of both texts"),
]
# The DM functions, every mode, over 4 MiB timelines of message or invocation records.
for mode, timeline in [(0, "messages"), (1, "messages"), (2, "invocations"), (3, "messages"), (4, "invocations")]:
    ROWS.append((f"`qel_head_dm_boundary_v1` mode {mode}, 4 MiB of {timeline}", f"BM_dm_boundary_mode{mode}/4MiB",
                 f"BM_dm_memchr_{timeline}/4MiB", "memchr"))
for case, timeline in [("mode0_query", "messages"), ("mode0_empty", "messages"), ("mode1_query", "messages"),
                       ("mode1_empty", "messages"), ("mode2_absent", "invocations"), ("mode2_found", "invocations"),
                       ("mode2_empty", "invocations")]:
    mode, what = case.split("_")
    ROWS.append((f"`qel_head_dm_metadata_v1` {mode[:4]} {mode[4:]} ({what}), 4 MiB of {timeline}",
                 f"BM_dm_metadata_{case}/4MiB", f"BM_dm_memchr_{timeline}/4MiB", "memchr"))


def gbps(bench):
    return bench["bytes_per_second"] / 1e9


def fmt(x):
    return f"{x:.0f}" if x >= 100 else f"{x:.1f}" if x >= 10 else f"{x:.2f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default="build/qel_bench")
    ap.add_argument("--min-time", default="0.15")
    ap.add_argument("--repetitions", default="9", help="the table shows the median of this many runs")
    ap.add_argument("--no-interleave", action="store_true",
                    help="run each benchmark's repetitions back to back instead of shuffled among the others'")
    ap.add_argument("--write-readme", action="store_true")
    args = ap.parse_args()

    names = sorted({r[1] for r in ROWS} | {r[2] for r in ROWS})
    pattern = "^(" + "|".join(re.escape(n) for n in names) + ")$"
    out = subprocess.run([args.bench, f"--benchmark_filter={pattern}", f"--benchmark_min_time={args.min_time}",
                          f"--benchmark_repetitions={args.repetitions}", "--benchmark_report_aggregates_only=true",
                          "--benchmark_format=json",
                          f"--benchmark_enable_random_interleaving={'false' if args.no_interleave else 'true'}"],
                         check=True, capture_output=True, text=True).stdout
    results = {b["run_name"]: b for b in json.loads(out)["benchmarks"] if b.get("aggregate_name") == "median"}

    cpu = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    lines = [f"Measured on {cpu} ({os.cpu_count()} cores), g++ -O2, by `scripts/bench_table.py`.",
             f"Medians of {args.repetitions} runs"
             + ("" if args.no_interleave else ", the runs of all benchmarks shuffled together so that a benchmark "
                "and its baseline are measured over the same minutes")
             + "; ratios are qel's throughput over the baseline's in the same run (above 1: qel is faster).",
             "", "| Function and input | qel | baseline | ratio |", "|---|---|---|---|"]
    for label, ours, base, base_label in ROWS:
        if ours not in results or base not in results:
            continue
        a, b = gbps(results[ours]), gbps(results[base])
        lines.append(f"| {label} | {fmt(a)} GB/s | {base_label} {fmt(b)} GB/s | {fmt(a / b)} |")
    table = "\n".join(lines)
    print(table)
    if args.write_readme:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")
        with open(path) as f:
            text = f.read()
        text = re.sub(r"<!-- bench-table -->.*<!-- /bench-table -->",
                      "<!-- bench-table -->\n" + table + "\n<!-- /bench-table -->", text, flags=re.S)
        with open(path, "w") as f:
            f.write(text)


if __name__ == "__main__":
    sys.exit(main())
