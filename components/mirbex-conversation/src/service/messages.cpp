// The stored messages of conversations: pages of one conversation (full or
// compact), one message in full, and the keyword search over all of a user's
// conversations. Reads only; the two INFO events report what compaction saved
// and when a large or tool message was loaded whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/convert.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

namespace {

using api_types::conversation::ListMessagesQuery;
using api_types::conversation::MessageResponse;
using api_types::conversation::MessageSearchItem;
using api_types::conversation::SearchMessagesQuery;

// Used when the request names no page size; a search falls back to the smaller value below.
constexpr std::uint32_t kDefaultListPageSize = 50;
constexpr std::uint32_t kDefaultSearchPageSize = 20;
// A message whose stored content is longer than this is "large": fetching it
// whole is logged.
constexpr std::size_t kLargeContentBytes = 65536;

// A page size above the largest page is refused rather than cut: pages are
// counted in the size asked for, so a cut size would move the window.
std::expected<void, ConversationError> check_page_size(std::optional<std::uint32_t> page_size) {
  // A missing size passes, since the caller then fills in its default, and a size equal to the
  // maximum is still accepted.
  if (page_size && *page_size > db::kMaxMessagePageSize) {
    return std::unexpected(ConversationError::bad_request("page_size must be at most " +
                                                          std::to_string(db::kMaxMessagePageSize)));
  }
  return {};
}

// These types are logged on a full load whatever their size.
bool is_tool_message(common::MessageType type) {
  return type == common::MessageType::ToolCall || type == common::MessageType::ToolGroup ||
         type == common::MessageType::AcpToolCall;
}

// The name of a message type as the log events write it.
std::string_view message_type_name(common::MessageType type) {
  switch (type) {
    case common::MessageType::Text:
      return "Text";
    case common::MessageType::Tips:
      return "Tips";
    case common::MessageType::ToolCall:
      return "ToolCall";
    case common::MessageType::ToolGroup:
      return "ToolGroup";
    case common::MessageType::AgentStatus:
      return "AgentStatus";
    case common::MessageType::Permission:
      return "Permission";
    case common::MessageType::AcpToolCall:
      return "AcpToolCall";
    case common::MessageType::Plan:
      return "Plan";
    case common::MessageType::Thinking:
      return "Thinking";
    case common::MessageType::AvailableCommands:
      return "AvailableCommands";
    case common::MessageType::SkillSuggest:
      return "SkillSuggest";
    case common::MessageType::CronTrigger:
      return "CronTrigger";
  }
  // Reached only by a value outside the enumerators.
  return "Unknown";
}

// Whether the compact form cut this content (it carries the marker).
bool was_compacted(const Json& content) {
  // Each step checks the JSON type before looking inside, so content of another shape counts as
  // not compacted instead of throwing. Only the boolean true counts; a truncated value of 1 does
  // not.
  if (!content.is_object()) return false;
  const auto marker = content.find("_compact");
  if (marker == content.end() || !marker->is_object()) return false;
  const auto truncated = marker->find("truncated");
  return truncated != marker->end() && truncated->is_boolean() && truncated->get<bool>();
}

}  // namespace

// Checks the page size, then ownership, and only then reads the messages, so a refused request
// never reaches the message query. The rows are converted one by one, in compact form if asked,
// while the sizes for the log event are added up.
boost::asio::awaitable<std::expected<common::PaginatedResult<MessageResponse>, ConversationError>>
ConversationService::list_messages(std::string user_id, std::string conversation_id,
                                   ListMessagesQuery query) const {
  if (auto size = check_page_size(query.page_size); !size) co_return std::unexpected(std::move(size.error()));
  auto owned = co_await owned_conversation(conversation_id, std::move(user_id));
  if (!owned) co_return std::unexpected(std::move(owned.error()));

  const std::uint32_t page = query.page.value_or(1);
  const std::uint32_t page_size = query.page_size.value_or(kDefaultListPageSize);
  // Just these two spellings sort downwards; anything else, such as Desc or a missing order, gives
  // ascending order without an error.
  const bool descending = query.order == "DESC" || query.order == "desc";
  // The match is exact, so any other content mode returns the full content.
  const bool compact = query.content_mode == "compact";

  auto rows = co_await conversation_repo_->get_messages(conversation_id, page, page_size, descending);
  if (!rows) co_return std::unexpected(ConversationError(std::move(rows.error())));

  common::PaginatedResult<MessageResponse> out;
  // The total and the has_more flag come from the repository, since this page alone cannot tell
  // them.
  out.total = rows->total;
  out.has_more = rows->has_more;
  out.items.reserve(rows->items.size());
  std::uint64_t original_bytes = 0;
  std::size_t compacted = 0;
  for (auto& row : rows->items) {
    // The size has to be taken before the row is moved into the conversion below. It is added for
    // each row, compacted or not.
    original_bytes += row.content.size();
    auto message =
        compact ? row_to_message_response_compact(std::move(row)) : row_to_message_response(std::move(row));
    // One row that cannot be converted fails the whole page, rather than leaving a gap that the
    // total would not explain.
    if (!message) co_return std::unexpected(std::move(message.error()));
    if (compact && was_compacted(message->content)) ++compacted;
    out.items.push_back(std::move(*message));
  }

  // Measuring the response turns each item's content into text once more, so it is done only when
  // something was cut. Both byte sums cover the whole page: with one cut message among three, the
  // two uncut ones count on either side.
  if (compact && compacted > 0) {
    std::uint64_t response_bytes = 0;
    for (const auto& item : out.items) response_bytes += common::json::to_text(item.content).size();
    common::log_event(*logger(), spdlog::level::info, "Compacted tool message list response",
                      {{"conversation_id", conversation_id},
                       {"page", page},
                       {"page_size", page_size},
                       {"order", descending ? "Desc" : "Asc"},
                       {"items", out.items.size()},
                       {"total", out.total},
                       {"compacted", compacted},
                       {"total_original_content_bytes", original_bytes},
                       {"total_response_content_bytes", response_bytes}});
  }
  co_return out;
}

// The ownership check comes first, so a message id is looked up only in a conversation the user
// owns.
boost::asio::awaitable<std::expected<MessageResponse, ConversationError>> ConversationService::get_message(
    std::string user_id, std::string conversation_id, std::string message_id) const {
  auto owned = co_await owned_conversation(conversation_id, std::move(user_id));
  if (!owned) co_return std::unexpected(std::move(owned.error()));

  // message_id is not moved here because the not-found error below still needs it.
  auto found = co_await conversation_repo_->get_message(conversation_id, message_id);
  if (!found) co_return std::unexpected(ConversationError(std::move(found.error())));
  std::optional<db::MessageRow> row = std::move(*found);
  // A read that succeeds but finds no row is reported as a missing message, apart from the
  // database error above.
  if (!row.has_value())
    co_return std::unexpected(ConversationError::message_not_found(std::move(message_id)));

  // Taken before the row is moved away. It is the stored size, not the size of the converted
  // content.
  const std::size_t content_bytes = row->content.size();
  auto message = row_to_message_response(std::move(*row));
  if (!message) co_return std::unexpected(std::move(message.error()));
  // The limit itself is not large: a text message of 65536 bytes is not logged, one of 65537 is.
  if (is_tool_message(message->type) || content_bytes > kLargeContentBytes) {
    common::log_event(*logger(), spdlog::level::info, "Loaded full message content",
                      {{"conversation_id", conversation_id},
                       {"message_id", message->id},
                       {"message_type", message_type_name(message->type)},
                       {"content_bytes", content_bytes}});
  }
  co_return std::move(*message);
}

// No single conversation is named, so there is no ownership check as in the other reads; the user
// id handed to the repository ties the hits to the caller.
boost::asio::awaitable<std::expected<common::PaginatedResult<MessageSearchItem>, ConversationError>>
ConversationService::search_messages(std::string user_id, SearchMessagesQuery query) const {
  // A keyword of nothing but white space is refused before the repository is asked.
  if (common::is_blank(query.keyword)) {
    co_return std::unexpected(ConversationError::bad_request("keyword must not be empty"));
  }
  // The same upper limit applies as for message pages; only the default size differs.
  if (auto size = check_page_size(query.page_size); !size) co_return std::unexpected(std::move(size.error()));
  const std::uint32_t page = query.page.value_or(1);
  const std::uint32_t page_size = query.page_size.value_or(kDefaultSearchPageSize);

  // The keyword is looked for as received, spaces around it included.
  auto hits = co_await conversation_repo_->search_messages(std::move(user_id), std::move(query.keyword), page,
                                                           page_size);
  if (!hits) co_return std::unexpected(ConversationError(std::move(hits.error())));

  common::PaginatedResult<MessageSearchItem> out;
  out.total = hits->total;
  out.has_more = hits->has_more;
  out.items.reserve(hits->items.size());
  for (auto& hit : hits->items) {
    // The conversion also needs the service's work_dir_, which the plain message conversions do
    // without.
    auto item = search_row_to_item(std::move(hit), work_dir_);
    // As in list_messages, one hit that cannot be converted fails the whole result.
    if (!item) co_return std::unexpected(std::move(item.error()));
    out.items.push_back(std::move(*item));
  }
  co_return out;
}

}  // namespace mirbex::conversation
