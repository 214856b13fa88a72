/*
 * Translates the outside forms of a scheduled job into the typed values the scheduler works with:
 * schedule text and DTOs, a notify target, and the agent settings kept in a conversation row. A
 * "once:" text becomes a fixed instant, while other schedule text is passed on as a cron
 * expression without being checked here. Two further functions look at a cron schedule's
 * description and turn it into a single firing when the wording says one-off. The agent settings
 * come from the row's JSON, with the provider and the row itself as fallbacks.
 */
#include "mirbex/cron/interpret.hpp"

#include <fmt/core.h>

#include "log.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/record_enum.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/unicode.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/context/session_context.hpp"
#include "mirbex/cron/schedule.hpp"

namespace mirbex::cron {

namespace {

// Reads exactly `width` digits at `pos`.
std::optional<unsigned> once_digits(std::string_view text, std::size_t& pos, std::size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Moves only after all digits have passed, so a failed read leaves `pos` where it was.
  pos += width;
  return value;
}

// Consumes `c` when it is the next character; at a mismatch or the end of the text `pos` stays
// put.
bool once_char(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

// Accepts "once:YYYY-MM-DD HH:MM" with optional ":SS"; "once: 2030-05-01 09:30" gives 09:30:00
// local time on that day. The caller gets the same empty result for text of another kind and for a
// malformed date.
std::optional<std::int64_t> parse_once_schedule(std::string_view text) {
  auto trimmed = common::trim_white_space(text);
  if (!trimmed.starts_with("once:")) return std::nullopt;
  const auto rest = common::trim_white_space(trimmed.substr(5));
  std::size_t pos = 0;
  const auto year = once_digits(rest, pos, 4);
  if (!year || !once_char(rest, pos, '-')) return std::nullopt;
  const auto month = once_digits(rest, pos, 2);
  if (!month || !once_char(rest, pos, '-')) return std::nullopt;
  const auto day = once_digits(rest, pos, 2);
  if (!day || !once_char(rest, pos, ' ')) return std::nullopt;
  const auto hour = once_digits(rest, pos, 2);
  if (!hour || !once_char(rest, pos, ':')) return std::nullopt;
  const auto minute = once_digits(rest, pos, 2);
  if (!minute) return std::nullopt;
  unsigned second = 0;
  // Whatever follows the minutes must be exactly ":SS" up to the end, so "09:30:5" and "09:30Z"
  // are refused.
  if (pos < rest.size()) {
    if (!once_char(rest, pos, ':')) return std::nullopt;
    const auto s = once_digits(rest, pos, 2);
    if (!s || pos != rest.size()) return std::nullopt;
    second = *s;
  }
  // The digits are not range-checked before this call; it refuses 30 February, hour 24, and local
  // times that a clock change skips or repeats.
  return local_wall_time_ms(static_cast<int>(*year), *month, *day, *hour, *minute, second);
}

// A "once:" text that does not parse falls through to the cron branch with its text unchanged.
// "once:2030-02-30 09:00" then has two fields, which parse_cron_expression rejects.
api_types::cron::CronScheduleDto agent_schedule_dto(std::string_view schedule, std::string_view description) {
  if (auto at = parse_once_schedule(schedule))
    return api_types::cron::CronScheduleAt{*at, std::string(description)};
  return api_types::cron::CronScheduleCron{std::string(schedule), std::nullopt, std::string(description)};
}

CronSchedule schedule_from_dto_with_existing_timezone(const api_types::cron::CronScheduleDto& dto,
                                                      const CronSchedule& current) {
  auto schedule = schedule_from_dto(dto);
  if (auto* cron = std::get_if<ScheduleCron>(&schedule); cron != nullptr && !cron->tz) {
    // An update that names no zone must not move the job to the local one. The old zone is kept
    // only when both schedules are cron; otherwise `tz` stays unset.
    if (const auto* old = std::get_if<ScheduleCron>(&current)) cron->tz = old->tz;
  }
  return schedule;
}

// Returns its argument unchanged unless it is a cron schedule whose description contains one of
// the words below. "0 9 * * *" described as "One-off reminder" at 08:00 becomes a ScheduleAt for
// 09:00 the same day.
CronSchedule coerce_once_intent_quietly(CronSchedule schedule) {
  auto* cron = std::get_if<ScheduleCron>(&schedule);
  if (cron == nullptr || !cron->description) return schedule;
  static constexpr std::string_view kOnceWords[] = {"一次性",  "仅一次",  "只响一次",
                                                    "one-off", "one off", "once only"};
  const auto lowered = common::unicode::to_lower(*cron->description);
  bool hit = false;
  for (auto word : kOnceWords) {
    if (lowered.find(common::unicode::to_lower(word)) != std::string::npos) {
      hit = true;
      break;
    }
  }
  if (!hit) return schedule;
  const auto next = compute_cron_next_run(cron->expr, cron->tz, common::now_ms());
  // Without a next run (bad expression, unknown zone, no match left) there is no instant to fix,
  // so the cron schedule stays.
  if (!next) return schedule;
  return ScheduleAt{*next, cron->description};
}

CronSchedule coerce_once_intent(CronSchedule schedule) {
  const auto* cron = std::get_if<ScheduleCron>(&schedule);
  if (cron == nullptr) return schedule;
  // Copied before the move below, since `cron` points into `schedule`. As a schedule that is not
  // cron has already returned, a ScheduleAt in the result can only come from the conversion.
  const std::string expr = cron->expr;
  const std::string description = cron->description.value_or("");
  auto result = coerce_once_intent_quietly(std::move(schedule));
  if (std::holds_alternative<ScheduleAt>(result))
    logger()->warn(
        "cron expression described as one-off; scheduling it to fire only once expr={} description={}", expr,
        description);
  return result;
}

std::expected<NotifyTarget, CronError> notify_target_from_dto(const api_types::cron::NotifyTargetDto& dto) {
  if (dto.plugin_id != "lark" && dto.plugin_id != "weixin" && dto.plugin_id != "telegram" &&
      dto.plugin_id != "dingtalk")
    return std::unexpected(
        CronError(CronError::Kind::InvalidNotifyTarget,
                  fmt::format("unsupported channel '{}' (supported: telegram, lark, dingtalk, weixin)",
                              common::text::quoted_start(dto.plugin_id))));
  if (common::is_blank(dto.chat_id))
    return std::unexpected(CronError(CronError::Kind::InvalidNotifyTarget, "recipient chat_id is empty"));
  return NotifyTarget{dto.plugin_id, dto.chat_id, dto.label};
}

// Returns the first key that holds a non-empty string. A key with another type or an empty string
// counts as absent, so {"agent_name": "", "agentName": "Ada"} still gives "Ada".
std::optional<std::string> get_string(const Json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  for (auto key : keys) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return std::nullopt;
}

std::pair<std::string, CronAgentConfig> build_agent_config_from_conversation(const db::ConversationRow& row) {
  auto parsed = common::json::parse(row.extra);
  // Unparsable JSON is treated as an empty object, so the config is then built from the provider
  // and the row alone.
  const Json extra = parsed ? std::move(*parsed) : Json::object();
  const auto provider = conversation::context::provider_model_from_conversation_row(row);
  CronAgentConfig config;
  const auto extra_backend = get_string(extra, {"backend"});
  // The order of preference depends on the row type: "mirbex" rows take the provider id before the
  // stored backend, others the stored backend before the provider id.
  if (row.type == "mirbex") {
    config.backend = !provider.provider_id.empty() ? provider.provider_id : extra_backend.value_or("mirbex");
  } else {
    config.backend =
        extra_backend ? *extra_backend : (!provider.provider_id.empty() ? provider.provider_id : row.type);
  }
  const auto preset = get_string(extra, {"preset_assistant_id", "presetAssistantId"});
  const auto custom = get_string(extra, {"custom_agent_id", "customAgentId"});
  if (preset) {
    config.is_preset = true;
    config.preset_agent_type = config.backend;
  }
  // An explicit custom agent id wins over the preset id, though `is_preset` stays set when both
  // are present.
  if (custom)
    config.custom_agent_id = custom;
  else if (preset)
    config.custom_agent_id = preset;
  // A known type other than Acp gets "yolo" whatever its backend. Acp rows and rows whose type is
  // not recognised are decided by backend name.
  const auto type = common::record::from_string<common::AgentType>(row.type);
  if (type && *type != common::AgentType::Acp) {
    config.mode = "yolo";
  } else if (config.backend == "codex") {
    config.mode = "agent-full-access";
  } else if (config.backend == "claude" || config.backend == "codebuddy") {
    config.mode = "bypassPermissions";
  } else if (config.backend == "hermes") {
    config.mode = "default";
  } else if (config.backend == "cursor") {
    config.mode = "agent";
  } else if (config.backend == "opencode") {
    config.mode = "build";
  } else {
    config.mode = "yolo";
  }
  config.name = get_string(extra, {"agent_name", "agentName"}).value_or(row.name);
  config.cli_path = get_string(extra, {"cli_path", "cliPath"});
  if (!config.cli_path) {
    if (auto gateway = extra.find("gateway"); gateway != extra.end() && gateway->is_object()) {
      auto it = gateway->find("cli_path");
      // The second spelling is tried only when the first key is absent, not when it holds
      // something other than a string.
      if (it == gateway->end()) it = gateway->find("cliPath");
      if (it != gateway->end() && it->is_string()) config.cli_path = it->get<std::string>();
    }
  }
  config.model_id = get_string(extra, {"current_model_id", "currentModelId"});
  // The stored model id wins; the provider's is used only when a provider id is known, with
  // `use_model` before `model`.
  if (!config.model_id && !provider.provider_id.empty()) {
    if (provider.use_model)
      config.model_id = provider.use_model;
    else if (!provider.model.empty())
      config.model_id = provider.model;
  }
  config.workspace = get_string(extra, {"workspace"});
  return {row.type, std::move(config)};
}

}  // namespace mirbex::cron
