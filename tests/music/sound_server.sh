#!/usr/bin/env bash
# The tests' own sound server: a PulseAudio daemon with one null sink ("Null Output")
# and an anonymous socket in a folder of the build, so that no test depends on a desktop
# sound server. It runs as a CTest fixture:
#
#   sound_server.sh start <folder>    starts it (stopping one left from an earlier run),
#                                     waits until it answers
#   sound_server.sh stop <folder>     stops it by the process id it left there
#
# Clients reach it with PULSE_SERVER=unix:<folder>/native.
set -euo pipefail

cmd="${1:?start or stop}"
dir="${2:?folder}"
socket="$dir/native"

stop_server() {
  [[ -f "$dir/pid" ]] || return 0
  local pid
  pid="$(cat "$dir/pid")"
  rm -f "$dir/pid"
  # Only the daemon this script started: its command line names this folder's socket.
  if [[ "$pid" =~ ^[0-9]+$ ]] && grep -qF "socket=$socket" "/proc/$pid/cmdline" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || return 0
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
}

case "$cmd" in
  start)
    stop_server
    rm -rf "$dir"
    mkdir -p "$dir/config"
    # Its own home and runtime folders: nothing of the machine's user is read or written.
    HOME="$dir" XDG_RUNTIME_DIR="$dir" XDG_CONFIG_HOME="$dir/config" \
      setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
      --realtime=no --high-priority=no --log-target=file:"$dir/server.log" \
      -L "module-null-sink" \
      -L "module-native-protocol-unix socket=$socket auth-anonymous=1" \
      </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/pid"
    for _ in $(seq 1 300); do
      if HOME="$dir" PULSE_SERVER="unix:$socket" pactl info >/dev/null 2>&1; then
        echo "sound server up: PULSE_SERVER=unix:$socket"
        exit 0
      fi
      kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
      sleep 0.1
    done
    echo "the sound server did not come up; its log:" >&2
    cat "$dir/server.log" >&2 || true
    stop_server
    exit 1
    ;;
  stop)
    stop_server
    ;;
  *)
    echo "usage: $0 start|stop <folder>" >&2
    exit 2
    ;;
esac
