#!/usr/bin/env bash
# Load test of GET /health: mirbex-core against nginx serving a small static
# file with the same number of worker threads, both on 127.0.0.1 and pinned
# to the same CPUs, measured by wrk pinned to other CPUs with the same
# settings. Prints both request rates and their ratio.
#
#   bench/http_load.sh [seconds] [connections]
#
# Builds Release in build-release (MIRBEX_BENCH_BUILD_DIR to change).
# CPUs: MIRBEX_BENCH_SERVER_CPUS (default 0,1) for the servers,
# MIRBEX_BENCH_CLIENT_CPUS (default 2,3) for wrk.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-10}
connections=${2:-64}
server_cpus=${MIRBEX_BENCH_SERVER_CPUS:-0,1}
client_cpus=${MIRBEX_BENCH_CLIENT_CPUS:-2,3}
threads=$(taskset -c "$server_cpus" nproc)
wrk_threads=$(taskset -c "$client_cpus" nproc)
build_dir=${MIRBEX_BENCH_BUILD_DIR:-build-release}

scripts/setup.sh wrk nginx-light >/dev/null
MIRBEX_BUILD_DIR=$build_dir MIRBEX_BUILD_TYPE=Release scripts/build.sh -j 2 mirbex-core >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
core_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$core_pid" ]] && kill "$core_pid" 2>/dev/null && wait "$core_pid" 2>/dev/null
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback port nobody listens on.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# mirbex-core on a free port; wait for its ready line.
taskset -c "$server_cpus" "$build_dir/components/mirbex-app/mirbex-core" --host 127.0.0.1 --port 0 --data-dir "$work/data" \
  >"$work/core.out" 2>"$work/core.err" &
core_pid=$!
core_port=""
for _ in $(seq 1 300); do
  core_port=$(sed -n 's/^MIRBEX_CORE_LISTENING {"host":"127.0.0.1","port":\([0-9]*\)}$/\1/p' "$work/core.out")
  [[ -n "$core_port" ]] && break
  sleep 0.1
done
[[ -n "$core_port" ]] || { echo "mirbex-core did not start" >&2; cat "$work/core.err" >&2; exit 1; }

# nginx with its own configuration, pid and logs in the temporary folder.
nginx_port=$(free_port)
mkdir -p "$work/www" "$work/nginx"
chmod 755 "$work/www"
curl -s "http://127.0.0.1:$core_port/health" >"$work/www/health.json"
chmod 644 "$work/www/health.json"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health {
      default_type application/json;
      alias $work/www/health.json;
    }
  }
}
CONF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>"$work/nginx/stderr" &
nginx_pid=$!
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$nginx_port/health" >/dev/null && break
  sleep 0.1
done
curl -sf "http://127.0.0.1:$nginx_port/health" >/dev/null || { echo "nginx did not start" >&2; cat "$work/nginx/stderr" "$work/nginx/error.log" >&2; exit 1; }

run_wrk() {
  timeout $((duration + 30)) taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" -d"${duration}s" "$1" |
    awk '/Requests\/sec:/ {print $2}'
}

echo "server cpus=$server_cpus threads=$threads, wrk cpus=$client_cpus -t$wrk_threads -c$connections -d${duration}s"
# Other work on the machine shares the CPUs: say how busy it was.
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
run_wrk "http://127.0.0.1:$core_port/health" >/dev/null  # warm-up, discarded
core_rps=$(run_wrk "http://127.0.0.1:$core_port/health")
nginx_rps=$(run_wrk "http://127.0.0.1:$nginx_port/health")
echo "mirbex-core requests/sec: $core_rps"
echo "nginx       requests/sec: $nginx_rps"
awk -v a="$core_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio mirbex-core/nginx: %.3f\n", a / b }'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
