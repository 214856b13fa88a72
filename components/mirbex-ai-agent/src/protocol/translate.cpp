/*
 * Translates JSON from the Agent Client Protocol into this program's event structs. A session
 * notification is dispatched on its "sessionUpdate" tag and gives one event or none; a permission
 * request always gives one struct. Both read their input through small helpers that treat a
 * missing or mistyped member as absent, so malformed input leads to defaults or skipped items.
 * Tool calls in notifications and in permission requests share the same helpers for kind, status,
 * content and locations.
 */
#include "mirbex/ai_agent/protocol/translate.hpp"

#include <initializer_list>
#include <string_view>

#include "mirbex/common/record.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::ai_agent::protocol::events {

namespace {

using T = AgentStreamEventType;

// The pointer refers into `object` and is valid only as long as that lives. Null means the key is
// missing or `object` is not an object; a member whose value is JSON null still gives a pointer,
// so callers that care must check is_null themselves.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

// A string member; a member that is absent, null or not a string gives none.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Identifiers and paths as text: strings as they are (paths already
// decoded from UTF-8 with replacement by the JSON reader), anything else
// as its JSON text.
std::string id_text(const Json* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return common::text::utf8_lossy(value->get_ref<const std::string&>());
  return common::json::to_text(*value);
}

// Treats an explicit null like an absent member, unlike json_member.
std::optional<Json> meta_of(const Json& object) {
  const Json* meta = member(object, "_meta");
  if (meta == nullptr || meta->is_null()) return std::nullopt;
  return *meta;
}

// Keeps an explicit null as a present value: "rawInput": null gives an optional that holds JSON
// null, and only a missing key gives none.
std::optional<Json> json_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

// The flag separates a genuine "execute" from other kinds that were folded into Execute.
// Permission requests keep it; tool call events use only the kind.
struct FoldedKind {
  AcpToolCallKind kind;
  bool is_execute;
};

// "search" folds to Read and "move" to Edit. Any other string falls to Execute, so "fetch" gives
// {Execute, false} and "execute" gives {Execute, true}. Without a string kind the result is none,
// and the caller decides on a default.
std::optional<FoldedKind> fold_kind(const Json& object) {
  const auto kind = text_member(object, "kind");
  if (!kind.has_value()) return std::nullopt;
  if (*kind == "read" || *kind == "search") return FoldedKind{AcpToolCallKind::Read, false};
  if (*kind == "edit" || *kind == "delete" || *kind == "move")
    return FoldedKind{AcpToolCallKind::Edit, false};
  return FoldedKind{AcpToolCallKind::Execute, *kind == "execute"};
}

// An unknown status string counts as absent. For a newly announced call, tool_call_event then
// turns it into Pending.
std::optional<AcpToolCallStatus> status_of(const Json& object) {
  const auto status = text_member(object, "status");
  if (!status.has_value()) return std::nullopt;
  if (*status == "pending") return AcpToolCallStatus::Pending;
  if (*status == "in_progress") return AcpToolCallStatus::InProgress;
  if (*status == "completed") return AcpToolCallStatus::Completed;
  if (*status == "failed") return AcpToolCallStatus::Failed;
  return std::nullopt;
}

// The surviving content items; none when the list is absent or nothing
// survives.
std::optional<std::vector<AcpToolCallContentItem>> content_of(const Json& object) {
  const Json* list = member(object, "content");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<AcpToolCallContentItem> items;
  for (const Json& item : *list) {
    const auto type = text_member(item, "type");
    if (type == "content") {
      const Json* block = member(item, "content");
      // A missing type differs from "text" too, so blocks without a type are skipped along with
      // images and other non-text blocks. A text block without a text stays, as an empty string.
      if (block == nullptr || text_member(*block, "type") != "text") continue;
      items.emplace_back(AcpToolCallContent{
          AcpToolCallTextBlock{AcpToolCallTextBlockType::Text, text_member(*block, "text").value_or("")}});
    } else if (type == "diff") {
      // A diff is kept even when members are missing: path and new text fall back to empty
      // strings. Only the old text can be none, which sets "no old text given" apart from an empty
      // one.
      items.emplace_back(AcpToolCallDiff{id_text(member(item, "path")), text_member(item, "oldText"),
                                         text_member(item, "newText").value_or("")});
    }
  }
  if (items.empty()) return std::nullopt;
  return items;
}

// Unlike content_of, this drops no items: a location without a path stays as an empty path, so the
// count matches the input.
std::optional<std::vector<AcpToolCallLocationItem>> locations_of(const Json& object) {
  const Json* list = member(object, "locations");
  if (list == nullptr || !list->is_array() || list->empty()) return std::nullopt;
  std::vector<AcpToolCallLocationItem> items;
  for (const Json& location : *list) items.push_back({id_text(member(location, "path"))});
  return items;
}

// `announced` is true for "tool_call" and false for "tool_call_update". An update leaves absent
// members as none, so they are omitted from its JSON, and only an update reads rawOutput. A first
// call that holds just a toolCallId comes out as Pending, with an empty title and kind Execute.
AgentStreamEvent tool_call_event(const std::string& session_id, const Json& update, bool announced) {
  AcpToolCallUpdateData data;
  data.session_update =
      announced ? AcpToolCallSessionUpdateKind::ToolCall : AcpToolCallSessionUpdateKind::ToolCallUpdate;
  data.tool_call_id = id_text(member(update, "toolCallId"));
  data.status = status_of(update);
  data.title = text_member(update, "title");
  if (const auto kind = fold_kind(update)) data.kind = kind->kind;
  if (announced) {
    // A new tool call always has a status, a title and a kind.
    if (!data.status) data.status = AcpToolCallStatus::Pending;
    if (!data.title) data.title = "";
    if (!data.kind) data.kind = AcpToolCallKind::Execute;
  } else {
    data.raw_output = json_member(update, "rawOutput");
  }
  data.raw_input = json_member(update, "rawInput");
  data.content = content_of(update);
  data.locations = locations_of(update);
  return AgentStreamEvent::make<T::AcpToolCall>(
      AcpToolCallEventData{session_id, std::move(data), meta_of(update)});
}

// The members of `object` the protocol defines (`keys`), unknown ones and
// the tag left out.
Json known_members(const Json& object, std::initializer_list<std::string_view> keys) {
  Json out = Json::object();
  for (const auto key : keys) {
    // A key with a null value is copied as null; only a missing key is left out.
    if (const Json* value = member(object, key)) out[std::string(key)] = *value;
  }
  return out;
}

}  // namespace

// AcpSessionInfo is not among these types, so a "session_info_update" does not count as a state
// change, while mode, config option, usage and command updates do.
bool changes_session_state(AgentStreamEventType type) {
  using T = AgentStreamEventType;
  return type == T::AcpModelInfo || type == T::AcpModeInfo || type == T::AcpConfigOption ||
         type == T::AcpContextUsage || type == T::AvailableCommands;
}

// The result holds at most one event. It is empty when "update" is missing or not an object, when
// the tag is missing or unknown, and when a message or thought chunk is not text.
std::vector<AgentStreamEvent> session_notification_to_events(const Json& notification) {
  std::vector<AgentStreamEvent> out;
  const Json* update = member(notification, "update");
  if (update == nullptr || !update->is_object()) return out;
  const std::string session_id = id_text(member(notification, "sessionId"));
  const auto kind = text_member(*update, "sessionUpdate").value_or("");
  // None means that the chunk has no text block and no event is sent. A text block without a text
  // still gives an event with an empty string.
  const auto chunk_text = [&]() -> std::optional<std::string> {
    const Json* block = member(*update, "content");
    if (block == nullptr || text_member(*block, "type") != "text") return std::nullopt;
    return text_member(*block, "text").value_or("");
  };
  if (kind == "agent_message_chunk") {
    if (auto text = chunk_text())
      out.push_back(AgentStreamEvent::make<T::Content>(TextEventData{std::move(*text)}));
  } else if (kind == "agent_thought_chunk") {
    if (auto text = chunk_text()) {
      // Each thought chunk goes out as "in_progress"; no branch here sends a finishing status.
      out.push_back(AgentStreamEvent::make<T::Thinking>(
          ThinkingEventData{std::move(*text), std::nullopt, std::nullopt, "in_progress"}));
    }
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    out.push_back(tool_call_event(session_id, *update, kind == "tool_call"));
  } else if (kind == "plan") {
    PlanEventData plan{session_id, {}};
    if (const Json* entries = member(*update, "entries"); entries != nullptr && entries->is_array()) {
      for (const Json& entry : *entries) {
        // An entry that is not an object becomes null instead of being dropped, which keeps the
        // other entries at their positions. If "entries" is missing or not an array, a plan with
        // no entries is still sent.
        plan.entries.push_back(entry.is_object()
                                   ? known_members(entry, {"content", "priority", "status", "_meta"})
                                   : Json(nullptr));
      }
    }
    out.push_back(AgentStreamEvent::make<T::Plan>(std::move(plan)));
  } else if (kind == "available_commands_update") {
    AvailableCommandsEventData commands;
    if (const Json* list = member(*update, "availableCommands"); list != nullptr && list->is_array()) {
      // Commands are copied whole, including unknown members, unlike plan entries. A missing list
      // still gives an event, with no commands.
      commands.commands.assign(list->begin(), list->end());
    }
    out.push_back(AgentStreamEvent::make<T::AvailableCommands>(std::move(commands)));
  } else if (kind == "current_mode_update") {
    out.push_back(AgentStreamEvent::make<T::AcpModeInfo>(known_members(*update, {"currentModeId", "_meta"})));
  } else if (kind == "config_option_update") {
    out.push_back(
        AgentStreamEvent::make<T::AcpConfigOption>(known_members(*update, {"configOptions", "_meta"})));
  } else if (kind == "session_info_update") {
    out.push_back(
        AgentStreamEvent::make<T::AcpSessionInfo>(known_members(*update, {"title", "updatedAt", "_meta"})));
  } else if (kind == "usage_update") {
    out.push_back(AgentStreamEvent::make<T::AcpContextUsage>(
        known_members(*update, {"used", "size", "cost", "_meta"})));
  }
  // "user_message_chunk" and kinds this client does not know: no event.
  return out;
}

AcpPermissionOptionData map_permission_option(const Json& option) {
  AcpPermissionOptionData out;
  // A numeric option id becomes text here, so 1 is stored as "1".
  out.option_id = id_text(member(option, "optionId"));
  out.name = text_member(option, "name").value_or("");
  const auto kind = text_member(option, "kind").value_or("");
  if (kind == "allow_always") {
    out.kind = AcpPermissionOptionKind::AllowAlways;
  } else if (kind == "reject_once") {
    out.kind = AcpPermissionOptionKind::RejectOnce;
  } else if (kind == "reject_always") {
    out.kind = AcpPermissionOptionKind::RejectAlways;
  } else {
    out.kind = AcpPermissionOptionKind::AllowOnce;
  }
  out.meta = meta_of(option);
  return out;
}

// Returns a struct even for an incomplete request. Unlike an announced tool call, the call in it
// gets no default status, title or kind, so none shows that the agent did not give a usable value.
AcpPermissionRequestData permission_request_to_event_data(const Json& request) {
  AcpPermissionRequestData out;
  out.session_id = id_text(member(request, "sessionId"));
  // Stands in for a toolCall that is missing or not an object: each lookup in it finds nothing, so
  // the lines below need no separate case. It is static so that the reference bound to it stays
  // valid.
  static const Json kEmpty = Json::object();
  const Json* call = member(request, "toolCall");
  const Json& tool_call = call != nullptr && call->is_object() ? *call : kEmpty;
  auto& t = out.tool_call;
  t.tool_call_id = id_text(member(tool_call, "toolCallId"));
  t.status = status_of(tool_call);
  t.title = text_member(tool_call, "title");
  if (const auto kind = fold_kind(tool_call)) {
    t.kind = kind->kind;
    t.kind_is_execute = kind->is_execute;
  }
  t.raw_input = json_member(tool_call, "rawInput");
  t.raw_output = json_member(tool_call, "rawOutput");
  t.content = content_of(tool_call);
  t.locations = locations_of(tool_call);
  t.meta = meta_of(tool_call);
  if (const Json* options = member(request, "options"); options != nullptr && options->is_array()) {
    // Options keep the order in which the agent listed them.
    for (const Json& option : *options) out.options.push_back(map_permission_option(option));
  }
  out.meta = meta_of(request);
  return out;
}

}  // namespace mirbex::ai_agent::protocol::events
