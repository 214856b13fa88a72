/*
 * Checks the record of always grants: one grant for each pair of session and scope, kept in stored
 * order, bounded in number, with a callback told of changes. The tests build grants through
 * grant_of, whose defaults matter because grants are compared as whole values. The later tests
 * cover a callback that re-enters the record and several threads recording at once.
 */
#include "mirbex/tunnel/remote/always_grants.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mirbex/common/testing/log_capture.hpp"

namespace mirbex::tunnel::remote {
namespace {

// The id is one byte repeated 32 times, so different values of b give different devices.
DeviceId grant_device(std::uint8_t b) {
  Bytes32 bytes{};
  bytes.fill(b);
  return DeviceId(bytes);
}

AlwaysGrant grant_of(std::string session, AlwaysScope scope, std::uint8_t device = 1, bool deny = false,
                     std::int64_t set_at = 100, std::uint64_t value = 7) {
  return AlwaysGrant{std::move(session), grant_device(device), set_at, value, deny, scope};
}

TEST(AlwaysGrants, ANewerGrantForTheSameSessionAndScopeReplacesTheOlder) {
  AlwaysGrants grants;
  grants.record(grant_of("S", AlwaysScope::Exec, 1, false));
  // Device, answer and time all differ from the first grant, yet it is replaced: session and scope
  // alone decide.
  grants.record(grant_of("S", AlwaysScope::Exec, 2, true, 200));
  const auto all = grants.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], grant_of("S", AlwaysScope::Exec, 2, true, 200));

  grants.record(grant_of("S", AlwaysScope::Edit, 1));
  grants.record(grant_of("T", AlwaysScope::Exec, 1));
  EXPECT_EQ(grants.all().size(), 3u);
  EXPECT_EQ(grants.of_session("S").size(), 2u);
  EXPECT_EQ(grants.of_session("T").size(), 1u);
  EXPECT_TRUE(grants.of_session("U").empty());
  const auto by_first = grants.of_device(grant_device(1));
  // Device 1 recorded three grants, but its Exec grant for "S" was replaced by that of device 2,
  // leaving two.
  ASSERT_EQ(by_first.size(), 2u);
  EXPECT_EQ(by_first[0].scope, AlwaysScope::Edit);  // stored order
  EXPECT_EQ(by_first[1].session, "T");
  EXPECT_EQ(grants.of_device(grant_device(2)).size(), 1u);
}

TEST(AlwaysGrants, KeepsAtMost1024AndDropsTheOldestOnce) {
  AlwaysGrants grants;
  // Distinct sessions fill the record exactly to its bound. The log capture starts afterwards, so
  // it sees only what the next grants cause.
  for (int i = 0; i < 1024; ++i) grants.record(grant_of("s" + std::to_string(i), AlwaysScope::Info));
  common::testing::LogCapture log("mirbex_tunnel", spdlog::level::debug);
  grants.record(grant_of("new", AlwaysScope::Mcp));
  const auto all = grants.all();
  ASSERT_EQ(all.size(), kMaxAlwaysGrants);
  // The 1025th grant pushed out "s0", the first one stored.
  EXPECT_EQ(all.front().session, "s1");
  EXPECT_EQ(all.back().session, "new");
  EXPECT_EQ(log.count("the oldest record of an always rule was dropped to keep the records bounded"), 1);
  // A replacement at the bound drops nothing.
  grants.record(grant_of("new", AlwaysScope::Mcp, 3));
  EXPECT_EQ(grants.all().front().session, "s1");
  EXPECT_EQ(log.count("the oldest record"), 1);
}

TEST(AlwaysGrants, ForgetsOnlyAnEqualGrantAndTellsOnlyThen) {
  int changes = 0;
  AlwaysGrants grants([&] { ++changes; });
  grants.record(grant_of("S", AlwaysScope::Exec));
  EXPECT_EQ(changes, 1);
  // Each of these differs from the stored grant in a single field: time, device, answer, value,
  // scope, session. Were one field left out of the comparison, its entry would remove the grant
  // and raise the count.
  for (const auto& other :
       {grant_of("S", AlwaysScope::Exec, 1, false, 101), grant_of("S", AlwaysScope::Exec, 2),
        grant_of("S", AlwaysScope::Exec, 1, true), grant_of("S", AlwaysScope::Exec, 1, false, 100, 8),
        grant_of("S", AlwaysScope::Edit), grant_of("T", AlwaysScope::Exec)}) {
    grants.forget_grant(other);
  }
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(grants.all().size(), 1u);
  grants.forget_grant(grant_of("S", AlwaysScope::Exec));
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(grants.all().empty());
}

TEST(AlwaysGrants, TheCallbackMayCallBackIntoTheRecord) {
  std::vector<std::size_t> seen;
  // It reads the record, and at the second grant takes the first back,
  // which runs it again from inside itself.
  AlwaysGrants grants([&] {
    seen.push_back(grants.all().size());
    // The size is pushed before this check. Recording Exec pushes 1, recording Edit pushes 2 and
    // forgets Exec, and the nested run pushes 1; seen then has three entries, so the recursion
    // stops. A lock held during the callback that cannot be taken twice would hang here.
    if (seen.size() == 2) grants.forget_grant(grants.of_session("S").front());
  });
  grants.record(grant_of("S", AlwaysScope::Exec));
  grants.record(grant_of("S", AlwaysScope::Edit));
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 1}));
  EXPECT_EQ(grants.all(), std::vector<AlwaysGrant>{grant_of("S", AlwaysScope::Edit)});
  // Without a callback a change tells nobody.
  AlwaysGrants quiet;
  quiet.record(grant_of("S", AlwaysScope::Exec));
  quiet.changed();
  EXPECT_EQ(quiet.all().size(), 1u);
}

TEST(AlwaysGrants, RecordsFromManyThreadsAtOnce) {
  // Atomic because the callback can run on several threads at once.
  std::atomic<int> changes{0};
  auto grants = std::make_shared<AlwaysGrants>([&] { changes.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([grants, t] {
      for (int i = 0; i < 500; ++i) {
        // The names repeat after 300, so each thread makes 300 new grants and 200 repeats of its
        // own earlier names.
        grants->record(grant_of("t" + std::to_string(t) + "-" + std::to_string(i % 300), AlwaysScope::Exec,
                                static_cast<std::uint8_t>(t)));
        (void)grants->of_device(grant_device(static_cast<std::uint8_t>(t)));
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads times 500 records: a replacement tells the callback too, and a record that drops the
  // oldest grant still tells it once.
  EXPECT_EQ(changes.load(), 2000);
  // 4 times 300 gives 1200 distinct sessions, more than the bound, so the record ends full
  // whatever the thread order.
  EXPECT_EQ(grants->all().size(), 1024u);
}

TEST(AlwaysGrants, AZeroDeviceShowsAsEightAs) {
  // Each base64url character holds six bits, and six zero bits are "A"; the log form shows the
  // first eight characters.
  EXPECT_EQ(grant_of("S", AlwaysScope::Exec, 0).device.log(), "AAAAAAAA");
}

}  // namespace
}  // namespace mirbex::tunnel::remote
