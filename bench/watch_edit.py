#!/usr/bin/env python3
"""`qelt watch` on a freshly indexed vault beside a cold `qelt index` of the same vault.

Generates a vault (bench gen_vault) and times a cold `qelt index` of it (no .qelt/ before it; best
wall time and largest peak of two). Then:

1. The first pass: `qelt watch` started on that index. Triggers put on the `notes` table refuse
   every insert, update and delete, so a first pass that wrote a note row would fail; the pass's
   duration comes from the watcher's own line ("reindexed +N ~0 -0 in ... (startup)"), its peak
   is the process's VmHWM when that line is out, and its reads are the process's rchar then.
   Targets: no note row written, a pass no longer than `qelt index`, a peak below its peak.
2. The change passes: one note at a time gets a line appended, and the duration of the change pass
   comes from the watcher's line ("reindexed +0 ~1 -0 in ... (change)"). Target: p50 under 30 ms
   at 50,000 notes.

  bench/watch_edit.py BUILD_DIR [--notes 50000] [--edits 20]
"""
import argparse
import os
import re
import select
import shutil
import sqlite3
import statistics
import subprocess
import tempfile
import time

ap = argparse.ArgumentParser()
ap.add_argument("build")
ap.add_argument("--notes", type=int, default=50000)
ap.add_argument("--edits", type=int, default=20)
a = ap.parse_args()
qelt = os.path.abspath(os.path.join(a.build, "qelt"))
gen = os.path.abspath(os.path.join(a.build, "bench", "gen_vault"))

DUR = re.compile(r"in ([0-9.]+)(µs|ms|s|m)")
GUARDS = ["no_note_inserts BEFORE INSERT", "no_note_updates BEFORE UPDATE", "no_note_deletes BEFORE DELETE"]


def seconds(line):
    m = DUR.search(line)
    v, u = float(m.group(1)), m.group(2)
    return v * {"µs": 1e-6, "ms": 1e-3, "s": 1, "m": 60}[u]


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) // 1024
    return 0


def rchar(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1]) // (1 << 20)
    return 0


def guard(db, on):
    c = sqlite3.connect(db)
    for g in GUARDS:
        name = g.split()[0]
        if on:
            c.execute(f"CREATE TRIGGER {name} {g.split(' ', 1)[1]} ON notes BEGIN SELECT RAISE(ABORT, 'note row written'); END")
        else:
            c.execute(f"DROP TRIGGER IF EXISTS {name}")
    c.commit()
    c.close()


work = tempfile.mkdtemp(prefix="qelt-watch-edit-")
w = None
try:
    vault = os.path.join(work, "vault")
    subprocess.run([gen, vault, str(a.notes), "1"], check=True, capture_output=True)
    colds, peaks = [], []
    for _ in range(2):
        shutil.rmtree(os.path.join(vault, ".qelt"), ignore_errors=True)
        t0 = time.monotonic()
        r = subprocess.run(["/usr/bin/time", "-f", "%M", qelt, "index", vault], capture_output=True, text=True)
        colds.append(time.monotonic() - t0)
        peaks.append(int(r.stderr.strip().splitlines()[-1]) // 1024)
    cold, cold_peak = min(colds), max(peaks)
    db = os.path.join(vault, ".qelt", "qelt.db")
    notes = sorted(os.path.join(d, f) for d, _, fs in os.walk(vault) if ".qelt" not in d for f in fs if f.endswith(".md"))

    guard(db, True)
    started = time.monotonic()
    w = subprocess.Popen([qelt, "watch", vault, "--debounce", "50ms", "--reconcile", "0"], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, bufsize=1)

    def line_with(words, timeout=300):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            r, _, _ = select.select([w.stdout], [], [], 1)
            if r:
                line = w.stdout.readline()
                if any(word in line for word in words):
                    return line
        raise SystemExit(f"no {words!r} line from qelt watch")

    first = line_with(["(startup)", "failed"])
    first_wall = time.monotonic() - started
    first_peak, first_read = status(w.pid, "VmHWM"), rchar(w.pid)
    if "failed" in first:
        raise SystemExit(f"the first pass failed: {first.strip()}")
    guard(db, False)  # the change passes write their notes' rows

    passes = []
    for i in range(a.edits):
        path = notes[(i * 7919) % len(notes)]
        with open(path, "a") as fh:
            fh.write(f"\nedited line {i} about caches\n")
        passes.append(seconds(line_with(["(change)"])))
    p50 = statistics.median(passes)
    print(f"{a.notes} generated notes, load {os.getloadavg()[0]:.1f}")
    print(f"cold qelt index (best of 2)      {cold * 1000:8.0f} ms  peak {cold_peak} MB")
    print(f"watch first pass                 {seconds(first) * 1000:8.0f} ms  peak {first_peak} MB, "
          f"{first_read} MB read, no note row written")
    print(f"  from start to its line         {first_wall * 1000:8.0f} ms  (the health refresh included)")
    print(f"  first pass / qelt index        {first_wall / cold:8.2f}x time, {first_peak / cold_peak:.2f}x peak"
          f"   (targets: <= 1x, < 1x)")
    print(f"change pass p50 / max            {p50 * 1000:8.1f} ms / {max(passes) * 1000:.1f} ms   "
          f"({a.edits} one-line edits; target p50 < 30 ms)")
finally:
    if w:
        w.terminate()
        w.wait(timeout=30)
    shutil.rmtree(work, ignore_errors=True)
