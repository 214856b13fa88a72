#pragma once
// Schedules in time: checking them, and the next run of each kind.
//
// Cron expressions have six or seven fields: seconds, minutes, hours, day of
// month, month, day of week and an optional year. Five fields are the
// classic minute form and get a seconds field of 0 in front. A field is "*"
// (or "?" in the two day fields), a value, a range "a-b", a step "*/n",
// "a/n" or "a-b/n", or a comma list of those. Months may be named JAN..DEC
// and days SUN..SAT (any letter case); days of the week count 0..7 with 0
// and 7 both Sunday. Years run 1970..2099. When both day fields are
// restricted a day matches either of them (the classic cron rule).
//
// Next runs are found on the wall clock of the job's zone (the system tz
// database; the machine's zone when the job names none). Around a
// daylight-saving change:
//  - a time that the clocks skip (02:30 when they jump from 02:00 to 03:00)
//    fires once, at the end of the gap (03:00); several skipped times fire
//    together, once;
//  - a time that the clocks repeat (01:30 when they go back from 02:00 to
//    01:00) fires once, at its first occurrence; the repeat does not fire.

#include <bitset>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/cron/error.hpp"
#include "mirbex/cron/types.hpp"

namespace mirbex::cron {

// A parsed expression: the allowed values of each field.
struct CronExpression {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;  // 1..31
  std::bitset<13> months;         // 1..12
  std::bitset<7> days_of_week;    // 0..6, Sunday 0
  std::bitset<130> years;         // 1970 + i
  bool dom_any = true;            // "*" or "?"
  bool dow_any = true;
};

// Trims (Unicode white space); five fields get "0 " in front, any other
// count is returned trimmed.
std::string normalize_cron_expr(std::string_view expr);
// Parses an expression (normalised first); the error text is the parser's.
std::expected<CronExpression, std::string> parse_cron_expression(std::string_view expr);
// InvalidCronExpression "{expr as given}: {parser error}".
std::expected<CronExpression, CronError> validate_cron_expression(std::string_view expr);
// Whether the tz database knows the zone (exact name, letter case included).
bool is_known_time_zone(std::string_view name);
std::expected<void, CronError> validate_schedule(const CronSchedule& schedule);

// The first match strictly after `now_ms` in the zone (the machine's when
// none; an unknown zone, a broken expression or no further match: none).
std::optional<std::int64_t> compute_cron_next_run(std::string_view expr, const std::optional<std::string>& tz,
                                                  std::int64_t now_ms);
// The same for a parsed expression (benchmarks, timers).
std::optional<std::int64_t> next_cron_match(const CronExpression& expression,
                                            const std::optional<std::string>& tz, std::int64_t now_ms);
// at: its time (also when past); every: now + interval when the interval is
// positive; cron: compute_cron_next_run.
std::optional<std::int64_t> compute_next_run(const CronSchedule& schedule, std::int64_t now_ms);

}  // namespace mirbex::cron

namespace mirbex::cron {

// A wall-clock time of the machine's zone as epoch milliseconds, when it
// names exactly one instant (none for a time skipped or repeated by a
// daylight-saving change, or an invalid date).
std::optional<std::int64_t> local_wall_time_ms(int year, unsigned month, unsigned day, unsigned hour,
                                               unsigned minute, unsigned second);
// An instant as the machine's wall clock, "%Y-%m-%d %H:%M:%S"; none outside
// the calendar's range.
std::optional<std::string> format_local_time(std::int64_t epoch_ms);

}  // namespace mirbex::cron
