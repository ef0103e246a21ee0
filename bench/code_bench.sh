#!/usr/bin/env bash
# `qelt code reindex` on a tree of Go files beside `ctags -R` on the same tree, in the same run:
#   - cold: a fresh index (no code rows yet): walk, parse on all cores, write the code tables, the
#     call edges and the note links; target at most 2x ctags -R;
#   - full: `--full` over an index that already holds the tree;
#   - no change: the incremental pass when nothing was touched (the floor of an incremental pass);
#   - one edit: the incremental pass after one Go file was edited (a function renamed, one added,
#     a call added); target at most 5x the no-change pass.
#   - floor: the cold index's call edges alone (bench/tools/code_edges_floor.cpp), written into a
#     fresh database as the code index lays them out: the least that a cold reindex storing those
#     rows pays, shown against ctags -R and against the cold reindex.
# With OLD_QELT set, the cold reindex and the one-edit pass of that build (the one before a change)
# run by turns with these. Runs are interleaved (one of each per round) and the best of each is
# kept. After the edit rounds the stored code tables are compared with those of a cold reindex of
# the edited tree: they must be equal (rowids aside, which an incremental pass gives its new rows
# afresh).
#
# The tree is the Go standard library of Debian's golang-src package (apt-get install golang-src),
# or the first N .go files (by path) below another source folder, copied with their folders.
#
#   bench/code_bench.sh [build dir] [source folder] [N]     default: build, the Go library, all
# Needs GNU time (/usr/bin/time), universal-ctags, python3, and the qelt and code_edges_floor
# targets built.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
src=${2:-}
n=${3:-0}
runs=${RUNS:-3}
old=${OLD_QELT:-}
qelt=$build/qelt
floor=$build/bench/code_edges_floor
[ -x "$qelt" ] || { echo "missing $qelt (build the qelt target)" >&2; exit 1; }
[ -x "$floor" ] || { echo "missing $floor (build the code_edges_floor target)" >&2; exit 1; }
command -v ctags >/dev/null || { echo "missing ctags (apt-get install universal-ctags)" >&2; exit 1; }
if [ -z "$src" ]; then
  src=$(ls -d /usr/share/go-*/src /usr/lib/go/src 2>/dev/null | head -n 1 || true)
  [ -n "$src" ] || { echo "no Go library: apt-get install golang-src, or pass a source folder" >&2; exit 1; }
fi
[ -d "$src" ] || { echo "no source folder $src" >&2; exit 1; }

work=$(mktemp -d /tmp/qelt-code-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/gosrc"
(cd "$src" && find -L . -name '*.go' -type f | LC_ALL=C sort >"$work/list")
[ "$n" -gt 0 ] && { head -n "$n" "$work/list" >"$work/list.n"; mv "$work/list.n" "$work/list"; }
(cd "$src" && tar --dereference -cf - -T "$work/list") | tar -xf - -C "$work/tree/gosrc"
tree=$work/tree/gosrc
files=$(find "$tree" -name '*.go' -type f | wc -l)
bytes=$(find "$tree" -name '*.go' -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
# The edited file: net/http/server.go when the tree has it, else its largest file under 256 KiB (a
# file with many symbols and calls, so that the pass writes many rows and edges of its own).
edited=$tree/net/http/server.go
[ -f "$edited" ] || edited=$(find "$tree" -name '*.go' -type f -size -256k -printf '%s %p\n' | sort -n | tail -n 1 |
  cut -d' ' -f2-)
cp "$edited" "$work/edited.orig"

# Runs a command once; prints its wall time (s) and peak RSS (MB), and keeps its output.
timed() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  read -r t m < <(tail -n 1 "$work/time")
  printf '%s %s' "$t" "$((m / 1024))"
}
# Keeps the smaller time (and the larger peak) of a named measurement.
declare -A best peak
keep() {
  local name=$1 t m
  read -r t m <<<"$2"
  if [ -z "${best[$name]:-}" ] || awk "BEGIN{exit !($t < ${best[$name]})}"; then best[$name]=$t; fi
  if [ -z "${peak[$name]:-}" ] || [ "$m" -gt "${peak[$name]}" ]; then peak[$name]=$m; fi
}
# A real change in the edited file: its first func renamed, a function added that calls it.
edit() {
  local k=$1
  cp "$work/edited.orig" "$edited"
  python3 - "$edited" "$k" <<'EOF'
import re, sys
p, k = sys.argv[1], sys.argv[2]
s = open(p).read()
m = re.search(r"^func ([A-Za-z_]\w*)\(", s, re.M)
name = m.group(1)
s = s[:m.start(1)] + name + "Bench" + k + s[m.end(1):]
s += "\nfunc benchAdded%s() { %sBench%s(); println() }\n" % (k, name, k)
open(p, "w").write(s)
EOF
  touch -d "@$((1700000000 + k))" "$edited"
}

"$qelt" init "$work/cold" >/dev/null
"$qelt" init "$work/warm" >/dev/null
"$qelt" code reindex "$work/warm" --root "$tree" >/dev/null
# The floor's input: the edges of the unedited tree, in key order.
python3 - "$work/warm/.qelt/qelt.db" "$work/edges.tsv" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
with open(sys.argv[2], "w") as out:
    for src, dst in db.execute("SELECT src_id, dst_id FROM code_edges ORDER BY src_id, dst_id, relation"):
        out.write(src + "\t" + dst + "\n")
EOF
if [ -n "$old" ]; then
  "$qelt" init "$work/oldwarm" >/dev/null
  "$old" code reindex "$work/oldwarm" --root "$tree" >/dev/null
fi
for r in $(seq "$runs"); do
  keep ctags "$(timed ctags -R -f "$work/tags" "$tree")"
  rm -rf "$work/cold/.qelt" && "$qelt" init "$work/cold" >/dev/null
  keep cold "$(timed "$qelt" code reindex "$work/cold" --root "$tree")"
  report=$(head -n 1 "$work/out")
  keep floor "$(timed "$floor" "$work/edges.tsv" "$work/floor.db")"
  floor_report=$(head -n 1 "$work/out")
  keep full "$(timed "$qelt" code reindex "$work/warm" --full --root "$tree")"
  keep noop "$(timed "$qelt" code reindex "$work/warm" --root "$tree")"
  if [ -n "$old" ]; then
    rm -rf "$work/cold/.qelt" && "$qelt" init "$work/cold" >/dev/null
    keep oldcold "$(timed "$old" code reindex "$work/cold" --root "$tree")"
    keep oldnoop "$(timed "$old" code reindex "$work/oldwarm" --root "$tree")"
  fi
  edit "$r"
  keep edit "$(timed "$qelt" code reindex "$work/warm" --root "$tree")"
  edit_report=$(head -n 1 "$work/out")
  [ -n "$old" ] && keep oldedit "$(timed "$old" code reindex "$work/oldwarm" --root "$tree")"
done

# The edited tree indexed cold must store what the incremental passes left.
rm -rf "$work/cold/.qelt" && "$qelt" init "$work/cold" >/dev/null
"$qelt" code reindex "$work/cold" --root "$tree" >/dev/null
same=$(python3 - "$work/warm/.qelt/qelt.db" "$work/cold/.qelt/qelt.db" <<'EOF'
import sqlite3, sys
queries = ["SELECT * FROM code_files ORDER BY path",
           "SELECT * FROM code_symbols ORDER BY id",
           "SELECT * FROM code_edges ORDER BY src_id, dst_id",
           "SELECT * FROM code_search ORDER BY symbol_id"]
a, b = (sqlite3.connect(p) for p in sys.argv[1:3])
diff = [q.split()[3] for q in queries if a.execute(q).fetchall() != b.execute(q).fetchall()]
print("equal" if not diff else "DIFFERENT: " + ", ".join(diff))
EOF
)
cp "$work/edited.orig" "$edited"

ratio() { awk "BEGIN{printf \"%.2fx\", $1 / ($2 > 0 ? $2 : 0.01)}"; }
rate() { awk "BEGIN{printf \"%.0f\", $files / ($1 > 0 ? $1 : 0.01)}"; }
echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg), best of $runs interleaved runs"
echo "tree: $files Go files, $((bytes / 1048576)) MiB ($src)"
echo "cold:     $report"
echo "one edit: $edit_report ($(basename "$edited"))"
echo "$floor_report"
printf '%-38s %8s %8s %10s  %s\n' command wall peak files/s ratio
printf '%-38s %8s %7sM %10s\n' "ctags -R" "${best[ctags]}s" "${peak[ctags]}" "$(rate "${best[ctags]}")"
printf '%-38s %8s %7sM %10s  %s of ctags\n' "floor: the call edges alone" "${best[floor]}s" "${peak[floor]}" "" \
  "$(ratio "${best[floor]}" "${best[ctags]}")"
printf '%-38s %8s %7sM %10s  %s of ctags (target <= 2x), %s of the floor\n' "qelt code reindex, cold" "${best[cold]}s" \
  "${peak[cold]}" "$(rate "${best[cold]}")" "$(ratio "${best[cold]}" "${best[ctags]}")" \
  "$(ratio "${best[cold]}" "${best[floor]}")"
printf '%-38s %8s %7sM %10s  %s of ctags\n' "qelt code reindex --full (over an index)" "${best[full]}s" "${peak[full]}" \
  "$(rate "${best[full]}")" "$(ratio "${best[full]}" "${best[ctags]}")"
printf '%-38s %8s %7sM\n' "qelt code reindex, nothing changed" "${best[noop]}s" "${peak[noop]}"
printf '%-38s %8s %7sM %10s  %s of no change (target <= 5x)\n' "qelt code reindex, one file edited" "${best[edit]}s" \
  "${peak[edit]}" "" "$(ratio "${best[edit]}" "${best[noop]}")"
if [ -n "$old" ]; then
  printf '%-38s %8s %7sM %10s  %s of ctags\n' "old: cold" "${best[oldcold]}s" "${peak[oldcold]}" \
    "$(rate "${best[oldcold]}")" "$(ratio "${best[oldcold]}" "${best[ctags]}")"
  printf '%-38s %8s %7sM\n' "old: nothing changed" "${best[oldnoop]}s" "${peak[oldnoop]}"
  printf '%-38s %8s %7sM %10s  %s of no change\n' "old: one file edited" "${best[oldedit]}s" "${peak[oldedit]}" "" \
    "$(ratio "${best[oldedit]}" "${best[oldnoop]}")"
fi
echo "stored code tables after the edits vs a cold reindex of the edited tree: $same"
