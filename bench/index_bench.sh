#!/usr/bin/env bash
# Cold `qelt index` against its floor: wall time and peak memory, side by side.
#
# The floor (tools/index_floor.cpp) lists the same note files, reads them one after another and
# inserts their bodies in one transaction into a full-text table laid out like the index's own.
# "Cold" means no index yet: .qelt/ is removed before every run (the page cache stays warm for
# both sides, so the comparison prices work, not disk).
#
#   bench/index_bench.sh [build dir] [sizes...]     default: build, 1000 10000 50000
# Needs GNU time (/usr/bin/time). QELT_CORPUS_DIR (default tests/data/corpus) for the real vault.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000 50000)
corpus=${QELT_CORPUS_DIR:-$here/../tests/data/corpus}
runs=${RUNS:-3}
work=$(mktemp -d /tmp/qelt-index-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

qelt=$build/qelt
gen=$build/bench/gen_vault
floor=$build/bench/index_floor
for b in "$qelt" "$gen" "$floor"; do [ -x "$b" ] || { echo "missing $b (build the qelt, gen_vault and index_floor targets)" >&2; exit 1; }; done

# Runs a command $runs times; prints the best wall time (s) and the largest peak RSS (MB).
measure() {
  local best="" peak=0 t m
  for _ in $(seq "$runs"); do
    [ -n "${PREP:-}" ] && eval "$PREP"
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || true
    read -r t m < <(tail -n 1 "$work/time")
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    [ "$m" -gt "$peak" ] && peak=$m
  done
  printf '%s %s' "$best" "$((peak / 1024))"
}

row() {
  local name=$1 vault=$2
  local q f
  q=$(PREP="rm -rf '$vault/.qelt'" measure "$qelt" index "$vault")
  f=$(measure "$floor" "$vault" "$work/floor.db")
  read -r qt qm <<<"$q"
  read -r ft fm <<<"$f"
  printf '%-16s %10s %10s %8s %10s %10s\n' "$name" "${qt}s" "${qm}MB" \
    "$(awk "BEGIN{printf \"%.2fx\", $qt / ($ft > 0 ? $ft : 0.01)}")" "${ft}s" "${fm}MB"
}

echo "cores: $(nproc), best of $runs runs"
printf '%-16s %10s %10s %8s %10s %10s\n' vault "qelt wall" "qelt peak" "vs floor" "floor wall" "floor peak"
for n in "${sizes[@]}"; do
  "$gen" "$work/gen-$n" "$n" 1 >/dev/null
  row "generated $n" "$work/gen-$n"
  rm -rf "$work/gen-$n"
done
if [ -d "$corpus/til" ]; then
  cp -r "$corpus/til" "$work/til"
  row "til (real)" "$work/til"
fi
