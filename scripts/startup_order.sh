#!/usr/bin/env bash
# Writes components/mirbex-app/startup_functions.txt: the functions of the
# program that a start on a new data folder and one on a used data folder run
# until the server idles (and their stop), in address order, one symbol a
# line, then the objects of the static libraries compiled without a section
# for each function (OpenSSL, SQLite) whose functions they ran, one
# "library.a:object.o" a line. Optimised links place them
# together at the front of the code (components/mirbex-app/CMakeLists.txt):
# spread over the whole 30 MB of code, each page the start-up touched brought
# the 64 KB around it into the process (the kernel maps what the page cache
# holds around a fault): 19 MB of code resident at idle for under 3 MB run.
#
# A name that no longer exists is left out by the linker, and a new function
# is placed with the rest of the code: a list gone stale costs resident
# memory, never correctness. Run this again after large changes to start-up.
#
#   scripts/startup_order.sh [cpus]      (default: every CPU allowed)
#
# Needs valgrind, which reads no symbol outside the ".text" section: the
# program profiled is linked without the list (MIRBEX_STARTUP_ORDER off for
# the while), in build-release (MIRBEX_BUILD_DIR to change), which is left
# with the new list linked in.
set -euo pipefail
cd "$(dirname "$0")/.."
cpus=${1:-$(taskset -pc $$ | sed 's/.*: //')}
source scripts/build_env.sh Release
order() {
  cmake -S . -B "$MIRBEX_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRBEX_STARTUP_ORDER="$1" >/dev/null
  scripts/build.sh mirbex-core >&2
}
trap 'order ON' EXIT
order OFF
core="$MIRBEX_BUILD_DIR/components/mirbex-app/mirbex-core"
# A stand-in publisher where nothing listens: the managed Node.js download
# that a start without it tries fails at once instead of reaching out.
export MIRBEX_NODE_DIST_BASE=https://127.0.0.1:9
work=$(mktemp -d)
trap 'rm -rf "$work"; order ON' EXIT

# A new data folder's start, then a start on the folder it left (a used
# one), each recorded until it idles.
start() {
  env -u SHELL taskset -c "$cpus" "$@" --port 0 --data-dir "$work/data" >"$work/out" 2>/dev/null </dev/null &
  pid=$!
  for _ in $(seq 1200); do grep -q '^MIRBEX_CORE_LISTENING' "$work/out" && break; sleep 0.1; done
  local port
  port=$(sed -n 's/^MIRBEX_CORE_LISTENING.*"port":\([0-9]*\).*/\1/p' "$work/out")
  for _ in $(seq 600); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
}
# Idle: no CPU time spent for three seconds in a row (under valgrind the
# start-up's background work takes seconds after the first answer).
cpu_time() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
profiles=()
for _ in new used; do
  start valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/cg.%p" "$core"
  last=$(cpu_time) still=0
  while ((still < 3)); do
    sleep 1
    now=$(cpu_time)
    if [[ "$now" == "$last" ]]; then still=$((still + 1)); else still=0 last=$now; fi
  done
  kill -TERM "$pid"
  wait "$pid" || true
  # (A child forked on the way writes a profile of its own.)
  profiles+=("$work/cg.$pid")
done

# The static libraries linked in: some (OpenSSL, SQLite, zlib) are compiled
# without a section for each function, so their code is placed a whole
# object at a time (the objects whose functions a start runs).
archives=$(grep -o '/[^ ]*/lib[A-Za-z0-9_+-]*\.a' "$MIRBEX_BUILD_DIR/build.ninja" | grep -v '^/work\|gtest\|gmock\|benchmark' | sort -u | tr '\n' ' ')
python3 - "$core" components/mirbex-app/startup_functions.txt "$archives" "${profiles[@]}" <<'EOF'
import os, re, subprocess, sys
core, out, archives, *profiles = sys.argv[1:]
run = set()
for profile in profiles:
    names, obj = {}, None
    for line in open(profile, errors="replace"):
        m = re.match(r"^(c?ob|c?fn|c?f[lie])=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if not m:
            continue
        key, index, name = m.groups()
        kind = key.lstrip("c")[:2]
        if name is not None:
            names[(kind, index)] = name
        if key == "ob":
            obj = names[("ob", index)]
        elif key == "fn" and obj and obj.endswith("/mirbex-core"):
            run.add(re.sub(r"'\d+$", "", names[("fn", index)]))
# Address order keeps the code's own neighbours together. Every name of a
# function run is listed (a constructor's section may bear its other name);
# the split-off cold parts (".cold") stay with the other rarely run code.
symbols = subprocess.run(["nm", "-n", "--defined-only", core], check=True, capture_output=True, text=True)
code = [parts for parts in (line.split() for line in symbols.stdout.splitlines())
        if len(parts) == 3 and parts[1] in "tTwW" and not parts[2].endswith(".cold")]
addresses = {address for address, _, name in code if name in run}
seen, order = set(), []
for address, _, name in code:
    if address in addresses and name not in seen:
        seen.add(name)
        order.append(name)
# Objects of the static libraries without a section per function: each one
# a function of which ran is listed as "library.a:object.o".
objects = []
for archive in archives.split():
    if not os.path.exists(archive):
        continue
    headers = subprocess.run(["objdump", "-h", archive], capture_output=True, text=True).stdout
    split, member = set(), None
    for line in headers.splitlines():
        m = re.match(r"^(\S+\.o):\s+file format", line)
        if m:
            member = m.group(1)
        elif member and re.match(r"^\s*\d+ \.text\.(?!unlikely|hot|startup|exit)", line):
            split.add(member)
    listing = subprocess.run(["nm", "-A", "--defined-only", archive], capture_output=True, text=True).stdout
    wanted = set()
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) != 3 or parts[1] not in "tTwW":
            continue
        owner = parts[0].rsplit(":", 2)
        if len(owner) < 3:
            continue
        member = owner[1]
        if member not in split and parts[2] in run:
            wanted.add(member)
    objects += sorted(f"{os.path.basename(archive)}:{member}" for member in wanted)
with open(out, "w") as f:
    f.write("".join(name + "\n" for name in order + objects))
print(f"{len(order)} functions and {len(objects)} objects written to {out}")
EOF
