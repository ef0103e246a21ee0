#!/usr/bin/env python3
"""qelt_search latency over one stdio MCP session beside its floor: the same queries as raw FTS5
(`MATCH ... ORDER BY bm25 LIMIT 20` with snippet()) from Python's sqlite3 on the same index.

The queries are title words: one word of four letters or more from the titles of a seeded random
sample of notes, so common and rare words both occur, and the large notes of the vault are hit
whenever their text holds the word. Each side runs every query once to warm up, then times each;
the table gives p50 and p99 per query.

  bench/mcp_search_tail.py QELT VAULT [--queries 200] [--seed 1] [--large-words 100]
VAULT is copied to a temporary folder and indexed there (bench/tools/real_vault.py builds one
with three ~300 KB notes: --large 3).
"""
import argparse
import json
import os
import random
import re
import shutil
import sqlite3
import statistics
import subprocess
import tempfile
import time

ap = argparse.ArgumentParser()
ap.add_argument("qelt")
ap.add_argument("vault")
ap.add_argument("--queries", type=int, default=200)
ap.add_argument("--seed", type=int, default=1)
ap.add_argument("--large-words", type=int, default=0,
                help="that many of the queries are words of the vault's largest notes that few notes hold")
a = ap.parse_args()
qelt = os.path.abspath(a.qelt)


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


work = tempfile.mkdtemp(prefix="qelt-tail-")
try:
    vault = os.path.join(work, "vault")
    shutil.copytree(a.vault, vault, ignore=shutil.ignore_patterns(".qelt"))
    subprocess.run([qelt, "index", vault], capture_output=True)
    db = os.path.join(vault, ".qelt", "qelt.db")
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    titles = [r[0] for r in con.execute("SELECT title FROM notes ORDER BY id")]
    rnd = random.Random(a.seed)
    queries = []
    if a.large_words:
        # Words of the largest notes held by at most a handful of notes: those notes then rank in
        # the top 20, so their snippets and cards are built.
        big = [r[0] for r in con.execute("SELECT body FROM search_index ORDER BY length(body) DESC LIMIT 3")]
        vocab = sorted({w.lower() for b in big for w in re.findall(r"[A-Za-z]{5,}", b)})
        rnd.shuffle(vocab)
        for w in vocab:
            if len(queries) >= a.large_words:
                break
            n = con.execute("SELECT count(*) FROM search_index WHERE search_index MATCH ?", ('"' + w + '"',)).fetchone()[0]
            if 2 <= n <= 12:
                queries.append(w)
    while len(queries) < a.queries:
        words = [w for w in re.findall(r"[A-Za-z]{4,}", rnd.choice(titles))]
        if words:
            queries.append(rnd.choice(words).lower())

    # Floor: raw FTS5 on the same index, with snippet().
    sql = ("SELECT node_id, title, snippet(search_index, 4, '[', ']', ' ... ', 24), bm25(search_index) "
           "FROM search_index WHERE search_index MATCH ? ORDER BY bm25(search_index) LIMIT 20")
    raw = []
    for rep in range(2):
        for q in queries:
            t0 = time.perf_counter()
            con.execute(sql, ('"' + q + '"',)).fetchall()
            if rep:
                raw.append(time.perf_counter() - t0)
    con.close()

    p = subprocess.Popen([qelt, "mcp", "--vault", vault], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, bufsize=1)

    def call(i, msg):
        p.stdin.write(json.dumps(dict(msg, jsonrpc="2.0", id=i)) + "\n")
        p.stdin.flush()
        for line in p.stdout:
            m = json.loads(line)
            if m.get("id") == i:
                return m

    call(0, {"method": "initialize", "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                                 "clientInfo": {"name": "b", "version": "1"}}})
    p.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")
    mcp, big = [], 0
    i = 1
    for rep in range(2):
        for q in queries:
            t0 = time.perf_counter()
            m = call(i, {"method": "tools/call", "params": {"name": "qelt_search", "arguments": {"query": q}}})
            dt = time.perf_counter() - t0
            i += 1
            if "result" not in m or m["result"].get("isError"):
                raise SystemExit(f"search {q!r} failed: {json.dumps(m)[:300]}")
            if rep:
                mcp.append(dt)
                big += "large-" in m["result"]["content"][0]["text"]
    p.stdin.close()
    p.wait(timeout=60)
    ms = lambda x: f"{x * 1000:7.2f} ms"
    print(f"{len(titles)} notes, {len(queries)} title-word queries ({big} answers hold a large note)")
    print(f"{'':32s} {'p50':>10s} {'p99':>10s}")
    print(f"{'qelt_search (stdio MCP)':32s} {ms(statistics.median(mcp))} {ms(pct(mcp, 99))}")
    print(f"{'floor: raw FTS5 + snippet()':32s} {ms(statistics.median(raw))} {ms(pct(raw, 99))}")
    print(f"targets: p50 <= floor p50 + 1.5 ms = {ms(statistics.median(raw) + 0.0015)}, "
          f"p99 <= 2 x floor p99 + 2 ms = {ms(2 * pct(raw, 99) + 0.002)}")
finally:
    shutil.rmtree(work, ignore_errors=True)
