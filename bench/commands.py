#!/usr/bin/python3
"""Whole-command cost of `balance` and `status` by chain length, threads and memo.

Usage: bench/commands.py BUILD_DIR [LENGTHS...]   (default lengths 2 21 200 2000)

Chain files are made once by BUILD_DIR/bench/make_chain and kept in $BRV_BENCH_CACHE (default
/tmp/brv-bench-chains): a chain of n blocks costs n - 1 one-lane hashes to make. Each row is the
median of RUNS runs (default 5) of wall time, CPU time and peak memory of the whole process;
"cold" runs without a verification memo, "warm" with the memo the previous run left.
"""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
lengths = [int(x) for x in sys.argv[2:]] or [2, 21, 200, 2000]
runs = int(os.environ.get("RUNS", "5"))
cache = os.environ.get("BRV_BENCH_CACHE", "/tmp/brv-bench-chains")
program = os.path.join(build, "brimvale")
memo_files = (".brimvale_chain.memo", ".brimvale_memo.key")


def chain_file(n):
    os.makedirs(cache, exist_ok=True)
    path = os.path.join(cache, f"chain{n}.json")
    if not os.path.exists(path):
        subprocess.run([os.path.join(build, "bench", "make_chain"), str(n), path], check=True)
    return path


def once(workdir, args, threads):
    env = dict(os.environ, BRV_THREADS=str(threads))
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.chdir(workdir)
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        os.execve(program, [program] + args, env)
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    if status != 0:
        sys.exit(f"{args} failed with status {status}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def median_of(workdir, args, threads, cold):
    rows = []
    for _ in range(runs):
        if cold:
            for f in memo_files:
                try:
                    os.remove(os.path.join(workdir, f))
                except FileNotFoundError:
                    pass
        rows.append(once(workdir, args, threads))
    return [statistics.median(col) for col in zip(*rows)]


print(f"load before: {open('/proc/loadavg').read().split()[:3]}, {os.cpu_count()} cores, "
      f"median of {runs}")
print(f"{'command':<10}{'blocks':>7}{'memo':>6}{'thr':>4}{'wall s':>9}{'cpu s':>8}{'peak MiB':>10}"
      f"{'2thr/1thr wall':>16}")
for n in lengths:
    src = chain_file(n)
    with tempfile.TemporaryDirectory() as d:
        shutil.copy(src, os.path.join(d, "brimvale_chain.json"))
        for command in (["balance", "BRVminerA"], ["status"]):
            for cold in (True, False):
                if not cold:
                    once(d, command, 1)  # leaves the memo
                one = median_of(d, command, 1, cold)
                two = median_of(d, command, 2, cold)
                for threads, (wall, cpu, peak) in ((1, one), (2, two)):
                    ratio = f"{two[0] / one[0]:16.2f}" if threads == 2 else ""
                    print(f"{command[0]:<10}{n:>7}{'warm' if not cold else 'cold':>6}{threads:>4}"
                          f"{wall:9.3f}{cpu:8.3f}{peak:10.0f}{ratio}")
print(f"load after: {open('/proc/loadavg').read().split()[:3]}")
