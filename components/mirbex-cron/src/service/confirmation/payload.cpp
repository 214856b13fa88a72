// The card payload, the field checks of agent commands, a card's schedule
// facts, the decision record and the agent's answer.

#include <fmt/core.h>

#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/cron/confirmation.hpp"
#include "mirbex/cron/interpret.hpp"
#include "mirbex/cron/schedule.hpp"

namespace mirbex::cron {

// `by` has no default, so a tag without it does not read. `device` is left out of the written text
// when it holds nothing, so a Desktop tag carries `by` alone.
MIRBEX_RECORD(DecidedByTag, MIRBEX_FIELD(by), MIRBEX_FIELD(device).default_none().omit_when_none());

// `cron_job_id` and `decided_by` are left out of the text when they hold nothing.
// `permission_mode` and `next_run_at` default to none on reading but do not have that omission, so
// the two pairs differ in the written form. Payloads without `schedule_kind` or `runs_unattended`
// still read, with the default value of the field's type.
MIRBEX_RECORD(ConfirmationPayload, MIRBEX_FIELD(confirmation),
              MIRBEX_FIELD(cron_job_id).default_none().omit_when_none(), MIRBEX_FIELD(name),
              MIRBEX_FIELD(schedule), MIRBEX_FIELD(schedule_description), MIRBEX_FIELD(message),
              MIRBEX_FIELD(permission_mode).default_none(), MIRBEX_FIELD(schedule_kind).default_value(),
              MIRBEX_FIELD(next_run_at).default_none(), MIRBEX_FIELD(runs_unattended).default_value(),
              MIRBEX_FIELD(decided_by).default_none().omit_when_none());

// A System decision yields nullopt, so a card it settles gets no tag. The device id is copied
// whole here; `as_shown` is what shortens it.
std::optional<DecidedByTag> DecidedByTag::of(const conversation::DecidedBy& decider) {
  using K = conversation::DecidedBy::Kind;
  switch (decider.kind) {
    case K::Desktop:
      return DecidedByTag{DecidedByKind::Desktop, std::nullopt};
    case K::Device:
      return DecidedByTag{DecidedByKind::Device, decider.device_id};
    case K::System:
      break;
  }
  return std::nullopt;
}

// A text that does not read as a payload gives nullopt, and the reason of the failure is dropped.
std::optional<ConfirmationPayload> read_confirmation_payload(std::string_view text) {
  auto payload = common::record::read_text<ConfirmationPayload>(text);
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

std::string write_confirmation_payload(const ConfirmationPayload& payload) {
  return common::record::write_text(payload);
}

namespace {

std::expected<void, CronError> invalid(std::string text) {
  return std::unexpected(CronError(CronError::Kind::InvalidRequest, std::move(text)));
}

// Counts characters, not bytes, and the limit itself still fits: a name of 120 two-byte letters is
// 240 bytes but 120 characters, and passes a limit of 120.
std::expected<void, CronError> check_length(std::string_view field, std::string_view value,
                                            std::size_t limit) {
  const auto length = common::text::utf8_length(value);
  if (length <= limit) return {};
  return invalid(
      fmt::format("{} is too long ({} characters, limit {}). Shorten it and send the command again.", field,
                  length, limit));
}

// Looks for the tab, line feed and carriage return that `check_visible` lets through. A field that
// must be one clean line therefore needs both checks.
std::expected<void, CronError> check_single_line(std::string_view field, std::string_view value) {
  if (value.find_first_of("\t\n\r") == std::string_view::npos) return {};
  return invalid(fmt::format(
      "{} must be a single line: it contains a line break or a tab. Put it on one line and send the command "
      "again.",
      field));
}

}  // namespace

// True means the character is refused. U+200C and U+200D are not in the set, so text that joins
// letters or emoji with them passes.
bool is_refused_invisible(char32_t c) {
  // This branch settles the whole range up to 0x1F: 0x09, 0x0A and 0x0D give false, the rest true.
  if (c <= 0x1F) return c != 0x09 && c != 0x0A && c != 0x0D;
  if (c >= 0x7F && c <= 0x9F) return true;
  switch (c) {
    case 0x00AD:
    case 0x061C:
    case 0x115F:
    case 0x1160:
    case 0x180E:
    case 0x200B:
    case 0x2028:
    case 0x2029:
    case 0x2800:
    case 0x3164:
    case 0xFEFF:
    case 0xFFA0:
      return true;
    default:
      break;
  }
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB) ||
         (c >= 0xE0000 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

std::expected<void, CronError> check_visible(std::string_view field, std::string_view value) {
  for (std::size_t pos = 0; pos < value.size();) {
    // The walk goes by code point, so a refused character of several bytes is met as one value and
    // its bytes are not tested singly.
    const auto step = common::text::decode_utf8(value, pos);
    if (step.ok && is_refused_invisible(step.code_point))
      return invalid(fmt::format(
          "{} contains an invisible or control character that is not allowed. Remove it and send the "
          "command again.",
          field));
    // Moves on by one byte at least; with a step of length 0 the loop would stay at the same
    // position for ever.
    pos += step.length == 0 ? 1 : step.length;
  }
  return {};
}

// The first fault found is the one returned, and lengths are looked at before contents. The name
// and the schedule must be one line; the schedule description and the message may hold line breaks
// and tabs.
std::expected<void, CronError> check_fields(std::string_view name, std::string_view schedule,
                                            std::string_view schedule_description, std::string_view message) {
  if (auto r = check_length("name", name, kMaxJobNameChars); !r) return r;
  if (auto r = check_length("schedule_description", schedule_description, kMaxScheduleDescriptionChars); !r)
    return r;
  if (auto r = check_length("message", message, kMaxMessageChars); !r) return r;
  if (auto r = check_single_line("name", name); !r) return r;
  if (auto r = check_visible("name", name); !r) return r;
  if (auto r = check_single_line("schedule", schedule); !r) return r;
  if (auto r = check_visible("schedule", schedule); !r) return r;
  if (auto r = check_visible("schedule_description", schedule_description); !r) return r;
  return check_visible("message", message);
}

ScheduleFacts schedule_facts(const CronSchedule& schedule, const std::optional<std::string>& permission_mode,
                             std::int64_t now_ms) {
  const bool mode = permission_mode.has_value();
  if (const auto* at = std::get_if<ScheduleAt>(&schedule)) return {"once", at->at_ms, mode};
  if (const auto* every = std::get_if<ScheduleEvery>(&schedule)) {
    std::optional<std::int64_t> next;
    // The bound is tested by subtraction, since the sum itself could overflow. With now 1000 and
    // an interval of 60000 the next run is 61000; an interval of 0 or less gives no next run.
    if (every->every_ms > 0 && now_ms <= std::numeric_limits<std::int64_t>::max() - every->every_ms)
      next = now_ms + every->every_ms;
    return {"every", next, mode};
  }
  const auto& cron = std::get<ScheduleCron>(schedule);
  // A cron schedule with a blank expression is the manual kind: no next run, and false for the
  // last fact even when a permission mode is set.
  if (common::is_blank(cron.expr)) return {"manual", std::nullopt, false};
  return {"cron", compute_cron_next_run(cron.expr, cron.tz, now_ms), mode};
}

ScheduleFacts schedule_facts(const CronSchedule& schedule,
                             const std::optional<std::string>& permission_mode) {
  return schedule_facts(schedule, permission_mode, common::now_ms());
}

// Works on its own copy, so the caller's decider keeps the full id. An id `a1b2c3d4e5f6` comes
// back as `a1b2c3d4`. The new string is built before it is assigned, so the source is not
// overwritten while it is being read.
conversation::DecidedBy as_shown(conversation::DecidedBy decider) {
  if (decider.kind == conversation::DecidedBy::Kind::Device)
    decider.device_id = std::string(common::text::utf8_first_chars(decider.device_id, 8));
  return decider;
}

conversation::CronCommandResult command_result(std::expected<std::string, CronError> outcome) {
  if (outcome) return {true, std::move(*outcome)};
  return {false, outcome.error().to_string()};
}

// Nullopt covers two cases: the text is no one-off schedule, or its time is still within the grace
// period. A time exactly kConfirmationGraceMs before now still counts as in time.
std::optional<std::int64_t> expired_once_time(std::string_view schedule, std::int64_t now_ms) {
  const auto at = parse_once_schedule(schedule);
  if (at && *at < now_ms - kConfirmationGraceMs) return at;
  return std::nullopt;
}

}  // namespace mirbex::cron
