#!/usr/bin/env bash
# Data that an earlier scripts/run kept in the build folder (scripts/build_data.sh): the
# commands scripts/run prints, run as printed, keep every server, backup and setting of
# both folders; into a data folder that holds nothing of the user's yet, scripts/run
# moves the data itself, unless a program runs from either folder.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

source "$root/tests/scripts/checks.sh"

lib() { # runs a function of scripts/lib.sh in a shell of its own
  (source "$root/scripts/lib.sh" && "$@")
}

put() { # folder, path in it, content
  mkdir -p "$(dirname "$1/$2")"
  printf '%s' "$3" >"$1/$2"
}

# A build folder as an earlier scripts/run left it: the build's own files, the data the
# program kept beside itself, and the files every start makes anew.
old_build() {
  put "$1" tarnhold program
  put "$1" build.ninja rules
  put "$1" CMakeFiles/rules.cmake cmake
  put "$1" config.json '{"source":"mirror","instanceDirs":["/srv/adopted-from-build"]}'
  put "$1" secrets.json '{"cfApiKey":"dpapi:YnVpbGQ="}'
  put "$1" tunnels.json '{"tunnels":[]}'
  put "$1" servers/alpha/instance.json '{"name":"alpha"}'
  put "$1" servers/alpha/world/level.dat alpha-world
  put "$1" servers/both/instance.json '{"name":"both","from":"build"}'
  put "$1" servers/both/world/level.dat both-world
  put "$1" backups/alpha/2026-11-30.zip alpha-backup
  put "$1" runtimes/jdk-17/bin/java java
  put "$1" cache/javas.json build-javas
  put "$1" logs/ops/2026-11.log build-november
  put "$1" logs/ops/2026-12.log build-december
  put "$1" data/modcart/alpha.json cart
  put "$1" data/ai/conversations/1.json talk
  put "$1" data/mcp/settings.json mcp
  put "$1" data/running.lock ""
  put "$1" data/running.json '{"pid":1}'
  put "$1" data/mcp/runtime.json '{"pid":1}'
  mkdir -p "$1/bg"
}

# A data folder that a newer scripts/run has used: its own settings and servers, and the
# list of Javas that each start writes.
used_data() {
  put "$1" tarnhold program
  put "$1" config.json '{"instanceDirs":["/srv/adopted-into-data"]}'
  put "$1" servers/gamma/instance.json '{"name":"gamma"}'
  put "$1" servers/both/instance.json '{"name":"both","from":"data"}'
  put "$1" backups/gamma/2026-12-01.zip gamma-backup
  put "$1" logs/ops/2026-12.log data-december
  put "$1" data/modcart/gamma.json cart
  put "$1" data/running.lock ""
  put "$1" cache/javas.json data-javas
  mkdir -p "$1/runtimes"
}

# A data folder with nothing of the user's yet: what the program makes at its first
# start, the list of the Javas it found among it.
fresh_data() {
  put "$1" tarnhold program
  put "$1" tarnhold-guardian guardian
  put "$1" data/running.lock ""
  put "$1" data/running.json '{"pid":2}'
  put "$1" cache/javas.json fresh-javas
  mkdir -p "$1/servers" "$1/backups" "$1/runtimes"
}

checksum() { { sha1sum <"$1" | cut -c1-40; } 2>/dev/null || true; }

# Whether every file of the snapshots $3 (of build folder $1) and $4 (of data folder $2)
# is still there: the data folder's where it was (but $5, which may give way to the build
# folder's), the build folder's there or moved into the data folder, each with its
# content. Files every start makes anew are left out.
kept() {
  local path sum
  while read -r path sum; do
    [[ "$path" == data/running.* || "$path" == data/mcp/runtime.json || "$path" == "${5:-}" ]] && continue
    [[ "$(checksum "$2/$path")" == "$sum" ]] || fail "data folder lost $path"
  done <<<"$4"
  while read -r path sum; do
    [[ "$path" == data/running.* || "$path" == data/mcp/runtime.json ]] && continue
    [[ "$(checksum "$1/$path")" == "$sum" || "$(checksum "$2/$path")" == "$sum" ]] ||
      fail "build folder's $path lost"
  done <<<"$3"
}

# ---- a data folder in use: the printed commands, run as printed ------------------------

# Paths with a blank and a quote: the commands must stand as printed.
build="$work/old build's"
data="$work/data folder"
old_build "$build"
used_data "$data"
before_build="$(files "$build")"
before_data="$(files "$data")"

said="$(lib th_take_data_from_build "$build" "$data" 2>&1)"
expect_eq "nothing moved into a data folder in use" "$before_data" "$(files "$data")"
[[ "$said" == *"The build folder $build still holds data"* && "$said" == *"Tarnhold now runs from $data"* ]] ||
  fail "no note: $said"
commands="$(grep '^  mv ' <<<"$said" || true)"
[[ -n "$commands" ]] || fail "no commands in: $said"
while IFS= read -r command; do
  [[ -n "$command" ]] || continue
  (cd "$work" && eval "$command") || fail "the printed command failed: $command"
done <<<"$commands"
kept "$build" "$data" "$before_build" "$before_data" cache/javas.json
expect_eq "the build's list of Javas takes the place of the data folder's" build-javas "$(cat "$data/cache/javas.json")"
for server in alpha both gamma; do
  [[ -f "$data/servers/$server/instance.json" ]] || fail "server $server not in the data folder"
done
[[ ! -e "$data/servers/both/world" ]] || fail "two servers of one name merged"
[[ -f "$data/backups/alpha/2026-11-30.zip" && -f "$data/data/modcart/alpha.json" ]] ||
  fail "backup or cart not moved"
expect_eq "the build's own files untouched" "CMakeFiles/rules.cmake build.ninja tarnhold" \
  "$(cd "$build" && find build.ninja CMakeFiles tarnhold -type f | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"

# What both folders held is named, each with its two paths, and nothing is left to move.
said="$(lib th_note_data_in_build "$build" "$data" 2>&1)"
expect_eq "no command once all is moved" "" "$(grep '^  mv ' <<<"$said" || true)"
both="$(grep '  and  ' <<<"$said" || true)"
for path in config.json logs/ops/2026-12.log servers/both; do
  [[ "$both" == *"$(printf '%q' "$build/$path")  and  $(printf '%q' "$data/$path")"* ]] ||
    fail "$path in both folders not named: $said"
done
expect_eq "entries in both folders" 3 "$(grep -c '  and  ' <<<"$both")"

# Once the user has settled those, the note stops, though the run files and empty
# folders remain for rm -rf build.
rm -r "$build/config.json" "$build/servers/both" "$build/logs/ops/2026-12.log"
expect_eq "no note once the data is gone" "" "$(lib th_take_data_from_build "$build" "$data" 2>&1)"
[[ -f "$build/data/running.lock" && -d "$build/servers" ]] || fail "run files or folders removed"

# ---- what is in the way of a printed command, and what is not --------------------------

# An empty folder in the data folder is no obstacle: the command takes its place. A folder
# holding anything, even an empty folder, is one, and so is a file.
build="$work/obstacles/build"
data="$work/obstacles/data"
put "$build" servers/empty/instance.json '{"name":"empty"}'
put "$build" servers/nested/instance.json '{"name":"nested"}'
put "$build" servers/file/instance.json '{"name":"file"}'
put "$build" backups/late/1.zip late-backup
put "$data" config.json '{}'
mkdir -p "$data/servers/empty" "$data/servers/nested/world"
put "$data" servers/file ''
said="$(lib th_note_data_in_build "$build" "$data" 2>&1)"
expect_eq "commands" "  mv -T -- $build/backups/late $data/backups/late
  mv -T -- $build/servers/empty $data/servers/empty" "$(grep '^  mv ' <<<"$said" || true)"
expect_eq "obstacles" "  $build/servers/file  and  $data/servers/file
  $build/servers/nested  and  $data/servers/nested" "$(grep '  and  ' <<<"$said" || true)"
# A target that holds something by the time the command runs stops it, and nothing moves.
mkdir -p "$data/backups"
put "$data" backups/late/2.zip data-backup
(eval "$(grep '^  mv .*/backups/late ' <<<"$said")") 2>/dev/null && fail "a command replaced a folder holding a file"
expect_eq "both backups kept" "late-backup data-backup" \
  "$(cat "$build/backups/late/1.zip") $(cat "$data/backups/late/2.zip")"
(eval "$(grep '^  mv .*/servers/empty ' <<<"$said")") || fail "the command onto an empty folder failed"
expect_eq "server moved onto the empty folder" '{"name":"empty"}' "$(cat "$data/servers/empty/instance.json")"

# A file that reaches the data folder after the note was printed (the program wrote it)
# stops its command, which says so and fails; a cache file the data folder lacks is
# moved, not named as in both folders, and one it has by then gives way.
build="$work/late/build"
data="$work/late/data"
put "$build" secrets.json build-secrets
put "$build" cache/javas.json build-javas
put "$data" config.json '{}'
said="$(lib th_note_data_in_build "$build" "$data" 2>&1)"
expect_eq "nothing named as in both folders" "" "$(grep '  and  ' <<<"$said" || true)"
put "$data" secrets.json data-secrets
put "$data" cache/javas.json data-javas
line="$(grep '^  mv .*secrets.json' <<<"$said" || true)"
if out="$(cd "$work" && eval "$line" 2>&1)"; then fail "a command that moved nothing succeeded: $line"; fi
[[ "$out" == *"Not moved, the data folder has this already"*"$data/secrets.json"* ]] || fail "the skip was not said: [$out]"
expect_eq "both secrets kept" "build-secrets data-secrets" "$(cat "$build/secrets.json") $(cat "$data/secrets.json")"
(cd "$work" && eval "$(grep '^  mv .*javas.json' <<<"$said")") || fail "the cache file's command failed"
expect_eq "the cache file moved" "build-javas absent" \
  "$(cat "$data/cache/javas.json") $([[ -e "$build/cache/javas.json" ]] && echo left || echo absent)"

# ---- a data folder with nothing of the user's: scripts/run moves the data -------------

# Which folder's program runs (holds its lock) while scripts/run starts.
for running in none build data; do
  build="$work/$running/build"
  data="$work/$running/data"
  old_build "$build"
  fresh_data "$data"
  before_build="$(files "$build")"
  before_data="$(files "$data")"
  exec 4<&-
  case "$running" in
    build) exec 4<"$build/data/running.lock" ;;
    data) exec 4<"$data/data/running.lock" ;;
    none) exec 4</dev/null ;;
  esac
  [[ "$running" == none ]] || flock -n 4 || fail "the test could not take the lock"
  said="$(lib th_take_data_from_build "$build" "$data" 2>&1)"
  exec 4<&-
  if [[ "$running" == none ]]; then
    kept "$build" "$data" "$before_build" "$before_data" cache/javas.json
    expect_eq "what was said" "Moved the data that an earlier scripts/run kept in the build folder $build into $data, where Tarnhold runs: backups/alpha cache/javas.json config.json data/ai data/mcp data/modcart logs runtimes/jdk-17 secrets.json servers/alpha servers/both tunnels.json" \
      "$said"
    lib th_holds_user_data "$build" && fail "data left in the build folder"
    [[ -f "$data/data/running.lock" && -f "$build/data/running.lock" ]] || fail "a lock file moved"
  else
    kept "$build" "$data" "$before_build" "$before_data"
    expect_eq "nothing moved while a program runs from the $running folder" "$before_data" "$(files "$data")"
    [[ "$said" == *"quit Tarnhold, then run these commands"* ]] || fail "no note while running: $said"
  fi
done

finish
