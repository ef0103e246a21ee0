#!/usr/bin/env python3
"""Write-back and health over one stdio MCP session, as the agent waits for them:
qelt_append_note (and qelt_write_entity) as the index owner, and as a follower beside a running
`qelt watch`; each note is then looked for with qelt_search, and must be found. qelt_health is
timed on the owner. The floor, measured in the same run: a qelt_search round trip in the same
session, and writing the same note text durably from Python (write, fsync, rename, fsync of the
folder).

  bench/mcp_writeback.py QELT VAULT [--writes 20] [--health 5] [--modes owner,follower]
VAULT is copied to a temporary folder and indexed there first (bench/tools/gen_vault builds one:
gen_vault DIR 13000 1 --index-notes 3).
"""
import argparse
import json
import os
import select
import shutil
import statistics
import subprocess
import tempfile
import time

ap = argparse.ArgumentParser()
ap.add_argument("qelt")
ap.add_argument("vault")
ap.add_argument("--writes", type=int, default=20)
ap.add_argument("--health", type=int, default=5)
ap.add_argument("--modes", default="owner,follower")
a = ap.parse_args()
qelt = os.path.abspath(a.qelt)
WORDS = ["amber", "basalt", "cobalt", "dune", "ember", "fjord", "garnet", "harbor", "indigo", "jasper",
         "kelp", "lagoon", "marble", "nectar", "onyx", "prairie", "quartz", "russet", "sienna", "tundra"]


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


class Session:
    def __init__(self, vault, *extra):
        self.p = subprocess.Popen([qelt, "mcp", "--vault", vault, *extra], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        self.i = 0
        self.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": "bench", "version": "1"}})
        self.p.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")

    def call(self, method, params):
        self.i += 1
        self.p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.i, "method": method, "params": params}) + "\n")
        self.p.stdin.flush()
        for line in self.p.stdout:
            m = json.loads(line)
            if m.get("id") == self.i:
                return m
        raise SystemExit("server ended: " + self.p.stderr.read()[-2000:])

    def tool(self, name, args):
        t0 = time.perf_counter()
        m = self.call("tools/call", {"name": name, "arguments": args})
        dt = time.perf_counter() - t0
        if "result" not in m or m["result"].get("isError"):
            raise SystemExit(f"{name} failed: {json.dumps(m)[:400]}")
        return dt, json.loads(m["result"]["content"][0]["text"])

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)


def durable_write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as fh:
        fh.write(text)
        fh.flush()
        os.fsync(fh.fileno())
    os.rename(tmp, path)
    d = os.open(os.path.dirname(path), os.O_RDONLY)
    os.fsync(d)
    os.close(d)


def writes(s, vault, tag):
    times, search, floor, lost = [], [], [], 0
    for k in range(a.writes):
        word = f"{WORDS[k % len(WORDS)]}{tag}{k}"
        args = {"title": f"Probe {word} finding", "why": f"The {word} probe checks write-back latency.",
                "tags": ["bench"], "related": ["note-00001"]}
        if k % 2:
            dt, res = s.tool("qelt_write_entity", args)
        else:
            dt, res = s.tool("qelt_append_note", dict(args, type="gotcha", do=f"check {word} first",
                                                      dont=f"skip {word}"))
        if res.get("index_stale"):
            raise SystemExit(f"write-back not indexed: {res}")
        times.append(dt)
        ds, found = s.tool("qelt_search", {"query": word})
        search.append(ds)
        if not any(c["NoteID"] == res["id"] for c in found["cards"]):
            lost += 1
        with open(os.path.join(vault, res["path"])) as fh:
            text = fh.read()
        t0 = time.perf_counter()
        durable_write(os.path.join(work, "floor.md"), text)
        floor.append(time.perf_counter() - t0)
    return times, search, floor, lost


ms = lambda x: f"{x * 1000:8.1f} ms"
work = tempfile.mkdtemp(prefix="qelt-writeback-")
watch = None
try:
    vault = os.path.join(work, "vault")
    shutil.copytree(a.vault, vault, ignore=shutil.ignore_patterns(".qelt"))
    subprocess.run([qelt, "index", vault], capture_output=True)
    n = sum(1 for _, _, fs in os.walk(vault) for f in fs if f.endswith(".md"))
    print(f"{n} notes, {a.writes} write-backs per mode (half qelt_append_note, half qelt_write_entity)")
    print(f"{'':44s} {'p50':>11s} {'p90':>11s} {'max':>11s}")
    row = lambda name, xs: print(f"{name:44s} {ms(statistics.median(xs))} {ms(pct(xs, 90))} {ms(max(xs))}")
    modes = a.modes.split(",")
    if "owner" in modes:
        s = Session(vault)
        s.tool("qelt_search", {"query": "warm"})
        t, srch, floor, lost = writes(s, vault, "o")
        row("write-back, mcp owning the index", t)
        row("  floor: qelt_search round trip", srch)
        row("  floor: durable write of the note", floor)
        print(f"  found by the next qelt_search: {a.writes - lost}/{a.writes}")
        if a.health:
            h = [s.tool("qelt_health", {})[0] for _ in range(a.health)]
            row("qelt_health, mcp owning the index", h)
        s.close()
    if "follower" in modes:
        watch = subprocess.Popen([qelt, "watch", vault], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.time() + 120
        while time.time() < deadline:  # the watcher's start-up pass
            r, _, _ = select.select([watch.stdout], [], [], 1)
            if r and "startup" in watch.stdout.readline():
                break
        s = Session(vault)
        s.tool("qelt_search", {"query": "warm"})
        t, srch, floor, lost = writes(s, vault, "f")
        row("write-back, mcp following qelt watch", t)
        row("  floor: qelt_search round trip", srch)
        row("  floor: durable write of the note", floor)
        print(f"  found by the next qelt_search: {a.writes - lost}/{a.writes}")
        if a.health:
            h = [s.tool("qelt_health", {})[0] for _ in range(a.health)]
            row("qelt_health, mcp following qelt watch", h)
        s.close()
finally:
    if watch:
        watch.terminate()
        watch.wait(timeout=30)
    shutil.rmtree(work, ignore_errors=True)
