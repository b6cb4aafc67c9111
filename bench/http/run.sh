#!/usr/bin/env bash
# Load of the JSON API: wrk against GET /api/instances with 20 servers loaded, with 4 and
# with 64 connections, then with 4 connections while 1,000 idle connections are held
# open. Prints requests per second, latency percentiles (p50, p99), time-outs and the
# program's resident memory before and after each run. Needs a built build/tarnhold and
# wrk (apt-get install wrk). Only 127.0.0.1 is ever contacted.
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

DATA="$(mktemp -d)"
IDLE_PID=""
cleanup() {
  [[ -n "$IDLE_PID" ]] && kill "$IDLE_PID" 2>/dev/null || true
  kill -INT "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
  rm -rf "$DATA"
}
trap cleanup EXIT
cp "$BIN" "$DATA/tarnhold"
for i in $(seq 1 20); do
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
URL_LINE="$(grep -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-f]*' "$DATA/log.txt")"
PORT="$(sed -E 's|http://127.0.0.1:([0-9]+)/.*|\1|' <<<"$URL_LINE")"
TOKEN="${URL_LINE##*token=}"
URL="http://127.0.0.1:$PORT/api/instances"
rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$PID/status"; }
threads() { awk '/Threads/ {print $2}' "/proc/$PID/status"; }

count="$(curl -s -H "X-Token: $TOKEN" "$URL" | grep -o '"name"' | wc -l)"
echo "servers listed: $count"

load() {  # connections, label
  echo "== $2: $1 connections, ${SECONDS_RUN}s"
  echo "resident memory before: $(rss), threads: $(threads)"
  wrk -t 2 -c "$1" -d "${SECONDS_RUN}s" --timeout 2s --latency -H "X-Token: $TOKEN" "$URL" |
    grep -E 'Requests/sec|50%|99%|Socket errors|requests in|Non-2xx'
  echo "resident memory after: $(rss), threads: $(threads)"
}

load 4 "kept-alive load"
load 64 "kept-alive load"

echo "== $IDLE idle connections held open"
before="$(rss)"
python3 - "$PORT" "$IDLE" > "$DATA/idle.txt" <<'EOF' &
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    held.append(s)
print("open", len(held), flush=True)
time.sleep(600)
EOF
IDLE_PID=$!
for _ in $(seq 1 100); do
  grep -q '^open' "$DATA/idle.txt" 2>/dev/null && break
  sleep 0.1
done
sleep 1
echo "resident memory before the idle connections: $before; with them: $(rss), threads: $(threads)"
load 4 "kept-alive load beside $IDLE idle connections"
kill "$IDLE_PID" 2>/dev/null || true
IDLE_PID=""
