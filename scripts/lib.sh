# Shared by scripts/run and scripts/test: install what is missing, then build; and for
# scripts/run, install the program into its data folder and start it there.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${TH_BUILD_DIR:-$ROOT/build}"
# The program keeps its data beside its executable, so scripts/run starts a copy in a
# folder outside the checkout: cleaning or replacing a build folder leaves the servers,
# backups and secrets alone.
DATA_DIR="${TH_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/tarnhold}"
# What scripts/run installs: the program and what it starts or opens from its own folder
# (the job's guardian; the window module, when the build has WebKitGTK).
TH_PROGRAM_PARTS=(tarnhold tarnhold-guardian tarnhold-window.so)
source "$ROOT/scripts/build_data.sh"

# Refuses a data folder given as a relative path: it would be taken against whatever
# folder scripts/run was started from, and inside the checkout `git clean -xdf` deletes it.
th_check_data_dir() {
  if [[ -n "${TH_DATA_DIR:-}" && "$TH_DATA_DIR" != /* ]]; then
    echo "TH_DATA_DIR must be a full path (starting with /), not $TH_DATA_DIR: a relative folder would depend on where scripts/run is started, and inside the checkout git clean -xdf would delete it." >&2
    return 1
  fi
}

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

# Configures the build folder when it has not been (the arguments go to CMake then).
th_configure() {
  export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
  # Paths relative to the checkout, so that every clone and worktree shares one cache.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
  # clang (also the fuzz targets' compiler) builds the tests' code in about half the time
  # GCC takes; CXX names another compiler. A build folder keeps the compiler it was
  # configured with.
  if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER="${CXX:-clang++}" "$@"
  fi
}

# Builds everything, the tests too.
th_build() {
  th_configure "$@"
  cmake --build "$BUILD_DIR" --parallel "$(nproc)"
}

# Builds only what scripts/run installs: the target tarnhold depends on the guardian and
# the window module.
th_build_program() {
  th_configure "$@"
  cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target tarnhold
}

# Copies the program's parts from build folder $1 into folder $2 (made when missing),
# each only when it differs from the copy there. A new copy is written whole under a
# temporary name and renamed over the old one. A part the build folder lacks is removed
# from $2 (a window module of an earlier build); without the program itself nothing is
# changed. While a program runs from $2 (it holds the lock data/running.lock for its
# whole life) nothing is changed either: that is said, and the install succeeds, so that
# the start that follows meets the running program.
th_install_program() {
  local from="$1" to="$2"
  if [[ ! -f "$from/tarnhold" ]]; then
    echo "No program in $from: build it first." >&2
    return 1
  fi
  mkdir -p "$to" || return 1
  # Held while copying, so that no program starts from half-copied parts.
  if ! th_hold_run_locks "$to"; then
    echo "Tarnhold is already running from $to: its program is left as it is. Quit it, then run scripts/run again to install this build." >&2
    return 0
  fi
  local status=0
  th_copy_parts "$from" "$to" || status=$?
  # The lock must not reach the program started next.
  th_release_run_locks
  return "$status"
}

# Takes the lock data/running.lock of each folder given that has one (a program that
# never ran from a folder has made none), keeping the descriptors in TH_HELD_LOCKS.
# Fails, holding none, while a program runs from one of them: it holds its folder's
# lock for its whole life.
th_hold_run_locks() {
  TH_HELD_LOCKS=()
  local dir fd
  for dir in "$@"; do
    [[ -f "$dir/data/running.lock" ]] || continue
    if ! exec {fd}<"$dir/data/running.lock"; then
      th_release_run_locks
      return 1
    fi
    TH_HELD_LOCKS+=("$fd")
    if ! flock -n "$fd"; then
      th_release_run_locks
      return 1
    fi
  done
}

th_release_run_locks() {
  local fd
  for fd in "${TH_HELD_LOCKS[@]}"; do
    exec {fd}<&-
  done
  TH_HELD_LOCKS=()
}

# Whether a program runs from folder $1.
th_running_from() {
  if th_hold_run_locks "$1"; then
    th_release_run_locks
    return 1
  fi
}

# The copying of th_install_program.
th_copy_parts() {
  local from="$1" to="$2" part tmp
  for part in "${TH_PROGRAM_PARTS[@]}"; do
    if [[ ! -f "$from/$part" ]]; then
      rm -f "$to/$part"
      continue
    fi
    cmp -s "$from/$part" "$to/$part" && continue
    tmp="$(mktemp "$to/.$part.XXXXXX")" || return 1
    if ! { cp "$from/$part" "$tmp" && chmod 755 "$tmp" && sync "$tmp" && mv -f "$tmp" "$to/$part"; }; then
      rm -f "$tmp"
      return 1
    fi
  done
}

# Installs the program from the build folder into the data folder and starts it there,
# in place of this shell, with the arguments given; -nogui is added when there is no
# display. It runs in its own folder, which is its data root wherever that folder lies.
th_run_installed() {
  th_check_data_dir || return 1
  local dir
  dir="$(mkdir -p "$DATA_DIR" && cd "$DATA_DIR" && pwd)" || return 1
  th_install_program "$BUILD_DIR" "$dir" || return 1
  th_take_data_from_build "$BUILD_DIR" "$dir"
  # A program running from there already has been said; the one started now refuses.
  if ! th_running_from "$dir"; then
    echo "Tarnhold runs from $dir, where it keeps its data." >&2
  fi
  local args=("$@")
  if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    args=(-nogui "${args[@]}")
  fi
  cd "$dir" || return 1
  exec "$dir/tarnhold" "${args[@]}"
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
