#!/usr/bin/env bash
# The viewers on a generated vault: `qelt tui` from start to its first frame against a `qelt
# search` of the same vault, and the resident memory each extra `serve-ssh` session costs.
#
#   bench/viewer_bench.sh [build dir] [notes] [sessions]     default: build, 10000, 10
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
notes=${2:-10000}
sessions=${3:-10}
runs=${RUNS:-5}
qelt=$build/qelt
gen=$build/bench/gen_vault
tool=$build/bench/viewer_bench
for b in "$qelt" "$gen" "$tool"; do [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }; done

work=$(mktemp -d /tmp/qelt-viewer-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
vault=$work/vault
"$gen" "$vault" "$notes" 1 >/dev/null
"$qelt" index "$vault" >/dev/null

echo "cores: $(nproc), $notes generated notes, median of $runs runs"
"$tool" first-frame "$qelt" "$vault" "$runs"
"$tool" ssh-sessions "$qelt" "$vault" "$sessions"
