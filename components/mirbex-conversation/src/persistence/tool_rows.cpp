// Tool-call, tool-group and ACP tool-call rows: one row per call (or group),
// rewritten by every later event of the same call.

#include "log.hpp"
#include "message_rows.hpp"
#include "mirbex/common/case_convert.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/remote_id.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/persistence/stream_persistence.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

namespace ev = ai_agent::protocol::events;
using common::MessageStatus;

namespace {

MessageStatus tool_status(ev::ToolCallStatus status) {
  switch (status) {
    case ev::ToolCallStatus::Running:
      return MessageStatus::Work;
    case ev::ToolCallStatus::Completed:
      return MessageStatus::Finish;
    case ev::ToolCallStatus::Error:
      return MessageStatus::Error;
  }
  return MessageStatus::Work;
}

MessageStatus acp_status(std::optional<ev::AcpToolCallStatus> status) {
  if (!status) return MessageStatus::Work;
  switch (*status) {
    case ev::AcpToolCallStatus::Pending:
    case ev::AcpToolCallStatus::InProgress:
      return MessageStatus::Work;
    case ev::AcpToolCallStatus::Completed:
      return MessageStatus::Finish;
    case ev::AcpToolCallStatus::Failed:
      return MessageStatus::Error;
  }
  return MessageStatus::Work;
}

std::string_view status_word(MessageStatus status) { return common::record::to_string(status); }

db::MessageRow tool_row(std::string id, std::string_view conversation_id, std::string msg_id,
                        std::string type, std::string content, MessageStatus status) {
  return left_row(std::move(id), conversation_id, std::move(msg_id), std::move(type), std::move(content),
                  status, common::now_ms());
}

db::MessageRowUpdate rewrite(std::string content, MessageStatus status) {
  db::MessageRowUpdate update;
  update.content = std::move(content);
  update.status = status;
  return update;
}

Json parsed_or_null(std::string_view text) {
  auto parsed = common::json::parse(text);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

void put_members(Json& stored, const Json& incoming) {
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {
    if (!it.value().is_null()) stored[it.key()] = it.value();
  }
}

// The stored row's content with the members of the incoming "update" that
// its own "update" lacks.
std::string fill_acp_tool_call_content(const db::MessageRow& stored, const Json& incoming) {
  Json merged = parsed_or_null(stored.content);
  if (merged.is_object() && incoming.is_object()) {
    const auto mine = merged.find("update");
    const auto theirs = incoming.find("update");
    if (mine != merged.end() && mine->is_object() && theirs != incoming.end() && theirs->is_object()) {
      for (auto it = theirs->begin(); it != theirs->end(); ++it) {
        if (!it.value().is_null() && !mine->contains(it.key())) (*mine)[it.key()] = it.value();
      }
    }
  }
  return common::json::to_text(merged);
}

}  // namespace

std::string StreamPersistenceAdapter::merge_json_content(std::string_view stored, std::string_view incoming) {
  Json merged = parsed_or_null(stored);
  const Json next = parsed_or_null(incoming);
  if (merged.is_object() && next.is_object()) put_members(merged, next);
  return common::json::to_text(merged);
}

std::string StreamPersistenceAdapter::merge_acp_tool_call_content(const std::optional<db::MessageRow>& stored,
                                                                  const Json& incoming) {
  if (!stored) return common::json::to_text(incoming);
  Json merged = parsed_or_null(stored->content);
  if (merged.is_object() && incoming.is_object()) {
    const auto mine = merged.find("update");
    const auto theirs = incoming.find("update");
    if (mine != merged.end() && mine->is_object() && theirs != incoming.end() && theirs->is_object()) {
      put_members(*mine, *theirs);
    }
  }
  return common::json::to_text(merged);
}

boost::asio::awaitable<std::optional<std::string>> StreamPersistenceAdapter::persist_tool_call(
    const ev::ToolCallEventData& call) const {
  if (!allows_write(RuntimeWriteKind::ToolCallPersist)) co_return std::nullopt;
  if (common::trim_white_space(call.call_id).empty()) {
    common::log_event(*persistence_logger(), spdlog::level::warn,
                      "Skipping tool_call persistence because call_id is empty",
                      {{"tool", call.name}, {"status", common::record::to_string(call.status)}});
    co_return std::nullopt;
  }
  const auto status = tool_status(call.status);
  const auto word = status_word(status);
  std::string content = common::record::write_text(call);
  auto found = co_await repository_->get_message_by_msg_id(conversation_id_, call.call_id, "tool_call");
  if (found && found->has_value()) {
    const auto& row = **found;
    auto update = rewrite(merge_json_content(row.content, content), status);
    auto done = co_await repository_->update_message(row.id, std::move(update));
    if (!done) {
      const auto error = done.error().to_string();
      common::log_event(*persistence_logger(), spdlog::level::err, "Failed to update tool_call message",
                        {{"row_id", row.id}, {"tool", call.name}, {"status", word}, {"error", error}});
      co_return std::nullopt;
    }
    common::log_event(*persistence_logger(), spdlog::level::debug, "Updated tool_call message",
                      {{"row_id", row.id}, {"tool", call.name}, {"status", word}});
    co_return row.id;
  }
  const auto row_id = common::remote_safe_id(call.call_id);
  auto fresh = tool_row(row_id, conversation_id_, call.call_id, "tool_call", std::move(content), status);
  auto done = co_await insert_own_row(std::move(fresh));
  if (!done) {
    const auto error = done.error().to_string();
    common::log_event(*persistence_logger(), spdlog::level::err, "Failed to persist tool_call message",
                      {{"row_id", row_id}, {"tool", call.name}, {"status", word}, {"error", error}});
    co_return std::nullopt;
  }
  common::log_event(*persistence_logger(), spdlog::level::debug, "Persisted tool_call message",
                    {{"row_id", *done}, {"tool", call.name}, {"status", word}});
  co_return *done;
}

boost::asio::awaitable<std::optional<std::string>> StreamPersistenceAdapter::persist_tool_group(
    const std::vector<ev::ToolGroupEntry>& entries) const {
  if (!allows_write(RuntimeWriteKind::ToolGroupPersist)) co_return std::nullopt;
  bool running = false;
  std::string content = "[";
  for (const auto& entry : entries) {
    running = running || entry.status == ev::ToolCallStatus::Running;
    if (content.size() > 1) content += ',';
    common::record::write_text(content, entry);
  }
  content += ']';
  const auto status = running ? MessageStatus::Work : MessageStatus::Finish;
  const std::string group_id = entries.empty() ? common::generate_short_id() : entries.front().call_id;
  auto found = co_await repository_->get_message_by_msg_id(conversation_id_, group_id, "tool_group");
  if (found && found->has_value()) {
    const auto& row = **found;
    auto update = rewrite(std::move(content), status);
    auto done = co_await repository_->update_message(row.id, std::move(update));
    if (!done) {
      common::log_event(*persistence_logger(), spdlog::level::err, "Failed to update tool_group message",
                        {{"row_id", row.id}, {"error", done.error().to_string()}});
      co_return std::nullopt;
    }
    co_return row.id;
  }
  const auto row_id = common::remote_safe_id(group_id);
  auto fresh = tool_row(row_id, conversation_id_, group_id, "tool_group", std::move(content), status);
  auto done = co_await insert_own_row(std::move(fresh));
  if (!done) {
    common::log_event(*persistence_logger(), spdlog::level::err, "Failed to persist tool_group message",
                      {{"row_id", row_id}, {"error", done.error().to_string()}});
    co_return std::nullopt;
  }
  co_return *done;
}

boost::asio::awaitable<std::optional<std::string>> StreamPersistenceAdapter::persist_acp_tool_call(
    const ev::AcpToolCallEventData& call) const {
  if (!allows_write(RuntimeWriteKind::AcpToolCallPersist)) co_return std::nullopt;
  const auto& tool_call_id = call.update.tool_call_id;
  const auto row_id = common::remote_safe_id(tool_call_id);
  const auto status = acp_status(call.update.status);
  Json value = common::record::write_json(call);
  common::normalize_keys_to_snake_case(value);

  // The stored row of this call in this conversation, if any. An initial
  // report of a call already stored (a repeated one, or one that came after
  // its updates) is merged into that row like an update.
  auto found = co_await repository_->get_message_by_msg_id(conversation_id_, tool_call_id, "acp_tool_call");
  std::optional<db::MessageRow> stored;
  if (found && found->has_value()) stored = std::move(**found);
  const bool initial = call.update.session_update == ev::AcpToolCallSessionUpdateKind::ToolCall;

  if (stored) {
    // An initial report is older than what the row holds: it only fills in
    // the members the row lacks and leaves the row's status as it is.
    std::string content;
    MessageStatus next = status;
    if (initial) {
      content = fill_acp_tool_call_content(*stored, value);
      next = stored->status.value_or(status);
    } else {
      content = merge_acp_tool_call_content(stored, value);
    }
    auto update = rewrite(std::move(content), next);
    auto done = co_await repository_->update_message(stored->id, std::move(update));
    if (!done) {
      common::log_event(*persistence_logger(), spdlog::level::err, "Failed to update acp_tool_call message",
                        {{"row_id", stored->id}, {"error", done.error().to_string()}});
      co_return std::nullopt;
    }
    co_return stored->id;
  }
  if (!initial) {
    common::log_event(*persistence_logger(), spdlog::level::warn,
                      "ACP tool call update arrived before initial tool call; inserting placeholder",
                      {{"conversation_id", conversation_id_}, {"row_id", row_id}});
  }
  auto fresh = tool_row(row_id, conversation_id_, tool_call_id, "acp_tool_call",
                        merge_acp_tool_call_content(std::nullopt, value), status);
  auto done = co_await insert_own_row(std::move(fresh));
  if (!done) {
    common::log_event(*persistence_logger(), spdlog::level::err,
                      initial ? "Failed to persist acp_tool_call message"
                              : "Failed to insert late acp_tool_call placeholder",
                      {{"row_id", row_id}, {"error", done.error().to_string()}});
    co_return std::nullopt;
  }
  co_return *done;
}

}  // namespace mirbex::conversation
