#!/usr/bin/env bash
# Load test of GET /health: mirbex-core (at its default log level, access
# log on) against nginx serving a small static file with the same number of
# worker threads, once with nginx's access log off and once with it on
# (written to a file, as nginx does by default), all on 127.0.0.1 and pinned
# to the same CPUs, measured by wrk pinned to other CPUs with the same
# settings, in rounds of the three. Prints each round's request rates and
# the medians' ratios.
#
#   bench/http_load.sh [seconds] [connections] [rounds]
#
# Builds Release in build-release (MIRBEX_BENCH_BUILD_DIR to change).
# CPUs: MIRBEX_BENCH_SERVER_CPUS (default 0,1) for the servers,
# MIRBEX_BENCH_CLIENT_CPUS (default 2,3) for wrk. MIRBEX_BENCH_CORE names
# another mirbex-core to measure (an older build, say) instead of the one
# built here.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-10}
connections=${2:-64}
rounds=${3:-3}
server_cpus=${MIRBEX_BENCH_SERVER_CPUS:-0,1}
client_cpus=${MIRBEX_BENCH_CLIENT_CPUS:-2,3}
threads=$(taskset -c "$server_cpus" nproc)
wrk_threads=$(taskset -c "$client_cpus" nproc)
build_dir=${MIRBEX_BENCH_BUILD_DIR:-build-release}

scripts/setup.sh wrk nginx-light >/dev/null
core=${MIRBEX_BENCH_CORE:-}
if [[ -z "$core" ]]; then
  MIRBEX_BUILD_DIR=$build_dir MIRBEX_BUILD_TYPE=Release scripts/build.sh -j 2 mirbex-core >/dev/null
  core="$build_dir/components/mirbex-app/mirbex-core"
fi

work=$(mktemp -d)
chmod 755 "$work"
core_pid=""
nginx_pids=()
cleanup() {
  [[ -n "$core_pid" ]] && kill "$core_pid" 2>/dev/null && wait "$core_pid" 2>/dev/null
  for pid in "${nginx_pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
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
taskset -c "$server_cpus" "$core" --host 127.0.0.1 --port 0 --data-dir "$work/data" \
  >"$work/core.out" 2>"$work/core.err" &
core_pid=$!
core_port=""
for _ in $(seq 1 300); do
  core_port=$(sed -n 's/^MIRBEX_CORE_LISTENING {"host":"127.0.0.1","port":\([0-9]*\)}$/\1/p' "$work/core.out")
  [[ -n "$core_port" ]] && break
  sleep 0.1
done
[[ -n "$core_port" ]] || { echo "mirbex-core did not start" >&2; cat "$work/core.err" >&2; exit 1; }

# nginx with its own configuration, pid and logs in a folder of its own, its
# access log off or written to that folder; its port in started_port (not
# run in a subshell, so that cleanup knows its pid).
start_nginx() {
  local name=$1 access_log=$2 port dir
  port=$(free_port)
  dir="$work/$name"
  mkdir -p "$dir"
  [[ "$access_log" == on ]] && access_log="$dir/access.log"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $threads;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log $access_log;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$port;
    location = /health {
      default_type application/json;
      alias $work/www/health.json;
    }
  }
}
CONF
  taskset -c "$server_cpus" nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' 2>"$dir/stderr" &
  nginx_pids+=($!)
  for _ in $(seq 1 100); do
    curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
    sleep 0.1
  done
  curl -sf "http://127.0.0.1:$port/health" >/dev/null || { echo "nginx did not start" >&2; cat "$dir/stderr" "$dir/error.log" >&2; exit 1; }
  started_port=$port
}

mkdir -p "$work/www"
chmod 755 "$work/www"
curl -s "http://127.0.0.1:$core_port/health" >"$work/www/health.json"
chmod 644 "$work/www/health.json"
start_nginx nginx-quiet off
nginx_quiet_port=$started_port
start_nginx nginx-logged on
nginx_logged_port=$started_port

run_wrk() {
  timeout $((duration + 30)) taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" -d"${duration}s" "$1" |
    awk '/Requests\/sec:/ {print $2}'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "server cpus=$server_cpus threads=$threads, wrk cpus=$client_cpus -t$wrk_threads -c$connections -d${duration}s"
# Other work on the machine shares the CPUs: say how busy it was.
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
run_wrk "http://127.0.0.1:$core_port/health" >/dev/null  # warm-up, discarded
core_all=()
quiet_all=()
logged_all=()
for round in $(seq 1 "$rounds"); do
  core_rps=$(run_wrk "http://127.0.0.1:$core_port/health")
  quiet_rps=$(run_wrk "http://127.0.0.1:$nginx_quiet_port/health")
  logged_rps=$(run_wrk "http://127.0.0.1:$nginx_logged_port/health")
  echo "round $round requests/sec: mirbex-core $core_rps, nginx (access log off) $quiet_rps, nginx (access log on) $logged_rps"
  core_all+=("$core_rps")
  quiet_all+=("$quiet_rps")
  logged_all+=("$logged_rps")
done
core_median=$(printf '%s\n' "${core_all[@]}" | median)
quiet_median=$(printf '%s\n' "${quiet_all[@]}" | median)
logged_median=$(printf '%s\n' "${logged_all[@]}" | median)
echo "medians requests/sec: mirbex-core $core_median, nginx (access log off) $quiet_median, nginx (access log on) $logged_median"
awk -v a="$core_median" -v b="$quiet_median" -v c="$logged_median" \
  'BEGIN { printf "ratio mirbex-core/nginx: %.3f with its access log off, %.3f with it on\n", a / b, a / c }'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
