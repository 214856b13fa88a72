#!/usr/bin/env bash
# Load test of GET /health: mirbex-core (at its default log level, access
# log on) against nginx serving a small static file with the same number of
# worker threads, once with nginx's access log off and once with it on
# (written to a file, as nginx does by default), all on 127.0.0.1 and pinned
# to the same CPUs, measured by wrk pinned to other CPUs with the same
# settings, in rounds of the three. Prints each round's request rates and
# each server's CPU time a request (its processes' user and system time over
# the run, by the requests wrk counted), and the medians' ratios.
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

# A loopback port nobody listens on, below the range the kernel takes its
# outgoing ports from (wrk's connections, other programs' on the machine):
# one of those in use would not answer the check and still refuse the bind.
free_port() {
  local port low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  (( low > 11000 )) || low=61000
  for _ in $(seq 1 200); do
    port=$((10000 + RANDOM % (low - 10000)))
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
nginx_quiet_pid=${nginx_pids[-1]}
start_nginx nginx-logged on
nginx_logged_port=$started_port
nginx_logged_pid=${nginx_pids[-1]}

# The CPU time (user and system, clock ticks) the processes `pids` and their
# children have used so far.
cpu_ticks() {
  local pid total=0 fields
  for pid in "$@" $(for p in "$@"; do pgrep -P "$p"; done); do
    read -r -a fields <"/proc/$pid/stat" || continue
    # (Fields after the command's name, which is in parentheses.)
    total=$((total + fields[13] + fields[14]))
  done
  echo "$total"
}

# One wrk run against URL $1 served by the processes $2...: prints the
# request rate and the server's CPU microseconds a request (which a busy
# host changes far less than the rate).
run_wrk() {
  local url=$1 before after out requests
  shift
  before=$(cpu_ticks "$@")
  out=$(timeout $((duration + 30)) taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" -d"${duration}s" "$url")
  after=$(cpu_ticks "$@")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v rate="$(awk '/Requests\/sec:/ {print $2}' <<<"$out")" -v ticks=$((after - before)) \
    -v hz="$(getconf CLK_TCK)" -v n="$requests" 'BEGIN { printf "%s %.2f\n", rate, ticks / hz * 1e6 / n }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "server cpus=$server_cpus threads=$threads, wrk cpus=$client_cpus -t$wrk_threads -c$connections -d${duration}s"
# Other work on the machine shares the CPUs: say how busy it was.
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
run_wrk "http://127.0.0.1:$core_port/health" "$core_pid" >/dev/null  # warm-up, discarded
core_all=()
quiet_all=()
logged_all=()
core_cpu=()
quiet_cpu=()
logged_cpu=()
for round in $(seq 1 "$rounds"); do
  read -r core_rps core_us < <(run_wrk "http://127.0.0.1:$core_port/health" "$core_pid")
  read -r quiet_rps quiet_us < <(run_wrk "http://127.0.0.1:$nginx_quiet_port/health" "$nginx_quiet_pid")
  read -r logged_rps logged_us < <(run_wrk "http://127.0.0.1:$nginx_logged_port/health" "$nginx_logged_pid")
  echo "round $round requests/sec: mirbex-core $core_rps, nginx (access log off) $quiet_rps, nginx (access log on) $logged_rps;" \
    "CPU us a request: $core_us, $quiet_us, $logged_us"
  core_all+=("$core_rps")
  quiet_all+=("$quiet_rps")
  logged_all+=("$logged_rps")
  core_cpu+=("$core_us")
  quiet_cpu+=("$quiet_us")
  logged_cpu+=("$logged_us")
done
# The medians of one figure of the three servers (the arrays named $2, $3
# and $4), as "medians <what>: ..."; then their ratios, the figure of
# nginx's over mirbex-core's when $5 is "inverse" (a cost), mirbex-core's
# over nginx's otherwise (a rate).
report_medians() {
  local what=$1 order=$5 core quiet logged
  local -n core_values=$2 quiet_values=$3 logged_values=$4
  core=$(printf '%s\n' "${core_values[@]}" | median)
  quiet=$(printf '%s\n' "${quiet_values[@]}" | median)
  logged=$(printf '%s\n' "${logged_values[@]}" | median)
  echo "medians $what: mirbex-core $core, nginx (access log off) $quiet, nginx (access log on) $logged"
  awk -v a="$core" -v b="$quiet" -v c="$logged" -v what="$what" -v inverse="$order" 'BEGIN {
    if (inverse == "inverse") printf "ratio nginx/mirbex-core %s: %.3f with its access log off, %.3f with it on\n", what, b / a, c / a
    else printf "ratio mirbex-core/nginx: %.3f with its access log off, %.3f with it on\n", a / b, a / c }'
}
report_medians "requests/sec" core_all quiet_all logged_all rate
report_medians "CPU us a request" core_cpu quiet_cpu logged_cpu inverse
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
