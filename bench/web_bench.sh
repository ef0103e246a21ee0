#!/usr/bin/env bash
# The web app's read path on generated vaults: how long a reader-mode `qelt ui` takes to print
# "serving at" (it opens the index read-only and loads the stored graph), beside a whole-process
# `qelt search` on the same vault, and the time and size of `GET /graph.json` (the export of every
# note, served over loopback).
#
#   bench/web_bench.sh [build dir] [notes...]     default: build, 10000 50000
# Needs curl and the qelt and gen_vault targets of the build.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10000 50000)
runs=${RUNS:-5}
qelt=$build/qelt
gen=$build/bench/gen_vault
for b in "$qelt" "$gen"; do [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }; done
command -v curl >/dev/null || { echo "missing curl" >&2; exit 1; }

work=$(mktemp -d /tmp/qelt-web-bench-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

stats() { sort -n | awk '{a[NR]=$1} END {printf "%dms %dms", a[int((NR+1)/2)], a[NR]}'; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

echo "cores: $(nproc), $runs runs each"
printf '%-8s %-24s %8s %8s %s\n' notes measure median max extra
for notes in "${sizes[@]}"; do
  vault=$work/v$notes
  "$gen" "$vault" "$notes" 1 >/dev/null
  "$qelt" index "$vault" >/dev/null 2>&1 || true

  starts=() graphs=() searches=()
  size=0
  for _ in $(seq "$runs"); do
    out=$work/ui.out
    t0=$(now_ms)
    QELT_UI_TOKEN= "$qelt" ui "$vault" --addr 127.0.0.1:0 >"$out" 2>/dev/null &
    pid=$!
    until grep -q 'serving at' "$out" 2>/dev/null; do
      kill -0 "$pid" 2>/dev/null || { echo "qelt ui ended early" >&2; exit 1; }
      sleep 0.005
    done
    starts+=($(($(now_ms) - t0)))
    addr=$(grep -o 'http://[0-9.:]*' "$out" | head -1)
    for _ in 1 2 3; do
      t=$(curl -s -o "$work/graph.json" -w '%{time_total}' "$addr/graph.json")
      graphs+=($(awk -v t="$t" 'BEGIN {printf "%d", t * 1000}'))
    done
    size=$(stat -c %s "$work/graph.json")
    kill -INT "$pid"
    wait "$pid" || true
    pid=
    t0=$(now_ms)
    "$qelt" search --vault "$vault" cache timeout >/dev/null 2>&1 || true
    searches+=($(($(now_ms) - t0)))
  done
  printf '%-8s %-24s %8s %8s\n' "$notes" 'ui to "serving at"' $(printf '%s\n' "${starts[@]}" | stats)
  printf '%-8s %-24s %8s %8s\n' "$notes" 'qelt search (process)' $(printf '%s\n' "${searches[@]}" | stats)
  printf '%-8s %-24s %8s %8s %s\n' "$notes" 'GET /graph.json' $(printf '%s\n' "${graphs[@]}" | stats) "$((size / 1024)) KiB"
done
