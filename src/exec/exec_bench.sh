#!/usr/bin/env bash
# Runs the executor's benchmark with its yardsticks, from the project root:
#   bash src/exec/exec_bench.sh [MiB] [files]
# Builds pellix_bench_exec and the shared yardsticks, installs rclone from
# Debian when it is missing (the small-file baseline), and prints the 1 GiB
# upload and download figures and the first sync of 10,000 small files.
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${1:-1024}
files=${2:-10000}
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
