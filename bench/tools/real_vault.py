#!/usr/bin/env python3
"""Builds a vault of real notes at a given size from the corpus of real vaults (tests/data/corpus).

Copies the corpus vaults (foam, dendron, til) round after round until `notes` notes are written;
copy k renames x.md to x-k.md and rewrites the [[x]] links inside it to match, so ids stay unique and
links still resolve. With --large N it adds N notes of about --large-kb KB each, made of corpus text
under one title word, so that a search hits them (the shape of a vault with a few very large notes).

  real_vault.py OUT NOTES [--large 3] [--large-kb 300] [--corpus DIR]
"""
import argparse
import os
import re
import shutil

here = os.path.dirname(os.path.abspath(__file__))
ap = argparse.ArgumentParser()
ap.add_argument("out")
ap.add_argument("notes", type=int)
ap.add_argument("--large", type=int, default=0)
ap.add_argument("--large-kb", type=int, default=300)
ap.add_argument("--corpus", default=os.environ.get("QELT_CORPUS_DIR") or os.path.join(here, "..", "..", "tests", "data", "corpus"))
a = ap.parse_args()

corpus = a.corpus
roots = [os.path.join(corpus, "foam", "docs"), os.path.join(corpus, "dendron", "vault"), os.path.join(corpus, "til")]
files = []
for r in roots:
    for d, dirs, fs in os.walk(r):
        dirs[:] = sorted(x for x in dirs if not x.startswith("."))
        for f in sorted(fs):
            if f.endswith(".md"):
                files.append((r, os.path.relpath(os.path.join(d, f), r)))
if not files:
    raise SystemExit(f"no corpus notes under {corpus}")

link = re.compile(r"\[\[([^\]|#]+)")
os.makedirs(a.out, exist_ok=True)
written = 0
k = 0
while written < a.notes:
    for r, rel in files:
        if written >= a.notes:
            break
        src = os.path.join(r, rel)
        top = os.path.basename(os.path.dirname(r)) if os.path.basename(r) in ("docs", "vault") else os.path.basename(r)
        stem, ext = os.path.splitext(rel)
        dst = os.path.join(a.out, f"c{k}", top, f"{stem}-{k}{ext}" if k else rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        with open(src, encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        if k:
            text = link.sub(lambda m: "[[" + m.group(1).strip() + f"-{k}", text)
            text = re.sub(r"(?m)^id: *(.+)$", lambda m: f"id: {m.group(1).strip()}-{k}", text, count=1)
        with open(dst, "w", encoding="utf-8") as fh:
            fh.write(text)
        written += 1
    k += 1

# The large notes: corpus text, in order, until the size is reached, under a heading per source.
body = []
size = 0
for r, rel in files:
    with open(os.path.join(r, rel), encoding="utf-8", errors="replace") as fh:
        t = fh.read()
    body.append(f"\n## {rel}\n\n{t}\n")
    size += len(body[-1])
    if size > a.large_kb * 1024 * a.large + 1:
        break
text = "".join(body)
chunk = a.large_kb * 1024
for i in range(a.large):
    part = text[i * chunk:(i + 1) * chunk]
    with open(os.path.join(a.out, f"large-{i}.md"), "w", encoding="utf-8") as fh:
        fh.write(f"# Large reference {i}\n\nA long collected reference of notes.\n{part}\n")
print(f"{written} notes, {a.large} large, in {a.out}")
