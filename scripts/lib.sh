# Shared by scripts/run and scripts/test: install what is missing, then build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${TH_BUILD_DIR:-$ROOT/build}"

th_install_missing() {
  local missing=()
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done < "$ROOT/scripts/packages.txt"
  ((${#missing[@]} == 0)) && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

th_build() {
  export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
  # Paths relative to the checkout, so that every clone and worktree shares one cache.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
  # clang (also the fuzz targets' compiler) builds the tests' code in about half the time
  # GCC takes; CXX names another compiler. A build folder keeps the compiler it was
  # configured with.
  if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER="${CXX:-clang++}" "$@"
  fi
  cmake --build "$BUILD_DIR" --parallel "$(nproc)"
}

# npm (Debian's, unless the installed node brings its own) and the pinned packages of the
# node tests (tests/ui/package-lock.json, tests/mcp/node/package-lock.json).
th_install_ui_tools() {
  if ! command -v npm >/dev/null; then
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm
  fi
  # The page tests (puppeteer-core) and the MCP client tests (the official MCP SDK).
  local dir
  for dir in "$ROOT/tests/ui" "$ROOT/tests/mcp/node"; do
    if [[ ! -f "$dir/node_modules/.package-lock.json" || "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
      (cd "$dir" && npm ci --no-audit --no-fund)
    fi
  done
}
