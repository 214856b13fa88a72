// The stream persistence adapter: its gate, text and thinking segments, the
// final text, tips and error tips.

#include "mirbex/conversation/persistence/stream_persistence.hpp"

#include "log.hpp"
#include "message_rows.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

namespace ev = ai_agent::protocol::events;
using common::MessageStatus;

namespace {

// Wraps the text as a JSON object, so "hi" is stored as {"content":"hi"}; quotes and line breaks
// in the text are escaped by the serializer.
std::string content_text(std::string_view text) {
  Json content = Json::object();
  content["content"] = std::string(text);
  return common::json::to_text(content);
}

// The insert failed because a row with this primary key exists.
bool message_id_taken(const db::DbError& error) {
  // Recognized by SQLite's message text, such as "UNIQUE constraint failed: messages.id". Both the
  // column and the kind of failure must appear, so a unique conflict on another column is not
  // mistaken for a taken id.
  const auto text = error.to_string();
  return text.find("messages.id") != std::string::npos &&
         (text.find("UNIQUE constraint failed") != std::string::npos ||
          text.find("PRIMARY KEY") != std::string::npos);
}

}  // namespace

// The same value serves as row id and msg_id, which is why later updates can find the row by the
// segment's msg_id.
db::MessageRow text_segment_row(std::string_view conversation_id, std::string_view msg_id,
                                std::int64_t created_at, std::string_view text, MessageStatus status,
                                bool hidden) {
  auto row = left_row(std::string(msg_id), conversation_id, std::string(msg_id), "text", content_text(text),
                      status, created_at);
  row.hidden = hidden;
  return row;
}

void log_persist_error(const db::DbError& error, std::string_view context) {
  const auto text = error.to_string();
  // A conversation can be deleted while its stream is still being written; the write then finds no
  // row or breaks the foreign key. That is expected and logged at debug level, while other
  // failures are logged as errors.
  if (error.is_not_found() || text.find("FOREIGN KEY constraint failed") != std::string::npos) {
    const std::string message =
        std::string(context) + "; conversation was likely deleted during stream finalization";
    common::log_event(*persistence_logger(), spdlog::level::debug, message, {{"error", text}});
    return;
  }
  common::log_event(*persistence_logger(), spdlog::level::err, context, {{"error", text}});
}

// Without a coordinator every write is allowed; with one, its policy decides for each kind of
// write.
bool StreamPersistenceAdapter::allows_write(RuntimeWriteKind kind) const {
  return !coordinator_ || coordinator_->allows(conversation_id_, kind);
}

// Inserts a row and returns the id it was finally stored under, which can differ from the one
// passed in, so the caller must go on with the returned id.
boost::asio::awaitable<std::expected<std::string, db::DbError>> StreamPersistenceAdapter::insert_own_row(
    db::MessageRow row) const {
  auto done = co_await repository_->insert_message(row);
  if (done) co_return row.id;
  if (!message_id_taken(done.error())) co_return std::unexpected(done.error());
  // A row of this conversation under that id is the caller's to handle;
  // a row of another conversation is never touched: this row takes a new id.
  auto own = co_await repository_->get_message(conversation_id_, row.id);
  // If the lookup fails or finds a row in this conversation, the original insert error is
  // returned; only a lookup that succeeds and finds nothing shows that the id is held elsewhere.
  if (!own || own->has_value()) co_return std::unexpected(done.error());
  common::log_event(*persistence_logger(), spdlog::level::warn,
                    "Row id taken by another conversation; storing under a fresh id",
                    {{"conversation_id", conversation_id_}, {"row_id", row.id}});
  // Only the row id changes; msg_id keeps its value. There is one further attempt, and its failure
  // goes to the caller.
  row.id = common::generate_id();
  auto again = co_await repository_->insert_message(row);
  if (!again) co_return std::unexpected(again.error());
  co_return row.id;
}

// Saves the text gathered so far while the segment is still growing. The first successful flush
// inserts the row and sets stored; later ones replace the content with the whole text, not just
// the new part: "Hel" is inserted, then "Hello" overwrites it.
boost::asio::awaitable<void> StreamPersistenceAdapter::flush_text_segment(TextSegmentState& segment) const {
  if (!allows_write(RuntimeWriteKind::AssistantTextFlush)) co_return;
  if (segment.content.empty()) co_return;
  if (segment.stored) {
    db::MessageRowUpdate update;
    update.content = content_text(segment.content);
    // Work marks the text as unfinished until the segment is finalized.
    update.status = MessageStatus::Work;
    auto done = co_await repository_->update_message(segment.msg_id, std::move(update));
    if (!done) log_persist_error(done.error(), "Failed to update streaming text segment");
    co_return;
  }
  auto row = text_segment_row(conversation_id_, segment.msg_id, segment.created_at, segment.content,
                              MessageStatus::Work, false);
  auto done = co_await repository_->insert_message(std::move(row));
  if (!done) {
    // Not marked stored: the next flush or the close inserts it again.
    log_persist_error(done.error(), "Failed to create streaming text segment");
    co_return;
  }
  // Set only after a successful insert, because it decides between insert and update here and in
  // both finalizing methods.
  segment.stored = true;
}

// Closes a segment with its last status, updating the row a flush created or inserting it if none
// did. An empty result covers a refused write, an empty segment and a failed write alike; only the
// last is logged.
boost::asio::awaitable<std::optional<PersistedTextSegment>> StreamPersistenceAdapter::finalize_text_segment(
    const TextSegmentState& segment, MessageStatus status) const {
  if (!allows_write(RuntimeWriteKind::AssistantTextFinalize)) co_return std::nullopt;
  if (segment.content.empty()) co_return std::nullopt;
  if (segment.stored) {
    db::MessageRowUpdate update;
    update.content = content_text(segment.content);
    update.status = status;
    // Sets the flag explicitly, so the finished segment is shown whatever the row held before.
    update.hidden = false;
    auto done = co_await repository_->update_message(segment.msg_id, std::move(update));
    if (!done) {
      log_persist_error(done.error(), "Failed to finalize text segment");
      co_return std::nullopt;
    }
  } else {
    auto row = text_segment_row(conversation_id_, segment.msg_id, segment.created_at, segment.content, status,
                                false);
    auto done = co_await repository_->insert_message(std::move(row));
    if (!done) {
      log_persist_error(done.error(), "Failed to create finalized text segment");
      co_return std::nullopt;
    }
  }
  co_return PersistedTextSegment{segment.msg_id, segment.created_at, status};
}

// Closes the last segment and records the end of its turn in a single repository call, together
// with any tips. Both the text write and the turn end must be allowed; otherwise nothing is
// written and the result is empty.
boost::asio::awaitable<std::optional<PersistedTextSegment>>
StreamPersistenceAdapter::finalize_text_segment_with_end(const TextSegmentState& segment,
                                                         MessageStatus status,
                                                         std::vector<db::MessageRow>& tips,
                                                         std::string turn_id, std::string outcome,
                                                         std::string boot, std::int64_t seq) const {
  if (!allows_write(RuntimeWriteKind::AssistantTextFinalize) ||
      !allows_write(RuntimeWriteKind::ConversationFinished))
    co_return std::nullopt;
  if (segment.content.empty()) co_return std::nullopt;
  // Tips have a permission of their own, and losing it does not stop the text and the end from
  // being written. The caller's vector is emptied in place, so the caller can see that no tips
  // were stored.
  if (!tips.empty() && !allows_write(RuntimeWriteKind::TerminalFinalize)) tips.clear();
  auto row =
      text_segment_row(conversation_id_, segment.msg_id, segment.created_at, segment.content, status, false);
  db::TurnOrder order{std::move(boot), seq};
  const std::int64_t ended_at = common::now_ms();
  std::expected<void, db::DbError> done;
  // stored tells the repository whether the segment's row already exists or has to be inserted.
  done =
      co_await repository_->finish_turn_with_message(std::move(row), segment.stored, tips, std::move(turn_id),
                                                     std::move(outcome), ended_at, std::move(order));
  if (!done) {
    log_persist_error(done.error(), "Failed to finalize text segment with the end of its turn");
    co_return std::nullopt;
  }
  co_return PersistedTextSegment{segment.msg_id, segment.created_at, status};
}

// Thinking is written once, when it is complete, so this only ever inserts and has no stored flag
// to consult. Empty thinking leaves no row.
boost::asio::awaitable<void> StreamPersistenceAdapter::persist_thinking_segment(
    const ThinkingSegmentState& segment, std::uint64_t duration_ms) const {
  if (segment.content.empty()) co_return;
  if (!allows_write(RuntimeWriteKind::AssistantThinkingFinalize)) co_return;
  Json content = Json::object();
  content["content"] = segment.content;
  content["duration_ms"] = duration_ms;
  content["status"] = "done";
  // Dated with the start of the thinking and not with the time of writing, so it keeps its place
  // before text that began later.
  auto row = left_row(segment.msg_id, conversation_id_, segment.msg_id, "thinking",
                      common::json::to_text(content), MessageStatus::Finish, segment.started_at);
  auto done = co_await repository_->insert_message(std::move(row));
  if (!done) log_persist_error(done.error(), "Failed to persist thinking message");
}

// Reconciles the stored segments with the final text of the turn. With segments and rewrite, the
// first row takes the whole text and the others are hidden; with segments alone, only differing
// statuses are updated; with no segments, the text is inserted as a fallback row unless hide is
// set. Failed writes are logged and do not stop the rest.
boost::asio::awaitable<FinalTextOutcome> StreamPersistenceAdapter::persist_final_text(
    const std::vector<PersistedTextSegment>& segments, std::string final_text, MessageStatus status,
    bool rewrite, bool hide) const {
  FinalTextOutcome outcome;
  if (!allows_write(RuntimeWriteKind::TerminalFinalize)) co_return outcome;
  if (!segments.empty() && rewrite) {
    const auto& first = segments.front();
    db::MessageRowUpdate update;
    update.content = content_text(final_text);
    update.status = status;
    update.hidden = hide;
    auto done = co_await repository_->update_message(first.msg_id, std::move(update));
    if (!done) log_persist_error(done.error(), "Failed to rewrite finalized text segment");
    // Overrides tell the caller what each row now shows. For three segments and the final text
    // "Done", the first override carries "Done" and the other two carry empty text and are hidden.
    outcome.overrides.push_back({first.msg_id, final_text, first.created_at, hide});
    for (std::size_t i = 1; i < segments.size(); ++i) {
      db::MessageRowUpdate hidden;
      // Content is left unset here: a superseded row is hidden, not rewritten.
      hidden.status = status;
      hidden.hidden = true;
      auto hid = co_await repository_->update_message(segments[i].msg_id, std::move(hidden));
      if (!hid) log_persist_error(hid.error(), "Failed to hide superseded text segment");
      outcome.overrides.push_back({segments[i].msg_id, {}, segments[i].created_at, true});
    }
    co_return outcome;
  }
  if (!segments.empty()) {
    for (const auto& segment : segments) {
      // A segment closed with this status is already shown with it: its row
      // needs no second write.
      if (segment.status == status) continue;
      db::MessageRowUpdate update;
      update.status = status;
      update.hidden = false;
      auto done = co_await repository_->update_message(segment.msg_id, std::move(update));
      if (!done) log_persist_error(done.error(), "Failed to finalize text segment status");
    }
    co_return outcome;
  }
  // With no segment stored there is no row to hide, so a hidden reply is simply not inserted.
  if (hide) co_return outcome;
  // The fallback uses the reply's own message id, as no segment has given it one.
  auto row = text_segment_row(conversation_id_, reply_msg_id_, common::now_ms(), final_text, status, false);
  auto done = co_await repository_->insert_message(row);
  if (!done) {
    log_persist_error(done.error(), "Failed to create final fallback message");
    co_return outcome;
  }
  // Set only after a successful insert, so a present fallback_row means the row was stored.
  outcome.fallback_row = std::move(row);
  co_return outcome;
}

// Builds the row without storing it or asking the gate, so it can also be handed on for a joint
// write. Missing code and params are written as null, and only a tip of type Error gets the Error
// status; the others count as finished.
db::MessageRow StreamPersistenceAdapter::tip_row(const ev::TipsEventData& tip) const {
  Json content = Json::object();
  content["code"] = tip.code ? Json(*tip.code) : Json(nullptr);
  content["content"] = tip.content;
  content["params"] = tip.params ? *tip.params : Json(nullptr);
  content["type"] = std::string(common::record::to_string(tip.type));
  const auto status = tip.type == ev::TipType::Error ? MessageStatus::Error : MessageStatus::Finish;
  return left_row(common::generate_short_id(), conversation_id_, std::nullopt, "tips",
                  common::json::to_text(content), status, common::now_ms());
}

boost::asio::awaitable<std::optional<db::MessageRow>> StreamPersistenceAdapter::persist_tip(
    const ev::TipsEventData& tip) const {
  co_return co_await persist_tip_row(tip_row(tip));
}

// The gate is asked here, so persist_tip needs no check of its own. The row is inserted without
// being moved, because the caller gets it back on success.
boost::asio::awaitable<std::optional<db::MessageRow>> StreamPersistenceAdapter::persist_tip_row(
    db::MessageRow row) const {
  if (!allows_write(RuntimeWriteKind::TerminalFinalize)) co_return std::nullopt;
  auto done = co_await repository_->insert_message(row);
  if (!done) {
    log_persist_error(done.error(), "Failed to store tip message");
    co_return std::nullopt;
  }
  co_return row;
}

// Stores a stream error as a tip: the message is the text to show, and the full error record is
// kept beside it under "error". As with other tips, the row has a fresh short id and no msg_id, so
// two equal errors give two rows.
boost::asio::awaitable<std::optional<db::MessageRow>> StreamPersistenceAdapter::persist_error_tip(
    const api_types::agent_error::AgentStreamErrorData& error) const {
  if (!allows_write(RuntimeWriteKind::TerminalFinalize)) co_return std::nullopt;
  Json content = Json::object();
  content["content"] = error.message;
  content["error"] = common::record::write_json(error);
  content["type"] = "error";
  auto row = left_row(common::generate_short_id(), conversation_id_, std::nullopt, "tips",
                      common::json::to_text(content), MessageStatus::Error, common::now_ms());
  auto done = co_await repository_->insert_message(row);
  if (!done) {
    log_persist_error(done.error(), "Failed to store error message");
    co_return std::nullopt;
  }
  co_return row;
}

}  // namespace mirbex::conversation
