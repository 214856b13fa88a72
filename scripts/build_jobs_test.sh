#!/usr/bin/env bash
# build_jobs.sh against made-up machines (a folder standing for / with the
# files it reads): each case is the memory it sees, its cgroup's limits and
# the compiles it must allow. Run by CTest (Tree.BuildJobsFitTheMachine).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpus=$(nproc)
failures=0
mb=$((1024 * 1024))

# machine ROOT MEM_AVAILABLE_MB CGROUP_LINE MOUNT_ROOT: a fresh root with
# /proc/meminfo, /proc/self/cgroup and /proc/self/mountinfo (one cgroup2
# hierarchy at /sys/fs/cgroup and a v1 memory and cpu hierarchy below it).
machine() {
  local root=$1
  rm -rf "$root"
  mkdir -p "$root/proc/self" "$root/sys/fs/cgroup/unified" "$root/sys/fs/cgroup/memory" "$root/sys/fs/cgroup/cpu"
  printf 'MemTotal:       99999999 kB\nMemFree:         1000 kB\nMemAvailable:   %d kB\n' $(($2 * 1024)) \
    >"$root/proc/meminfo"
  printf '%s\n' "$3" | tr ';' '\n' >"$root/proc/self/cgroup"
  cat >"$root/proc/self/mountinfo" <<EOF
25 1 0:22 / / rw,relatime shared:1 - ext4 /dev/root rw
36 25 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755
40 36 0:35 $4 /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory
41 36 0:36 $4 /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu
42 36 0:37 $4 /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw
EOF
}

# put ROOT FILE CONTENT: writes a cgroup file below ROOT/sys/fs/cgroup.
put() {
  mkdir -p "$(dirname "$1/sys/fs/cgroup/$2")"
  echo "$3" >"$1/sys/fs/cgroup/$2"
}

check() {
  local name=$1 root=$2 want=$3 got
  ((want <= cpus)) || want=$cpus
  got=$(MIRBEX_COMPILE_PEAK_MB=1000 "$here/build_jobs.sh" --root "$root")
  if [[ "$got" != "$want" ]]; then
    echo "FAIL $name: $got compiles, want $want" >&2
    failures=$((failures + 1))
  fi
}

r=$work/root
v2='0::/job/build'
v1='4:memory:/job/build;3:cpu:/job/build;0::/job/build'

machine "$r" 3500 "$v2" /
check "MemAvailable alone" "$r" 3

machine "$r" 10000 "$v2" /
put "$r" unified/job/build/memory.max 2600000000
put "$r" unified/job/build/memory.current 500000000
check "the cgroup allows less than MemAvailable" "$r" 2

machine "$r" 1500 "$v2" /
put "$r" unified/job/build/memory.max 9000000000
put "$r" unified/job/build/memory.current 0
check "MemAvailable is lower than the cgroup" "$r" 1

machine "$r" 10000 "$v2" /
put "$r" unified/job/build/memory.max max
put "$r" unified/job/build/memory.current 100
put "$r" unified/job/memory.max $((5 * 1000 * mb))
put "$r" unified/job/memory.current $((1000 * mb))
check "a cgroup above limits it" "$r" 4

machine "$r" 10000 "$v2" /
put "$r" unified/job/build/memory.max $((2000 * mb))
put "$r" unified/job/build/memory.current $((2500 * mb))
check "a cgroup over its limit still builds, one at a time" "$r" 1

machine "$r" 10000 "$v1" /
put "$r" memory/job/build/memory.limit_in_bytes $((3 * 1000 * mb + 5))
put "$r" memory/job/build/memory.usage_in_bytes 0
check "a v1 memory cgroup" "$r" 3

machine "$r" 10000 "$v1" /
put "$r" memory/job/build/memory.limit_in_bytes 9223372036854771712
put "$r" memory/job/build/memory.usage_in_bytes 400
check "a v1 memory cgroup without a limit" "$r" 10

machine "$r" 10000 "$v2" /job
put "$r" unified/build/memory.max $((2000 * mb))
put "$r" unified/build/memory.current 0
check "a container that sees its own cgroup as the root" "$r" 2

machine "$r" 100000 "$v2" /
put "$r" unified/job/build/cpu.max "150000 100000"
check "a CPU quota of one and a half CPUs" "$r" 2

machine "$r" 100000 "$v2" /
put "$r" unified/job/build/cpu.max "max 100000"
check "no CPU quota" "$r" "$cpus"

machine "$r" 100000 "$v1" /
put "$r" cpu/job/build/cpu.cfs_quota_us 100000
put "$r" cpu/job/build/cpu.cfs_period_us 100000
check "a v1 CPU quota of one CPU" "$r" 1

machine "$r" 100000 "$v1" /
put "$r" cpu/job/build/cpu.cfs_quota_us -1
put "$r" cpu/job/build/cpu.cfs_period_us 100000
check "a v1 cgroup without a CPU quota" "$r" "$cpus"

# A machine that shows no cgroups and no meminfo builds one compile per CPU.
rm -rf "$r" && mkdir -p "$r/proc/self"
check "no cgroup and no meminfo" "$r" "$cpus"

# The machine's own files are read without a complaint, and allow one or more.
own=$("$here/build_jobs.sh")
[[ "$own" =~ ^[1-9][0-9]*$ ]] || { echo "FAIL this machine: '$own'" >&2; failures=$((failures + 1)); }

((failures == 0)) && echo "build_jobs: every case holds"
exit $((failures > 0))
