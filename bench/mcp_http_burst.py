#!/usr/bin/env python3
"""Threads, descriptors and memory of `qelt mcp --http` before, during and after a burst of searches.

The server is started on a copy of VAULT (indexed first) and warmed with one search. Then CLIENTS
threads send REQUESTS qelt_search calls in all, each on a connection of its own, all at once. The
server's threads (/proc/PID/task), open descriptors, descriptors on the index database (its
SQLite connections) and resident memory are printed idle, right after the burst and then every
SAMPLE seconds for SETTLE seconds. Target: back to the idle thread count within 30 s.

  bench/mcp_http_burst.py QELT VAULT [--requests 2000] [--clients 60] [--settle 40] [--sample 5]
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

ap = argparse.ArgumentParser()
ap.add_argument("qelt")
ap.add_argument("vault")
ap.add_argument("--requests", type=int, default=2000)
ap.add_argument("--clients", type=int, default=60)
ap.add_argument("--settle", type=int, default=40)
ap.add_argument("--sample", type=float, default=5)
a = ap.parse_args()
qelt = os.path.abspath(a.qelt)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def counts(pid):
    threads = len(os.listdir(f"/proc/{pid}/task"))
    fds = 0
    db = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        fds += 1
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").endswith("qelt.db"):
                db += 1
        except OSError:
            pass
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
    return threads, fds, db, rss


def show(label, pid):
    t, f, d, r = counts(pid)
    print(f"{label:>14}: threads {t:4d}  descriptors {f:4d}  db connections {d:4d}  rss {r:5d} MB", flush=True)
    return t


work = tempfile.mkdtemp(prefix="qelt-burst-")
proc = None
try:
    vault = os.path.join(work, "vault")
    shutil.copytree(a.vault, vault, ignore=shutil.ignore_patterns(".qelt"))
    subprocess.run([qelt, "index", vault], capture_output=True)
    port = free_port()
    url = f"http://127.0.0.1:{port}/mcp"
    words = ["sqlite", "cache", "error", "index", "test", "config", "build", "note", "search", "graph"]

    def call(i):
        body = json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                           "params": {"name": "qelt_search", "arguments": {"query": words[i % len(words)]}}})
        req = urllib.request.Request(url, data=body.encode(), headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.status

    proc = subprocess.Popen([qelt, "mcp", "--vault", vault, "--http", f"127.0.0.1:{port}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in proc.stderr:
        if "serving HTTP" in line:
            break
    threading.Thread(target=lambda: proc.stderr.read(), daemon=True).start()
    call(0)
    time.sleep(1)
    idle = show("idle", proc.pid)

    lock = threading.Lock()
    left = [a.requests]
    failed = [0]
    start = threading.Barrier(a.clients)

    def client():
        start.wait()
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
                i = left[0]
            try:
                if call(i) != 200:
                    failed[0] += 1
            except Exception:
                failed[0] += 1

    peak = [0]
    done = threading.Event()

    def sampler():
        while not done.is_set():
            peak[0] = max(peak[0], counts(proc.pid)[0])
            time.sleep(0.05)

    threading.Thread(target=sampler, daemon=True).start()
    t0 = time.time()
    clients = [threading.Thread(target=client) for _ in range(a.clients)]
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    done.set()
    print(f"burst: {a.requests} searches from {a.clients} clients in {time.time() - t0:.1f}s, "
          f"{failed[0]} failed, peak threads {peak[0]}", flush=True)
    end = time.time()
    show("after burst", proc.pid)
    back = None
    while time.time() - end < a.settle:
        time.sleep(a.sample)
        t = show(f"+{time.time() - end:.0f}s", proc.pid)
        if back is None and t <= idle:
            back = time.time() - end
    print(f"back to the idle thread count ({idle}): " + (f"within {back:.0f}s" if back is not None else "no"))
finally:
    if proc:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
    shutil.rmtree(work, ignore_errors=True)
