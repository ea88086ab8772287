#!/usr/bin/env bash
# Runs the executor's benchmark with its yardsticks, from the project root:
#   bash src/exec/exec_bench.sh [MiB] [files] [edits]
# Builds pellix_bench_exec and the shared yardsticks, installs rclone from
# Debian when it is missing (the small-file baseline), and prints the 1 GiB
# upload and download figures, the first sync of 10,000 small files, and
# 1,000 of them edited here and uploaded over their server versions, with
# the tree reads that confirm those versions beside the yardstick decoding
# a tree answer of as many items (json_bench rj-sax).
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${1:-1024}
files=${2:-10000}
edits=${3:-1000}
export PELLIX_JOBS=${PELLIX_JOBS:-3}
bash scripts/build pellix_bench_exec >/dev/null
yard=build/yardsticks
bash ../shared/yardsticks/build.sh "$yard" >/dev/null
if ! command -v rclone >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends rclone >/dev/null
fi
bin=build/linux/src/exec/pellix_bench_exec
$bin upload --sha-file "$yard/sha_file" --mib "$mib"
$bin download --sha-file "$yard/sha_file" --mib "$mib"
$bin small --rclone "$(command -v rclone)" --files "$files"
tree_json=$yard/tree-$files.json
[ -f "$tree_json" ] || python3 ../shared/yardsticks/gen_json.py "$files" "$tree_json" >/dev/null
$bin replace --files "$files" --edits "$edits" --json-bench "$yard/json_bench" --tree-json "$tree_json"
