/*
 * Parses cron expressions into bit sets, validates schedules and finds the next instant at which
 * one fires. Expression text is normalised to at least a seconds field, split, and parsed field by
 * field into a CronExpression. The search then runs in two layers: one walks local wall-clock time
 * to a match, the other maps that match to an instant and settles skipped and repeated local
 * times. The validating functions return the reason for a failure, while the computing ones return
 * only an empty result. The last functions convert between local wall time and epoch milliseconds.
 */
#include "mirbex/cron/schedule.hpp"

#include <date/date.h>
#include <fmt/core.h>

#include <array>
#include <chrono>
#include <exception>
#include <vector>

#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "time_zones.hpp"

namespace mirbex::cron {

namespace {

using namespace std::chrono_literals;
using time_zones::LocalSeconds;
using time_zones::SysSeconds;

// Year 1970 is bit 0 of CronExpression::years, so that set must hold 2099 - 1970 + 1 = 130 bits.
// Widening the range also means adjusting the limits on `now_ms` in next_cron_match.
constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2099;

// The returned views point into `text`, which must outlive them. `start` is npos while no field is
// open, so runs of white space produce no empty fields.
std::vector<std::string_view> split_cron_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    // Works on code points, so white space longer than one byte also separates fields; bytes that
    // do not decode count as part of a field.
    const auto step = common::text::decode_utf8(text, pos);
    const bool space = step.ok && common::is_white_space(step.code_point);
    if (space && start != std::string_view::npos) {
      fields.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    // Always moves on by at least one byte, or a decode step of length 0 would loop forever.
    pos += step.length == 0 ? 1 : step.length;
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

// Describes one field for the parser; `min` and `max` are both inclusive.
struct CronFieldSpec {
  std::string_view name;
  int min;
  int max;
  const std::string_view* names;  // names[i] is the value min + i (or null)
  // May be smaller than the number of values: day of week runs 0-7 but has 7 names, as 7 is only a
  // second number for Sunday.
  std::size_t name_count;
  bool question_mark;  // "?" allowed
};

// The order gives the value: MAR has index 2 and the month field starts at 1, so it means 3.
constexpr std::string_view kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                            "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::string_view kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// Reads one name or number, names in either ASCII case. Signs are refused, and so is the empty
// text left by a range such as "5-".
std::expected<int, std::string> cron_field_value(std::string_view text, const CronFieldSpec& spec) {
  if (text.empty()) return std::unexpected(fmt::format("empty value in field '{}'", spec.name));
  if (spec.names != nullptr) {
    const auto lower = common::text::ascii_lower(text);
    for (std::size_t i = 0; i < spec.name_count; ++i)
      if (common::text::ascii_lower(spec.names[i]) == lower) return spec.min + static_cast<int>(i);
  }
  int value = 0;
  for (char c : text) {
    // The size check comes before the multiplication, so `value` never exceeds 1,000,009 and a
    // long run of digits cannot overflow.
    if (c < '0' || c > '9' || value > 100000)
      return std::unexpected(fmt::format("invalid value '{}' in field '{}'", text, spec.name));
    value = value * 10 + (c - '0');
  }
  if (value < spec.min || value > spec.max)
    return std::unexpected(
        fmt::format("value {} out of range {}-{} in field '{}'", value, spec.min, spec.max, spec.name));
  return value;
}

// The allowed values of one field as flags over min..max; `any` tells "*"
// or "?" alone.
std::expected<std::vector<bool>, std::string> parse_cron_field(std::string_view text,
                                                               const CronFieldSpec& spec, bool& any) {
  std::vector<bool> allowed(static_cast<std::size_t>(spec.max - spec.min + 1), false);
  any = text == "*" || (spec.question_mark && text == "?");
  std::size_t pos = 0;
  // `<=` lets a trailing comma be seen: for "1," the second round starts at the end, finds an
  // empty part and fails. Empty text fails the same way.
  while (pos <= text.size()) {
    const auto comma = text.find(',', pos);
    const auto part =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (part.empty()) return std::unexpected(fmt::format("empty list item in field '{}'", spec.name));
    auto range = part;
    int step = 1;
    bool stepped = false;
    if (const auto slash = part.find('/'); slash != std::string_view::npos) {
      const auto step_text = part.substr(slash + 1);
      range = part.substr(0, slash);
      int parsed = 0;
      if (step_text.empty() || step_text.size() > 4)
        return std::unexpected(fmt::format("invalid step '{}' in field '{}'", step_text, spec.name));
      for (char c : step_text) {
        if (c < '0' || c > '9')
          return std::unexpected(fmt::format("invalid step '{}' in field '{}'", step_text, spec.name));
        parsed = parsed * 10 + (c - '0');
      }
      if (parsed == 0) return std::unexpected(fmt::format("step 0 in field '{}'", spec.name));
      step = parsed;
      stepped = true;
    }
    int first = spec.min;
    int last = spec.max;
    if (range == "*" || (spec.question_mark && range == "?")) {
      // the whole field
    } else {
      const auto dash = range.find('-');
      auto from = cron_field_value(range.substr(0, dash), spec);
      if (!from) return std::unexpected(std::move(from.error()));
      first = *from;
      if (dash != std::string_view::npos) {
        auto to = cron_field_value(range.substr(dash + 1), spec);
        if (!to) return std::unexpected(std::move(to.error()));
        last = *to;
        // Ranges do not wrap around, so "FRI-MON" (5-1) is an error.
        if (last < first)
          return std::unexpected(
              fmt::format("range {}-{} runs backwards in field '{}'", first, last, spec.name));
      } else if (!stepped) {
        // A lone value selects itself. With a step it runs on to the field's maximum instead:
        // "5/15" in minutes gives 5, 20, 35 and 50.
        last = first;
      }
    }
    for (int v = first; v <= last; v += step) allowed[static_cast<std::size_t>(v - spec.min)] = true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return allowed;
}

// Flag i stands for value i + min and lands in bit i + min - offset. For months, flag 2 goes to
// bit 3; for years, where offset equals min, 2030 goes to bit 60. bitset::set throws if the bit
// does not fit.
template <std::size_t N>
void copy_cron_flags(const std::vector<bool>& flags, int min, std::bitset<N>& out, int offset = 0) {
  for (std::size_t i = 0; i < flags.size(); ++i)
    if (flags[i]) out.set(static_cast<std::size_t>(static_cast<int>(i) + min - offset));
}

// Both bounds are inclusive. `from` may lie past `last`, as when hour 23 asks from 24; the result
// is then -1.
template <std::size_t N>
int next_set_bit(const std::bitset<N>& bits, int from, int last) {
  for (int i = from; i <= last; ++i)
    if (bits.test(static_cast<std::size_t>(i))) return i;
  return -1;
}

// When both day fields are restricted, either one is enough: "0 0 13 * FRI" fires on each 13th and
// also on each Friday. If only one is restricted, that one decides.
bool cron_day_matches(const CronExpression& e, const date::year_month_day& ymd) {
  const bool dom = e.days_of_month.test(static_cast<unsigned>(ymd.day()));
  const bool dow = e.days_of_week.test(date::weekday(date::sys_days(ymd)).c_encoding());
  if (e.dom_any && e.dow_any) return true;
  if (e.dom_any) return dow;
  if (e.dow_any) return dom;
  return dom || dow;
}

// The first local wall-clock time at or after `from` that the expression
// matches; none past the last year.
std::optional<LocalSeconds> next_local_match(const CronExpression& e, LocalSeconds from) {
  // Each round checks from year down to second and, at the first unit that fails, jumps to the
  // start of its next candidate and begins again, as the jump may have changed a larger unit. With
  // "0 30 9 * * *" from 10:15:00, `t` goes to 00:00 the next day, then 09:00, then 09:30:00, which
  // matches.
  LocalSeconds t = from;
  for (int guard = 0; guard < 200000; ++guard) {
    const auto day = date::floor<date::days>(t);
    const date::year_month_day ymd(day);
    const int y = static_cast<int>(ymd.year());
    // Also ends the search for dates that never come, such as 30 February; the guard on the loop
    // is only a second limit.
    if (y > kLastYear) return std::nullopt;
    if (y < kFirstYear) {
      t = LocalSeconds(date::local_days(date::year(kFirstYear) / 1 / 1));
      continue;
    }
    if (!e.years.test(static_cast<std::size_t>(y - kFirstYear))) {
      const int ny = next_set_bit(e.years, y - kFirstYear + 1, kLastYear - kFirstYear);
      if (ny < 0) return std::nullopt;
      t = LocalSeconds(date::local_days(date::year(ny + kFirstYear) / 1 / 1));
      continue;
    }
    const int mo = static_cast<int>(static_cast<unsigned>(ymd.month()));
    if (!e.months.test(static_cast<std::size_t>(mo))) {
      const int nm = next_set_bit(e.months, mo + 1, 12);
      // With no month left the search goes to 1 January of the next year; past 2099 the check at
      // the top of the loop ends it.
      t = nm < 0 ? LocalSeconds(date::local_days(date::year(y + 1) / 1 / 1))
                 : LocalSeconds(date::local_days(date::year(y) / nm / 1));
      continue;
    }
    if (!cron_day_matches(e, ymd)) {
      // Goes one day at a time, because day of month and day of week combine and no single bit set
      // gives the next match.
      t = LocalSeconds(day + date::days(1));
      continue;
    }
    const date::hh_mm_ss tod(t - day);
    const int h = static_cast<int>(tod.hours().count());
    const int mi = static_cast<int>(tod.minutes().count());
    const int s = static_cast<int>(tod.seconds().count());
    if (!e.hours.test(static_cast<std::size_t>(h))) {
      const int nh = next_set_bit(e.hours, h + 1, 23);
      t = nh < 0 ? LocalSeconds(day + date::days(1)) : LocalSeconds(day) + std::chrono::hours(nh);
      continue;
    }
    if (!e.minutes.test(static_cast<std::size_t>(mi))) {
      const int nmi = next_set_bit(e.minutes, mi + 1, 59);
      // h + 1 may be 24, which simply carries over to midnight of the next day; minute 60 below
      // carries in the same way.
      t = nmi < 0 ? LocalSeconds(day) + std::chrono::hours(h + 1)
                  : LocalSeconds(day) + std::chrono::hours(h) + std::chrono::minutes(nmi);
      continue;
    }
    if (!e.seconds.test(static_cast<std::size_t>(s))) {
      const int ns = next_set_bit(e.seconds, s + 1, 59);
      t = ns < 0 ? LocalSeconds(day) + std::chrono::hours(h) + std::chrono::minutes(mi + 1)
                 : LocalSeconds(day) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                       std::chrono::seconds(ns);
      continue;
    }
    return t;
  }
  return std::nullopt;
}

}  // namespace

// Five fields get a leading seconds field of 0, so "30 9 * * *" becomes "0 30 9 * * *". Any other
// count is only trimmed, not refused here.
std::string normalize_cron_expr(std::string_view expr) {
  const auto trimmed = common::trim_white_space(expr);
  if (split_cron_fields(trimmed).size() == 5) return "0 " + std::string(trimmed);
  return std::string(trimmed);
}

std::expected<CronExpression, std::string> parse_cron_expression(std::string_view expr) {
  const auto normalized = normalize_cron_expr(expr);
  // These views point into `normalized`, which therefore has to stay alive until the loop is done.
  const auto fields = split_cron_fields(normalized);
  if (fields.size() != 6 && fields.size() != 7)
    return std::unexpected(fmt::format("expected 5, 6 or 7 fields, found {}", fields.size()));
  // The position in this table is both the order of the fields in the text and the case number in
  // the switch below; they must change together.
  static constexpr CronFieldSpec kSpecs[] = {
      {"seconds", 0, 59, nullptr, 0, false},
      {"minutes", 0, 59, nullptr, 0, false},
      {"hours", 0, 23, nullptr, 0, false},
      {"day of month", 1, 31, nullptr, 0, true},
      {"month", 1, 12, kMonthNames, 12, false},
      {"day of week", 0, 7, kDayNames, 7, true},
      {"year", kFirstYear, kLastYear, nullptr, 0, false},
  };
  CronExpression out;
  bool any = false;
  for (std::size_t i = 0; i < 7; ++i) {
    // Only the year can be missing at this point, and a missing year means every year.
    const std::string_view text = i < fields.size() ? fields[i] : std::string_view("*");
    auto flags = parse_cron_field(text, kSpecs[i], any);
    if (!flags) return std::unexpected(std::move(flags.error()));
    switch (i) {
      case 0:
        copy_cron_flags(*flags, 0, out.seconds);
        break;
      case 1:
        copy_cron_flags(*flags, 0, out.minutes);
        break;
      case 2:
        copy_cron_flags(*flags, 0, out.hours);
        break;
      case 3:
        copy_cron_flags(*flags, 1, out.days_of_month);
        // Each parse_cron_field call overwrites `any`, so it has to be saved before the next field
        // is read.
        out.dom_any = any;
        break;
      case 4:
        copy_cron_flags(*flags, 1, out.months);
        break;
      case 5:
        // Folds 7 onto 0, so both mean Sunday: "5-7" sets bits 5, 6 and 0.
        for (std::size_t v = 0; v < flags->size(); ++v)
          if ((*flags)[v]) out.days_of_week.set(v % 7);
        out.dow_any = any;
        break;
      default:
        copy_cron_flags(*flags, kFirstYear, out.years, kFirstYear);
        break;
    }
  }
  return out;
}

// Same parse, but the error is a CronError whose text starts with the expression itself.
std::expected<CronExpression, CronError> validate_cron_expression(std::string_view expr) {
  auto parsed = parse_cron_expression(expr);
  if (!parsed)
    return std::unexpected(
        CronError(CronError::Kind::InvalidCronExpression, fmt::format("{}: {}", expr, parsed.error())));
  return std::move(*parsed);
}

bool is_known_time_zone(std::string_view name) { return time_zones::find_zone(name) != nullptr; }

// Checks intervals and cron schedules. A ScheduleAt passes as it is, even when its instant is
// already past.
std::expected<void, CronError> validate_schedule(const CronSchedule& schedule) {
  if (const auto* every = std::get_if<ScheduleEvery>(&schedule)) {
    if (every->every_ms <= 0)
      return std::unexpected(CronError::invalid_field(CronError::Kind::InvalidSchedule, "schedule.every_ms",
                                                      "every_ms must be positive"));
    return {};
  }
  if (const auto* cron = std::get_if<ScheduleCron>(&schedule)) {
    // A blank expression is accepted, and its zone is not looked at; compute_next_run gives no
    // next run for it.
    if (common::is_blank(cron->expr)) return {};
    auto parsed = validate_cron_expression(cron->expr);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (cron->tz && !is_known_time_zone(*cron->tz))
      return std::unexpected(CronError(CronError::Kind::InvalidTimezone, *cron->tz));
  }
  return {};
}

// Returns the first match strictly later than `now_ms`. An unknown zone name gives no result
// rather than falling back to the local zone, which is used only when `tz` is unset.
std::optional<std::int64_t> next_cron_match(const CronExpression& expression,
                                            const std::optional<std::string>& tz, std::int64_t now_ms) {
  const date::time_zone* zone = tz ? time_zones::find_zone(*tz) : time_zones::local_zone();
  if (zone == nullptr) return std::nullopt;
  // Years 1970..2099 only: anything outside has no match.
  if (now_ms < -86'400'000LL * 366 || now_ms > 4'200'000'000'000LL) return std::nullopt;
  try {
    // The first whole second after now.
    const std::int64_t first_second = (now_ms >= 0 ? now_ms / 1000 : (now_ms - 999) / 1000) + 1;
    // The present second is not searched again: 2000 ms starts at second 3 and 1500 ms at second
    // 2. Negative times round down first, so -500 ms starts at second 0.
    auto start = time_zones::to_local(*zone, SysSeconds(std::chrono::seconds(first_second)));
    if (!start) return std::nullopt;
    LocalSeconds from = *start;
    for (int guard = 0; guard < 100000; ++guard) {
      const auto local = next_local_match(expression, from);
      if (!local) return std::nullopt;
      const auto found = time_zones::info_at(*zone, *local);
      if (!found) return std::nullopt;
      const auto& info = *found;
      // If clocks jump from 02:00 to 03:00, a job for 02:30 fires at the moment of the jump. If
      // 01:30 occurs twice, the offset before the change applies and the job fires only the first
      // time.
      SysSeconds instant;
      if (info.result == date::local_info::nonexistent)
        instant = info.first.end;  // the end of the gap: the skipped time fires once there
      else
        instant = SysSeconds(local->time_since_epoch()) - info.first.offset;  // the first occurrence
      const std::int64_t ms = instant.time_since_epoch().count() * 1000;
      // Can fail while the clock is in the second pass of a repeated hour: the local match then
      // maps to its first occurrence, which is already behind.
      if (ms > now_ms) return ms;
      // Already past: the repeat of a time that fired, or a gap now behind.
      LocalSeconds next = *local + std::chrono::seconds(1);
      if (info.result == date::local_info::nonexistent) {
        const auto after_gap = time_zones::to_local(*zone, info.first.end);
        if (!after_gap) return std::nullopt;
        // Leaves the gap in one step. Each second inside it maps to the same instant, so an
        // every-second expression would otherwise try up to 3600 of them in a one-hour gap.
        if (*after_gap > next) next = *after_gap;
      }
      from = next;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::nullopt;
}

// Gives the same empty result for a bad expression, an unknown zone and no further match; use
// validate_schedule where the reason matters.
std::optional<std::int64_t> compute_cron_next_run(std::string_view expr, const std::optional<std::string>& tz,
                                                  std::int64_t now_ms) {
  auto parsed = parse_cron_expression(expr);
  if (!parsed) return std::nullopt;
  return next_cron_match(*parsed, tz, now_ms);
}

std::optional<std::int64_t> compute_next_run(const CronSchedule& schedule, std::int64_t now_ms) {
  // Returned even when it lies before `now_ms`, so the caller has to compare.
  if (const auto* at = std::get_if<ScheduleAt>(&schedule)) return at->at_ms;
  if (const auto* every = std::get_if<ScheduleEvery>(&schedule)) {
    // The limit is tested by subtraction, because the sum itself could overflow. With now at 1,000
    // and an interval of 60,000 the result is 61,000.
    if (every->every_ms <= 0 || every->every_ms > INT64_MAX - now_ms) return std::nullopt;
    return now_ms + every->every_ms;
  }
  const auto& cron = std::get<ScheduleCron>(schedule);
  return compute_cron_next_run(cron.expr, cron.tz, now_ms);
}

}  // namespace mirbex::cron

namespace mirbex::cron {

// Stricter than next_cron_match: a local time that a clock change skips or repeats is refused
// instead of being moved or settled on one occurrence.
std::optional<std::int64_t> local_wall_time_ms(int year, unsigned month, unsigned day, unsigned hour,
                                               unsigned minute, unsigned second) {
  const date::year_month_day ymd{date::year(year), date::month(month), date::day(day)};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const date::time_zone* zone = time_zones::local_zone();
  if (zone == nullptr) return std::nullopt;
  try {
    const LocalSeconds local = LocalSeconds(date::local_days(ymd)) + std::chrono::hours(hour) +
                               std::chrono::minutes(minute) + std::chrono::seconds(second);
    const auto info = time_zones::info_at(*zone, local);
    if (!info || info->result != date::local_info::unique) return std::nullopt;
    // Local time minus the zone's offset gives the instant: 09:30 at an offset of +2 hours is
    // 07:30 UTC.
    return (SysSeconds(local.time_since_epoch()) - info->first.offset).time_since_epoch().count() * 1000;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> format_local_time(std::int64_t epoch_ms) {
  // The years 1 to 9999.
  constexpr std::int64_t kLimitMs = 253'402'300'799'000;
  if (epoch_ms < -62'135'596'800'000 || epoch_ms > kLimitMs) return std::nullopt;
  const date::time_zone* zone = time_zones::local_zone();
  if (zone == nullptr) return std::nullopt;
  try {
    // Rounds down, not towards zero, so -1 ms shows as 23:59:59 of the day before in a zone at
    // UTC.
    const auto instant = date::floor<std::chrono::seconds>(
        date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(epoch_ms)));
    const auto local = time_zones::to_local(*zone, instant);
    if (!local) return std::nullopt;
    return date::format("%Y-%m-%d %H:%M:%S", *local);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace mirbex::cron
