/*
 * Turns stored conversation, message, artifact and search rows into API responses, parsing their
 * JSON text and enum words on the way. A conversation's extra or model, a message's content or an
 * artifact's payload that cannot be read ends the conversion with an error rather than a partial
 * response, while a search preview falls back to the raw text. Search rows are first rebuilt as
 * conversation rows and sent through row_to_response, so both follow the same rules. Compact
 * messages are converted in full first and shortened afterwards.
 */
#include "mirbex/conversation/convert.hpp"

#include <filesystem>

#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/db/repository/secret_masks.hpp"

namespace mirbex::conversation {

namespace {

constexpr std::size_t kCompactThresholdBytes = 65536;
// Counted in characters, whereas the threshold above counts bytes of stored text: 4096 two-byte
// characters keep 8192 bytes.
constexpr std::size_t kPreviewChars = 4096;

// Accepts two shapes. {"provider_id":"p","model":"x"} gives provider p, model x and no use_model;
// {"id":"p","use_model":"m"} gives provider p with m as both model and use_model. A row without a
// model is a success with an empty optional, not an error.
std::expected<std::optional<common::ProviderWithModel>, ConversationError> model_of(
    const std::optional<std::string>& stored) {
  if (!stored.has_value()) return std::optional<common::ProviderWithModel>{};
  const auto parsed = common::json::parse(*stored);
  if (!parsed) return std::unexpected(ConversationError::internal("Invalid model JSON: " + parsed.error()));
  const Json& doc = *parsed;
  auto member = [&](const char* a, const char* b) -> const Json* {
    if (!doc.is_object()) return nullptr;
    // The first spelling wins by being present, whatever its type: a null provider_id hides a
    // textual providerId, and the lookup then moves on to "id".
    if (auto it = doc.find(a); it != doc.end()) return &*it;
    if (auto it = doc.find(b); it != doc.end()) return &*it;
    return nullptr;
  };
  auto string_of = [](const Json* j) -> std::optional<std::string> {
    if (j != nullptr && j->is_string()) return j->get<std::string>();
    return std::nullopt;
  };
  const auto use_model = string_of(member("use_model", "useModel"));
  if (const auto provider = string_of(member("provider_id", "providerId"))) {
    // In this shape a missing or non-text model becomes an empty string, not an error.
    const Json* model = doc.is_object() && doc.contains("model") ? &doc["model"] : nullptr;
    return common::ProviderWithModel{*provider, string_of(model).value_or(""), use_model};
  }
  const Json* id = doc.is_object() && doc.contains("id") ? &doc["id"] : nullptr;
  if (const auto provider = string_of(id)) {
    return common::ProviderWithModel{*provider, use_model.value_or(""), use_model};
  }
  return std::unexpected(
      ConversationError::internal("Model JSON missing both 'provider_id'/'providerId' and 'id': " + *stored));
}

// Cuts every string longer than the preview length; whether one was cut.
bool cut_long_strings(Json& value) {
  bool cut = false;
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    // The cut falls between characters, so no UTF-8 sequence is split. The marker is added after
    // the kept part, which makes a cut string slightly longer than the limit.
    const std::size_t kept = common::text::utf8_first_chars(text, kPreviewChars).size();
    if (kept < text.size()) {
      text.resize(kept);
      text += "\n...[truncated]";
      cut = true;
    }
  } else if (value.is_array() || value.is_object()) {
    // The recursive call must stay on the left of the "or": the other way round, the first cut
    // would stop the remaining children from being visited. Object keys are not shortened.
    for (auto& child : value) cut = cut_long_strings(child) || cut;
  }
  return cut;
}

// Gathers string values at any depth, separated by one space: {"a":" hi ","b":["x",3]} gives "hi
// x". Keys, numbers and booleans add nothing.
void collect_strings(const Json& value, std::string& out) {
  if (value.is_string()) {
    const std::string_view text = common::trim_white_space(value.get_ref<const std::string&>());
    if (text.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out.append(text);
  } else if (value.is_array() || value.is_object()) {
    for (const auto& child : value) collect_strings(child, out);
  }
}

// Runs of Unicode white space become one space; none is kept at the ends.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  // A gap is only remembered here and written when the next visible character arrives, so "  a \n
  // b " becomes "a b" with nothing at the ends.
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto step = common::text::decode_utf8(text, i);
    if (step.ok && common::is_white_space(step.code_point)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(text.substr(i, step.length));
    }
    i += step.length;
  }
  return out;
}

}  // namespace

// Prefers the words inside the JSON strings. Content that is not JSON, or JSON without any text
// such as {"n":1}, is shown as its own collapsed source.
std::string preview_text_of(std::string_view content) {
  const std::string raw = collapse_white_space(content);
  const auto parsed = common::json::parse(content);
  if (!parsed) return raw;
  std::string joined;
  collect_strings(*parsed, joined);
  // Collapsed again because collect_strings trims only the ends of each string and leaves line
  // breaks inside it.
  std::string preview = collapse_white_space(joined);
  return preview.empty() ? raw : preview;
}

std::expected<ConversationResponse, ConversationError> row_to_response(db::ConversationRow row,
                                                                       std::string_view work_dir) {
  auto extra = common::json::parse(row.extra);
  if (!extra) return std::unexpected(ConversationError::internal("Invalid extra JSON: " + extra.error()));
  return row_to_response_with_extra(std::move(row), std::move(*extra), work_dir);
}

std::expected<ConversationResponse, ConversationError> row_to_response_with_extra(db::ConversationRow row,
                                                                                  Json extra,
                                                                                  std::string_view work_dir) {
  if (extra.is_object()) {
    // Computed on each conversion and written over any stored value of that key. It stays false
    // when the workspace is missing, empty or not text; an extra that is not an object gets no
    // flag.
    bool temporary = false;
    if (const auto it = extra.find("workspace"); it != extra.end() && it->is_string()) {
      const auto& workspace = it->get_ref<const std::string&>();
      temporary = !workspace.empty() && common::lies_under(std::string(workspace), std::string(work_dir));
    }
    extra["is_temporary_workspace"] = temporary;
  }
  auto type = string_to_enum<common::AgentType>(row.type);
  if (!type) return std::unexpected(std::move(type.error()));
  std::optional<common::ConversationSource> source;
  if (row.source.has_value()) {
    auto read = string_to_enum<common::ConversationSource>(*row.source);
    if (!read) return std::unexpected(std::move(read.error()));
    source = *read;
  }
  auto model = model_of(row.model);
  if (!model) return std::unexpected(std::move(model.error()));
  ConversationResponse out;
  out.id = std::move(row.id);
  out.name = std::move(row.name);
  out.type = *type;
  out.model = std::move(*model);
  // A row without a status is reported as finished.
  out.status = row.status.value_or(common::ConversationStatus::Finished);
  out.source = source;
  out.pinned = row.pinned;
  out.pinned_at = row.pinned_at;
  out.channel_chat_id = std::move(row.channel_chat_id);
  out.created_at = row.created_at;
  out.modified_at = row.updated_at;
  out.extra = std::move(extra);
  return out;
}

std::expected<MessageResponse, ConversationError> row_to_message_response(db::MessageRow row) {
  auto type = string_to_enum<common::MessageType>(row.type);
  if (!type) return std::unexpected(std::move(type.error()));
  auto content = common::json::parse(row.content);
  if (!content) {
    return std::unexpected(ConversationError::internal("Invalid message content JSON: " + content.error()));
  }
  MessageResponse out;
  out.id = std::move(row.id);
  out.conversation_id = std::move(row.conversation_id);
  out.msg_id = std::move(row.msg_id);
  out.type = *type;
  out.content = std::move(*content);
  out.position = row.position;
  out.status = row.status;
  out.hidden = row.hidden;
  out.created_at = row.created_at;
  return out;
}

std::expected<MessageResponse, ConversationError> row_to_message_response_compact(db::MessageRow row) {
  // Must be read before the row is moved into the conversion below.
  const std::size_t original_size = row.content.size();
  auto out = row_to_message_response(std::move(row));
  if (!out) return out;
  const bool tool = out->type == common::MessageType::ToolCall ||
                    out->type == common::MessageType::ToolGroup ||
                    out->type == common::MessageType::AcpToolCall;
  // Exactly 65536 bytes still passes unshortened, as does a message of any other type, whatever
  // its size.
  if (!tool || original_size <= kCompactThresholdBytes) return out;
  // The cutting runs first, so content that is an array is shortened too but gets no "_compact"
  // note. A large message made of many short strings comes back unchanged and without the note.
  if (cut_long_strings(out->content) && out->content.is_object()) {
    out->content["_compact"] =
        Json{{"truncated", true}, {"original_size", original_size}, {"preview_chars", kPreviewChars}};
  }
  return out;
}

std::expected<MessageSearchItem, ConversationError> search_row_to_item(db::MessageSearchRow row,
                                                                       std::string_view work_dir) {
  db::ConversationRow conversation;
  conversation.id = row.conversation_id;
  conversation.name = std::move(row.conversation_name);
  conversation.type = std::move(row.conversation_type);
  conversation.extra = std::move(row.conversation_extra);
  conversation.model = std::move(row.conversation_model);
  // An empty status text counts as absent, so row_to_response reports the conversation as
  // finished; an unknown word is an error.
  if (row.conversation_status.has_value() && !row.conversation_status->empty()) {
    auto status = string_to_enum<common::ConversationStatus>(*row.conversation_status);
    if (!status) return std::unexpected(std::move(status.error()));
    conversation.status = *status;
  }
  conversation.source = std::move(row.conversation_source);
  conversation.channel_chat_id = std::move(row.conversation_channel_chat_id);
  conversation.pinned = row.conversation_pinned;
  conversation.pinned_at = row.conversation_pinned_at;
  conversation.created_at = row.conversation_created_at;
  conversation.updated_at = row.conversation_updated_at;
  auto response = row_to_response(std::move(conversation), work_dir);
  if (!response) return std::unexpected(std::move(response.error()));
  MessageSearchItem item;
  item.message_id = std::move(row.message_id);
  // The type is handed on as stored text, without the enum check that row_to_message_response
  // makes.
  item.message_type = std::move(row.type);
  item.message_created_at = row.created_at;
  item.preview_text = preview_text_of(row.content);
  item.conversation = std::move(*response);
  return item;
}

std::expected<ConversationArtifactResponse, ConversationError> row_to_artifact_response(
    db::ConversationArtifactRow row) {
  auto payload = common::json::parse(row.payload);
  if (!payload) {
    return std::unexpected(ConversationError::internal("Invalid artifact payload JSON: " + payload.error()));
  }
  ConversationArtifactResponse out;
  out.id = std::move(row.id);
  out.conversation_id = std::move(row.conversation_id);
  out.cron_job_id = std::move(row.cron_job_id);
  // The casts carry the numeric value over unchecked, so the row's values and the API enums must
  // be numbered alike.
  out.kind = static_cast<api_types::conversation::ConversationArtifactKind>(row.kind);
  out.status = static_cast<api_types::conversation::ConversationArtifactStatus>(row.status);
  out.payload = std::move(*payload);
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  return out;
}

// Edits the response in place. The row conversions above do not mask, so a response has its
// transports masked only once it has been passed through here.
void mask_session_mcp_servers(ConversationResponse& response) {
  if (!response.extra.is_object()) return;
  const auto it = response.extra.find("session_mcp_servers");
  if (it == response.extra.end() || !it->is_array()) return;
  for (auto& server : *it) {
    if (!server.is_object()) continue;
    if (const auto transport = server.find("transport"); transport != server.end()) {
      db::mask_mcp_transport(*transport);
    }
  }
}

}  // namespace mirbex::conversation
