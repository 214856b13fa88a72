#!/usr/bin/env bash
# Prints how many compiles build.sh lets ninja run at once: one per CPU this
# process may use (its affinity, as `nproc` counts it, and a CPU quota of its
# cgroup), but no more than the memory available holds at MIRBEX_COMPILE_PEAK_MB
# each, and at least one. The memory available is MemAvailable of
# /proc/meminfo or, where lower, what the process's cgroup (or a cgroup above
# it) still allows: memory.max minus memory.current (cgroup v2),
# memory.limit_in_bytes minus memory.usage_in_bytes (v1).
#
# MIRBEX_COMPILE_PEAK_MB (default 2000) is the most one compile of this tree
# takes: the unity batches are kept under 2 GB each (see
# cmake/MirbexComponent.cmake); most take 0.4 to 1.5 GB, so this errs on the
# side of fewer compiles at once.
#
#   build_jobs.sh [--root DIR]   (--root reads DIR/proc/... and DIR/sys/...
#                                 instead of the machine's: for the tests)
set -euo pipefail
root=""
if [[ "${1:-}" == --root ]]; then root=$2; fi
peak_mb=${MIRBEX_COMPILE_PEAK_MB:-2000}

# The cgroup folders of this process for one controller, deepest first:
# "v2" for the unified hierarchy, otherwise the v1 controller's name.
cgroup_dirs() {
  local want=$1 path="" line mount_root mount_point rel
  [[ -r "$root/proc/self/cgroup" && -r "$root/proc/self/mountinfo" ]] || return 0
  while IFS= read -r line; do
    local id=${line%%:*} rest=${line#*:}
    local controllers=${rest%%:*}
    if [[ "$want" == v2 && "$id" == 0 && -z "$controllers" ]] ||
       [[ "$want" != v2 && ",$controllers," == *",$want,"* ]]; then
      path=${rest#*:}
    fi
  done <"$root/proc/self/cgroup"
  [[ -n "$path" ]] || return 0
  # mountinfo: ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS... - TYPE SOURCE SUPER-OPTIONS
  while read -r -a f; do
    local i=6
    while [[ "${f[$i]}" != - ]]; do i=$((i + 1)); done
    local type=${f[$((i + 1))]} super=${f[$((i + 3))]}
    if [[ "$want" == v2 && "$type" == cgroup2 ]] ||
       [[ "$want" != v2 && "$type" == cgroup && ",$super," == *",$want,"* ]]; then
      mount_root=${f[3]}
      mount_point=${f[4]}
      break
    fi
  done <"$root/proc/self/mountinfo"
  [[ -n "${mount_point:-}" ]] || return 0
  # The process's path relative to what is mounted there (a container sees
  # its own cgroup as the root).
  rel=${path#"${mount_root%/}"}
  [[ "$rel" == /* || -z "$rel" ]] || rel=/$rel
  local dir=$root$mount_point${rel%/}
  while :; do
    [[ -d "$dir" ]] && echo "$dir"
    [[ "$dir" == "$root$mount_point" || "$dir" == / ]] && break
    dir=$(dirname "$dir")
  done
}

# CPUs: the affinity, and a quota (quota / period, rounded up) where lower.
cpus=$(nproc)
quota_cpus() {
  local quota=$1 period=$2
  [[ "$quota" =~ ^[0-9]+$ && "$period" =~ ^[0-9]+$ && "$period" -gt 0 ]] || return 0
  local n=$(((quota + period - 1) / period))
  ((n >= 1 && n < cpus)) && cpus=$n
  return 0
}
while IFS= read -r dir; do
  [[ -r "$dir/cpu.max" ]] && quota_cpus $(cat "$dir/cpu.max")
done < <(cgroup_dirs v2)
while IFS= read -r dir; do
  [[ -r "$dir/cpu.cfs_quota_us" && -r "$dir/cpu.cfs_period_us" ]] &&
    quota_cpus "$(cat "$dir/cpu.cfs_quota_us")" "$(cat "$dir/cpu.cfs_period_us")"
done < <(cgroup_dirs cpu)

# Memory, in bytes.
available=$(awk '$1 == "MemAvailable:" { print $2 }' "$root/proc/meminfo" 2>/dev/null || true)
[[ "$available" =~ ^[0-9]+$ ]] && available=$((available * 1024)) || available=""
left_under() {
  local limit=$1 used=$2
  [[ "$limit" =~ ^[0-9]+$ && "$used" =~ ^[0-9]+$ ]] || return 0
  local left=$((limit > used ? limit - used : 0))
  [[ -z "$available" ]] || ((left < available)) && available=$left
  return 0
}
while IFS= read -r dir; do
  [[ -r "$dir/memory.max" && -r "$dir/memory.current" ]] &&
    left_under "$(cat "$dir/memory.max")" "$(cat "$dir/memory.current")"
done < <(cgroup_dirs v2)
while IFS= read -r dir; do
  [[ -r "$dir/memory.limit_in_bytes" && -r "$dir/memory.usage_in_bytes" ]] &&
    left_under "$(cat "$dir/memory.limit_in_bytes")" "$(cat "$dir/memory.usage_in_bytes")"
done < <(cgroup_dirs memory)

jobs=$cpus
if [[ -n "$available" ]]; then
  by_memory=$((available / (peak_mb * 1024 * 1024)))
  ((by_memory < jobs)) && jobs=$by_memory
fi
((jobs >= 1)) || jobs=1
echo "$jobs"
