#pragma once
// The error of the scheduled-job side: one kind per failure, each with its
// display text (logs, answers to agents) and its HTTP reply.

#include <cstdint>
#include <optional>
#include <string>

#include "mirbex/conversation/error.hpp"
#include "mirbex/db/error.hpp"

namespace mirbex::common {
class ApiError;
}

namespace mirbex::cron {

class CronError {
 public:
  enum class Kind : std::uint8_t {
    JobNotFound,
    // A stored job whose row cannot be read as a job; the text is its id.
    JobUnreadable,
    InvalidSchedule,
    InvalidCronExpression,
    InvalidExecutionMode,
    InvalidCreatedBy,
    InvalidJobStatus,
    InvalidTimezone,
    InvalidSkillContent,
    InvalidAgentConfig,
    InvalidNotifyTarget,
    InvalidRequest,
    ConfirmationNotPending,
    ConfirmationExpired,
    AssistantUnavailable,
    Scheduler,
    WorkspacePathUnavailable,
    WorkspacePathRuntimeUnavailable,
    Conversation,
    Database,
    Json,
  };

  // The kinds that carry a text (every kind but ConfirmationExpired,
  // Conversation and Database).
  CronError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static CronError job_not_found(std::string id) { return {Kind::JobNotFound, std::move(id)}; }
  static CronError job_unreadable(std::string id) { return {Kind::JobUnreadable, std::move(id)}; }
  static CronError invalid_schedule(std::string text) { return {Kind::InvalidSchedule, std::move(text)}; }
  static CronError invalid_skill_content(std::string text) {
    return {Kind::InvalidSkillContent, std::move(text)};
  }
  static CronError scheduler(std::string text) { return {Kind::Scheduler, std::move(text)}; }
  static CronError json(std::string text) { return {Kind::Json, std::move(text)}; }
  // A request field that cannot be taken: `kind` (InvalidRequest, or the
  // schedule's own kinds) with the text, told to the client with
  // details.field.
  static CronError invalid_field(Kind kind, std::string field, std::string text) {
    CronError error(kind, std::move(text));
    error.field_ = std::move(field);
    return error;
  }
  static CronError confirmation_expired(std::int64_t run_at_ms);
  CronError(conversation::ConversationError error);  // NOLINT(google-explicit-constructor)
  CronError(db::DbError error);                      // NOLINT(google-explicit-constructor)

  // A conversation that could not be created for a run: the workspace and
  // assistant kinds keep their meaning, anything else is a Scheduler error.
  static CronError from_conversation_create(conversation::ConversationError error);

  Kind kind() const { return kind_; }
  // The held text (the job id, the zone name, the reason...).
  const std::string& text() const { return text_; }
  // The request field of invalid_field, else none.
  const std::optional<std::string>& field() const { return field_; }
  std::int64_t run_at_ms() const { return run_at_ms_; }
  const db::DbError* db_error() const { return db_ ? &*db_ : nullptr; }
  const conversation::ConversationError* conversation_error() const {
    return conversation_ ? &*conversation_ : nullptr;
  }

  // "Cron job not found: {}", "Invalid schedule: {}", ...
  std::string to_string() const;
  // The HTTP reply; a database failure through db::db_error_to_api_error
  // (the same table every route uses).
  common::ApiError to_api_error() const;

 private:
  Kind kind_;
  std::string text_;
  std::optional<std::string> field_;
  std::int64_t run_at_ms_ = 0;
  std::optional<db::DbError> db_;
  std::optional<conversation::ConversationError> conversation_;
};

}  // namespace mirbex::cron
