#!/usr/bin/env bash
# A long run of the code index's differential test: random bursts of edits on a small tree of Go
# files, `qelt code reindex` after each, every code table and a fixed set of searches compared with a
# cold `code reindex --full` of a copy. The test prints the bursts and edits it ran and the number
# of bursts whose index differed (0 is the only good answer).
#
#   bench/code_reindex_diff.sh [build dir] [seed] [bursts]     default: build, a seed from the clock, 400
# Needs the qelt and test_cli targets built.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
seed=${2:-$(date +%s)}
bursts=${3:-400}
[ -x "$build/qelt" ] || { echo "missing $build/qelt (build the qelt target)" >&2; exit 1; }
[ -x "$build/test_cli" ] || { echo "missing $build/test_cli (build the test_cli target)" >&2; exit 1; }

start=$(date +%s.%N)
set +e
out=$(QELT_CODE_DIFF_SEED=$seed QELT_CODE_DIFF_STEPS=$bursts "$build/test_cli" --gtest_filter='CodeReindexDiff.*' \
  --gtest_brief=1 2>&1)
status=$?
set -e
printf '%s\n' "$out" | grep -v '^\[' || true
echo "wall: $(awk "BEGIN{printf \"%.1f\", $(date +%s.%N) - $start}")s, test status $status"
exit "$status"
