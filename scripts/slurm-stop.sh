#!/usr/bin/env bash
# Stops the daemons scripts/slurm-start.sh FOLDER started, by their pids.
set -uo pipefail

folder=${1:?usage: slurm-stop.sh FOLDER}
for daemon in slurmd slurmctld munged; do
  file="$folder/$daemon.pid"
  [ -s "$file" ] || continue
  pid=$(cat "$file")
  kill "$pid" 2>/dev/null || continue
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
done
exit 0
