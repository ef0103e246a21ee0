#!/usr/bin/env python3
"""What an idle `qelt watch` costs: the CPU time of the process over a window in which nothing in
the vault changes, so that only the periodic reconcile ticks run.

Generates a vault (bench gen_vault), indexes it, starts `qelt watch` on it with its default periods
(a tick every 8 s, the full-hash pass every 5 minutes), waits for the start-up pass, lets it settle,
and reads the process's user and system time (/proc/<pid>/stat) at the start and the end of the
window. Target: under 1% of one core over 60 s at 13,000 notes.

  bench/watch_idle.py BUILD_DIR [--notes 13000] [--seconds 60] [--settle 5]
"""
import argparse
import os
import select
import shutil
import subprocess
import tempfile
import time

ap = argparse.ArgumentParser()
ap.add_argument("build")
ap.add_argument("--notes", type=int, default=13000)
ap.add_argument("--seconds", type=float, default=60)
ap.add_argument("--settle", type=float, default=5)
a = ap.parse_args()
qelt = os.path.abspath(os.path.join(a.build, "qelt"))
gen = os.path.abspath(os.path.join(a.build, "bench", "gen_vault"))
tick = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as fh:
        fields = fh.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick  # utime, stime


work = tempfile.mkdtemp(prefix="qelt-watch-idle-")
watch = None
try:
    vault = os.path.join(work, "vault")
    subprocess.run([gen, vault, str(a.notes), "1"], check=True, capture_output=True)
    subprocess.run([qelt, "index", vault], check=True, capture_output=True)
    watch = subprocess.Popen([qelt, "watch", vault], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.time() + 300
    lines = []
    while time.time() < deadline:
        r, _, _ = select.select([watch.stdout], [], [], 1)
        if r:
            line = watch.stdout.readline()
            lines.append(line)
            if "(startup)" in line:
                break
    else:
        raise SystemExit("no start-up pass: " + "".join(lines)[-2000:])
    time.sleep(a.settle)
    c0, t0 = cpu_seconds(watch.pid), time.monotonic()
    time.sleep(a.seconds)
    c1, t1 = cpu_seconds(watch.pid), time.monotonic()
    used = c1 - c0
    print(f"{a.notes} generated notes, load {os.getloadavg()[0]:.1f}")
    print(f"idle qelt watch over {t1 - t0:.0f} s: {used * 1000:.0f} ms of CPU, "
          f"{100 * used / (t1 - t0):.2f}% of one core (target < 1%)")
finally:
    if watch:
        watch.terminate()
        watch.wait(timeout=30)
    shutil.rmtree(work, ignore_errors=True)
