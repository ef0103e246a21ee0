#!/usr/bin/env bash
# One note whose header holds a great many keys, in a real vault:
# 1. a cold `qelt index` of the vault with and without that note (best of RUNS each, taken by
#    turns); target: with the note, within 2x the time without it;
# 2. `qelt watch` on the vault with the note: once its start-up pass is out, an unrelated new note
#    is written and `qelt search` asked for its one word until it is found; the time from the write
#    to the first hit is printed, for EDITS new notes; target: each within 2 s.
# The keys are written in descending order, the order that costs a sorted map the most.
#
#   bench/frontmatter_keys_bench.sh [build dir] [keys]     default: build, 200000
# QELT_CORPUS_DIR (default tests/data/corpus) holds the vault `til` that is copied.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
keys=${2:-200000}
runs=${RUNS:-3}
edits=${EDITS:-5}
corpus=${QELT_CORPUS_DIR:-$here/../tests/data/corpus}
qelt=$build/qelt
[ -x "$qelt" ] || { echo "missing $qelt" >&2; exit 1; }
work=$(mktemp -d /tmp/qelt-fmkeys-bench-XXXXXX)
watcher=""
trap '[ -n "$watcher" ] && kill "$watcher" 2>/dev/null; rm -rf "$work"' EXIT

cp -r "$corpus/til" "$work/plain"
cp -r "$corpus/til" "$work/keys"
rm -rf "$work/plain/.qelt" "$work/keys/.qelt"
python3 - "$keys" "$work/keys/zz-many-keys.md" <<'EOF'
import sys
n, path = int(sys.argv[1]), sys.argv[2]
with open(path, "w") as f:
    f.write("---\nid: zz-many-keys\ntitle: Many keys\n")
    for i in range(n - 1, -1, -1):
        f.write("k%06d: v\n" % i)
    f.write("---\n# Many keys\n")
EOF
echo "note: $(stat -c %s "$work/keys/zz-many-keys.md") bytes, $keys keys; vault: $(find "$work/plain" -name '*.md' | wc -l) notes"

# Wall time of one cold index (s).
cold() {
  rm -rf "$1/.qelt"
  local t0 t1
  t0=$(date +%s.%N)
  "$qelt" index "$1" >/dev/null 2>&1 || true
  t1=$(date +%s.%N)
  awk "BEGIN{printf \"%.3f\", $t1 - $t0}"
}
best_plain=""
best_keys=""
for _ in $(seq "$runs"); do
  t=$(cold "$work/plain")
  if [ -z "$best_plain" ] || awk "BEGIN{exit !($t < $best_plain)}"; then best_plain=$t; fi
  t=$(cold "$work/keys")
  if [ -z "$best_keys" ] || awk "BEGIN{exit !($t < $best_keys)}"; then best_keys=$t; fi
done
printf 'index without the note: %ss\nindex with the note:    %ss (%s)\n' "$best_plain" "$best_keys" \
  "$(awk "BEGIN{printf \"%.2fx\", $best_keys / ($best_plain > 0 ? $best_plain : 0.001)}")"
"$qelt" index "$work/keys" 2>&1 | grep -i "many-keys" | head -n 3 || true

rm -rf "$work/keys/.qelt"
"$qelt" watch "$work/keys" >"$work/watch.log" 2>&1 &
watcher=$!
for _ in $(seq 600); do
  grep -q "startup" "$work/watch.log" && break
  sleep 0.1
done
grep -q "startup" "$work/watch.log" || { echo "watch did not finish its start-up pass" >&2; cat "$work/watch.log" >&2; exit 1; }
for i in $(seq "$edits"); do
  word="zqxword$i$RANDOM"
  t0=$(date +%s.%N)
  printf -- '---\nid: fresh-%s\ntitle: Fresh %s\n---\n# Fresh\n%s\n' "$i" "$i" "$word" >"$work/keys/fresh-$i.md"
  found=""
  for _ in $(seq 1000); do
    if (cd "$work/keys" && "$qelt" search "$word" 2>/dev/null) | grep -q "fresh-$i"; then
      found=1
      break
    fi
    sleep 0.02
  done
  t1=$(date +%s.%N)
  if [ -n "$found" ]; then
    printf 'new note %s searchable after %ss\n' "$i" "$(awk "BEGIN{printf \"%.3f\", $t1 - $t0}")"
  else
    printf 'new note %s not found within %ss\n' "$i" "$(awk "BEGIN{printf \"%.3f\", $t1 - $t0}")"
  fi
done
grep -i "many-keys" "$work/watch.log" | head -n 2 || true
