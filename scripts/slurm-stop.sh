#!/usr/bin/env bash
# Stops the Slurm daemons scripts/slurm-start.sh FOLDER started, by their pids.
# munged stays: it serves the whole machine, and another test run's cluster
# may be using the one this run started.
set -uo pipefail

folder=${1:?usage: slurm-stop.sh FOLDER}
for daemon in slurmd slurmctld; do
  file="$folder/$daemon.pid"
  [ -s "$file" ] || continue
  pid=$(cat "$file")
  kill "$pid" 2>/dev/null || continue
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
done
exit 0
