#!/usr/bin/env python3
"""Start to first search answer of `qelt mcp` over stdio, as the vault's owner on a vault that
`qelt index` has just written, beside the floor: the same server as a reader beside a running
`qelt watch` (which owns the index and has finished its own start-up pass).

Each run starts a fresh process, sends initialize and one qelt_search, and times from the spawn to
the search reply. The bytes the owner wrote before answering are read from /proc, so a start-up
pass that rewrites unchanged rows shows.

  bench/mcp_first_answer.py QELT VAULT [--runs 5] [--query WORD]
VAULT is copied to a temporary folder first (bench/tools/real_vault.py builds a real-text one).
"""
import argparse
import json
import os
import select
import shutil
import sqlite3
import statistics
import subprocess
import tempfile
import time

ap = argparse.ArgumentParser()
ap.add_argument("qelt")
ap.add_argument("vault")
ap.add_argument("--runs", type=int, default=5)
ap.add_argument("--query", default="git")
a = ap.parse_args()
qelt = os.path.abspath(a.qelt)


def first_answer(vault):
    t0 = time.monotonic()
    p = subprocess.Popen([qelt, "mcp", "--vault", vault], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, bufsize=1)
    init = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "b", "version": "1"}}}
    p.stdin.write(json.dumps(init) + "\n")
    p.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")
    p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                              "params": {"name": "qelt_search", "arguments": {"query": a.query}}}) + "\n")
    p.stdin.flush()
    t_init = None
    for line in p.stdout:
        m = json.loads(line)
        if m.get("id") == 0:
            t_init = time.monotonic() - t0
        if m.get("id") == 1:
            t = time.monotonic() - t0
            ok = "result" in m and not m["result"].get("isError")
            with open(f"/proc/{p.pid}/io") as fh:
                io = dict(l.split(": ") for l in fh.read().splitlines())
            wrote = int(io["wchar"])
            break
    p.stdin.close()
    err = p.stderr.read()
    p.wait(timeout=60)
    if not ok:
        raise SystemExit(f"search failed: {line[:300]}\n{err[-2000:]}")
    return t_init, t, [l for l in err.splitlines() if "reindexed" in l], wrote


def rows(db):
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    r = (list(con.execute("SELECT rowid, * FROM notes ORDER BY rowid")),
         list(con.execute("SELECT rowid, node_id FROM search_index ORDER BY rowid")))
    con.close()
    return r


work = tempfile.mkdtemp(prefix="qelt-mcp-first-")
try:
    vault = os.path.join(work, "vault")
    shutil.copytree(a.vault, vault, ignore=shutil.ignore_patterns(".qelt"))
    subprocess.run([qelt, "index", vault], capture_output=True)
    db = os.path.join(vault, ".qelt", "qelt.db")
    owner, inits, rewritten, logs, written, reader = [], [], 0, [], [], []

    def start_watch():
        # The floor's owner: a running watch that has finished its start-up pass.
        w = subprocess.Popen([qelt, "watch", vault], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            r, _, _ = select.select([w.stdout], [], [], 1)
            if r and "(startup)" in w.stdout.readline():
                return w
        w.kill()
        raise SystemExit("qelt watch did not report its start-up pass")

    # Owner and reader runs alternate, so that a machine whose load changes during the benchmark
    # weighs on both alike.
    for _ in range(a.runs):
        subprocess.run([qelt, "index", vault], capture_output=True)  # freshly indexed, every run
        ti, t, log, wrote = first_answer(vault)
        written.append(wrote)
        inits.append(ti)
        owner.append(t)
        logs = log
        w = start_watch()
        reader.append(first_answer(vault)[1])
        w.terminate()
        w.wait(timeout=30)
    ms = lambda xs: f"p50 {statistics.median(xs) * 1000:7.1f} ms  max {max(xs) * 1000:7.1f} ms"
    n = len(rows(db)[0])
    print(f"{n} notes, {a.runs} runs, query {a.query!r}")
    print(f"owner  initialize answered     {ms(inits)}")
    print(f"owner  first search answered   {ms(owner)}")
    print(f"floor: reader beside watch     {ms(reader)}")
    print(f"ratio owner/reader p50: {statistics.median(owner) / statistics.median(reader):.2f}")
    print(f"bytes the owner wrote before its first answer (wchar): {statistics.median(written) / 1e6:.1f} MB")
    for l in logs:
        print("owner log: " + l)
finally:
    shutil.rmtree(work, ignore_errors=True)
