#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "mirbex/common/async/prompt_slice.hpp"

namespace mirbex::common::async {
namespace {

// The calling thread's scheduling attributes, as the kernel reports them.
struct Attr {
  std::uint32_t size = sizeof(Attr);
  std::uint32_t policy = 0;
  std::uint64_t flags = 0;
  std::int32_t nice = 0;
  std::uint32_t priority = 0;
  std::uint64_t runtime = 0;
  std::uint64_t deadline = 0;
  std::uint64_t period = 0;
  std::uint32_t util_min = 0;
  std::uint32_t util_max = 0;
};

Attr own_attr() {
  Attr attr;
  EXPECT_EQ(::syscall(SYS_sched_getattr, 0, &attr, static_cast<unsigned>(sizeof attr), 0U), 0);
  return attr;
}

pid_t own_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

constexpr std::uint64_t kSliceNs = std::chrono::nanoseconds(kPromptSlice).count();

// Whether this kernel keeps a slice a thread asks for (Linux 6.12 and
// later), found apart from the code under test: a thread sets one and reads
// it back.
bool kernel_keeps_slices() {
  bool keeps = false;
  std::thread probe([&keeps] {
    Attr attr = own_attr();
    attr.size = sizeof attr;
    attr.flags = 0;
    attr.runtime = 2 * kSliceNs;
    keeps = ::syscall(SYS_sched_setattr, 0, &attr, 0U) == 0 && own_attr().runtime == 2 * kSliceNs;
  });
  probe.join();
  return keeps;
}

// Each case in a thread of its own (the test's thread keeps its slice).
template <class Body>
void in_a_thread(Body&& body) {
  std::thread thread(std::forward<Body>(body));
  thread.join();
}

TEST(PromptSlice, TheThreadKeepsTheSliceAndItsNiceValue) {
  in_a_thread([] {
    // (Lower is always allowed.)
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(own_tid()), 7), 0);
    const Attr before = own_attr();
    const bool kept = ask_prompt_slice();
    const Attr after = own_attr();
    EXPECT_EQ(after.policy, static_cast<std::uint32_t>(SCHED_OTHER));
    EXPECT_EQ(after.nice, 7) << "the nice value is the thread's, not reset";
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(own_tid())), 7);
    // What it says is what the kernel keeps: a kernel that keeps a slice of
    // a thread's own reports the one asked for; an older one, none.
    EXPECT_EQ(kept, after.runtime == kSliceNs);
    if (kernel_keeps_slices()) {
      EXPECT_TRUE(kept);
      EXPECT_EQ(after.runtime, kSliceNs);
    } else {
      EXPECT_EQ(after.runtime, before.runtime);
    }
  });
}

TEST(PromptSlice, AThreadOfAnotherPolicyIsLeftAsItIs) {
  for (const int policy : {SCHED_BATCH, SCHED_IDLE}) {
    in_a_thread([policy] {
      const sched_param param{0};
      ASSERT_EQ(::sched_setscheduler(0, policy, &param), 0);
      const Attr before = own_attr();
      EXPECT_FALSE(ask_prompt_slice());
      const Attr after = own_attr();
      EXPECT_EQ(after.policy, static_cast<std::uint32_t>(policy));
      EXPECT_EQ(after.runtime, before.runtime);
    });
  }
}

TEST(PromptSlice, AskedAgainItStaysTheSame) {
  in_a_thread([] {
    const bool first = ask_prompt_slice();
    const Attr once = own_attr();
    EXPECT_EQ(ask_prompt_slice(), first);
    const Attr twice = own_attr();
    EXPECT_EQ(twice.runtime, once.runtime);
    EXPECT_EQ(twice.nice, once.nice);
  });
}

}  // namespace
}  // namespace mirbex::common::async
