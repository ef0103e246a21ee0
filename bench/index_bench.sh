#!/usr/bin/env bash
# Cold `qelt index` against its floor: wall time and peak memory, side by side; with OLD_QELT set,
# also the same command of another build (the one before a change), run by turns with this one.
#
# The floor (tools/index_floor.cpp) lists the same note files, reads them one after another and
# inserts their bodies in one transaction into a full-text table laid out like the index's own.
# "Cold" means no index yet: .qelt/ is removed before every run (the page cache stays warm for
# both sides, so the comparison prices work, not disk). The runs of one vault are interleaved (one
# of each per round) so that a machine whose load changes treats them alike; the best time and the
# largest peak of each are kept. Target at 50,000 notes: a peak under 150 MB, and a wall time no
# worse than OLD_QELT's.
#
#   bench/index_bench.sh [build dir] [sizes...]     default: build, 1000 10000 50000
#   OLD_QELT=/path/to/old/qelt bench/index_bench.sh build 50000
# Needs GNU time (/usr/bin/time). QELT_CORPUS_DIR (default tests/data/corpus) for the real vault.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000 50000)
corpus=${QELT_CORPUS_DIR:-$here/../tests/data/corpus}
runs=${RUNS:-3}
old=${OLD_QELT:-}
work=$(mktemp -d /tmp/qelt-index-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

qelt=$build/qelt
gen=$build/bench/gen_vault
floor=$build/bench/index_floor
for b in "$qelt" "$gen" "$floor" ${old:+"$old"}; do
  [ -x "$b" ] || { echo "missing $b (build the qelt, gen_vault and index_floor targets)" >&2; exit 1; }
done

# Runs a command once after PREP; prints its wall time (s) and peak RSS (MB).
once() {
  [ -n "${PREP:-}" ] && eval "$PREP"
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || true
  read -r t m < <(tail -n 1 "$work/time")
  printf '%s %s' "$t" "$((m / 1024))"
}
declare -A best peak
keep() {
  local name=$1 t m
  read -r t m <<<"$2"
  if [ -z "${best[$name]:-}" ] || awk "BEGIN{exit !($t < ${best[$name]})}"; then best[$name]=$t; fi
  if [ -z "${peak[$name]:-}" ] || [ "$m" -gt "${peak[$name]}" ]; then peak[$name]=$m; fi
}
ratio() { awk "BEGIN{printf \"%.2fx\", $1 / ($2 > 0 ? $2 : 0.01)}"; }

row() {
  local name=$1 vault=$2
  best=() peak=()
  for _ in $(seq "$runs"); do
    keep qelt "$(PREP="rm -rf '$vault/.qelt'" once "$qelt" index "$vault")"
    [ -n "$old" ] && keep old "$(PREP="rm -rf '$vault/.qelt'" once "$old" index "$vault")"
    keep floor "$(PREP="rm -f '$work/floor.db'*" once "$floor" "$vault" "$work/floor.db")"
  done
  local oldcols=""
  [ -n "$old" ] && oldcols=$(printf '%10s %10s %8s' "${best[old]}s" "${peak[old]}MB" "$(ratio "${best[qelt]}" "${best[old]}")")
  printf '%-16s %10s %10s %8s %10s %10s  %s\n' "$name" "${best[qelt]}s" "${peak[qelt]}MB" \
    "$(ratio "${best[qelt]}" "${best[floor]}")" "${best[floor]}s" "${peak[floor]}MB" "$oldcols"
}

echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg), best of $runs interleaved runs"
header_old=""
[ -n "$old" ] && header_old=$(printf '%10s %10s %8s' "old wall" "old peak" "vs old")
printf '%-16s %10s %10s %8s %10s %10s  %s\n' vault "qelt wall" "qelt peak" "vs floor" "floor wall" "floor peak" \
  "$header_old"
for n in "${sizes[@]}"; do
  "$gen" "$work/gen-$n" "$n" 1 >/dev/null
  row "generated $n" "$work/gen-$n"
  rm -rf "$work/gen-$n"
done
if [ -d "$corpus/til" ]; then
  cp -r "$corpus/til" "$work/til"
  row "til (real)" "$work/til"
fi
