#!/usr/bin/env bash
# Runs the engine benchmark: installs the two comparison tools (rclone,
# unison) when missing, builds the yardsticks and the benchmark, and runs it
# on a 100,000-file tree.
#   bash src/engine/engine_bench.sh [FILES_PER_FOLDER [RUNS]]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
missing=()
for p in rclone unison; do command -v "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
ys=$(bash ../shared/yardsticks/build.sh build/yardsticks)
bash scripts/build pellix_bench_engine pellix-local-server >/dev/null
build/linux/src/engine/pellix_bench_engine "$ys" "${1:-1000}" "${2:-5}"
