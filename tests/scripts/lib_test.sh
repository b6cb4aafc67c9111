#!/usr/bin/env bash
# scripts/run's install and start (scripts/lib.sh) without its build: first with small
# stand-in files for the program's parts, then with the real program copied out of the
# build folder given as $1 into build folders of its own, under a fresh HOME.
set -euo pipefail

build="${1:?the build folder holding tarnhold}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill -9 "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/tests/scripts/checks.sh"
inode() { stat -c %i "$1"; }
names() { find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' ' | sed 's/ $//'; }

# ---- the install step, on stand-in parts ----------------------------------------------

lib() { # runs a function of scripts/lib.sh in a shell of its own
  (source "$root/scripts/lib.sh" && "$@")
}

fake="$work/fake-build"
data="$work/fake-data"
mkdir -p "$fake"
printf '#!/bin/sh\necho one\n' >"$fake/tarnhold"
printf 'guardian\n' >"$fake/tarnhold-guardian"
printf 'window\n' >"$fake/tarnhold-window.so"
echo "not a part" >"$fake/build.ninja"

lib th_install_program "$fake" "$data" || fail "first install"
for part in tarnhold tarnhold-guardian tarnhold-window.so; do
  cmp -s "$fake/$part" "$data/$part" || fail "$part not copied"
  [[ -x "$data/$part" ]] || fail "$part not executable"
done
expect_eq "installed files" "tarnhold tarnhold-guardian tarnhold-window.so" \
  "$(names "$data")"

# Nothing changed: nothing is copied.
before=("$(inode "$data/tarnhold")" "$(inode "$data/tarnhold-guardian")")
lib th_install_program "$fake" "$data" || fail "second install"
expect_eq "unchanged program kept" "${before[0]}" "$(inode "$data/tarnhold")"
expect_eq "unchanged guardian kept" "${before[1]}" "$(inode "$data/tarnhold-guardian")"

# A changed program replaces the installed one by a rename: a reader of the old file (a
# program running from it) still reads the old bytes; the unchanged guardian stays.
printf '#!/bin/sh\necho two\n' >"$fake/tarnhold"
exec 3<"$data/tarnhold"
lib th_install_program "$fake" "$data" || fail "install of a changed program"
expect_eq "new program" "two" "$("$data/tarnhold")"
expect_eq "old file untouched" "echo one" "$(sed -n 2p <&3)"
exec 3<&-
expect_eq "guardian not copied again" "${before[1]}" "$(inode "$data/tarnhold-guardian")"

# A part the build no longer makes is removed; no temporary file is left.
rm "$fake/tarnhold-window.so"
lib th_install_program "$fake" "$data" || fail "install without the window module"
expect_eq "files after the module went" "tarnhold tarnhold-guardian" \
  "$(names "$data")"

# While a program runs from the folder (it holds data/running.lock for its life), its
# program is left as it is, and that is said; once it has ended, the install goes on.
mkdir -p "$data/data"
exec 4>>"$data/data/running.lock"
flock -n 4 || fail "the test could not take the lock"
printf '#!/bin/sh\necho three\n' >"$fake/tarnhold"
said="$(lib th_install_program "$fake" "$data" 2>&1)" || fail "install beside a running program failed"
expect_eq "running program kept" "two" "$("$data/tarnhold")"
[[ "$said" == *"Tarnhold is already running from $data"* ]] || fail "not said: $said"
exec 4>&-
lib th_install_program "$fake" "$data" || fail "install after the program ended"
expect_eq "program installed once the lock is free" "three" "$("$data/tarnhold")"
# The install gives the lock back: nothing of it reaches the program started next.
expect_eq "lock free after the install" "free" "$(flock -n "$data/data/running.lock" echo free)"

# A build folder without the program changes nothing.
rm "$fake/tarnhold"
if lib th_install_program "$fake" "$data" 2>/dev/null; then fail "install without a program succeeded"; fi
expect_eq "program kept without a build" "three" "$("$data/tarnhold")"

# A relative data folder is refused before anything is made: it would lie wherever
# scripts/run happened to be started.
rc=0
said="$(cd "$work" && TH_DATA_DIR=rel-data lib th_run_installed 2>&1)" || rc=$?
expect_eq "relative TH_DATA_DIR's exit code" 1 "$rc"
[[ "$said" == "TH_DATA_DIR must be a full path (starting with /), not rel-data:"* ]] ||
  fail "relative TH_DATA_DIR not refused: $said"
[[ ! -e "$work/rel-data" ]] || fail "a relative data folder was made"

# ---- the real program, started as scripts/run starts it, under a fresh HOME -----------

home="$work/home"
mkdir -p "$home"
want_data="$home/.local/share/tarnhold"

copy_build() { # a build folder of its own holding the real program's parts
  mkdir -p "$1"
  local part
  for part in tarnhold tarnhold-guardian tarnhold-window.so; do
    if [[ -f "$build/$part" ]]; then cp "$build/$part" "$1/$part"; fi
  done
  names "$1"
}

# Starts the program from build folder $1 in the background; its standard error goes
# to $work/log and the start address into port and token.
port=""
token=""
start_from() {
  : >"$work/log"
  (
    cd "$work"
    unset DISPLAY WAYLAND_DISPLAY XDG_DATA_HOME XDG_CONFIG_HOME TH_DATA_DIR
    export HOME="$home" TH_BUILD_DIR="$1"
    source "$root/scripts/lib.sh"
    th_run_installed -port 0
  ) 2>"$work/log" &
  pid=$!
  local line=""
  for _ in $(seq 1 1200); do
    line="$(grep -a -m1 'Tarnhold 已启动: ' "$work/log" || true)"
    [[ -n "$line" ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  [[ -n "$line" ]] || { cat "$work/log" >&2; fail "no start line from $1"; return 1; }
  port="$(sed -E 's|.*http://127\.0\.0\.1:([0-9]+)/\?token=.*|\1|' <<<"$line")"
  token="$(sed -E 's|.*\?token=([0-9a-f]+).*|\1|' <<<"$line")"
}

# Ends the program in order once it handles SIGTERM (before that, the signal would kill it).
stop() {
  local cgt
  for _ in $(seq 1 1200); do
    cgt="$(sed -n 's/^SigCgt:\s*//p' "/proc/$pid/status" 2>/dev/null || echo 0)"
    (((0x$cgt >> 14) & 1)) && break
    sleep 0.05
  done
  kill -TERM "$pid"
  local rc=0
  wait "$pid" || rc=$?
  pid=""
  expect_eq "exit code" 0 "$rc"
}

instances() {
  curl -sS --max-time 20 -H "X-Token: $token" "http://127.0.0.1:$port/api/instances"
}

# The first start finds a server that an earlier scripts/run kept in the build folder,
# and moves it into the data folder, which holds nothing of the user's yet.
first="$work/build-one"
listing="$(copy_build "$first")"
mkdir -p "$first/servers/old"
printf '%s' '{"name":"old","core":"vanilla","mc":"1.20.1","javaMajor":17,"xmxMb":256,"xmsMb":64,"launchTarget":"jar:server.jar","createdAt":"2024-04-01T08:30:00Z"}' \
  >"$first/servers/old/instance.json"
if start_from "$first"; then
  expect_eq "program runs from the data folder" "$want_data/tarnhold" "$(readlink "/proc/$pid/exe")"
  list="$(instances)"
  [[ "$list" == *'"name":"old"'* ]] || fail "the build folder's server not moved: $list"
  grep -q "^Moved the data that an earlier scripts/run kept in the build folder $first into $want_data, where Tarnhold runs: servers$" "$work/log" ||
    fail "the move not said: $(cat "$work/log")"
  stop
fi
for name in servers backups runtimes cache; do
  [[ -d "$want_data/$name" ]] || fail "no $name/ in the data folder"
done
expect_eq "first build folder unchanged" "$listing" "$(names "$first")"

# A server made meanwhile is there after a start from a new build folder.
server="$want_data/servers/alpha"
mkdir -p "$server"
printf '%s' '{"name":"alpha","core":"vanilla","mc":"1.20.1","javaMajor":17,"xmxMb":256,"xmsMb":64,"launchTarget":"jar:server.jar","createdAt":"2024-05-01T08:30:00Z"}' \
  >"$server/instance.json"
second="$work/build-two"
listing="$(copy_build "$second")"
rm -rf "$first"
if start_from "$second"; then
  list="$(instances)"
  [[ "$list" == *'"name":"alpha"'* ]] || fail "server lost across build folders: $list"
  # scripts/run again while it runs: nothing is installed, the program says where the
  # running one is and ends with code 1, and the running one goes on.
  before="$(inode "$want_data/tarnhold")"
  # The running program records its address just after its start line.
  for _ in $(seq 1 1200); do
    [[ -f "$want_data/data/running.json" ]] && break
    sleep 0.05
  done
  rc=0
  said="$(
    cd "$work"
    unset DISPLAY WAYLAND_DISPLAY XDG_DATA_HOME XDG_CONFIG_HOME TH_DATA_DIR
    export HOME="$home" TH_BUILD_DIR="$first-again"
    mkdir -p "$TH_BUILD_DIR" && cp "$second/tarnhold" "$TH_BUILD_DIR/tarnhold" && printf x >>"$TH_BUILD_DIR/tarnhold"
    source "$root/scripts/lib.sh"
    th_run_installed -port 0 2>&1
  )" || rc=$?
  expect_eq "second start's exit code" 1 "$rc"
  [[ "$said" == "Tarnhold is already running from $want_data"* ]] || fail "scripts/run did not say so first: $said"
  [[ "$said" != *"Tarnhold runs from"* ]] || fail "a refused start said where it runs: $said"
  [[ "$said" == *"Tarnhold 已经在运行：数据文件夹 $want_data 正被另一个 Tarnhold 使用，进程 $pid，界面地址 http://127.0.0.1:$port/。"* ]] ||
    fail "the program did not say so: $said"
  expect_eq "running program's file kept" "$before" "$(inode "$want_data/tarnhold")"
  rm -rf "$first-again"
  list="$(instances)"
  [[ "$list" == *'"name":"alpha"'* ]] || fail "the running program stopped serving: $list"
  stop
fi
expect_eq "second build folder unchanged" "$listing" "$(names "$second")"
expect_eq "nothing in the working folder" "build-two fake-build fake-data home log" \
  "$(names "$work")"

# ---- the commands scripts/run prints, run once the program has quit -------------------

# A data folder holding only its config.json is in use, so scripts/run prints commands
# that move the data of the build folder, reached as a folder or through a link. By the
# time the user runs them, the program's start has made its folders, its lock and its
# list of Javas there.
put() { mkdir -p "$(dirname "$1")" && printf '%s' "$2" >"$1"; }
for via in folder link; do
  home="$work/$via/home"
  want_data="$home/.local/share/tarnhold"
  put "$want_data/config.json" '{}'
  third="$work/$via/build"
  copy_build "$third" >/dev/null
  put "$third/servers/old/instance.json" '{"name":"old","core":"vanilla","mc":"1.20.1","javaMajor":17,"xmxMb":256,"xmsMb":64,"launchTarget":"jar:server.jar","createdAt":"2024-04-01T08:30:00Z"}'
  put "$third/servers/old/world/level.dat" world
  put "$third/backups/old/2026-11-30.zip" backup
  put "$third/runtimes/jdk-17/bin/java" java
  put "$third/logs/ops/2026-11.log" november
  put "$third/data/modcart/old.json" cart
  put "$third/data/running.lock" ""
  put "$third/secrets.json" '{}'
  put "$third/cache/javas.json" '[]'
  put "$third/config.json" '{"instanceDirs":[]}'
  snapshot="$(files "$third")"
  given="$third"
  if [[ "$via" == link ]]; then
    given="$work/$via/build-link"
    ln -s build "$given"
  fi
  if start_from "$given"; then stop; fi
  commands="$(grep '^  mv ' "$work/log" || true)"
  [[ -n "$commands" ]] || fail "$via: no commands: $(cat "$work/log")"
  while IFS= read -r command; do
    [[ -n "$command" ]] || continue
    (cd "$work" && eval "$command") || fail "$via: the printed command failed: $command"
  done <<<"$commands"
  # What both folders hold then is named, and stays; every other file has moved.
  expect_eq "$via: named as in both folders" "  $given/config.json  and  $want_data/config.json" \
    "$(grep '  and  ' "$work/log" || true)"
  while read -r path sum; do
    case "$path" in
      tarnhold* | data/running.lock | config.json) continue ;;
    esac
    expect_eq "$via: $path moved" "$sum absent" \
      "$({ sha1sum <"$want_data/$path" | cut -c1-40; } 2>/dev/null) $([[ -e "$third/$path" ]] && echo left || echo absent)"
  done <<<"$snapshot"
  expect_eq "$via: data folder's config.json kept" "{}" "$(cat "$want_data/config.json")"
  if start_from "$given"; then
    list="$(instances)"
    [[ "$list" == *'"name":"old"'* ]] || fail "$via: the moved server not listed: $list"
    stop
  fi
done

finish
