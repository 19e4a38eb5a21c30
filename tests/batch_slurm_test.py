#!/usr/bin/env python3
"""The manual's Slurm job script (docs/batch.md), as it stands, on a one-node Slurm cluster.

Forty small exposures, some with a damaged or a missing frame, one manifest
`exposures.tsv`, no `maps/` or `log/` folder yet; `sbatch --wait` running the
job script taken from the manual (its `#SBATCH --array=0-3` and
`tandrel-batch --shard "$SLURM_ARRAY_TASK_ID/4"`, tandrel-batch found on PATH):
every good exposure converted exactly once and byte for byte as a direct
tandrel run, every damaged one failed in the logs with its message; the same
array submitted again converts nothing and fails the damaged ones again.

Needs root and `scripts/install-deps.sh cluster`; exits 77 (skipped) without them.
usage: batch_slurm_test.py SCRIPTS_FOLDER (binaries from TANDREL_BINARY,
TANDREL_BATCH_BINARY, SYNTH_FRAMES_BINARY)
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

EXPOSURES = 40
SHARDS = 4
# name -> (how it is damaged, the file its error names)
DAMAGED = {
    "x05": ("cut", "frames/x05_2.exr"),
    "x17": ("text", "frames/x17_0.exr"),
    "x29": ("missing", "frames/x29_3.exr"),
    "x33": ("missing", "frames/x33_1.exr"),
}


def fail(message):
    print("batch_slurm_test: " + message, file=sys.stderr)
    sys.exit(1)


def run(command, **options):
    return subprocess.run(command, check=True, capture_output=True, text=True, **options)


def fields_of(name):
    frames = [f"frames/{name}_{k}.exr" for k in range(4)]
    return frames + [f"maps/{name}", "3e7", "raw"]


def map_names(base):
    return [f"{base}{suffix}.raw" for suffix in ("_int", "_amp", "_phase", "_depth")]


def read_logs(folder, skip=None):
    """Records of every shard's log, with the shard they came from; `skip`
    gives, per shard, how many records to pass over (those of a former run)."""
    records = []
    for shard in range(SHARDS):
        log = folder / f"log/shard-{shard}.jsonl"
        if not log.exists():
            continue
        for line in log.read_text().splitlines()[(skip or {}).get(shard, 0):]:
            record = json.loads(line)
            record["shard"] = shard
            records.append(record)
    return records


def submit(folder, environment):
    job = folder / "job.sh"
    submitted = subprocess.run(
        ["sbatch", "--wait", f"--chdir={folder}", f"--output={folder}/slurm-%a.out", str(job)],
        env=environment, capture_output=True, text=True, timeout=300)
    if submitted.returncode != 0 and "error" in submitted.stderr:
        fail("sbatch: " + submitted.stderr)


def manual_job_script():
    """The shell block after "**On a cluster.**" in docs/batch.md, as written."""
    manual = (Path(__file__).resolve().parent.parent / "docs" / "batch.md").read_text()
    found = re.search(r"\*\*On a cluster\.\*\*.*?```sh\n(.*?)```", manual, re.S)
    if not found:
        fail("no Slurm job script under **On a cluster.** in docs/batch.md")
    script = found.group(1)
    if f"--array=0-{SHARDS - 1}" not in script or f"/{SHARDS}\"" not in script:
        fail(f"the manual's job script is not an array of {SHARDS} shards:\n{script}")
    return script


def check_first_run(folder, lines, records):
    for name, line in lines.items():
        mine = [r for r in records if r["line"] == line]
        if name in DAMAGED:
            if [r["status"] for r in mine] != ["failed"]:
                fail(f"{name}: {[r['status'] for r in mine]} instead of one failure")
            error = mine[0]["error"]
            if not error.startswith("tandrel: ") or DAMAGED[name][1] not in error:
                fail(f"{name}: error line {error!r}")
            continue
        if [r["status"] for r in mine] != ["done"]:
            fail(f"{name}: {[r['status'] for r in mine]} instead of one conversion")
        if mine[0]["item"] % SHARDS != mine[0]["shard"]:
            fail(f"{name}: item {mine[0]['item']} ran in shard {mine[0]['shard']}")
        for map_name in map_names(name):
            if (folder / "maps" / map_name).read_bytes() != (folder / "direct" / map_name).read_bytes():
                fail(f"{map_name} differs from a direct tandrel run")


def main():
    scripts = Path(sys.argv[1])
    if os.geteuid() != 0 or not all(shutil.which(p) for p in ("slurmctld", "slurmd", "sbatch", "munged")):
        print("batch_slurm_test: skipped: needs root and scripts/install-deps.sh cluster")
        sys.exit(77)
    tandrel = os.environ["TANDREL_BINARY"]
    batch = os.environ["TANDREL_BATCH_BINARY"]
    synth = os.environ["SYNTH_FRAMES_BINARY"]

    with tempfile.TemporaryDirectory(prefix="tandrel-slurm-") as temporary:
        folder = Path(temporary)
        # maps/ and log/ do not exist yet: tandrel-batch creates them.
        for sub in ("frames", "direct"):
            (folder / sub).mkdir()
        names = [f"x{k:02d}" for k in range(EXPOSURES)]
        manifest = ["# a job array's manifest", ""]
        lines = {}
        for k, name in enumerate(names):
            run([synth, "--size", "16x12", "--seed", str(k + 1), f"frames/{name}"], cwd=folder)
            lines[name] = len(manifest) + 1
            manifest.append("\t".join(fields_of(name)))
            if name not in DAMAGED:
                direct = fields_of(name)
                direct[4] = f"direct/{name}"
                run([tandrel] + direct, cwd=folder)
        for name, (damage, path) in DAMAGED.items():
            target = folder / path
            if damage == "cut":
                target.write_bytes(target.read_bytes()[:60])
            elif damage == "text":
                target.write_text("not an image\n")
            else:
                target.unlink()
        (folder / "exposures.tsv").write_text("\n".join(manifest) + "\n")
        (folder / "job.sh").write_text(manual_job_script())

        cluster = folder / "cluster"
        environment = dict(os.environ, SLURM_CONF=str(cluster / "slurm.conf"),
                           PATH=str(Path(batch).parent) + os.pathsep + os.environ.get("PATH", ""))
        try:
            started = subprocess.run([scripts / "slurm-start.sh", cluster],
                                     capture_output=True, text=True)
            if started.returncode != 0:
                fail("the cluster did not start: " + started.stderr)
            submit(folder, environment)
            records = read_logs(folder)
            check_first_run(folder, lines, records)
            converted = {m: (folder / "maps" / m).stat().st_mtime_ns
                         for m in os.listdir(folder / "maps")}

            submit(folder, environment)
            earlier = {shard: sum(r["shard"] == shard for r in records) for shard in range(SHARDS)}
            again = read_logs(folder, earlier)
            for name, line in lines.items():
                mine = [r["status"] for r in again if r["line"] == line]
                expected = ["failed"] if name in DAMAGED else ["skipped"]
                if mine != expected:
                    fail(f"{name} on the second submission: {mine} instead of {expected}")
            after = {m: (folder / "maps" / m).stat().st_mtime_ns for m in os.listdir(folder / "maps")}
            if after != converted:
                fail("the second submission touched the maps")
        finally:
            subprocess.run([scripts / "slurm-stop.sh", cluster])
    print(f"batch_slurm_test: {EXPOSURES} exposures over {SHARDS} shards, "
          f"{len(DAMAGED)} damaged: all as expected")


if __name__ == "__main__":
    main()
