// Schedules in time: normalisation, validation with its texts, and next runs
// in named zones across both daylight-saving changes of a year.

#include "mirbex/cron/schedule.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace cron_schedule_test {

using namespace mirbex::cron;

// Epoch milliseconds of a UTC civil time.
std::int64_t utc_ms(int y, unsigned m, unsigned d, unsigned h, unsigned mi, unsigned s = 0) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  return ((days * 24 + h) * 60 + mi) * 60'000 + s * 1000;
}

TEST(CronSchedule, NormalizeAddsSecondsToFiveFieldsOnly) {
  EXPECT_EQ(normalize_cron_expr("  */5 9-17 * * MON-FRI \n"), "0 */5 9-17 * * MON-FRI");
  EXPECT_EQ(normalize_cron_expr("0  30 9 * * *"), "0  30 9 * * *");
  EXPECT_EQ(normalize_cron_expr("0 0 12 1 1 * 2027"), "0 0 12 1 1 * 2027");
  EXPECT_EQ(normalize_cron_expr("\u3000* *\u3000"), "* *");
  EXPECT_EQ(normalize_cron_expr(""), "");
}

struct Refusal {
  CronSchedule schedule;
  CronError::Kind kind;
  std::string text;
};

TEST(CronSchedule, RefusalsCarryTheirTexts) {
  using K = CronError::Kind;
  const Refusal cases[] = {
      {ScheduleEvery{0, std::nullopt}, K::InvalidSchedule, "every_ms must be positive"},
      {ScheduleEvery{-5, std::nullopt}, K::InvalidSchedule, "every_ms must be positive"},
      {ScheduleCron{"61 * * * *", {}, {}}, K::InvalidCronExpression,
       "61 * * * *: value 61 out of range 0-59 in field 'minutes'"},
      {ScheduleCron{"* * *", {}, {}}, K::InvalidCronExpression, "* * *: expected 5, 6 or 7 fields, found 3"},
      {ScheduleCron{"0 0 9 * * MOX", {}, {}}, K::InvalidCronExpression,
       "0 0 9 * * MOX: invalid value 'MOX' in field 'day of week'"},
      {ScheduleCron{"*/0 * * * *", {}, {}}, K::InvalidCronExpression,
       "*/0 * * * *: step 0 in field 'minutes'"},
      {ScheduleCron{"0 0 17-9 * * *", {}, {}}, K::InvalidCronExpression,
       "0 0 17-9 * * *: range 17-9 runs backwards in field 'hours'"},
      {ScheduleCron{"0 0 0 * * * 1969", {}, {}}, K::InvalidCronExpression,
       "0 0 0 * * * 1969: value 1969 out of range 1970-2099 in field 'year'"},
      {ScheduleCron{"0 9 * * *", std::string("Europe/paris"), {}}, K::InvalidTimezone, "Europe/paris"},
      {ScheduleCron{"0 9 * * *", std::string("Mars/Olympus_Mons"), {}}, K::InvalidTimezone,
       "Mars/Olympus_Mons"},
  };
  for (const auto& c : cases) {
    auto valid = validate_schedule(c.schedule);
    ASSERT_FALSE(valid.has_value()) << c.text;
    EXPECT_EQ(valid.error().kind(), c.kind) << c.text;
    EXPECT_EQ(valid.error().text(), c.text);
  }
}

TEST(CronSchedule, AcceptedSchedules) {
  for (const CronSchedule& schedule : std::initializer_list<CronSchedule>{
           ScheduleAt{-1, std::nullopt},  // a past time is the caller's concern
           ScheduleEvery{1, std::nullopt},
           ScheduleCron{"   ", std::string("No/Such_Zone"), {}},  // manual: zone not looked at
           ScheduleCron{"0 9 * * 1-5", std::string("Europe/Paris"), {}},
           ScheduleCron{"0 0 9 ? JAN,jul SUN", std::nullopt, {}},
           ScheduleCron{"0 0 12 1 1 * 2027-2030/2", std::nullopt, {}},
       })
    EXPECT_TRUE(validate_schedule(schedule).has_value());
}

struct NextRun {
  const char* zone;
  const char* expr;
  std::int64_t now;
  std::optional<std::int64_t> next;
};

class NextRuns : public ::testing::TestWithParam<NextRun> {};

TEST_P(NextRuns, InTheirZone) {
  const auto& c = GetParam();
  EXPECT_EQ(compute_cron_next_run(c.expr, std::string(c.zone), c.now), c.next) << c.zone << " " << c.expr;
}

INSTANTIATE_TEST_SUITE_P(
    Cron, NextRuns,
    ::testing::Values(
        // New York: EST -5 until 2026-03-08 02:00, EDT -4 until 2026-11-01 02:00.
        NextRun{"America/New_York", "0 9 * * *", utc_ms(2026, 3, 7, 15, 0), utc_ms(2026, 3, 8, 13, 0)},
        // 02:30 is skipped that night: it fires once, at the end of the gap (03:00 EDT).
        NextRun{"America/New_York", "30 2 * * *", utc_ms(2026, 3, 8, 5, 0), utc_ms(2026, 3, 8, 7, 0)},
        NextRun{"America/New_York", "30 2 * * *", utc_ms(2026, 3, 8, 7, 0), utc_ms(2026, 3, 9, 6, 30)},
        // 01:30 comes twice on 2026-11-01: the first (EDT) fires, the repeat (EST) does not.
        NextRun{"America/New_York", "30 1 * * *", utc_ms(2026, 11, 1, 4, 0), utc_ms(2026, 11, 1, 5, 30)},
        NextRun{"America/New_York", "30 1 * * *", utc_ms(2026, 11, 1, 5, 30), utc_ms(2026, 11, 2, 6, 30)},
        NextRun{"America/New_York", "* * * * *", utc_ms(2026, 11, 1, 5, 59, 30), utc_ms(2026, 11, 1, 7, 0)},
        // Berlin: CET +1, CEST +2 from 2026-03-29 02:00 to 2026-10-25 03:00 (six fields).
        NextRun{"Europe/Berlin", "0 30 2 * * *", utc_ms(2026, 3, 28, 23, 0), utc_ms(2026, 3, 29, 1, 0)},
        NextRun{"Europe/Berlin", "0 30 2 * * *", utc_ms(2026, 10, 24, 23, 0), utc_ms(2026, 10, 25, 0, 30)},
        NextRun{"Europe/Berlin", "0 30 2 * * *", utc_ms(2026, 10, 25, 0, 30), utc_ms(2026, 10, 26, 1, 30)},
        // Sydney, southern hemisphere: AEDT +11 ends 2026-04-05 03:00, AEST +10 ends 2026-10-04 02:00.
        NextRun{"Australia/Sydney", "0 30 2 * * *", utc_ms(2026, 4, 4, 13, 0), utc_ms(2026, 4, 4, 15, 30)},
        NextRun{"Australia/Sydney", "30 2 * * *", utc_ms(2026, 10, 3, 13, 0), utc_ms(2026, 10, 3, 16, 0)},
        // Kolkata has no daylight saving; Friday 09:30 IST to Monday 09:00.
        NextRun{"Asia/Kolkata", "0 9 * * 1-5", utc_ms(2026, 12, 18, 4, 0), utc_ms(2026, 12, 21, 3, 30)},
        // Sunday is 0 and 7 and SUN.
        NextRun{"UTC", "0 0 * * 7", utc_ms(2026, 12, 18, 4, 0), utc_ms(2026, 12, 20, 0, 0)},
        NextRun{"UTC", "0 0 0 * * sun", utc_ms(2026, 12, 18, 4, 0), utc_ms(2026, 12, 20, 0, 0)},
        // Both day fields restricted: either matches.
        NextRun{"UTC", "0 0 1 * MON", utc_ms(2026, 12, 18, 4, 0), utc_ms(2026, 12, 21, 0, 0)},
        // Seven fields: a year.
        NextRun{"UTC", "0 0 12 1 1 * 2027", utc_ms(2026, 12, 18, 4, 0), utc_ms(2027, 1, 1, 12, 0)},
        NextRun{"UTC", "0 0 12 1 1 * 2020", utc_ms(2026, 12, 18, 4, 0), std::nullopt},
        NextRun{"UTC", "0 0 0 31 2 *", utc_ms(2026, 12, 18, 4, 0), std::nullopt},
        // Strictly after now, on whole seconds.
        NextRun{"UTC", "* * * * * *", utc_ms(2026, 12, 18, 4, 0) + 1, utc_ms(2026, 12, 18, 4, 0, 1)},
        NextRun{"UTC", "* * * * * *", utc_ms(2026, 12, 18, 4, 0), utc_ms(2026, 12, 18, 4, 0, 1)},
        // Unknown and wrongly cased zones have no next run (no fallback).
        NextRun{"Mars/Olympus_Mons", "0 9 * * *", utc_ms(2026, 12, 18, 4, 0), std::nullopt},
        NextRun{"europe/berlin", "0 9 * * *", utc_ms(2026, 12, 18, 4, 0), std::nullopt},
        NextRun{"UTC", "not a cron", utc_ms(2026, 12, 18, 4, 0), std::nullopt},
        NextRun{"UTC", "   ", utc_ms(2026, 12, 18, 4, 0), std::nullopt}));

TEST(CronSchedule, NextRunOfEachKind) {
  EXPECT_EQ(compute_next_run(ScheduleAt{5, std::nullopt}, 1000), 5);  // also when past
  EXPECT_EQ(compute_next_run(ScheduleEvery{60'000, std::nullopt}, 1000), 61'000);
  EXPECT_EQ(compute_next_run(ScheduleEvery{0, std::nullopt}, 1000), std::nullopt);
  EXPECT_EQ(compute_next_run(ScheduleEvery{INT64_MAX, std::nullopt}, 1000), std::nullopt);
  EXPECT_EQ(compute_next_run(ScheduleCron{"0 0 12 1 1 * 2027", std::string("UTC"), {}}, 0),
            utc_ms(2027, 1, 1, 12, 0));
}

TEST(CronSchedule, WithoutZoneTheMachineZoneIsUsed) {
  // Whatever the machine's zone, a match is on a whole second after now and
  // at most a day (plus a daylight-saving hour) away for a daily expression.
  const std::int64_t now = utc_ms(2026, 12, 18, 4, 0, 7) + 250;
  const auto next = compute_cron_next_run("0 30 9 * * *", std::nullopt, now);
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, now);
  EXPECT_EQ(*next % 1000, 0);
  EXPECT_LE(*next - now, 25 * 3600 * 1000LL);
}

}  // namespace cron_schedule_test
