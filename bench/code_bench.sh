#!/usr/bin/env bash
# `qelt code reindex --full` (walk, parse on all cores, write the code tables, call edges and the
# note links) on a tree of Go files, beside `ctags -R` on the same tree in the same run.
#
# The tree is the first N .go files (by path) below the source folder, copied with their folders.
# Without a source folder argument the Go sources that Debian's golang-*-dev packages install
# under /usr/share/gocode/src are used (apt-get install golang-golang-x-tools-dev, for example).
#
#   bench/code_bench.sh [build dir] [source folder] [N]     default: build, /usr/share/gocode/src, 2000
# Needs GNU time (/usr/bin/time) and universal-ctags.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
src=${2:-/usr/share/gocode/src}
n=${3:-2000}
runs=${RUNS:-3}
qelt=$build/qelt
[ -x "$qelt" ] || { echo "missing $qelt (build the qelt target)" >&2; exit 1; }
command -v ctags >/dev/null || { echo "missing ctags (apt-get install universal-ctags)" >&2; exit 1; }
[ -d "$src" ] || { echo "no source folder $src" >&2; exit 1; }

work=$(mktemp -d /tmp/qelt-code-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/gocode" "$work/vault"
(cd "$src" && find -L . -name '*.go' -type f | LC_ALL=C sort | sed -n "1,${n}p" >"$work/list" &&
  tar --dereference -cf - -T "$work/list" | tar -xf - -C "$work/tree/gocode")
files=$(find "$work/tree" -name '*.go' -type f | wc -l)
bytes=$(find "$work/tree" -name '*.go' -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
"$qelt" init "$work/vault" >/dev/null

# Runs a command $runs times; prints the best wall time in seconds.
best() {
  local b="" t
  for _ in $(seq "$runs"); do
    /usr/bin/time -f '%e' -o "$work/time" "$@" >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    t=$(tail -n 1 "$work/time")
    if [ -z "$b" ] || awk "BEGIN{exit !($t < $b)}"; then b=$t; fi
  done
  printf '%s' "$b"
}
rate() { awk "BEGIN{printf \"%.0f\", $files / ($1 > 0 ? $1 : 0.01)}"; }

full=$(best "$qelt" code reindex "$work/vault" --full --root "$work/tree/gocode")
report=$(head -n 1 "$work/out")
noop=$(best "$qelt" code reindex "$work/vault" --root "$work/tree/gocode")
ctags_t=$(best ctags -R -f "$work/tags" "$work/tree/gocode")
tags=$(grep -vc '^!_' "$work/tags" || true)

echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg), best of $runs runs"
echo "tree: $files Go files, $((bytes / 1024)) KiB"
echo "qelt: $report"
printf '%-34s %8s %10s\n' command wall files/s
printf '%-34s %8s %10s\n' "qelt code reindex --full" "${full}s" "$(rate "$full")"
printf '%-34s %8s %10s\n' "qelt code reindex (nothing changed)" "${noop}s" "$(rate "$noop")"
printf '%-34s %8s %10s   (%s tags)\n' "ctags -R" "${ctags_t}s" "$(rate "$ctags_t")" "$tags"
