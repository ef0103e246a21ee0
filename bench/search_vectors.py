#!/usr/bin/env python3
"""Whole-process `qelt search` on a vault with stored 768-dimensional vectors, beside the same
search on the same notes without vectors (the floor), in one run.

The vault is copied twice and indexed: one copy gets vectors from `qelt embed` against a local
embedding stand-in (an OpenAI-compatible /embeddings endpoint in this script, a fixed pseudo-random
unit vector per text), the other none. Each query then runs as a fresh `qelt search` process on both
copies, alternately (the vector side with QELT_EMBED_ENDPOINT and QELT_EMBED_MODEL set, so the query
is embedded by the stand-in), after one warm-up round. Reported: p50 and p90 per side, their ratio,
the cards of both sides (they differ, as the vector signal ranks too), and, with --old, the same for
another binary on the same copies (stored vectors and index files untouched by the other side).

  bench/search_vectors.py QELT VAULT [--queries 30] [--dim 768] [--old OLD_QELT]
VAULT: e.g. bench/tools/gen_vault DIR 6000 1 --index-notes 3.
"""
import argparse
import hashlib
import http.server
import json
import os
import random
import re
import shutil
import sqlite3
import statistics
import struct
import subprocess
import tempfile
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("qelt")
ap.add_argument("vault")
ap.add_argument("--queries", type=int, default=30)
ap.add_argument("--dim", type=int, default=768)
ap.add_argument("--old", help="another qelt binary, timed the same way on the same copies")
ap.add_argument("--seed", type=int, default=1)
a = ap.parse_args()
MODEL = f"bench-{a.dim}"


def vector(text):
    rnd = random.Random(hashlib.sha256(text.encode()).digest())
    v = [rnd.gauss(0, 1) for _ in range(a.dim)]
    n = sum(x * x for x in v) ** 0.5
    return [round(x / n, 6) for x in v]


class Embeddings(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        out = json.dumps({"model": body.get("model"), "data": [
            {"index": i, "embedding": vector(t)} for i, t in enumerate(body["input"])]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *args):
        pass


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Embeddings)
threading.Thread(target=server.serve_forever, daemon=True).start()
endpoint = f"http://127.0.0.1:{server.server_address[1]}/v1"
work = tempfile.mkdtemp(prefix="qelt-search-vectors-")
try:
    with_vec, without = os.path.join(work, "with"), os.path.join(work, "without")
    for d in (with_vec, without):
        shutil.copytree(a.vault, d, ignore=shutil.ignore_patterns(".qelt"))
        subprocess.run([a.qelt, "index", d], capture_output=True)
    t0 = time.time()
    p = subprocess.run([a.qelt, "embed", with_vec, "--endpoint", endpoint, "--model", MODEL, "--batch", "64"],
                       capture_output=True, text=True)
    if p.returncode:
        raise SystemExit("embed failed: " + p.stderr)
    print(p.stdout.strip().splitlines()[-1], f"({time.time() - t0:.1f} s)")

    con = sqlite3.connect(f"file:{without}/.qelt/qelt.db?mode=ro", uri=True)
    titles = [r[0] for r in con.execute("SELECT title FROM notes ORDER BY id")]
    con.close()
    rnd = random.Random(a.seed)
    queries = []
    while len(queries) < a.queries:
        words = re.findall(r"[A-Za-z]{4,}", rnd.choice(titles))
        if words:
            queries.append(rnd.choice(words).lower())

    env_vec = dict(os.environ, QELT_EMBED_ENDPOINT=endpoint, QELT_EMBED_MODEL=MODEL)
    env_plain = {k: v for k, v in os.environ.items() if not k.startswith("QELT_EMBED_")}

    def run(qelt, vault, env, q):
        t = time.perf_counter()
        r = subprocess.run([qelt, "search", "--vault", vault, q], capture_output=True, text=True, env=env)
        dt = time.perf_counter() - t
        if r.returncode:
            raise SystemExit(f"search {q!r} failed: {r.stderr}")
        return dt, r.stdout

    bins = [("new", a.qelt)] + ([("old", a.old)] if a.old else [])
    # The plain copy must not find the embedding section `qelt embed` saved in the other copy.
    times = {(b, side): [] for b, _ in bins for side in ("vectors", "plain")}
    outs = {}
    for rep in range(2):
        for q in queries:
            for b, qelt in bins:
                for side, vault, env in (("vectors", with_vec, env_vec), ("plain", without, env_plain)):
                    dt, out = run(qelt, vault, env, q)
                    if rep:
                        times[(b, side)].append(dt)
                        outs[(b, side, q)] = out
    ms = lambda x: f"{x * 1000:8.1f} ms"
    print(f"{len(titles)} notes, {a.queries} title-word queries, {a.dim}-dimensional vectors")
    print(f"{'':40s} {'p50':>11s} {'p90':>11s}")
    for b, _ in bins:
        v, f = times[(b, "vectors")], times[(b, "plain")]
        print(f"{b + ': qelt search with vectors':40s} {ms(statistics.median(v))} {ms(pct(v, 90))}")
        print(f"{b + ': floor: the same without vectors':40s} {ms(statistics.median(f))} {ms(pct(f, 90))}")
        print(f"{b + ': ratio (p50)':40s} {statistics.median(v) / statistics.median(f):8.2f}x   (target <= 1.5x)")
    if a.old:
        same = sum(outs[("old", "vectors", q)] == outs[("new", "vectors", q)] for q in queries)
        print(f"cards with vectors the same for old and new: {same}/{len(queries)}")
finally:
    server.shutdown()
    shutil.rmtree(work, ignore_errors=True)
