#pragma once
// The writer of one relayed turn's message rows: growing text segments,
// thinking rows, tips and error tips, tool calls, tool groups, ACP tool calls
// and the reply's final text. Every write asks the runtime-persistence gate
// first and is skipped when the conversation's lifecycle refuses it. No
// operation fails: a failed write is logged and the operation gives its empty
// result. Nothing here publishes an event; the relay announces what comes back.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/ai_agent/protocol/events.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/conversation/runtime_persistence.hpp"
#include "mirbex/db/error.hpp"
#include "mirbex/db/models/conversation.hpp"

namespace mirbex::db {
class IConversationRepository;
}

namespace mirbex::conversation {

// The open streaming text segment; owned by the relay, lent to the adapter.
struct TextSegmentState {
  std::string msg_id;  // also the row's id
  std::string content;
  std::int64_t created_at = 0;
  std::uint32_t deltas_since_flush = 0;
  bool stored = false;  // the segment's row exists
};

// The open thinking segment.
struct ThinkingSegmentState {
  std::string msg_id;
  std::string content;
  std::int64_t started_at = 0;
};

// A text segment whose final row was written.
struct PersistedTextSegment {
  std::string msg_id;
  std::int64_t created_at = 0;
  // The status its final row was written with (shown: not hidden).
  common::MessageStatus status = common::MessageStatus::Finish;
  bool operator==(const PersistedTextSegment&) const = default;
};

// A stored segment whose shown text changed at the end of the turn.
struct FinalTextOverride {
  std::string msg_id;
  std::string content;  // empty for a hidden segment
  std::int64_t created_at = 0;
  bool hidden = false;
  bool operator==(const FinalTextOverride&) const = default;
};

struct FinalTextOutcome {
  std::vector<FinalTextOverride> overrides;
  std::optional<db::MessageRow> fallback_row;
};

// A "text" row: id and msg_id the message id, content {"content": text},
// position "left".
db::MessageRow text_segment_row(std::string_view conversation_id, std::string_view msg_id,
                                std::int64_t created_at, std::string_view text, common::MessageStatus status,
                                bool hidden);

// Logs a failed stream write: DEBUG "{context}; conversation was likely
// deleted during stream finalization" for NotFound or a failed foreign key,
// ERROR with the context alone otherwise; field `error`.
void log_persist_error(const db::DbError& error, std::string_view context);

class StreamPersistenceAdapter {
 public:
  StreamPersistenceAdapter(std::string conversation_id, std::string reply_msg_id,
                           std::shared_ptr<const db::IConversationRepository> repository)
      : conversation_id_(std::move(conversation_id)),
        reply_msg_id_(std::move(reply_msg_id)),
        repository_(std::move(repository)) {}

  void set_coordinator(std::optional<RuntimePersistenceCoordinator> coordinator) {
    coordinator_ = std::move(coordinator);
  }
  const std::optional<RuntimePersistenceCoordinator>& coordinator() const { return coordinator_; }
  const std::string& conversation_id() const { return conversation_id_; }
  const std::shared_ptr<const db::IConversationRepository>& repository() const { return repository_; }

  bool allows_write(RuntimeWriteKind kind) const;

  // ---- text and thinking ----
  // Writes the whole text so far ("work"): inserts the row the first time,
  // updates it later. Marks the segment stored only when the row was written.
  boost::asio::awaitable<void> flush_text_segment(TextSegmentState& segment) const;
  boost::asio::awaitable<std::optional<PersistedTextSegment>> finalize_text_segment(
      const TextSegmentState& segment, common::MessageStatus status) const;
  // finalize_text_segment and the turn's end (finish_turn with `outcome`,
  // now, and the order `boot`, `seq`) in one transaction, with the tip rows
  // of `tips` (tip_row) inserted first; the gate refusing tips empties
  // `tips`, and the rest is written without them. Nothing, with nothing
  // written and `tips` as it was, when the segment is empty, the gate
  // refuses the segment or the end, or the transaction fails.
  boost::asio::awaitable<std::optional<PersistedTextSegment>> finalize_text_segment_with_end(
      const TextSegmentState& segment, common::MessageStatus status, std::vector<db::MessageRow>& tips,
      std::string turn_id, std::string outcome, std::string boot, std::int64_t seq) const;
  boost::asio::awaitable<void> persist_thinking_segment(const ThinkingSegmentState& segment,
                                                        std::uint64_t duration_ms) const;
  boost::asio::awaitable<FinalTextOutcome> persist_final_text(
      const std::vector<PersistedTextSegment>& segments, std::string final_text, common::MessageStatus status,
      bool rewrite, bool hide) const;

  // ---- tips ----
  // The row of a tip, made now (its time is its place in the history);
  // persist_tip_row stores it, persist_tip does both at once.
  db::MessageRow tip_row(const ai_agent::protocol::events::TipsEventData& tip) const;
  boost::asio::awaitable<std::optional<db::MessageRow>> persist_tip_row(db::MessageRow row) const;
  boost::asio::awaitable<std::optional<db::MessageRow>> persist_tip(
      const ai_agent::protocol::events::TipsEventData& tip) const;
  boost::asio::awaitable<std::optional<db::MessageRow>> persist_error_tip(
      const api_types::agent_error::AgentStreamErrorData& error) const;

  // ---- tool rows: the id of the row written, or none ----
  boost::asio::awaitable<std::optional<std::string>> persist_tool_call(
      const ai_agent::protocol::events::ToolCallEventData& call) const;
  boost::asio::awaitable<std::optional<std::string>> persist_tool_group(
      const std::vector<ai_agent::protocol::events::ToolGroupEntry>& entries) const;
  boost::asio::awaitable<std::optional<std::string>> persist_acp_tool_call(
      const ai_agent::protocol::events::AcpToolCallEventData& call) const;

  // The stored object with every non-null member of the incoming object put
  // in whole; keys sorted. A side that is not an object leaves the stored
  // value as it is (a stored text that is not JSON becomes "null").
  static std::string merge_json_content(std::string_view stored, std::string_view incoming);
  // The incoming "update" members merged into the stored row's "update"; the
  // rest of the stored value kept. No stored row: the incoming value.
  static std::string merge_acp_tool_call_content(const std::optional<db::MessageRow>& stored,
                                                 const Json& incoming);

 private:
  // Inserts `row`; when its id is already taken by a row of another
  // conversation, inserts it again under a fresh id. The id written, or the
  // error of the last attempt.
  boost::asio::awaitable<std::expected<std::string, db::DbError>> insert_own_row(db::MessageRow row) const;

  std::string conversation_id_;
  std::string reply_msg_id_;
  std::shared_ptr<const db::IConversationRepository> repository_;
  std::optional<RuntimePersistenceCoordinator> coordinator_;
};

}  // namespace mirbex::conversation
