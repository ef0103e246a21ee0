#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine (skipped when all is present),
# brings node_modules up to date with package-lock.json, and configures + builds Release into build/.
# Usage: scripts/setup.sh [--no-build | --target NAME | --program]
#   --target NAME  builds that one target (e.g. qelt)
#   --program      only what building and running the program needs (./run.sh): none of the test
#                  packages (Chromium, the test and benchmark libraries, tmux, ...) nor the npm
#                  packages only the tests use; builds the qelt target
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

program_only=0
[ "${1:-}" = "--program" ] && program_only=1

# The compiler, the build tools and the libraries the program links; git, which it runs.
program_packages=(
  g++ cmake ninja-build pkg-config git
  libsqlite3-dev nlohmann-json3-dev libyaml-dev libre2-dev libutf8proc-dev libssl-dev
  libfmt-dev libcpp-httplib-dev libcurl4-openssl-dev libboost-dev zlib1g-dev
  libtree-sitter-dev libssh-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libgumbo-dev
)
# What only the tests and benchmarks need.
test_packages=(
  ccache libgtest-dev libgmock-dev libbenchmark-dev universal-ctags
  openssh-client tmux python3 jq chromium
)
packages=("${program_packages[@]}")
[ $program_only -eq 1 ] || packages+=("${test_packages[@]}")

# One query for every package: the installed ones come back as "name install ok installed".
installed=" $(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null \
  | sed -n 's/ install ok installed$//p' | tr '\n' ' ' || true) "
missing=()
for p in "${packages[@]}"; do
  case "$installed" in *" $p "*) ;; *) missing+=("$p") ;; esac
done
# Node may come from another packaging that bundles npm; ask for the commands, not the packages.
# The build needs both: node converts the token ranks, npm fetches the pieces the program compiles
# in (the ranks, the Go grammar, the web fonts).
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  # apt speaks only when it fails.
  apt_log=$(mktemp)
  if ! { $sudo_cmd apt-get update -qq && $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"; } \
      >"$apt_log" 2>&1; then
    cat "$apt_log" >&2
    rm -f "$apt_log"
    echo "setup: installing packages failed (see above)" >&2
    exit 1
  fi
  rm -f "$apt_log"
fi

# node_modules is stale when package-lock.json changed since the last install. The program needs
# only the packages the build compiles in (npm's dependencies); the tests also the development ones
# (the MCP client, the browser driver, the reference tokenizer). Each kind of install keeps its own
# stamp; npm ci starts from an empty node_modules, so only the last install's stamp is there.
stamp=node_modules/.qelt-lock-stamp
program_stamp=node_modules/.qelt-lock-stamp-program
fresh() { [ -f "$1" ] && cmp -s package-lock.json "$1"; }
if [ $program_only -eq 1 ]; then
  if ! fresh "$stamp" && ! fresh "$program_stamp"; then
    echo "setup: npm ci --omit=dev" >&2
    npm ci --omit=dev --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null
    cp package-lock.json "$program_stamp"
  fi
elif ! fresh "$stamp"; then
  echo "setup: npm ci" >&2
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null
  cp package-lock.json "$stamp"
fi

[ "${1:-}" = "--no-build" ] && exit 0
targets=()
if [ "${1:-}" = "--target" ]; then
  [ -n "${2:-}" ] || { echo "setup: --target needs a target name (e.g. qelt)" >&2; exit 2; }
  targets=(--target "$2")
fi
[ $program_only -eq 1 ] && targets=(--target qelt)

# A folder configured for the program alone has no tests; the full setup turns them back on.
build=${QELT_BUILD_DIR:-build}
if [ ! -f "$build/build.ninja" ]; then
  if [ $program_only -eq 1 ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELT_BUILD_TESTS=OFF -DQELT_BUILD_BENCH=OFF >/dev/null
  else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELT_BUILD_TESTS=ON -DQELT_BUILD_BENCH=ON >/dev/null
  fi
elif [ $program_only -eq 0 ] && grep -q '^QELT_BUILD_TESTS:BOOL=OFF$' "$build/CMakeCache.txt" 2>/dev/null; then
  cmake -S . -B "$build" -DQELT_BUILD_TESTS=ON -DQELT_BUILD_BENCH=ON >/dev/null
fi

# The build speaks only when it has work: one progress line (rewritten in place on a terminal) and
# whatever the compiler or CMake says beyond their status lines. The whole output is kept in
# $build/build.log.
quiet_build() {
  local line said=0 tty=0 open_line=0
  [ -t 2 ] && tty=1
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$build/build.log"
    case "$line" in
      # Ninja's check of the source folders runs every time, also when nothing is to be built.
      "["[0-9]*/[0-9]*"] Re-checking globbed directories"*) ;;
      "["[0-9]*/[0-9]*"] "*)
        if [ $tty -eq 1 ]; then
          printf '\rsetup: building %s' "${line%%]*}]" >&2
          open_line=1
        elif [ $said -eq 0 ]; then
          echo "setup: building what changed (a first build takes several minutes)" >&2
        fi
        said=1 ;;
      "ninja: no work to do."|"-- "*) ;;
      *)
        [ $open_line -eq 1 ] && printf '\n' >&2
        open_line=0
        printf '%s\n' "$line" >&2 ;;
    esac
  done
  [ $open_line -eq 1 ] && printf '\n' >&2
  return 0
}
: >"$build/build.log"
cmake --build "$build" -j"$(nproc)" "${targets[@]}" 2>&1 | quiet_build
