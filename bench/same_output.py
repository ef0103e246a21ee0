#!/usr/bin/env python3
"""Before/after equality check: two qelt binaries must give the same results on real vaults.

For each vault (the corpus vaults, and a copy of til with three ~300 KB notes added) and each
binary, on its own copy of the vault:
  1. `qelt index`: its report (durations masked) and every stored table;
  2. `qelt search` of title queries from corpus/cases, plain and with --budget;
  3. one stdio `qelt mcp` session (the owner's start-up pass, then qelt_search calls with and
     without a budget), then every stored table again, and the start-up log line;
  4. a second session: write-backs (qelt_append_note and qelt_write_entity, with and without
     related notes, each followed by a qelt_search for it) and qelt_health, then every table;
  5. `qelt health`, then every table;
  6. `qelt embed` against an embedding stand-in of this script (a fixed vector per text), then
     `qelt search` with vectors on, and every table.
Stored tables are compared by content (rows in sorted order, full-text rows by content too),
with the wall-clock columns (detected_at, authored_at, created_at, first/last_reuse, and the file
time of the notes written back) masked.

  bench/same_output.py OLD_QELT NEW_QELT [--queries N] [--keep DIR]
Exit status 0 when everything matches; otherwise the first differences are printed.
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
import subprocess
import sys
import tempfile
import threading

here = os.path.dirname(os.path.abspath(__file__))
ap = argparse.ArgumentParser()
ap.add_argument("old")
ap.add_argument("new")
ap.add_argument("--queries", type=int, default=60)
ap.add_argument("--keep")
ap.add_argument("--vault", action="append", default=[], metavar="NAME=DIR",
                help="another vault to compare (e.g. one of bench/tools/gen_vault)")
ap.add_argument("--only-extra", action="store_true", help="compare only the vaults given with --vault")
ap.add_argument("--corpus", default=os.environ.get("QELT_CORPUS_DIR") or os.path.join(here, "..", "tests", "data", "corpus"))
a = ap.parse_args()
a.old, a.new = os.path.abspath(a.old), os.path.abspath(a.new)
corpus = os.path.abspath(a.corpus)

MASKED = {"detected_at", "authored_at", "created_at", "first_reuse", "last_reuse"}
DURATION = re.compile(r"\d+(\.\d+)?(ns|µs|us|ms|s|m)\b")
LOGTIME = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", re.M)


def mask(text):
    return DURATION.sub("<dur>", LOGTIME.sub("<time> ", text))


def tables(db):
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    out = {}
    names = [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")]
    shadow = re.compile(r"_(data|idx|content|docsize|config)$")
    for t in names:
        if shadow.search(t) and t.rsplit("_", 1)[0] in names:
            continue  # full-text internals: compared through the table's own rows
        cols = [r[0] for r in con.execute(f"SELECT name FROM pragma_table_info('{t}')")]
        # The notes written back during the comparison get their file's time, a wall clock.
        sel = ", ".join("NULL" if c in MASKED else
                        "CASE WHEN id LIKE 'compare-probe-%' THEN NULL ELSE mtime END" if (t, c) == ("notes", "mtime") else
                        f'"{c}"' for c in cols)
        rows = sorted(repr(r) for r in con.execute(f'SELECT {sel} FROM "{t}"'))
        out[t] = (cols, rows)
    con.close()
    return out


def queries(vault_name, db):
    f = os.path.join(corpus, "cases", f"{vault_name}-titles.json")
    if os.path.exists(f):
        qs = [c["query"] for c in json.load(open(f))][: a.queries]
    else:  # a vault without cases: titles spread over its notes
        con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
        titles = [r[0] for r in con.execute("SELECT title FROM notes ORDER BY id")]
        con.close()
        qs = titles[:: max(1, len(titles) // a.queries)][: a.queries]
    # Single common words too: many hits, long snippets, the large notes among them.
    return qs + ["the", "git", "note", "install", "reference", "vim", "query", "docker"]


def mcp_session(qelt, vault, qs, cwd):
    calls = []
    for q in qs:
        for args in ({"query": q}, {"query": q, "budget": 400, "limit": 5}):
            calls.append(("qelt_search", args))
    return mcp_calls(qelt, vault, calls, cwd)


def writeback_calls(qs):
    calls = []
    for k, q in enumerate(qs[:6]):
        title = f"Compare probe {k} {q}"
        args = {"title": title, "why": f"Written back while comparing, about {q}.", "tags": ["compare", q.split()[0]]}
        if k % 2:
            args["related"] = ["not-a-note", q.split()[0]]
        if k % 3 == 0:
            calls.append(("qelt_write_entity", args))
        else:
            calls.append(("qelt_append_note", dict(args, type=["gotcha", "decision", "note"][k % 3],
                                                   do=f"check {q} first", dont=f"skip {q}")))
        calls.append(("qelt_search", {"query": title}))
        calls.append(("qelt_search", {"query": q}))
    calls += [("qelt_health", {}), ("qelt_health", {"issue": "overdue"}), ("qelt_health", {"issue": " no-owner "})]
    return calls


def mcp_calls(qelt, vault, calls, cwd):
    msgs = [{"jsonrpc": "2.0", "id": 0, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "cmp", "version": "1"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"}]
    i = 1
    for name, args in calls:
        msgs.append({"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": name, "arguments": args}})
        i += 1
    p = subprocess.run([qelt, "mcp", "--vault", vault], input="".join(json.dumps(m) + "\n" for m in msgs),
                       capture_output=True, text=True, timeout=600, cwd=cwd)
    replies = {}
    for line in p.stdout.splitlines():
        try:
            m = json.loads(line)
        except ValueError:
            continue
        if "id" in m and m["id"] != 0:
            replies[m["id"]] = line
    startup = [l for l in mask(p.stderr).splitlines() if "reindex" in l]
    return [replies.get(k, "<no reply>") for k in range(1, i)], startup


def run(qelt, src, work, name):
    # The vault is named by the same relative path on both sides, so printed paths compare.
    os.makedirs(work, exist_ok=True)
    shutil.copytree(src, os.path.join(work, name), symlinks=True)
    for d, _, fs in os.walk(os.path.join(work, name)):
        os.chmod(d, 0o755)
        for f in fs:
            if not os.path.islink(os.path.join(d, f)):
                os.chmod(os.path.join(d, f), 0o644)
    vault = name
    res = {}
    p = subprocess.run([qelt, "index", vault], capture_output=True, text=True, cwd=work)
    res["index"] = (p.returncode, mask(p.stdout), mask(p.stderr))
    db = os.path.join(work, vault, ".qelt", "qelt.db")
    res["tables"] = tables(db)
    qs = queries(name, db)
    for q in qs:
        for extra in ([], ["--budget", "800"]):
            p = subprocess.run([qelt, "search", "--vault", vault, *extra, *q.split()], capture_output=True, text=True, cwd=work)
            res[f"search {q!r} {extra}"] = (p.returncode, p.stdout, p.stderr)
    replies, startup = mcp_session(qelt, vault, qs[:30], work)
    res["mcp replies"] = replies
    res["mcp startup log"] = startup
    res["tables after mcp"] = tables(db)

    res["mcp write-back and health replies"], _ = mcp_calls(qelt, vault, writeback_calls(qs), work)
    res["tables after write-back"] = tables(db)
    p = subprocess.run([qelt, "health", vault], capture_output=True, text=True, cwd=work)
    res["health"] = (p.returncode, mask(p.stdout), mask(p.stderr))
    res["tables after health"] = tables(db)

    p = subprocess.run([qelt, "embed", vault, "--endpoint", embed_endpoint, "--model", EMBED_MODEL],
                       capture_output=True, text=True, cwd=work)
    res["embed"] = (p.returncode, p.stdout.replace("\r", "\n"), mask(p.stderr))
    env = dict(os.environ, QELT_EMBED_ENDPOINT=embed_endpoint, QELT_EMBED_MODEL=EMBED_MODEL)
    for q in qs[:20]:
        p = subprocess.run([qelt, "search", "--vault", vault, *q.split()], capture_output=True, text=True, cwd=work,
                           env=env)
        res[f"search with vectors {q!r}"] = (p.returncode, p.stdout, p.stderr)
    res["tables after embed"] = tables(db)
    return res


def diff(name, old, new):
    bad = 0
    for k in old:
        if old[k] == new.get(k):
            continue
        bad += 1
        print(f"DIFF {name}: {k}")
        o, n = old[k], new.get(k)
        if isinstance(o, dict):
            for t in sorted(set(o) | set(n or {})):
                if o.get(t) != (n or {}).get(t):
                    ro = set(o.get(t, ([], []))[1]); rn = set((n or {}).get(t, ([], []))[1])
                    print(f"  table {t}: -{len(ro - rn)} +{len(rn - ro)}")
                    for r in sorted(ro - rn)[:3]: print("   - " + r[:300])
                    for r in sorted(rn - ro)[:3]: print("   + " + r[:300])
        elif isinstance(o, list):
            for x, y in zip(o, n):
                if x != y:
                    print("   - " + str(x)[:400]); print("   + " + str(y)[:400]); break
        else:
            print("   - " + str(o)[:600]); print("   + " + str(n)[:600])
    return bad


# The embedding stand-in: a fixed 64-wide vector per text, the same for both binaries.
EMBED_MODEL = "compare-64"


class Embeddings(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        data = []
        for i, t in enumerate(body["input"]):
            rnd = random.Random(hashlib.sha256(t.encode()).digest())
            data.append({"index": i, "embedding": [round(rnd.gauss(0, 1), 6) for _ in range(64)]})
        out = json.dumps({"model": body.get("model"), "data": data}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *args):
        pass


embed_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Embeddings)
threading.Thread(target=embed_server.serve_forever, daemon=True).start()
embed_endpoint = f"http://127.0.0.1:{embed_server.server_address[1]}/v1"

work = a.keep or tempfile.mkdtemp(prefix="qelt-same-")
os.makedirs(work, exist_ok=True)
large = os.path.join(work, "src-large")
if not os.path.exists(large):
    shutil.copytree(os.path.join(corpus, "til"), large)
    for d, _, fs in os.walk(large):
        os.chmod(d, 0o755)
    subprocess.run([sys.executable, os.path.join(here, "tools", "real_vault.py"), os.path.join(work, "tmp-big"), "0",
                    "--large", "3", "--corpus", corpus], check=True, capture_output=True)
    for f in os.listdir(os.path.join(work, "tmp-big")):
        if f.endswith(".md"):
            shutil.copy2(os.path.join(work, "tmp-big", f), large)
vaults = [("foam", os.path.join(corpus, "foam", "docs")), ("dendron", os.path.join(corpus, "dendron", "vault")),
          ("til", os.path.join(corpus, "til")), ("large", large)]
if a.only_extra:
    vaults = []
vaults += [tuple(v.split("=", 1)) for v in a.vault]
total = 0
for name, src in vaults:
    old = run(a.old, src, os.path.join(work, "old"), name)
    new = run(a.new, src, os.path.join(work, "new"), name)
    # Sanity: the comparison must have something to compare.
    searched = sum(1 for k, v in old.items() if k.startswith("search") and "no matches" not in v[1])
    bad = diff(name, old, new)
    print(f"{name}: {'same' if not bad else f'{bad} differences'} "
          f"({len(old['tables'])} tables, {searched} searches with hits, {len(old['mcp replies'])} MCP answers)")
    total += bad
if not a.keep:
    shutil.rmtree(work, ignore_errors=True)
sys.exit(1 if total else 0)
