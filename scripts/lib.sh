# Shared settings for the project's scripts (sourced, not run).
PELLIX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PELLIX_CACHE=${PELLIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pellix-files}
# Bump when scripts/build-windows-deps changes what it builds.
PELLIX_WIN_DEPS_VERSION=v1
PELLIX_WIN_DEPS=$PELLIX_CACHE/windows-deps-$PELLIX_WIN_DEPS_VERSION
# Boost's headers for the Windows build, in a folder of their own so that
# adding them rebuilt none of the libraries above. Named after the Boost
# version scripts/install-deps installs.
PELLIX_WIN_BOOST=$PELLIX_CACHE/windows-boost-1.81
PELLIX_WINEPREFIX=${PELLIX_WINEPREFIX:-$PELLIX_CACHE/wine-prefix}
pellix_jobs() {
  local n
  n=$(nproc 2>/dev/null || echo 2)
  echo "${PELLIX_JOBS:-$n}"
}
