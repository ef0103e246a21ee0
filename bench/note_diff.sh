#!/usr/bin/env bash
# Long runs of the live-index differential (tests/notediff): random edit bursts against each live
# owner, every burst compared with a cold `qelt index` of a copy of the vault (tables, searches and
# neighbours). The test suite runs one short fixed seed; this runs any seed for many steps, in every
# mode (a mode switched off in the suite included), and prints the steps run per mode and whether
# any difference was found (the first one, with the edits that led to it, when so).
#
#   bench/note_diff.sh [build dir] [seed] [steps]      default: build, the current time, 200
#   MODES='Watch OwnerMcpWatch' bench/note_diff.sh ...  only these modes (default: all four)
#   QELT_DIFF_STRICT=1 ...                              also compare the frontmatter keys outside
#                                                       the retrieval hash
# Needs the test_notediff and qelt targets of the build.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
seed=${2:-$(date +%s)}
steps=${3:-200}
modes=${MODES:-Watch OwnerMcpWatch FollowerBesideWatch OwnerMcpWriteBack}
bin=$build/test_notediff
[ -x "$bin" ] || { echo "missing $bin (cmake --build $build --target test_notediff)" >&2; exit 1; }

status=0
printf '%-22s %6s %6s %9s  %s\n' mode seed steps seconds result
for mode in $modes; do
  log=$(mktemp /tmp/qelt-note-diff-XXXXXX.log)
  start=$(date +%s%N)
  QELT_DIFF_SEED=$seed QELT_DIFF_STEPS=$steps "$bin" --gtest_also_run_disabled_tests \
    --gtest_filter="LiveIndexDiff.$mode:LiveIndexDiff.DISABLED_$mode" >"$log" 2>&1
  rc=$?
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  secs=$(printf '%d.%01d' $((ms / 1000)) $((ms % 1000 / 100)))
  if [ $rc -eq 0 ] && grep -q '\[  PASSED  \] 1 test' "$log"; then
    printf '%-22s %6s %6s %9s  %s\n' "$mode" "$seed" "$steps" "$secs" "no difference"
  else
    status=1
    at=$(grep -o 'step [0-9]* of [0-9]*' "$log" | head -1)
    printf '%-22s %6s %6s %9s  %s\n' "$mode" "$seed" "$steps" "$secs" "DIFFERENCE at ${at:-?} (log: $log)"
    continue
  fi
  rm -f "$log"
done
exit $status
