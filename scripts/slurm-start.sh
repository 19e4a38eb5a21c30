#!/usr/bin/env bash
# Starts a one-node Slurm cluster whose configuration, state and logs live in
# FOLDER (created if missing), for tests that submit jobs to a real scheduler.
# Run as root; `scripts/install-deps.sh cluster` installs slurm-wlm and munge.
#
#   scripts/slurm-start.sh FOLDER      then   export SLURM_CONF=FOLDER/slurm.conf
#   scripts/slurm-stop.sh FOLDER       stops what this script started, by pid
#
# munged is shared by the whole machine: it is started only when none answers,
# and left running (a concurrent run may rely on it). The ports are chosen at random so that two
# clusters of two test runs do not meet.
set -euo pipefail

folder=${1:?usage: slurm-start.sh FOLDER}
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)
mkdir -p "$folder/state" "$folder/spool"

for program in slurmctld slurmd munged sinfo; do
  command -v "$program" >/dev/null ||
    { echo "slurm-start: $program missing: run scripts/install-deps.sh cluster" >&2; exit 1; }
done

# munge: one key for the machine, a daemon running as user munge.
if ! munge -n 2>/dev/null | unmunge >/dev/null 2>&1; then
  if [ ! -s /etc/munge/munge.key ]; then
    mkdir -p /etc/munge
    head -c 1024 /dev/urandom >/etc/munge/munge.key
  fi
  chown munge:munge /etc/munge/munge.key
  chmod 400 /etc/munge/munge.key
  mkdir -p /run/munge /var/lib/munge /var/log/munge
  chown munge:munge /run/munge /var/lib/munge /var/log/munge
  rm -f /run/munge/munged.pid
  runuser -u munge -- /usr/sbin/munged --pid-file=/run/munge/munged.pid
  for _ in $(seq 50); do [ -s /run/munge/munged.pid ] && break; sleep 0.1; done
  munge -n | unmunge >/dev/null || { echo "slurm-start: munge does not answer" >&2; exit 1; }
fi

controller_port=$((20000 + RANDOM % 20000))
node_port=$((controller_port + 1))
cat >"$folder/slurm.conf" <<CONF
ClusterName=tandreltest
SlurmctldHost=localhost
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
StateSaveLocation=$folder/state
SlurmdSpoolDir=$folder/spool
SlurmctldPidFile=$folder/slurmctld.pid
SlurmdPidFile=$folder/slurmd.pid
SlurmctldLogFile=$folder/slurmctld.log
SlurmdLogFile=$folder/slurmd.log
NodeName=localhost CPUs=$(nproc) RealMemory=4000 State=UNKNOWN
PartitionName=batch Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF

export SLURM_CONF="$folder/slurm.conf"
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF"
for _ in $(seq 100); do
  if sinfo -h -o %t 2>/dev/null | grep -qx idle; then exit 0; fi
  sleep 0.2
done
echo "slurm-start: the node is not idle after 20 s (logs in $folder)" >&2
exit 1
