/*
 * Gives a cron failure its two outward forms: a line of text and the API error a route answers
 * with. Both are chosen by the stored kind, which also tells which other member holds the detail:
 * the text, the run time, or a wrapped conversation or database error. The constructors here set
 * the kind and the wrapped error together, and both conversions rely on that when they dereference
 * the wrapped error without a check.
 */
#include "mirbex/cron/error.hpp"

#include <fmt/core.h>

#include "mirbex/common/error.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::cron {

// The text stays empty because neither conversion reads it for this kind. The time reaches the
// client through to_api_error alone; to_string gives a fixed sentence without it.
CronError CronError::confirmation_expired(std::int64_t run_at_ms) {
  CronError error(Kind::ConfirmationExpired, {});
  error.run_at_ms_ = run_at_ms;
  return error;
}

// The error is kept whole, not flattened to text, so that to_api_error can hand over to the
// conversation error's own mapping.
CronError::CronError(conversation::ConversationError error) : kind_(Kind::Conversation) {
  conversation_.emplace(std::move(error));
}

CronError::CronError(db::DbError error) : kind_(Kind::Database) { db_.emplace(std::move(error)); }

// Unlike the wrapping constructor, this translates a failed creation into cron kinds. The three
// named cases keep just the path or assistant id as text, because to_api_error passes that bare
// value on to the matching API error.
CronError CronError::from_conversation_create(conversation::ConversationError error) {
  using K = conversation::ConversationError::Kind;
  switch (error.kind()) {
    case K::WorkspacePathUnavailable:
      return {Kind::WorkspacePathUnavailable, error.path()};
    case K::WorkspacePathRuntimeUnavailable:
      return {Kind::WorkspacePathRuntimeUnavailable, error.path()};
    case K::AssistantRevoked:
      return {Kind::AssistantUnavailable, error.assistant_id()};
    default:
      // Any other kind survives as text only, so its own API mapping no longer applies: an error
      // reading "x" becomes "create conversation: x".
      return scheduler(fmt::format("create conversation: {}", error.to_string()));
  }
}

std::string CronError::to_string() const {
  switch (kind_) {
    case Kind::JobNotFound:
      return "Cron job not found: " + text_;
    case Kind::JobUnreadable:
      return fmt::format("cron job '{}' is unreadable", text_);
    case Kind::InvalidSchedule:
      return "Invalid schedule: " + text_;
    case Kind::InvalidCronExpression:
      return "Invalid cron expression: " + text_;
    case Kind::InvalidExecutionMode:
      return "Invalid execution mode: " + text_;
    case Kind::InvalidCreatedBy:
      return "Invalid created-by value: " + text_;
    case Kind::InvalidJobStatus:
      return "Invalid job status: " + text_;
    case Kind::InvalidTimezone:
      return "Invalid timezone: " + common::text::quoted_start(text_);
    case Kind::InvalidSkillContent:
      return "Invalid skill content: " + text_;
    case Kind::InvalidAgentConfig:
      return "Invalid agent config: " + text_;
    case Kind::InvalidNotifyTarget:
      return "Invalid notify target: " + text_;
    case Kind::InvalidRequest:
      return "Invalid cron request: " + text_;
    case Kind::ConfirmationNotPending:
      return "Cron confirmation is not pending: " + text_;
    case Kind::ConfirmationExpired:
      return "The one-off time requested for this cron job has already passed. Ask the assistant to "
             "schedule it again with a new time.";
    case Kind::AssistantUnavailable:
      return common::assistant_unavailable_message(text_);
    case Kind::Scheduler:
      return "Scheduler error: " + text_;
    case Kind::WorkspacePathUnavailable:
      return "Workspace path is unavailable: " + text_;
    case Kind::WorkspacePathRuntimeUnavailable:
      return "Workspace path is unavailable during execution: " + text_;
    case Kind::Conversation:
      return conversation_->to_string();
    case Kind::Database:
      return db_->to_string();
    case Kind::Json:
      return "JSON error: " + text_;
  }
  // Reached only if kind_ matches no case. The switch has no default label, so a compiler can warn
  // when a new kind is left out.
  return text_;
}

// Several kinds send the bare text_ without the prefix that to_string adds: for a missing job "j1"
// the API error gets "j1", while to_string gives "Cron job not found: j1".
common::ApiError CronError::to_api_error() const {
  using common::ApiError;
  switch (kind_) {
    case Kind::JobNotFound:
      return ApiError::NotFound(text_);
    // What the job list says of it (it leaves it out): no server fault.
    case Kind::JobUnreadable:
      return ApiError::UnprocessableEntity(to_string());
    // An expression that does not parse is the schedule's.
    case Kind::InvalidCronExpression:
      return ApiError::InvalidField(field_.value_or("schedule.expr"), text_);
    case Kind::InvalidSchedule:
    case Kind::InvalidExecutionMode:
    case Kind::InvalidCreatedBy:
    case Kind::InvalidJobStatus:
    case Kind::InvalidSkillContent:
    case Kind::InvalidAgentConfig:
    case Kind::InvalidNotifyTarget:
    case Kind::InvalidRequest:
      // A recorded field lets the client point at the faulty input; without one the same text goes
      // out as a general bad request.
      if (field_) return ApiError::InvalidField(*field_, text_);
      return ApiError::BadRequest(text_);
    // The zone alone says nothing of what is wrong: the field and the cause.
    case Kind::InvalidTimezone:
      return ApiError::InvalidField("schedule.tz",
                                    fmt::format("unknown time zone '{}'", common::text::quoted_start(text_)));
    case Kind::ConfirmationNotPending:
      return ApiError::Conflict(to_string());
    case Kind::ConfirmationExpired:
      return ApiError::CronConfirmationExpired(run_at_ms_);
    case Kind::AssistantUnavailable:
      return ApiError::AssistantUnavailable(text_);
    case Kind::Scheduler:
      return ApiError::Internal(text_);
    case Kind::WorkspacePathUnavailable:
      return ApiError::WorkspacePathUnavailable(text_);
    case Kind::WorkspacePathRuntimeUnavailable:
      return ApiError::WorkspacePathRuntimeUnavailable(text_);
    case Kind::Conversation:
      return conversation_->to_api_error();
    case Kind::Database:
      return db::db_error_to_api_error(*db_);
    case Kind::Json:
      return ApiError::Internal(to_string());
  }
  return ApiError::Internal(to_string());
}

}  // namespace mirbex::cron
