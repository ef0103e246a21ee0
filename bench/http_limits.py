#!/usr/bin/env python3
"""The HTTP server layer of `qelt ui` and `qelt mcp --http` under hostile and busy clients, whole
processes over loopback:

  bodies    four concurrent clients each announce a 100 MB body and send it as fast as the server
            reads (GET /api/status and POST /api/ask without the token, DELETE /api/config and
            PUT /api/config with it; then four POST /mcp): every answer's status, and the server's
            peak resident memory (VmHWM) beside its resident memory before them (the floor);
  halfopen  1,100 connections from 127.0.0.1 that send half a request head, then one client from
            127.0.0.2: how long its request takes, and how long until the half-open ones are closed;
  search    GET /api/search from 16 concurrent clients on the vault (one query over and over, then ten
            queries of different cost in turn), on kept-alive connections and on a new connection
            per request: p50 and p99 beside the same requests from one client (the floor), and
            p99/p50; and the same for /api/docs, a route that does next to nothing (the layer alone).

  bench/http_limits.py QELT VAULT [--only bodies,halfopen,search] [--rounds 60] [--load build/bench/http_load]
VAULT must be indexed already (bench/http_limits_bench.sh generates and indexes one).
"""
import argparse
import os
import re
import socket
import statistics
import subprocess
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("qelt")
ap.add_argument("vault")
ap.add_argument("--only", default="bodies,halfopen,search")
ap.add_argument("--rounds", type=int, default=60, help="requests per client")
ap.add_argument("--load", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "../build/bench/http_load"),
                help="the http_load tool of the build")
a = ap.parse_args()
only = set(a.only.split(","))
TOKEN = "bench-token-of-24-chars!"
env = {k: v for k, v in os.environ.items() if not k.startswith("QELT_UI_") and k != "QELT_MCP_TOKEN"}


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def start_ui(token):
    args = [a.qelt, "ui", a.vault, "--addr", "127.0.0.1:0"] + (["--token", token] if token else [])
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    for line in p.stdout:
        m = re.search(r"serving at http://127\.0\.0\.1:(\d+)/", line)
        if m:
            threading.Thread(target=p.stdout.read, daemon=True).start()
            return p, int(m.group(1))
    raise SystemExit("qelt ui did not start")


def start_mcp():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    p = subprocess.Popen([a.qelt, "mcp", "--vault", a.vault, "--http", f"127.0.0.1:{port}"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, text=True)
    for line in p.stderr:
        if "/mcp (auth: " in line:
            threading.Thread(target=p.stderr.read, daemon=True).start()
            return p, port
    raise SystemExit("qelt mcp --http did not start")


def stop(p):
    p.send_signal(2)
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()


def status_of(data):
    m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    return int(m.group(1)) if m else 0


def big_body(port, method, path, headers, size, out, i):
    """Announces size bytes and sends them as fast as the server takes them, until it answers."""
    s = socket.create_connection(("127.0.0.1", port))
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: {size}\r\n{headers}\r\n"
    s.sendall(head.encode())
    s.setblocking(False)
    chunk = memoryview(b"x" * (1 << 20))
    sent, got = 0, b""
    deadline = time.time() + 60
    while time.time() < deadline:
        try:
            d = s.recv(65536)
            if not d:
                break
            got += d
            if b"\r\n\r\n" in got:
                break
        except BlockingIOError:
            pass
        except OSError:
            break
        if sent < size:
            try:
                sent += s.send(chunk[: min(len(chunk), size - sent)])
            except BlockingIOError:
                time.sleep(0.0005)
            except OSError:
                pass
        else:
            time.sleep(0.001)
    s.close()
    out[i] = (status_of(got), sent)


def bodies():
    for name, starter, cases in (
        ("qelt ui --token", lambda: start_ui(TOKEN), [
            ("GET", "/api/status", ""),
            ("POST", "/api/ask", "Content-Type: application/json\r\n"),
            ("DELETE", "/api/config", f"Authorization: Bearer {TOKEN}\r\n"),
            ("PUT", "/api/config", f"Authorization: Bearer {TOKEN}\r\nContent-Type: application/json\r\n"),
        ]),
        ("qelt mcp --http", start_mcp, [("POST", "/mcp", "Content-Type: application/json\r\n")] * 4),
    ):
        p, port = starter()
        time.sleep(0.5)
        floor = status_kb(p.pid, "VmRSS")
        out = [(0, 0)] * len(cases)
        t0 = time.time()
        ts = [threading.Thread(target=big_body, args=(port, m, path, h, 100 << 20, out, i))
              for i, (m, path, h) in enumerate(cases)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        took = time.time() - t0
        peak = status_kb(p.pid, "VmHWM")
        stop(p)
        shown = ", ".join(f"{m} {path} {st} after {sent >> 20} MB sent" for (m, path, _), (st, sent) in zip(cases, out))
        print(f"{name:16} 4 x 100 MB bodies: peak RSS {peak / 1024:.0f} MB (before: {floor / 1024:.0f} MB) "
              f"in {took:.2f}s; answers {shown}")


def halfopen():
    p, port = start_ui("")
    held = []
    for _ in range(1100):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
        held.append(s)
    t0 = time.time()
    c = socket.socket()
    c.bind(("127.0.0.2", 0))
    c.connect(("127.0.0.1", port))
    c.sendall(f"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
    got = b""
    while True:
        d = c.recv(65536)
        if not d:
            break
        got += d
    served = time.time() - t0
    # Every half-open connection ends: answered 503 at once (over the address's share) or 408
    # once the read-header time-out passes.
    closed_at, answers = [], {}
    for s in held:
        s.settimeout(30)
        data = b""
        try:
            while True:
                d = s.recv(65536)
                if not d:
                    break
                data += d
        except OSError:
            pass
        closed_at.append(time.time() - t0)
        answers[status_of(data)] = answers.get(status_of(data), 0) + 1
        s.close()
    stop(p)
    print(f"qelt ui          1,100 half-open from 127.0.0.1: a client from 127.0.0.2 served in {served * 1000:.0f} ms "
          f"(status {status_of(got)}); last half-open closed after {max(closed_at):.1f}s; answers {answers}")


QUERIES = ["cache", "deploy rollback", "latency budget", "shard replica lease", "canary incident release",
           "token vector 42", "snapshot restore", "cookie session", "kubernetes", "how do I fix the cache timeout"]


def load(port, clients, mode, targets):
    """p50, p99 and max in ms over clients x rounds GETs (bench/tools/http_load)."""
    out = subprocess.run([a.load, str(port), str(clients), str(a.rounds), mode] + targets,
                         capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), float(out[1]), float(out[2]), int(out[3])


def search():
    notes = sum(1 for _, _, fs in os.walk(a.vault) for f in fs if f.endswith(".md"))
    p, port = start_ui("")
    searches = ["/api/search?q=" + q.replace(" ", "+") for q in QUERIES]
    load(port, 1, "keep", searches)  # builds the retriever
    for label, targets, modes in (("/api/docs (the layer alone)", ["/api/docs"], ["keep"]),
                                  (f"/api/search, {notes} notes, one query", ["/api/search?q=cache+timeout"],
                                   ["keep", "new"]),
                                  (f"/api/search, {notes} notes, {len(searches)} queries", searches, ["keep", "new"])):
        for mode in modes:
            f50, f99, _, _ = load(port, 1, mode, targets)
            p50, p99, worst, n = load(port, 16, mode, targets)
            conn = "kept-alive" if mode == "keep" else "new connection each"
            print(f"qelt ui          {label}, {conn}: 16 clients p50 {p50:.2f} ms p99 {p99:.2f} ms "
                  f"(p99/p50 {p99 / p50:.2f}, max {worst:.0f} ms, {n} requests); floor, 1 client: p50 {f50:.2f} ms "
                  f"p99 {f99:.2f} ms")
    stop(p)


print(f"cores: {os.cpu_count()}")
if "bodies" in only:
    bodies()
if "halfopen" in only:
    halfopen()
if "search" in only:
    search()
