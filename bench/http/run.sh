#!/usr/bin/env bash
# Load of the JSON API: wrk against GET /api/instances with 20, 200 and 1,000 servers
# loaded, beside the program's own serving of a static file of the same size as the list's
# reply (a background picture under /bg/), each with 4 connections, and the list again
# with 64; with 20 servers also with 4 connections while 1,000 idle connections are held
# open. Prints requests per second, latency percentiles (p50, p99), time-outs, the list's
# p50 against the file's, and the program's resident memory before and after each run.
# Needs a built build/tarnhold and wrk (apt-get install wrk). Only 127.0.0.1 is ever
# contacted.
#   bench/http/run.sh [seconds]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="${TH_BUILD_DIR:-$ROOT/build}/tarnhold"
SECONDS_RUN="${1:-10}"
IDLE=1000
command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is missing" >&2; exit 1; }
[[ -x "$BIN" ]] || { echo "build first: $BIN is missing" >&2; exit 1; }
ulimit -n 4096 2>/dev/null || true

DATA=""
PID=""
IDLE_PID=""
stop_program() {
  [[ -n "$IDLE_PID" ]] && kill "$IDLE_PID" 2>/dev/null || true
  IDLE_PID=""
  if [[ -n "$PID" ]]; then
    kill -INT "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
  fi
  PID=""
  [[ -n "$DATA" ]] && rm -rf "$DATA"
  DATA=""
}
trap stop_program EXIT

# Starts the program on a data folder with $1 servers; sets PORT, TOKEN, LIST and FILE.
start_program() {
  DATA="$(mktemp -d)"
  cp "$BIN" "$DATA/tarnhold"
  for i in $(seq 1 "$1"); do
    mkdir -p "$DATA/servers/bench-$i"
    printf '{\n  "name": "bench-%d",\n  "core": "paper",\n  "mc": "1.20.1",\n  "xmxMb": 2048,\n  "launchTarget": "jar:server.jar"\n}' "$i" \
      > "$DATA/servers/bench-$i/instance.json"
    printf 'server-port=%d\nmotd=bench %d\n' $((30000 + i)) "$i" > "$DATA/servers/bench-$i/server.properties"
  done
  (cd "$DATA" && exec ./tarnhold -nogui -port 0 2> "$DATA/log.txt") &
  PID=$!
  for _ in $(seq 1 100); do
    grep -q 'token=' "$DATA/log.txt" 2>/dev/null && break
    sleep 0.1
  done
  local url_line
  url_line="$(grep -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-f]*' "$DATA/log.txt")"
  PORT="$(sed -E 's|http://127.0.0.1:([0-9]+)/.*|\1|' <<<"$url_line")"
  TOKEN="${url_line##*token=}"
  LIST="http://127.0.0.1:$PORT/api/instances"
  # A file of exactly the list reply's size, served by the program from its data folder.
  local size
  size="$(curl -s -H "X-Token: $TOKEN" "$LIST" | wc -c)"
  mkdir -p "$DATA/bg"
  head -c "$size" /dev/urandom > "$DATA/bg/same-size.png"
  FILE="http://127.0.0.1:$PORT/bg/same-size.png"
  echo "servers listed: $(curl -s -H "X-Token: $TOKEN" "$LIST" | grep -o '"name"' | wc -l), reply $size B"
}

rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$PID/status"; }
threads() { awk '/Threads/ {print $2}' "/proc/$PID/status"; }

# wrk's p50 in microseconds, from its --latency output.
p50_us() {
  awk '$1 == "50%" { v = $2; n = v + 0;
    if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1000000 }'
}

load() {  # connections, url, label; the p50 in microseconds goes to the file $LAST_P50
  echo "== $3: $1 connections, ${SECONDS_RUN}s"
  echo "resident memory before: $(rss), threads: $(threads)"
  local out
  out="$(wrk -t 2 -c "$1" -d "${SECONDS_RUN}s" --timeout 2s --latency -H "X-Token: $TOKEN" "$2")"
  grep -E 'Requests/sec|50%|99%|Socket errors|requests in|Non-2xx' <<<"$out"
  p50_us <<<"$out" > "$LAST_P50"
  echo "resident memory after: $(rss), threads: $(threads)"
}

LAST_P50="$(mktemp)"
for servers in 20 200 1000; do
  echo "######## $servers servers"
  start_program "$servers"
  load 4 "$LIST" "the list"
  list_p50="$(cat "$LAST_P50")"
  load 4 "$FILE" "a static file of the same size"
  file_p50="$(cat "$LAST_P50")"
  python3 -c "import sys; print(f'list p50 against the file: {float(sys.argv[1]) / float(sys.argv[2]):.2f}x')" \
    "$list_p50" "$file_p50"
  load 64 "$LIST" "the list"
  if [[ "$servers" == 20 ]]; then
    echo "== $IDLE idle connections held open"
    before="$(rss)"
    python3 - "$PORT" "$IDLE" > "$DATA/idle.txt" <<'PY' &
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    held.append(s)
print("open", len(held), flush=True)
time.sleep(600)
PY
    IDLE_PID=$!
    for _ in $(seq 1 100); do
      grep -q '^open' "$DATA/idle.txt" 2>/dev/null && break
      sleep 0.1
    done
    sleep 1
    echo "resident memory before the idle connections: $before; with them: $(rss), threads: $(threads)"
    load 4 "$LIST" "the list beside $IDLE idle connections"
  fi
  stop_program
done
rm -f "$LAST_P50"
