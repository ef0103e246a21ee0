#!/usr/bin/env bash
# Sets up, builds (Release) and runs qelt with the given arguments: ./run.sh index ~/notes
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
# Only the program itself and what it needs: the tests, benchmarks and their packages are
# ./test.sh's.
"$root/scripts/setup.sh" --program >&2
exec "$root/build/qelt" "$@"
