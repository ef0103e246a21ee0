#!/usr/bin/env bash
# Whole-process `qelt search` on a generated vault against `rg -i -l` over the same note files.
#
# Both sides start a fresh process per query and run each query of a fixed list, in interleaved
# rounds (qelt, then rg, query by query); the table gives the median and the slowest wall time per
# query and the ratio of the medians. `qelt search` opens the index read-only, maps the stored
# ranker (the first search after an index write loads the graph and stores it; that one is timed
# on its own, before the rounds), reads the full-text hits and the seeds' neighbours, and prints
# cards; `rg -i -l` only lists the files that contain the first query word (case-insensitively),
# with no ranking, so it is a floor for "find the files", not an equal.
#
#   bench/search_bench.sh [build dir] [notes ...]  default: build, 10000; one table per size
#   VAULT=dir bench/search_bench.sh [build dir]    a copy of that vault instead of a generated one
#                                                  (bench/tools/real_vault.py builds real-text ones)
#   INDEX_NOTES=3 INDEX_LINKS=3000                 hub notes of the generated vaults (default none)
# Needs ripgrep (apt-get install ripgrep) and the qelt and gen_vault targets of the build.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
shift || true
sizes=("${@:-10000}")
runs=${RUNS:-3}
qelt=$build/qelt
gen=$build/bench/gen_vault
for b in "$qelt" "$gen"; do [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }; done
command -v rg >/dev/null || { echo "missing rg (apt-get install ripgrep)" >&2; exit 1; }

work=$(mktemp -d /tmp/qelt-search-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

queries=(cache "deploy rollback" "latency budget" "shard replica lease" "canary incident release"
  "token vector 42" "snapshot restore" "cookie session" kubernetes "how do I fix the cache timeout")

# Milliseconds of wall time of one command, output discarded.
ms() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}

# Median and maximum of the numbers on standard input.
stats() { sort -n | awk '{a[NR]=$1} END {printf "%dms %dms", a[int((NR+1)/2)], a[NR]}'; }

bench_size() {
  local notes=$1 vault=$work/vault-$1
  if [ -n "${VAULT:-}" ]; then
    cp -r "$VAULT" "$vault"
    rm -rf "$vault/.qelt"
    notes=$(find "$vault" -name '*.md' | wc -l)
  else
    "$gen" "$vault" "$notes" 1 --index-notes "${INDEX_NOTES:-0}" --index-links "${INDEX_LINKS:-0}" >/dev/null
  fi
  # Real vaults may hold notes that share an id: they are left out, and the index is written anyway.
  "$qelt" index "$vault" >/dev/null 2>&1 || [ -f "$vault/.qelt/qelt.db" ]
  local first
  first=$(ms "$qelt" search --vault "$vault" cache)

  local qs=() rs=()
  for _ in $(seq "$runs"); do
    for q in "${queries[@]}"; do
      read -r -a words <<<"$q"
      qs+=("$(ms "$qelt" search --vault "$vault" "${words[@]}")")
      rs+=("$(ms rg -i -l "${words[0]}" "$vault")")
    done
  done

  local kind="generated notes (${INDEX_NOTES:-0} index notes of ${INDEX_LINKS:-0} links),"
  [ -n "${VAULT:-}" ] && kind="notes of $(basename "$VAULT"),"
  echo "cores: $(nproc), $notes $kind ${#queries[@]} queries x $runs runs, one process per query"
  printf '%-28s %8s %8s\n' command median max
  local qm rm_
  read -r qm _ <<<"$(printf '%s\n' "${qs[@]}" | stats)"
  read -r rm_ _ <<<"$(printf '%s\n' "${rs[@]}" | stats)"
  printf '%-28s %8s %8s\n' "qelt search" $(printf '%s\n' "${qs[@]}" | stats)
  printf '%-28s %8s %8s\n' "rg -i -l (first word)" $(printf '%s\n' "${rs[@]}" | stats)
  printf '%-28s %8s\n' "first search after index" "${first}ms"
  echo "median ratio qelt/rg: $(awk -v a="${qm%ms}" -v b="${rm_%ms}" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
  echo
}

for n in "${sizes[@]}"; do bench_size "$n"; done
