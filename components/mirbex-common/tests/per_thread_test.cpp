// Per-thread state: one object per thread, made on first use, freed when
// the thread ends, and a first use that does not wait for a library being
// loaded on another thread.

#include "mirbex/common/per_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "mirbex/common/digest.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/common/testing/loader_lock.hpp"

namespace {

using mirbex::common::PerThread;
using mirbex::common::testing::LoaderLockHold;
using namespace std::chrono_literals;

// Far beyond what the work takes; only a failing test waits it out.
constexpr auto kLimit = 30s;

std::atomic<int> made{0};
std::atomic<int> freed{0};

struct Counted {
  Counted() { made.fetch_add(1); }
  ~Counted() { freed.fetch_add(1); }
  int uses = 0;
};

constinit PerThread<Counted> counted;
constinit PerThread<std::string> first_text;
constinit PerThread<std::string> second_text;

TEST(PerThread, EachThreadHasItsOwnObjectFreedWhenTheThreadEnds) {
  const int made_before = made.load();
  const int freed_before = freed.load();
  Counted* mine = &counted.get();
  // This thread's object may be older than this test (a repeated run).
  const int mine_before = mine->uses;
  ++mine->uses;
  EXPECT_EQ(&counted.get(), mine);
  EXPECT_EQ(counted.get().uses, mine_before + 1);

  Counted* theirs = nullptr;
  int their_uses = 0;
  std::thread([&] {
    theirs = &counted.get();
    their_uses = theirs->uses;
    ++counted.get().uses;
  }).join();
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(their_uses, 0);  // a new thread starts from a new object
  EXPECT_GE(made.load() - made_before, 1);
  EXPECT_EQ(freed.load() - freed_before, 1);  // the ended thread's, not this one's
  EXPECT_EQ(counted.get().uses, mine_before + 1);
}

TEST(PerThread, TwoStatesOfOneTypeAreApart) {
  first_text.get() = "first";
  second_text.get() = "second";
  EXPECT_EQ(first_text.get(), "first");
  EXPECT_EQ(second_text.get(), "second");
}

// The first use on a new thread, while another thread is inside dlopen():
// what every request thread does first (its reply's Date, its random bytes,
// its log line, its HMAC) goes on.
TEST(PerThread, AFirstUseDoesNotWaitForALibraryBeingLoaded) {
  struct Case {
    const char* name;
    std::function<void()> first_use;
  };
  const Case cases[] = {
      {"own state", [] { ++counted.get().uses; }},
      {"log line buffer", [] { mirbex::common::log_line_buffer() = "line"; }},
      {"digest and HMAC contexts",
       [] {
         (void)mirbex::common::sha256("bytes");
         (void)mirbex::common::hmac_sha256("key", "bytes");
       }},
  };
  // What is set up once per process (OpenSSL's own start, which opens the
  // library once to keep it) is done first: the cases are a thread's first use.
  (void)mirbex::common::sha256("set up");
  (void)mirbex::common::hmac_sha256("key", "set up");
  for (const auto& c : cases) {
    LoaderLockHold held;
    auto done = std::async(std::launch::async, c.first_use);
    const bool went_on = done.wait_for(kLimit) == std::future_status::ready;
    held.release();
    EXPECT_TRUE(went_on) << c.name << " waited for the library being loaded";
    done.get();
  }
}

}  // namespace
