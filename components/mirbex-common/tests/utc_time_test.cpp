/*
 * Checks that times held as nanoseconds since 1970 are written and read as RFC 3339 text, first
 * directly and then as a field of a record. Reading accepts offsets and turns them into UTC, while
 * writing uses UTC with a "Z". The last test feeds the record reader a hand-built node tree, where
 * an error carries a byte offset in place of a line and column.
 */
#include "mirbex/common/utc_time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mirbex/common/record.hpp"
#include "mirbex/common/record_impl.hpp"

namespace mirbex::common {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
// 2024-02-29T23:59:58Z
constexpr std::int64_t kLeapDay = 1709251198LL * kSecond;

// The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing: 250,000,000
// ns gives ".250" and 250,001,000 ns gives ".250001". Times before 1970 count down from zero, so
// -1 belongs to the last second of 1969 with a fraction of .999999999.
TEST(UtcTime, WrittenWithTheShortestOfThreeFractions) {
  const struct {
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {kLeapDay, "2024-02-29T23:59:58Z"},
      {kLeapDay + 250'000'000, "2024-02-29T23:59:58.250Z"},
      {kLeapDay + 250'001'000, "2024-02-29T23:59:58.250001Z"},
      {kLeapDay + 250'000'001, "2024-02-29T23:59:58.250000001Z"},
      {kLeapDay + 1, "2024-02-29T23:59:58.000000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-kSecond * 86400 * 365, "1969-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_rfc3339(UtcTime{c.nanos}), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), UtcTime{c.nanos}) << c.text;
  }
}

TEST(UtcTime, ReadWithAnyOffsetAsUtc) {
  // The offset is subtracted: 01:59:58 at +02:00 is 23:59:58 of the day before, and 20:29:58 at
  // -03:30 is the same moment. Digits after the ninth are dropped. The year 2300 is refused
  // because a signed 64-bit count of nanoseconds ends in 2262.
  const struct {
    const char* text;
    std::optional<std::int64_t> nanos;
  } cases[] = {
      {"2024-03-01T01:59:58+02:00", kLeapDay},
      {"2024-02-29T20:29:58-03:30", kLeapDay},
      {"2024-02-29t23:59:58z", kLeapDay},
      {"2024-02-29 23:59:58Z", kLeapDay},
      {"2024-02-29T23:59:58.25Z", kLeapDay + 250'000'000},
      {"2024-02-29T23:59:58.1234567891Z", kLeapDay + 123'456'789},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-02-29T24:00:00Z", std::nullopt},
      {"2024-02-29T23:59:60Z", std::nullopt},
      {"2024-02-29T23:59:58", std::nullopt},
      {"2024-02-29T23:59:58.Z", std::nullopt},
      {"2024-02-29T23:59:58+0200", std::nullopt},
      {"2024-02-29T23:59:58Z ", std::nullopt},
      {"2024-02-29", std::nullopt},
      {"", std::nullopt},
      {"2300-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = parse_rfc3339(c.text);
    if (c.nanos.has_value()) {
      EXPECT_EQ(read, UtcTime{*c.nanos}) << c.text;
    } else {
      EXPECT_FALSE(read.has_value()) << c.text;
    }
  }
}

TEST(UtcTime, NowIsPastTheStartOf2024) { EXPECT_GT(UtcTime::now().unix_nanos, kLeapDay); }

struct Stamped {
  std::optional<UtcTime> at;
};
MIRBEX_RECORD_DECL(Stamped);
// An empty value leaves the key out when writing, so both a null and a missing "at" come back as
// "{}".
MIRBEX_RECORD(Stamped, MIRBEX_FIELD(at).omit_when_none());

TEST(UtcTime, RecordFieldReadAndWritten) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"at":"2024-03-01T01:59:58.250+02:00"})", R"({"at":"2024-02-29T23:59:58.250Z"})"},
      {R"({"at":null})", "{}"},
      {"{}", "{}"},
      {R"({"at":"yesterday"})",
       "invalid value: string \"yesterday\", expected an RFC 3339 date-time at line 1 column 17"},
      {R"({"at":5})", "invalid type: integer `5`, expected an RFC 3339 date-time at line 1 column 7"},
  };
  for (const auto& c : cases) {
    const auto read = record::read_text<Stamped>(c.input);
    // One column serves both outcomes: the text written back if reading worked, otherwise the
    // error message.
    EXPECT_EQ(read.has_value() ? record::write_text(*read) : read.error().message, c.expected) << c.input;
  }
}

// A tree built by another format's reader reports the byte offset of the
// failing node and no position in its message.
TEST(UtcTime, LocatedTreeErrorsCarryTheOffset) {
  // Stands for a string value that covers bytes 4 to 11 of some source text.
  record::detail::Node root;
  root.kind = record::detail::Kind::Object;
  auto& m = root.members.emplace_back();
  m.key = "at";
  m.value.kind = record::detail::Kind::String;
  m.value.text = "never";
  m.value.start = 4;
  m.value.end = 11;
  const auto read = record::read_node<Stamped>(root);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "invalid value: string \"never\", expected an RFC 3339 date-time");
  // The offset is the end of the failing value, 11, and not its start at 4, just as the text
  // reader's columns point to the end of the value.
  EXPECT_EQ(read.error().offset, 11u);
}

}  // namespace
}  // namespace mirbex::common
