#!/usr/bin/env bash
# Sets up, builds (Release) and runs qelt with the given arguments: ./run.sh index ~/notes
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/setup.sh" >&2
exec "$root/build/qelt" "$@"
