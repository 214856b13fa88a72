#include "mirbex/common/async/prompt_slice.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace mirbex::common::async {

namespace {

// The kernel's struct sched_attr (sched_setattr(2)); glibc 2.36 has no
// wrapper of it.
struct SchedAttr {
  std::uint32_t size = sizeof(SchedAttr);
  std::uint32_t sched_policy = 0;
  std::uint64_t sched_flags = 0;
  std::int32_t sched_nice = 0;
  std::uint32_t sched_priority = 0;
  std::uint64_t sched_runtime = 0;  // the slice, in nanoseconds, under SCHED_OTHER
  std::uint64_t sched_deadline = 0;
  std::uint64_t sched_period = 0;
  std::uint32_t sched_util_min = 0;
  std::uint32_t sched_util_max = 0;
};

constexpr std::uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK

bool read_attr(SchedAttr& attr) {
  return ::syscall(SYS_sched_getattr, 0, &attr, static_cast<unsigned>(sizeof attr), 0U) == 0;
}

}  // namespace

bool ask_prompt_slice() {
  SchedAttr attr;
  if (!read_attr(attr) || attr.sched_policy != SCHED_OTHER) return false;
  const auto slice = static_cast<std::uint64_t>(std::chrono::nanoseconds(kPromptSlice).count());
  attr.size = sizeof attr;
  attr.sched_flags &= kResetOnFork;  // (what it had; the rest are requests, not state)
  attr.sched_runtime = slice;
  if (::syscall(SYS_sched_setattr, 0, &attr, 0U) != 0) return false;
  SchedAttr now;
  return read_attr(now) && now.sched_runtime == slice;
}

}  // namespace mirbex::common::async
