#!/usr/bin/env python3
"""One-note edit under `qelt watch` beside a cold `qelt index` of the same vault.

Generates a vault (bench gen_vault), times a cold `qelt index` (no .qelt/ before it), starts
`qelt watch` on it, waits for its start-up pass, then edits one note at a time (appending a line)
and reads the duration of the change pass from the watcher's own line ("reindexed +0 ~1 -0 in
... (change)"). The target is a pass of at most 5% of the cold index.

  bench/watch_edit.py BUILD_DIR [--notes 10000] [--edits 5]
"""
import argparse
import os
import re
import select
import shutil
import statistics
import subprocess
import tempfile
import time

ap = argparse.ArgumentParser()
ap.add_argument("build")
ap.add_argument("--notes", type=int, default=10000)
ap.add_argument("--edits", type=int, default=5)
a = ap.parse_args()
qelt = os.path.abspath(os.path.join(a.build, "qelt"))
gen = os.path.abspath(os.path.join(a.build, "bench", "gen_vault"))

DUR = re.compile(r"in ([0-9.]+)(µs|ms|s|m)")


def seconds(line):
    m = DUR.search(line)
    v, u = float(m.group(1)), m.group(2)
    return v * {"µs": 1e-6, "ms": 1e-3, "s": 1, "m": 60}[u]


work = tempfile.mkdtemp(prefix="qelt-watch-edit-")
w = None
try:
    vault = os.path.join(work, "vault")
    subprocess.run([gen, vault, str(a.notes), "1"], check=True, capture_output=True)
    colds = []
    for _ in range(2):
        shutil.rmtree(os.path.join(vault, ".qelt"), ignore_errors=True)
        t0 = time.monotonic()
        subprocess.run([qelt, "index", vault], capture_output=True)
        colds.append(time.monotonic() - t0)
    cold = min(colds)
    notes = sorted(os.path.join(d, f) for d, _, fs in os.walk(vault) if ".qelt" not in d for f in fs if f.endswith(".md"))
    w = subprocess.Popen([qelt, "watch", vault, "--debounce", "50ms"], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, bufsize=1)

    def line_with(word, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            r, _, _ = select.select([w.stdout], [], [], 1)
            if r:
                line = w.stdout.readline()
                if word in line:
                    return line
        raise SystemExit(f"no {word!r} line from qelt watch")

    line_with("(startup)")
    passes = []
    for i in range(a.edits):
        path = notes[(i * 7919) % len(notes)]
        with open(path, "a") as fh:
            fh.write(f"\nedited line {i} about caches\n")
        passes.append(seconds(line_with("(change)")))
    print(f"{a.notes} generated notes, {a.edits} one-note edits")
    print(f"cold qelt index (best of 2)      {cold * 1000:8.0f} ms")
    print(f"change pass p50 / max            {statistics.median(passes) * 1000:8.1f} ms / {max(passes) * 1000:.1f} ms")
    print(f"pass / cold index                {statistics.median(passes) / cold * 100:8.1f} %   (target <= 5%)")
finally:
    if w:
        w.terminate()
        w.wait(timeout=30)
    shutil.rmtree(work, ignore_errors=True)
