#!/usr/bin/env bash
# Sets up, builds (Release) and runs qelt with the given arguments: ./run.sh index ~/notes
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
# Only the program itself: the tests and benchmarks are built by ./test.sh.
"$root/scripts/setup.sh" --target qelt >&2
exec "$root/build/qelt" "$@"
