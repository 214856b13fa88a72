#pragma once
// What clients hear of jobs and runs: the four job events, the tips notice in
// a conversation's live stream, and the two kinds of conversation card (a
// cron-trigger card per run, a pending skill suggestion per job and
// conversation) with their publication as "conversation.artifact".
//
// Every event carries the owner of the job's conversation when the caller
// knows it, so that in normal mode only that user's sockets receive it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/api_types/conversation_runtime.hpp"
#include "mirbex/api_types/cron.hpp"
#include "mirbex/cron/error.hpp"
#include "mirbex/cron/types.hpp"
#include "mirbex/db/models/conversation.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::cron {

using Owner = std::optional<std::string>;

class CronEventEmitter {
 public:
  explicit CronEventEmitter(std::shared_ptr<realtime::EventBroadcaster> broadcaster)
      : broadcaster_(std::move(broadcaster)) {}

  void emit_job_created(const api_types::cron::CronJobResponse& job, Owner owner) const;
  void emit_job_updated(const api_types::cron::CronJobResponse& job, Owner owner) const;
  void emit_job_removed(const std::string& job_id, Owner owner) const;
  // {"job_id", "status", "error"}; "error" only when given.
  void emit_job_executed(const std::string& job_id, std::string_view status,
                         const std::optional<std::string>& error, Owner owner) const;
  // "message.stream" with a tips object; stores nothing.
  void emit_conversation_tips(const std::string& conversation_id, const std::string& content,
                              const std::string& tips_type, Owner owner) const;
  // Any job record under `event_name`.
  void broadcast(std::string_view event_name, const api_types::cron::CronJobResponse& job, Owner owner) const;

  const std::shared_ptr<realtime::EventBroadcaster>& broadcaster() const { return broadcaster_; }

 private:
  void publish(std::string_view event_name, Json data, Owner owner) const;
  std::shared_ptr<realtime::EventBroadcaster> broadcaster_;
};

// `run_id`: the run the card tells of, whose card keeps one id however often
// it is stored (empty: a new id).
db::ConversationArtifactRow build_cron_trigger_artifact(const std::string& conversation_id,
                                                        const CronJob& job, std::int64_t triggered_at,
                                                        std::string_view run_id = {});
db::ConversationArtifactRow build_skill_suggest_artifact(const std::string& conversation_id,
                                                         const std::string& job_id, const std::string& name,
                                                         const std::string& description,
                                                         const std::string& skill_content, std::int64_t now);
std::expected<api_types::conversation::ConversationArtifactResponse, CronError> artifact_response_from_row(
    const db::ConversationArtifactRow& row);
std::expected<void, CronError> broadcast_artifact(realtime::EventBroadcaster& broadcaster,
                                                  const db::ConversationArtifactRow& row, Owner owner = {});

}  // namespace mirbex::cron
