#!/usr/bin/python3
"""The Python module's goals, as ratios measured in this one run.

1. tandrel.demodulate on a 4096x4096 exposure already in memory against the
   C++ core's allocating entry (computeMaps on const frames) called from the
   same process, on the same frames and the same allocator: fastest of N each,
   alternating, so that a busy moment of the shared machine hits both alike.
   The goal is judged on the calling thread's CPU time (the page faults of
   the new maps included), which other work on a shared machine disturbs far
   less than the wall time; both are printed.
2. Two Python threads each demodulating its own exposure against one thread
   doing both in turn: throughput ratio.
3. Memory: in a fresh process holding the frames, the rise of the resident
   peak (VmHWM, reset through /proc/self/clear_refs) during one call, against
   the four output maps.

Prints a Markdown table, one row per goal.

    bench/python_bench.py --build build [--reps 7]
"""
import argparse
import os
import subprocess
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from markdown_table import Table, add_rows_option, print_rows  # noqa: E402

SIDE = 4096
TWO_THREAD_SIDE = 2048
TABLE = Table("python", ["goal", "measured", "result"], [
    (f"demodulate {SIDE}x{SIDE} ≤ 1.05× the core's allocating entry (thread CPU time)",),
    (f"two threads, {TWO_THREAD_SIDE}x{TWO_THREAD_SIDE} each, ≥ 1.7× the throughput of one",),
    ("peak of one call ≤ inputs + outputs + 1 MiB",),
])


def parse():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--reps", type=int, default=7)
    add_rows_option(parser)
    return parser.parse_args()


def frames_of(side, seed):
    rng = np.random.default_rng(seed)
    return rng.uniform(0.1, 0.9, (4, side, side)).astype(np.float32)


def fastest(call, reps):
    best = float("inf")
    for _ in range(reps):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def against_core(tandrel, core_entry, reps):
    """Fastest (wall, thread CPU) of each, alternating."""
    frames = frames_of(SIDE, 1)
    module_wall = module_cpu = core_wall = core_cpu = float("inf")
    for _ in range(reps):
        start, start_cpu = time.perf_counter(), time.thread_time()
        maps = tandrel.demodulate(frames)
        module_cpu = min(module_cpu, time.thread_time() - start_cpu)
        module_wall = min(module_wall, time.perf_counter() - start)
        del maps
        wall, cpu = core_entry.time_compute_maps(frames, 20e6)
        core_wall, core_cpu = min(core_wall, wall), min(core_cpu, cpu)
    return (module_wall, module_cpu), (core_wall, core_cpu)


def two_threads(tandrel, reps):
    """Fastest wall time of the same work on one thread and on two; and for
    the two-thread run, the CPU seconds of both threads per wall second (how
    many cores the calls kept busy at once: at most 1 if the calls held the
    interpreter lock, whatever the machine has free)."""
    exposures = [frames_of(TWO_THREAD_SIDE, seed) for seed in (2, 3)]
    calls = 4  # per exposure

    def work(frames, cpu):
        start = time.thread_time()
        for _ in range(calls):
            tandrel.demodulate(frames)
        cpu.append(time.thread_time() - start)

    def one_thread():
        for frames in exposures:
            work(frames, [])

    def side_by_side():
        cpu = []
        threads = [threading.Thread(target=work, args=(frames, cpu)) for frames in exposures]
        start = time.perf_counter()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return sum(cpu) / (time.perf_counter() - start)

    one = two = float("inf")
    busiest = 0.0
    for _ in range(max(3, reps // 2)):
        one = min(one, fastest(one_thread, 1))
        start = time.perf_counter()
        cores = side_by_side()
        two = min(two, time.perf_counter() - start)
        busiest = max(busiest, cores)
    return one, two, busiest


PEAK_PROBE = """
import sys, numpy as np, tandrel
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
frames = np.random.default_rng(4).uniform(0.1, 0.9, (4, {side}, {side})).astype(np.float32)
tandrel.demodulate(frames[:, :8, :8])  # the module's first-call setup, not the call's memory
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")  # the peak starts again from here
maps = tandrel.demodulate(frames)
print(status("VmHWM") - before, sum(m.nbytes for m in maps.values()), frames.nbytes)
"""


def peak_memory(python_path):
    environment = dict(os.environ, PYTHONPATH=python_path)
    result = subprocess.run([sys.executable, "-c", PEAK_PROBE.format(side=SIDE)],
                            capture_output=True, text=True, env=environment, check=True)
    rise, outputs, inputs = map(int, result.stdout.split())
    return rise, outputs, inputs


def mark(ok):
    return "reached" if ok else "NOT reached"


def main():
    args = parse()
    if args.rows:
        return print_rows([TABLE])
    build = os.path.abspath(args.build)
    sys.path[:0] = [os.path.join(build, "python"), os.path.join(build, "bench")]
    import tandrel
    import _tandrel_core_entry as core_entry

    (module_wall, module_cpu), (core_wall, core_cpu) = against_core(tandrel, core_entry, args.reps)
    one, two, cores = two_threads(tandrel, args.reps)
    rise, outputs, inputs = peak_memory(os.path.join(build, "python"))
    ratio, speedup, extra = module_cpu / core_cpu, one / two, rise - outputs
    TABLE.start(f"The Python module (tandrel {tandrel.__version__}), fastest of {args.reps}; {os.cpu_count()} "
                f"CPUs, load average {os.getloadavg()[0]:.2f}:")
    TABLE.row(TABLE.keys[0][0], f"{ratio:.3f}× ({module_cpu * 1e3:.1f} against {core_cpu * 1e3:.1f} ms; wall "
              f"{module_wall / core_wall:.3f}×)", mark(ratio <= 1.05))
    TABLE.row(TABLE.keys[1][0], f"{speedup:.2f}× ({one * 1e3:.0f} ms on one thread, {two * 1e3:.0f} ms on two, "
              f"which kept {cores:.2f} cores busy at best)", mark(speedup >= 1.7))
    TABLE.row(TABLE.keys[2][0], f"the peak rose {rise / 2**20:.2f} MiB over the {inputs / 2**20:.0f} MiB of "
              f"frames for {outputs / 2**20:.0f} MiB of maps: {extra / 2**20:.3f} MiB beyond them",
              mark(extra <= 2**20))
    TABLE.end()


if __name__ == "__main__":
    main()
