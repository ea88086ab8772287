#!/usr/bin/env bash
# Tree decoding against its yardstick: builds the yardsticks and the API
# benchmark, makes the two gen_json.py answers (485,000 and 1,000,000 items)
# once, and prints one table row per size: time and peak memory of our
# streamed sync_tree decoder as ratios to json_bench rj-sax on the same file,
# interleaved runs, medians.
#   bench/decode.sh [--runs N] [--data DIR]
# Run from anywhere; the yardsticks are looked for in ../shared/yardsticks
# (or $PELLIX_YARDSTICKS).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=5
data=$root/build/bench-data
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift ;;
    --data) data=$2; shift ;;
    *) echo "usage: bench/decode.sh [--runs N] [--data DIR]" >&2; exit 2 ;;
  esac
  shift
done
yard=${PELLIX_YARDSTICKS:-$root/../shared/yardsticks}
cd "$root"
bash "$yard/build.sh" build/yardsticks >/dev/null
bash scripts/build pellix_bench_api >/dev/null
mkdir -p "$data"
[ -s "$data/tree64.json" ] || python3 "$yard/gen_json.py" 485000 "$data/tree64.json" >/dev/null
[ -s "$data/tree1m.json" ] || python3 "$yard/gen_json.py" 1000000 "$data/tree1m.json" >/dev/null
exec build/linux/src/api/pellix_bench_api decode build/yardsticks/json_bench \
  "$data/tree64.json" "$data/tree1m.json" --runs "$runs"
