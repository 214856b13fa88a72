#pragma once
// How a job's words become its stored settings: a one-off local time or a
// cron expression from a schedule text, a cron schedule described as
// one-off turned into a single time, a chat target checked, and a
// conversation's settings read as the job's agent.

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mirbex/api_types/cron.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/cron/error.hpp"
#include "mirbex/cron/types.hpp"
#include "mirbex/db/models/conversation.hpp"

namespace mirbex::cron {

// "once:" + a local "%Y-%m-%d %H:%M:%S" or "%Y-%m-%d %H:%M" (blanks around
// allowed): its epoch milliseconds when the local time names one instant.
std::optional<std::int64_t> parse_once_schedule(std::string_view text);
// at for a one-off text, else cron with the whole text; the description
// always present.
api_types::cron::CronScheduleDto agent_schedule_dto(std::string_view schedule, std::string_view description);
// A cron schedule without a zone keeps the zone of the current cron schedule.
CronSchedule schedule_from_dto_with_existing_timezone(const api_types::cron::CronScheduleDto& dto,
                                                      const CronSchedule& current);
// A cron schedule whose description says once ("one-off", "once only", ...)
// becomes an at schedule at its next match; anything else is unchanged.
CronSchedule coerce_once_intent_quietly(CronSchedule schedule);
// The same, logging when it changed the form.
CronSchedule coerce_once_intent(CronSchedule schedule);
// The channel must be one of "lark", "weixin", "telegram", "dingtalk" and
// the chat id not blank.
std::expected<NotifyTarget, CronError> notify_target_from_dto(const api_types::cron::NotifyTargetDto& dto);
// The first non-empty string under one of the keys.
std::optional<std::string> get_string(const Json& value, std::initializer_list<std::string_view> keys);
// The conversation's agent as a job's agent config, with the conversation's
// type text.
std::pair<std::string, CronAgentConfig> build_agent_config_from_conversation(const db::ConversationRow& row);

}  // namespace mirbex::cron
