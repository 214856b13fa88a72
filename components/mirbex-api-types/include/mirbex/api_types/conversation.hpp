#pragma once
// The bodies, queries and replies of the conversation and message routes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/api_types/conversation_runtime.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/types.hpp"

namespace mirbex::api_types::conversation {

// Per-conversation overrides of an assistant's defaults; every member may be
// left out, also off the end of the array form.
struct AssistantConversationOverridesRequest {
  std::optional<std::string> model;
  std::optional<std::string> permission;
  std::optional<std::vector<std::string>> skill_ids;
  std::optional<std::vector<std::string>> disabled_builtin_skill_ids;
  std::optional<std::vector<std::string>> mcp_ids;

  bool operator==(const AssistantConversationOverridesRequest&) const = default;
};
MIRBEX_RECORD_DECL(AssistantConversationOverridesRequest);

struct AssistantConversationRequest {
  std::string id;
  std::optional<std::string> locale;
  std::optional<AssistantConversationOverridesRequest> conversation_overrides;

  bool operator==(const AssistantConversationRequest&) const = default;
};
MIRBEX_RECORD_DECL(AssistantConversationRequest);

// Body of POST /api/conversations. `extra` is required but may be null.
struct CreateConversationRequest {
  common::AgentType type = common::AgentType::Acp;
  std::optional<std::string> name;
  std::optional<common::ProviderWithModel> model;
  std::optional<AssistantConversationRequest> assistant;
  std::optional<common::ConversationSource> source;
  std::optional<std::string> channel_chat_id;
  Json extra;

  bool operator==(const CreateConversationRequest&) const = default;
};
MIRBEX_RECORD_DECL(CreateConversationRequest);

struct CloneConversationRequest {
  CreateConversationRequest conversation;

  bool operator==(const CloneConversationRequest&) const = default;
};
MIRBEX_RECORD_DECL(CloneConversationRequest);

// Body of PATCH /api/conversations/{id}; none means unchanged.
struct UpdateConversationRequest {
  std::optional<std::string> name;
  std::optional<bool> pinned;
  std::optional<common::ProviderWithModel> model;
  std::optional<Json> extra;  // null reads as none

  bool operator==(const UpdateConversationRequest&) const = default;
};
MIRBEX_RECORD_DECL(UpdateConversationRequest);

struct SendMessageRequest {
  std::string content;
  std::vector<std::string> files;
  std::vector<std::string> inject_skills;
  bool hidden = false;
  // Not part of the request's JSON: the id a caller of the service gives
  // the stored user message (a chat channel finds it again by it).
  std::optional<std::string> message_id;

  bool operator==(const SendMessageRequest&) const = default;
};
MIRBEX_RECORD_DECL(SendMessageRequest);

struct CancelConversationRequest {
  std::string turn_id;

  bool operator==(const CancelConversationRequest&) const = default;
};
MIRBEX_RECORD_DECL(CancelConversationRequest);

// Query of GET /api/conversations.
struct ListConversationsQuery {
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> source;
  std::optional<std::string> cron_job_id;
  std::optional<bool> pinned;

  bool operator==(const ListConversationsQuery&) const = default;
};
MIRBEX_RECORD_DECL(ListConversationsQuery);

// Query of GET /api/conversations/{id}/messages.
struct ListMessagesQuery {
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
  std::optional<std::string> order;
  std::optional<std::string> content_mode;

  bool operator==(const ListMessagesQuery&) const = default;
};
MIRBEX_RECORD_DECL(ListMessagesQuery);

// Query of GET /api/messages/search.
struct SearchMessagesQuery {
  std::string keyword;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;

  bool operator==(const SearchMessagesQuery&) const = default;
};
MIRBEX_RECORD_DECL(SearchMessagesQuery);

// One conversation in a reply. Written only; the last change is written as
// `modified_at`.
struct ConversationResponse {
  std::string id;
  std::string name;
  common::AgentType type = common::AgentType::Acp;
  std::optional<common::ProviderWithModel> model;
  common::ConversationStatus status = common::ConversationStatus::Pending;
  std::optional<ConversationRuntimeSummary> runtime;
  std::optional<common::ConversationSource> source;
  bool pinned = false;
  std::optional<std::int64_t> pinned_at;
  std::optional<std::string> channel_chat_id;
  std::int64_t created_at = 0;
  std::int64_t modified_at = 0;
  Json extra;

  bool operator==(const ConversationResponse&) const = default;
};
MIRBEX_RECORD_DECL(ConversationResponse);

// One stored message in a reply. Written only.
struct MessageResponse {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> msg_id;  // null when absent
  common::MessageType type = common::MessageType::Text;
  Json content;
  std::optional<common::MessagePosition> position;  // null when absent
  std::optional<common::MessageStatus> status;      // null when absent
  bool hidden = false;
  std::int64_t created_at = 0;

  bool operator==(const MessageResponse&) const = default;
};
MIRBEX_RECORD_DECL(MessageResponse);

struct SendMessageResponse {
  std::string msg_id;
  std::string turn_id;
  ConversationRuntimeSummary runtime;

  bool operator==(const SendMessageResponse&) const = default;
};
MIRBEX_RECORD_DECL(SendMessageResponse);

struct CancelConversationResponse {
  ConversationRuntimeSummary runtime;

  bool operator==(const CancelConversationResponse&) const = default;
};
MIRBEX_RECORD_DECL(CancelConversationResponse);

// One hit of GET /api/messages/search.
struct MessageSearchItem {
  std::string message_id;
  std::string message_type;
  std::int64_t message_created_at = 0;
  std::string preview_text;
  ConversationResponse conversation;

  bool operator==(const MessageSearchItem&) const = default;
};
MIRBEX_RECORD_DECL(MessageSearchItem);

}  // namespace mirbex::api_types::conversation
