#!/usr/bin/env bash
# The HTTP server layer under hostile and busy clients (bench/http_limits.py): peak memory of
# `qelt ui` and `qelt mcp --http` under four concurrent 100 MB bodies, 1,100 half-open connections
# from one address, and /api/search at 16 concurrent clients on a generated vault.
#
#   bench/http_limits_bench.sh [build dir] [notes]     default: build, 6500
# Needs python3 and the qelt, gen_vault and http_load targets of the build.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
notes=${2:-6500}
qelt=$build/qelt
gen=$build/bench/gen_vault
for b in "$qelt" "$gen" "$build/bench/http_load"; do [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }; done

work=$(mktemp -d /tmp/qelt-http-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$gen" "$work/vault" "$notes" 1 >/dev/null
"$qelt" index "$work/vault" >/dev/null 2>&1
python3 "$here/http_limits.py" "$qelt" "$work/vault" --load "$build/bench/http_load" ${ONLY:+--only "$ONLY"}
