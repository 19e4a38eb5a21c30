#!/usr/bin/env python3
"""The manual's "recording in one command" for a mixed recording, as it stands.

A fresh folder `rec/` with 60 small exposures as synth-frames names them: 50
single exposures (`s<i>_0.exr` .. `_3.exr`, one of them cut short) and 10
two-frequency ones (`m<i>_f<hertz>_<k>.exr`, one missing a frame). The shell
block after "A recording in one command" in docs/batch.md is run line by line,
tandrel-batch and tandrel-report found on PATH, no `maps/` or `log/` folder
yet. Then: every good exposure has its depth map and cloud, each damaged one is
one failed exposure with its reason, every exposure is counted once, the report
page and its thumbnails exist, and a second run converts nothing.

usage: recording_stages_test.py (binaries from TANDREL_BATCH_BINARY,
TANDREL_REPORT_BINARY, SYNTH_FRAMES_BINARY)
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

SINGLE = 50
MULTI = 10
HERTZ = (80000000, 100000000)
CUT = "s07"  # its third frame cut short
GAP = "m03"  # its 100 MHz frame 1 missing


def fail(message):
    print("recording_stages_test: " + message, file=sys.stderr)
    sys.exit(1)


def manual_commands():
    manual = (Path(__file__).resolve().parent.parent / "docs" / "batch.md").read_text()
    found = re.search(r"A recording in one command.*?```sh\n(.*?)```", manual, re.S)
    if not found:
        fail('no shell block after "A recording in one command" in docs/batch.md')
    return [line for line in found.group(1).splitlines() if line.strip()]


def make_recording(folder):
    synth = os.environ["SYNTH_FRAMES_BINARY"]
    rec = folder / "rec"
    rec.mkdir()
    for i in range(SINGLE):
        subprocess.run([synth, "--size", "32x24", "--seed", str(i + 1), str(rec / f"s{i:02d}")],
                       check=True, capture_output=True)
    for i in range(MULTI):
        subprocess.run([synth, "--size", "32x24", "--seed", str(100 + i), "--frequencies",
                        ",".join(map(str, HERTZ)), str(rec / f"m{i:02d}")],
                       check=True, capture_output=True)
    cut = rec / f"{CUT}_2.exr"
    cut.write_bytes(cut.read_bytes()[:300])
    (rec / f"{GAP}_f{HERTZ[1]}_1.exr").unlink()


def run_stage(command, folder, bin_dir):
    environment = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    return subprocess.run(shlex.split(command), cwd=folder, env=environment,
                          capture_output=True, text=True)


def records(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


def main():
    commands = manual_commands()
    if len(commands) != 3 or not commands[0].startswith("tandrel-batch"):
        fail(f"expected the batch, --summary and report commands, found {commands}")
    with tempfile.TemporaryDirectory() as temporary:
        folder = Path(temporary)
        bin_dir = folder / "bin"
        bin_dir.mkdir()
        for program in ("TANDREL_BATCH_BINARY", "TANDREL_REPORT_BINARY"):
            binary = Path(os.environ[program])
            (bin_dir / binary.name).symlink_to(binary)
        make_recording(folder)

        results = [run_stage(command, folder, bin_dir) for command in commands]
        batch, summary, report = results
        # Damaged exposures fail alone: the batch ends with status 2, the rest 0.
        for result, status in zip(results, (2, 0, 0)):
            if result.returncode != status:
                fail(f"status {result.returncode} (expected {status}): {result.args}\n{result.stderr}")

        maps = folder / "maps"
        names = [(f"s{i:02d}", CUT) for i in range(SINGLE)] + [(f"m{i:02d}", GAP) for i in range(MULTI)]
        for name, damaged in names:
            expected = name != damaged
            for path in (maps / f"{name}_depth.exr", maps / f"{name}.ply"):
                if path.exists() != expected:
                    fail(f"{path.name}: exists {path.exists()}, expected {expected}")
        for i in range(MULTI):
            name = f"m{i:02d}"
            # never converted at a guessed frequency by the single pattern
            stray = sorted(p.name for p in maps.glob(f"{name}_f[0-9]*"))
            if stray:
                fail(f"{name}: converted as single exposures: {stray}")

        log = records(folder / "log/rec.jsonl")
        failed = [r for r in log if r["status"] == "failed"]
        if len(log) != SINGLE + MULTI or len(failed) != 2:
            fail(f"{len(log)} records, {len(failed)} failed: expected {SINGLE + MULTI} and 2")
        for damaged in (CUT, GAP):
            if not any(damaged in r["error"] for r in failed):
                fail(f"no failed exposure names {damaged}")
        done = (SINGLE - 1) + (MULTI - 1)  # an item is the maps and the cloud of an exposure
        totals = f"{SINGLE + MULTI} exposures: {done} done, 0 skipped, 2 failed"
        for text in (batch.stderr, summary.stdout):
            if totals not in text:
                fail(f"the totals are not '{totals}':\n{text}")
        page = folder / "report.html"
        thumbnails = list((folder / "report_files").glob("*.png"))
        if not page.exists() or len(thumbnails) < SINGLE - 1 + MULTI - 1:
            fail(f"report: page {page.exists()}, {len(thumbnails)} thumbnails")

        # The same commands again: nothing converted twice.
        again = [run_stage(command, folder, bin_dir) for command in commands[:1]]
        for result in again:
            if re.search(r"\b[1-9]\d* done\b", result.stderr.splitlines()[-1]):
                fail(f"a second run converted again: {result.stderr}")
    print("recording_stages_test: the manual's recording command ran as written")


if __name__ == "__main__":
    main()
