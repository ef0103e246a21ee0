#!/usr/bin/env python3
"""Resident memory of `qelt mcp --http` (the owning writer) under steady write-backs.

CLIENTS threads each call qelt_append_note over HTTP in a loop (a new decision note per call,
with a search every fifth call), for SECONDS. The server's resident set (VmRSS) is sampled every
SAMPLE seconds; the table gives it at each minute with the notes written so far, and the verdict
compares the end with the first minute: the target is at most 1.5x. The floor: a fresh server
started on the grown vault, after one search and one write-back, which holds what the vault itself
costs and nothing that the run accumulated.

  bench/mcp_http_writeback_memory.py QELT VAULT [--clients 20] [--seconds 300] [--sample 5]
VAULT is copied to a temporary folder and indexed there first.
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
ap.add_argument("--clients", type=int, default=20)
ap.add_argument("--seconds", type=int, default=300)
ap.add_argument("--sample", type=float, default=5)
a = ap.parse_args()
qelt = os.path.abspath(a.qelt)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


work = tempfile.mkdtemp(prefix="qelt-wbmem-")
proc = None
try:
    vault = os.path.join(work, "vault")
    shutil.copytree(a.vault, vault, ignore=shutil.ignore_patterns(".qelt"))
    subprocess.run([qelt, "index", vault], capture_output=True, check=True)
    port = free_port()
    url = f"http://127.0.0.1:{port}/mcp"

    def start():
        p = subprocess.Popen([qelt, "mcp", "--vault", vault, "--http", f"127.0.0.1:{port}"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for line in p.stderr:
            if "serving HTTP" in line:
                break
        threading.Thread(target=lambda: p.stderr.read(), daemon=True).start()
        # Ready once a tool call answers (the initial load has finished).
        call({"jsonrpc": "2.0", "id": 0, "method": "tools/call",
              "params": {"name": "qelt_search", "arguments": {"query": "warm up"}}})
        return p

    def stop_server(p):
        p.terminate()
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def call(body):
        req = urllib.request.Request(url, data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=120) as r:
            return json.loads(r.read())

    proc = start()

    stop = threading.Event()
    written = [0] * a.clients
    failed = [0] * a.clients

    def client(k):
        n = 0
        while not stop.is_set():
            n += 1
            if n % 5 == 0:
                body = {"jsonrpc": "2.0", "id": n, "method": "tools/call",
                        "params": {"name": "qelt_search", "arguments": {"query": f"retry client {k}", "budget": 800}}}
            else:
                body = {"jsonrpc": "2.0", "id": n, "method": "tools/call", "params": {
                    "name": "qelt_append_note", "arguments": {
                        "type": "decision", "title": f"client {k} decision {n}",
                        "do": f"retry with backoff in step {n} of client {k}",
                        "dont": "retry in a tight loop", "why": "the upstream rate-limits bursts " * 4,
                        "tags": ["bench", f"client-{k}"]}}}
            try:
                r = call(body)
                if "error" in r:
                    failed[k] += 1
                elif body["params"]["name"] == "qelt_append_note":
                    written[k] += 1
            except Exception:
                failed[k] += 1

    threads = [threading.Thread(target=client, args=(k,), daemon=True) for k in range(a.clients)]
    t0 = time.time()
    start_rss = rss_kib(proc.pid)
    for t in threads:
        t.start()
    samples = []  # (seconds, rss KiB, notes written)
    while time.time() - t0 < a.seconds:
        time.sleep(a.sample)
        samples.append((time.time() - t0, rss_kib(proc.pid), sum(written)))
    stop.set()
    for t in threads:
        t.join(timeout=150)

    stop_server(proc)
    proc = start()
    call({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {
        "name": "qelt_append_note", "arguments": {"type": "decision", "title": "floor probe", "do": "x",
                                                  "dont": "y", "why": "z"}}})
    floor = rss_kib(proc.pid)

    print(f"qelt mcp --http, {a.clients} clients appending for {a.seconds} s; RSS at start {start_rss / 1024:.0f} MiB")
    print(f"{'t (s)':>6} {'RSS (MiB)':>10} {'notes written':>14}")
    next_minute = 60
    for t, rss, n in samples:
        if t + a.sample / 2 >= next_minute or (t, rss, n) == samples[-1]:
            print(f"{t:6.0f} {rss / 1024:10.0f} {n:14d}")
            next_minute += 60
    first = next((rss for t, rss, n in samples if t >= 60), samples[-1][1])
    end = samples[-1][1]
    peak = max(rss for _, rss, _ in samples)
    ratio = end / first if first else 0
    print(f"end/first-minute: {ratio:.2f}x (target <= 1.50x); peak {peak / 1024:.0f} MiB; "
          f"{sum(written)} notes written, {sum(failed)} failed calls")
    print(f"floor: a fresh server on the grown vault, after one search and one write-back: {floor / 1024:.0f} MiB; "
          f"end/floor: {end / floor:.2f}x")
finally:
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
    shutil.rmtree(work, ignore_errors=True)
