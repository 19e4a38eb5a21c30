#!/usr/bin/python3
"""What looking at a data set costs against converting it.

1,000 VGA exposures (one synthesised exposure, its frames hard-linked under
1,000 names: every item still reads and writes its own files) through
`tandrel-batch --jobs 2 --no-sync --log`, then `tandrel-batch --summary` and
`tandrel-report` over its log. Prints each time, their ratio to the batch's,
and the load average before the run, as a Markdown table. One run: the
machine may be shared.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from markdown_table import Table, add_rows_option, print_rows  # noqa: E402

ITEMS = 1000
STEPS = ["tandrel-batch --jobs 2", "tandrel-batch --summary", "tandrel-report", "summary + report"]
TABLE = Table("report", ["step", "wall s", "of the batch", "CPU s", "of the batch"], [(step,) for step in STEPS])


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, cwd):
    """Wall seconds and CPU seconds (of the program and its workers): on a
    shared machine the CPU ratio is the steadier of the two."""
    start, cpu = time.perf_counter(), cpu_seconds()
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds, cpu = time.perf_counter() - start, cpu_seconds() - cpu
    if result.returncode != 0:
        sys.exit(f"report_bench: {command[0]} exited {result.returncode}: {result.stderr[-500:]}")
    return seconds, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--items", type=int, default=ITEMS)
    add_rows_option(parser)
    arguments = parser.parse_args()
    if arguments.rows:
        return print_rows([TABLE])
    build = os.path.abspath(arguments.build)
    with tempfile.TemporaryDirectory(prefix="tandrel-report-bench-") as folder:
        os.mkdir(os.path.join(folder, "rec"))
        subprocess.run([f"{build}/synth-frames", "--size", "640x480", "--noise", "0.01", "rec/one"],
                       cwd=folder, check=True, capture_output=True)
        for k in range(arguments.items):
            for phase in range(4):
                os.link(os.path.join(folder, f"rec/one_{phase}.exr"),
                        os.path.join(folder, f"rec/e{k:04d}_{phase}.exr"))
        for phase in range(4):
            os.remove(os.path.join(folder, f"rec/one_{phase}.exr"))
        load = os.getloadavg()[0]
        batch = timed([f"{build}/tandrel-batch", "--pattern", "rec/*_0.exr", "--out", "maps", "--jobs", "2",
                       "--no-sync", "--log", "log/run.jsonl"], folder)
        summary = timed([f"{build}/tandrel-batch", "--summary", "log/run.jsonl"], folder)
        report = timed([f"{build}/tandrel-report", "log/run.jsonl", "out/report.html"], folder)
        page = os.path.getsize(os.path.join(folder, "out/report.html"))
    both = tuple(summary[k] + report[k] for k in (0, 1))
    TABLE.start(f"{arguments.items} VGA items, {os.cpu_count()} CPUs, load average {load:.2f} before the run; "
                f"the page {page} bytes; goal: summary and report at most 5 % of the batch:")
    for label, (wall, cpu) in zip(STEPS, (batch, summary, report, both)):
        TABLE.row(label, f"{wall:.3f}", f"{100 * wall / batch[0]:.2f} %", f"{cpu:.3f}",
                  f"{100 * cpu / batch[1]:.2f} %")
    TABLE.end()


if __name__ == "__main__":
    main()
