#!/usr/bin/env python3
"""Before/after equality check: two qelt binaries must give the same results on real vaults.

For each vault (the corpus vaults, and a copy of til with three ~300 KB notes added) and each
binary, on its own copy of the vault:
  1. `qelt index`: its report (durations masked) and every stored table;
  2. `qelt search` of title queries from corpus/cases, plain and with --budget;
  3. one stdio `qelt mcp` session (the owner's start-up pass, then qelt_search calls with and
     without a budget), then every stored table again, and the start-up log line.
Stored tables are compared by content (rows in sorted order, full-text rows by content too),
with the wall-clock columns (detected_at, authored_at, created_at, first/last_reuse) masked.

  bench/same_output.py OLD_QELT NEW_QELT [--queries N] [--keep DIR]
Exit status 0 when everything matches; otherwise the first differences are printed.
"""
import argparse
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
ap = argparse.ArgumentParser()
ap.add_argument("old")
ap.add_argument("new")
ap.add_argument("--queries", type=int, default=60)
ap.add_argument("--keep")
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
        sel = ", ".join("NULL" if c in MASKED else f'"{c}"' for c in cols)
        rows = sorted(repr(r) for r in con.execute(f'SELECT {sel} FROM "{t}"'))
        out[t] = (cols, rows)
    con.close()
    return out


def queries(vault_name):
    f = os.path.join(corpus, "cases", f"{vault_name}-titles.json")
    qs = [c["query"] for c in json.load(open(f))][: a.queries] if os.path.exists(f) else []
    # Single common words too: many hits, long snippets, the large notes among them.
    return qs + ["the", "git", "note", "install", "reference", "vim", "query", "docker"]


def mcp_session(qelt, vault, qs, cwd):
    msgs = [{"jsonrpc": "2.0", "id": 0, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "cmp", "version": "1"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"}]
    i = 1
    for q in qs:
        for args in ({"query": q}, {"query": q, "budget": 400, "limit": 5}):
            msgs.append({"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": "qelt_search", "arguments": args}})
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
    qs = queries(name)
    for q in qs:
        for extra in ([], ["--budget", "800"]):
            p = subprocess.run([qelt, "search", "--vault", vault, *extra, *q.split()], capture_output=True, text=True, cwd=work)
            res[f"search {q!r} {extra}"] = (p.returncode, p.stdout, p.stderr)
    replies, startup = mcp_session(qelt, vault, qs[:30], work)
    res["mcp replies"] = replies
    res["mcp startup log"] = startup
    res["tables after mcp"] = tables(db)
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
