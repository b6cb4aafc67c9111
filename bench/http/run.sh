#!/usr/bin/env bash
# Load of the JSON API: wrk against GET /api/instances with 20 servers loaded,
# 4 connections for 10 s. Prints requests per second, latency percentiles and the
# program's resident memory before and after. Needs a built build/tarnhold.
#   bench/http/run.sh [seconds] [connections]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="${TH_BUILD_DIR:-$ROOT/build}/tarnhold"
SECONDS_RUN="${1:-10}"
CONNECTIONS="${2:-4}"
command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 1; }
[[ -x "$BIN" ]] || { echo "build first: $BIN is missing" >&2; exit 1; }

DATA="$(mktemp -d)"
trap 'kill -INT "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$DATA"' EXIT
cp "$BIN" "$DATA/tarnhold"
for i in $(seq 1 20); do
  mkdir -p "$DATA/servers/bench-$i"
  printf '{\n  "name": "bench-%d",\n  "core": "paper",\n  "mc": "1.20.1",\n  "xmxMb": 2048,\n  "launchTarget": "jar:server.jar"\n}' "$i" \
    > "$DATA/servers/bench-$i/instance.json"
  printf 'server-port=%d\nmotd=bench %d\n' $((30000 + i)) "$i" > "$DATA/servers/bench-$i/server.properties"
done

PORT=$((28000 + RANDOM % 1000))
(cd "$DATA" && exec ./tarnhold -nogui -port "$PORT" 2> "$DATA/log.txt") &
PID=$!
for _ in $(seq 1 50); do
  grep -q 'token=' "$DATA/log.txt" 2>/dev/null && break
  sleep 0.1
done
URL_LINE="$(grep -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-f]*' "$DATA/log.txt")"
PORT="$(sed -E 's|http://127.0.0.1:([0-9]+)/.*|\1|' <<<"$URL_LINE")"
TOKEN="${URL_LINE##*token=}"
rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$PID/status"; }

count="$(curl -s -H "X-Token: $TOKEN" "http://127.0.0.1:$PORT/api/instances" | grep -o '"name"' | wc -l)"
echo "servers listed: $count"
echo "resident memory before: $(rss)"
wrk -t 2 -c "$CONNECTIONS" -d "${SECONDS_RUN}s" --latency -H "X-Token: $TOKEN" \
  "http://127.0.0.1:$PORT/api/instances"
echo "resident memory after: $(rss)"
