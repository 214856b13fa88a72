/*
 * Ties the requests, queries and replies for conversations and their messages to their field
 * names. Free-form or long input gets explicit limits here: extra when a conversation is created
 * or updated, and content when a message is sent. The remaining fields name no limit of their own
 * in this mapping.
 */
#include "mirbex/api_types/conversation.hpp"

#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::conversation {

// default_none keeps "not given" apart from "given but empty": a missing skill_ids reads as none,
// while an empty list stays an empty list. The code that applies the overrides can thus tell an
// untouched setting from one that was cleared.
MIRBEX_RECORD(AssistantConversationOverridesRequest, MIRBEX_FIELD(model).default_none(),
              MIRBEX_FIELD(permission).default_none(), MIRBEX_FIELD(skill_ids).default_none(),
              MIRBEX_FIELD(disabled_builtin_skill_ids).default_none(), MIRBEX_FIELD(mcp_ids).default_none());

MIRBEX_RECORD(AssistantConversationRequest, MIRBEX_FIELD(id), MIRBEX_FIELD(locale).default_none(),
              MIRBEX_FIELD(conversation_overrides).default_none());

// A conversation's extra holds an assistant's rules (preset_rules) and
// session MCP servers' variables: its texts may be as long as those. Its
// lists of MCP servers and session servers are frozen to 1,000 entries at a
// creation, so a list in it may hold a few more; its own keys are bounded by
// the conversation service (kMaxFreeKeys).
constexpr std::size_t kExtraText = common::bounds::kMaxRulesBytes;
// Leaves 24 entries above the 1,000 frozen at a creation. If that number is ever raised past
// 1,024, this one must rise with it, or a list the service itself built would be refused when sent
// back.
constexpr std::size_t kExtraItems = 1024;

MIRBEX_RECORD(CreateConversationRequest, MIRBEX_FIELD(type), MIRBEX_FIELD(name), MIRBEX_FIELD(model),
              MIRBEX_FIELD(assistant), MIRBEX_FIELD(source), MIRBEX_FIELD(channel_chat_id),
              MIRBEX_FIELD(extra).max_bytes(kExtraText).max_items(kExtraItems));

MIRBEX_RECORD(CloneConversationRequest, MIRBEX_FIELD(conversation));

// extra has the same two limits as in CreateConversationRequest, so an extra accepted at creation
// is not too large for an update. Change them together.
MIRBEX_RECORD(UpdateConversationRequest, MIRBEX_FIELD(name), MIRBEX_FIELD(pinned), MIRBEX_FIELD(model),
              MIRBEX_FIELD(extra).max_bytes(kExtraText).max_items(kExtraItems));

// A body with nothing but content is enough: files, inject_skills and hidden then take their
// types' default values.
MIRBEX_RECORD(SendMessageRequest, MIRBEX_FIELD(content).max_bytes(common::bounds::kMaxBodyText),
              MIRBEX_FIELD(files).default_value(), MIRBEX_FIELD(inject_skills).default_value(),
              MIRBEX_FIELD(hidden).default_value());

MIRBEX_RECORD(CancelConversationRequest, MIRBEX_FIELD(turn_id));

MIRBEX_RECORD(ListConversationsQuery, MIRBEX_FIELD(cursor), MIRBEX_FIELD(limit), MIRBEX_FIELD(source),
              MIRBEX_FIELD(cron_job_id), MIRBEX_FIELD(pinned));

MIRBEX_RECORD(ListMessagesQuery, MIRBEX_FIELD(page), MIRBEX_FIELD(page_size), MIRBEX_FIELD(order),
              MIRBEX_FIELD(content_mode));

MIRBEX_RECORD(SearchMessagesQuery, MIRBEX_FIELD(keyword), MIRBEX_FIELD(page), MIRBEX_FIELD(page_size));

// pinned is written in every reply but pinned_at only when there is one, so clients should test
// pinned and not the presence of the time.
MIRBEX_RECORD(ConversationResponse, MIRBEX_FIELD(id), MIRBEX_FIELD(name), MIRBEX_FIELD(type),
              MIRBEX_FIELD(model).omit_when_none(), MIRBEX_FIELD(status),
              MIRBEX_FIELD(runtime).omit_when_none(), MIRBEX_FIELD(source).omit_when_none(),
              MIRBEX_FIELD(pinned), MIRBEX_FIELD(pinned_at).omit_when_none(),
              MIRBEX_FIELD(channel_chat_id).omit_when_none(), MIRBEX_FIELD(created_at),
              MIRBEX_FIELD(modified_at), MIRBEX_FIELD(extra));

MIRBEX_RECORD(MessageResponse, MIRBEX_FIELD(id), MIRBEX_FIELD(conversation_id), MIRBEX_FIELD(msg_id),
              MIRBEX_FIELD(type), MIRBEX_FIELD(content), MIRBEX_FIELD(position), MIRBEX_FIELD(status),
              MIRBEX_FIELD(hidden), MIRBEX_FIELD(created_at));

// turn_id has the same key as in CancelConversationRequest, so a client can keep it from this
// reply to name the turn it wants to stop.
MIRBEX_RECORD(SendMessageResponse, MIRBEX_FIELD(msg_id), MIRBEX_FIELD(turn_id), MIRBEX_FIELD(runtime));

MIRBEX_RECORD(CancelConversationResponse, MIRBEX_FIELD(runtime));

MIRBEX_RECORD(MessageSearchItem, MIRBEX_FIELD(message_id), MIRBEX_FIELD(message_type),
              MIRBEX_FIELD(message_created_at), MIRBEX_FIELD(preview_text), MIRBEX_FIELD(conversation));

}  // namespace mirbex::api_types::conversation
