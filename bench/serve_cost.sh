#!/usr/bin/env bash
# Server CPU per request of the desk server under wrk (keep-alive), for
# GET /api/sorvik/capabilities and a 4 KiB PNG under /assets/, at each server
# thread count. CPU per request is the server process's utime+stime over the
# run (from /proc/<pid>/stat) divided by the requests wrk completed.
#
#   bench/serve_cost.sh [--nginx] [thread counts...]     (default: 1 4)
#
# The server and wrk run on disjoint CPU sets so the load generator cannot
# starve the server: SERVER_CPUS (default 0-5) and WRK_CPUS (default 8-13).
# DURATION (default 10s), CONNECTIONS (default 64) and WRK_THREADS (default 6)
# set the load; each figure is the run with the median CPU per request out of
# REPEAT runs (default 3), as the machine's other load makes single runs noisy. --nginx also measures nginx (worker_processes = the thread
# count) returning a small JSON body and the same PNG, for comparison.
set -euo pipefail
cd "$(dirname "$0")/.."

BENCH=${BENCH:-build/default/bench/capabilities_bench}
SERVER_CPUS=${SERVER_CPUS:-0-5}
WRK_CPUS=${WRK_CPUS:-8-13}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-6}
REPEAT=${REPEAT:-3}
CLK_TCK=$(getconf CLK_TCK)

with_nginx=0
threads=()
for arg in "$@"; do
  case $arg in
    --nginx) with_nginx=1 ;;
    *) threads+=("$arg") ;;
  esac
done
[ ${#threads[@]} -eq 0 ] && threads=(1 4)

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
[ -x "$BENCH" ] || { echo "$BENCH is missing: build the default preset first" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Sum of utime+stime over several processes (nginx's master and workers).
cpu_ticks_all() {
  local total=0 pid
  for pid in "$@"; do total=$((total + $(cpu_ticks "$pid"))); done
  echo "$total"
}

# REPEAT wrk runs against URL while PIDS are the server; prints the median one.
measure() {
  local label=$1 url=$2
  shift 2
  # Warm up: connections, caches, the first rendering.
  taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d2s "$url" >/dev/null
  local before after i
  for i in $(seq "$REPEAT"); do
    before=$(cpu_ticks_all "$@")
    taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$url" >"$work/wrk.txt"
    after=$(cpu_ticks_all "$@")
    awk -v label="$label" -v ticks=$((after - before)) -v hz="$CLK_TCK" '
      /^ +50%/ { p50 = $2 }
      /^ +99%/ { p99 = $2 }
      /requests in/ { requests = $1 }
      /^Requests\/sec/ { rps = $2 }
      /Non-2xx/ { bad = $NF }
      END {
        cpu_us = requests > 0 ? ticks / hz * 1e6 / requests : 0
        printf "%09.3f %-28s %10.0f req/s  p50 %8s  p99 %8s  cpu/req %6.2f us%s\n", cpu_us, label, rps, p50, p99,
               cpu_us, bad != "" ? "  NON-2XX " bad : ""
      }' "$work/wrk.txt"
  done | sort | sed -n "$(((REPEAT + 1) / 2))p" | cut -d' ' -f2-
}

for n in "${threads[@]}"; do
  taskset -c "$SERVER_CPUS" "$BENCH" --serve="$n" >"$work/port" &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  port=$(head -1 "$work/port")
  base="http://127.0.0.1:$port"
  measure "engine $n thr capabilities" "$base/api/sorvik/capabilities" "$server_pid"
  measure "engine $n thr png asset" "$base/assets/bench.png" "$server_pid"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=

  if [ "$with_nginx" = 1 ]; then
    command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 1; }
    mkdir -p "$work/nginx/assets"
    chmod a+rx "$work" "$work/nginx" "$work/nginx/assets"
    head -c 4096 /dev/zero >"$work/nginx/assets/bench.png"
    chmod a+r "$work/nginx/assets/bench.png"
    nginx_port=$((port + 1))
    cat >"$work/nginx.conf" <<EOF
worker_processes $n;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /capabilities { default_type application/json; return 200 '{"ok":true,"engine":"x"}'; }
    location /assets/ { root $work/nginx; }
  }
}
EOF
    taskset -c "$SERVER_CPUS" nginx -c "$work/nginx.conf" &
    server_pid=$!
    sleep 0.5
    pids=$(pgrep -P "$server_pid" | tr '\n' ' ')
    # shellcheck disable=SC2086
    measure "nginx $n proc json" "http://127.0.0.1:$nginx_port/capabilities" "$server_pid" $pids
    # shellcheck disable=SC2086
    measure "nginx $n proc png" "http://127.0.0.1:$nginx_port/assets/bench.png" "$server_pid" $pids
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
done
