/*
 * Builds the cron events sent to clients and the artifact rows behind conversation cards. The
 * emitter's methods shape their arguments into JSON and all end in publish, which puts the owner
 * on the message and broadcasts it. The artifact functions work apart from the emitter: two of
 * them build rows and leave storing them to the caller, and broadcast_artifact turns a row into
 * its API form and sends it through the broadcaster it is given.
 */
#include "mirbex/cron/events.hpp"

#include <fmt/core.h>

#include <exception>

#include "log.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::cron {

namespace {

// Without an error the key is left out, not sent as null: job "j1" with status "ok" gives just
// job_id and status.
Json cron_executed_data(const std::string& job_id, std::string_view status,
                        const std::optional<std::string>& error) {
  Json data = Json::object();
  data["job_id"] = job_id;
  data["status"] = std::string(status);
  if (error) data["error"] = *error;
  return data;
}

// Two objects carry a "type": the outer one is fixed to "tips" and marks the kind of stream
// message, the inner one is the caller's tips_type. Each call generates its own msg_id, so sending
// the same content again makes a separate message.
Json cron_tips_data(const std::string& conversation_id, const std::string& content,
                    const std::string& tips_type) {
  Json inner = Json::object();
  inner["content"] = content;
  inner["type"] = tips_type;
  Json data = Json::object();
  data["conversation_id"] = conversation_id;
  data["data"] = std::move(inner);
  data["hidden"] = false;
  data["msg_id"] = common::generate_short_id();
  data["type"] = "tips";
  return data;
}

}  // namespace

// With no broadcaster the event is dropped silently, so callers need no check of their own. The
// owner travels on the message itself and is not part of the JSON data.
void CronEventEmitter::publish(std::string_view event_name, Json data, Owner owner) const {
  if (!broadcaster_) return;
  auto message = api_types::WebSocketMessage::make(event_name, std::move(data));
  message.owner_id = std::move(owner);
  broadcaster_->broadcast(std::move(message));
}

// A job that cannot be serialized costs only this event: the exception is logged here and the
// caller's operation goes on, without learning that nothing was sent.
void CronEventEmitter::broadcast(std::string_view event_name, const api_types::cron::CronJobResponse& job,
                                 Owner owner) const {
  Json data;
  try {
    data = common::record::write_json<api_types::cron::CronJobResponse>(job);
  } catch (const std::exception& e) {
    logger()->error("Failed to serialize event payload event_name={} error={}", event_name, e.what());
    return;
  }
  publish(event_name, std::move(data), std::move(owner));
}

void CronEventEmitter::emit_job_created(const api_types::cron::CronJobResponse& job, Owner owner) const {
  broadcast("cron.job-created", job, std::move(owner));
}

void CronEventEmitter::emit_job_updated(const api_types::cron::CronJobResponse& job, Owner owner) const {
  broadcast("cron.job-updated", job, std::move(owner));
}

// Carries the id alone, not the full record that the created and updated events send, so a
// receiver has to find the job by that id.
void CronEventEmitter::emit_job_removed(const std::string& job_id, Owner owner) const {
  Json data = Json::object();
  data["job_id"] = job_id;
  publish("cron.job-removed", std::move(data), std::move(owner));
}

// The status is passed on as given, with no check against the known job statuses.
void CronEventEmitter::emit_job_executed(const std::string& job_id, std::string_view status,
                                         const std::optional<std::string>& error, Owner owner) const {
  publish("cron.job-executed", cron_executed_data(job_id, status, error), std::move(owner));
}

void CronEventEmitter::emit_conversation_tips(const std::string& conversation_id, const std::string& content,
                                              const std::string& tips_type, Owner owner) const {
  publish("message.stream", cron_tips_data(conversation_id, content, tips_type), std::move(owner));
}

// The row id is derived from the run, so building twice for one run gives the same id: "c1" and
// "r1" make "c1:cron_trigger:r1". An empty run_id is replaced by a generated one, and then each
// call yields a row of its own.
db::ConversationArtifactRow build_cron_trigger_artifact(const std::string& conversation_id,
                                                        const CronJob& job, std::int64_t triggered_at,
                                                        std::string_view run_id) {
  db::ConversationArtifactRow row;
  row.id = fmt::format("{}:cron_trigger:{}", conversation_id,
                       run_id.empty() ? common::generate_id() : std::string(run_id));
  row.conversation_id = conversation_id;
  row.cron_job_id = job.id;
  row.kind = common::ConversationArtifactKind::CronTrigger;
  row.status = common::ConversationArtifactStatus::Active;
  Json payload = Json::object();
  payload["cron_job_id"] = job.id;
  payload["job_name"] = job.name;
  payload["triggered_at"] = triggered_at;
  row.payload = payload.dump();
  // Both row times are the trigger time, so the card is dated by the run and not by when the row
  // was built.
  row.created_at = triggered_at;
  row.updated_at = triggered_at;
  return row;
}

// The id holds the conversation and the job but nothing of the content: "c1" and "j1" always make
// "c1:skill_suggest:j1". A later suggestion for the same pair therefore carries the id of the
// earlier one, and whoever stores the row must expect it to exist already.
db::ConversationArtifactRow build_skill_suggest_artifact(const std::string& conversation_id,
                                                         const std::string& job_id, const std::string& name,
                                                         const std::string& description,
                                                         const std::string& skill_content, std::int64_t now) {
  db::ConversationArtifactRow row;
  row.id = fmt::format("{}:skill_suggest:{}", conversation_id, job_id);
  row.conversation_id = conversation_id;
  row.cron_job_id = job_id;
  row.kind = common::ConversationArtifactKind::SkillSuggest;
  row.status = common::ConversationArtifactStatus::Pending;
  Json payload = Json::object();
  payload["cron_job_id"] = job_id;
  payload["description"] = description;
  payload["name"] = name;
  // The payload reaches clients with its keys unchanged, so this spelling is part of what they
  // read, although the other keys here use lower case.
  payload["skillContent"] = skill_content;
  row.payload = payload.dump();
  row.created_at = now;
  row.updated_at = now;
  return row;
}

// The payload is stored as JSON text but sent as a JSON value, so it is parsed here; text that
// does not parse fails the whole conversion.
std::expected<api_types::conversation::ConversationArtifactResponse, CronError> artifact_response_from_row(
    const db::ConversationArtifactRow& row) {
  // Kind and status are typed in the row: the repository refused unknown
  // texts when it read it.
  auto payload = common::json::parse(row.payload);
  if (!payload)
    return std::unexpected(CronError::scheduler("invalid artifact payload JSON: " + payload.error()));
  api_types::conversation::ConversationArtifactResponse out;
  out.id = row.id;
  out.conversation_id = row.conversation_id;
  out.cron_job_id = row.cron_job_id;
  // The casts go by number, so the stored and API enumerations must give each member the same
  // value. A member inserted in only one of them would shift the meaning of those after it without
  // a compile error.
  out.kind = static_cast<api_types::conversation::ConversationArtifactKind>(row.kind);
  out.status = static_cast<api_types::conversation::ConversationArtifactStatus>(row.status);
  out.payload = std::move(*payload);
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  return out;
}

// Failures are returned, not logged as in the emitter, and in that case nothing has been sent.
// Success means the message was handed to the broadcaster, not that a client received it.
std::expected<void, CronError> broadcast_artifact(realtime::EventBroadcaster& broadcaster,
                                                  const db::ConversationArtifactRow& row, Owner owner) {
  auto response = artifact_response_from_row(row);
  if (!response) return std::unexpected(std::move(response.error()));
  Json data;
  try {
    data = common::record::write_json<api_types::conversation::ConversationArtifactResponse>(*response);
  } catch (const std::exception& e) {
    return std::unexpected(
        CronError::scheduler(fmt::format("failed to serialize artifact event: {}", e.what())));
  }
  auto message = api_types::WebSocketMessage::make("conversation.artifact", std::move(data));
  message.owner_id = std::move(owner);
  broadcaster.broadcast(std::move(message));
  return {};
}

}  // namespace mirbex::cron
