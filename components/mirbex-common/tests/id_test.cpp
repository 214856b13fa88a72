/*
 * Checks the id generators and the millisecond clock they are compared with. The tests make real
 * ids and judge them by their text: layout, embedded time, sort order and length. Full UUIDs,
 * whether bare, prefixed or asked for by length, go through one shared helper, so a change of
 * layout shows up in several tests at once.
 */
#include "mirbex/common/id.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "mirbex/common/timestamp.hpp"

using namespace mirbex::common;

namespace {

// True for an empty string as well, which the zero-length case below relies on.
bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The size check returns from this helper alone, before the fixed indexes up to 23 are read; the
// calling test goes on.
void expect_uuid_v7(const std::string& id) {
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-') << id;
  std::string hex = id;
  std::erase(hex, '-');
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_TRUE(is_lower_hex(hex)) << id;
  EXPECT_EQ(id[14], '7') << "version digit: " << id;
  // The top two bits 10 leave 8, 9, a or b as the digit.
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << "variant bits 10: " << id;
}

TEST(Id, UuidV7Layout) {
  const auto before = now_ms();
  const auto id = generate_id();
  const auto after = now_ms();
  expect_uuid_v7(id);
  // The leading 48 bits are the creation time in milliseconds.
  const std::string ts_hex = id.substr(0, 8) + id.substr(9, 4);
  // Eight digits before the first dash and four after it make 12 hex digits, 48 bits, which fit a
  // signed 64-bit value.
  const auto ts = static_cast<std::int64_t>(std::stoull(ts_hex, nullptr, 16));
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after + 1);
}

TEST(Id, StrictlyIncreasingInCreationOrder) {
  std::vector<std::string> ids;
  ids.reserve(20000);
  for (int i = 0; i < 20000; ++i) ids.push_back(generate_id());
  // Plain string comparison is enough: with equal lengths, fixed dashes and lower-case hex, text
  // order is numeric order.
  for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << i;
}

TEST(Id, UniqueAcrossThreads) {
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<std::string>> per(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends to its own inner vector, and the outer one is never resized, so no lock
    // is needed. The index is captured by value because the loop changes it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) per[t].push_back(generate_id());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : per) {
    for (std::size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]);
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Id, ShortAndSizedIds) {
  const auto s = generate_short_id();
  EXPECT_EQ(s.size(), 8u);
  EXPECT_TRUE(is_lower_hex(s)) << s;
  struct Case {
    std::optional<std::size_t> length;
    std::size_t size;
    bool uuid;
  };
  // Below 36 the result is bare hex of that length; from 36 on, or without a length, it is a whole
  // UUID.
  for (const auto c : {Case{0, 0, false}, Case{1, 1, false}, Case{7, 7, false}, Case{35, 35, false},
                       Case{36, 36, true}, Case{1000, 36, true}, Case{std::nullopt, 36, true}}) {
    const auto id = generate_id_with_length(c.length);
    EXPECT_EQ(id.size(), c.size) << id;
    if (c.uuid) {
      expect_uuid_v7(id);
    } else {
      EXPECT_TRUE(is_lower_hex(id)) << id;
    }
  }
  EXPECT_NE(generate_short_id(), generate_short_id());
}

TEST(Id, Prefixed) {
  const auto id = generate_prefixed_id("cron");
  ASSERT_EQ(id.size(), 41u);
  EXPECT_TRUE(id.starts_with("cron_"));
  expect_uuid_v7(id.substr(5));
  EXPECT_EQ(id[5 + 14], '7');
  // The underscore stays even without a prefix: 1 + 36 = 37.
  EXPECT_EQ(generate_prefixed_id("").size(), 37u);
}

TEST(Timestamp, NowMsIsWallClockMilliseconds) {
  const auto a = now_ms();
  const auto sys = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto b = now_ms();
  EXPECT_LE(a, sys);
  EXPECT_LE(sys, b);
  EXPECT_GT(a, 1'600'000'000'000);  // after 2020
}

}  // namespace
