/*
 * Converts between the JSON texts stored in assistant rows and the lists and maps of the API, and
 * builds the API responses from those rows. The encoders and decoders work in pairs;
 * is_encoding_of tells whether a text is already the exact encoding of a value, while
 * same_json_list compares two texts by their decoded values. serialized_fields_of runs the
 * encoders over a create or update request. The two response builders combine a definition with an
 * optional overlay, the detailed one also with a preference, and return the first decoding error,
 * so a caller gets a complete response or none.
 */
#include "mirbex/assistant/codec.hpp"

#include "mirbex/assistant/avatar.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record_impl.hpp"

namespace mirbex::assistant {

namespace {

using api_types::assistant::AssistantDetailResponse;
using api_types::assistant::AssistantResponse;
using api_types::assistant::AssistantSource;

// The prefix tells in the message which kind of value failed, as in "decode list: " followed by
// the reader's own text. The failure is reported as an internal error.
template <class T>
AssistantResult<T> decode_as(std::string_view text, std::string_view prefix) {
  auto value = common::record::read_text<T>(text);
  if (!value) {
    std::string message(prefix);
    message += value.error().message;
    return std::unexpected(AssistantError::internal(std::move(message)));
  }
  return std::move(*value);
}

// A source other than "builtin", even an unknown one, is reported as User.
AssistantSource response_source(const db::AssistantDefinitionRow& definition) {
  return definition.source == "builtin" ? AssistantSource::Builtin : AssistantSource::User;
}

// The agent in use: the overlay's override when it has one.
const std::string& agent_in_use(const db::AssistantDefinitionRow& definition,
                                const std::optional<db::AssistantOverlayRow>& overlay) {
  // An overlay without an override falls through to the definition. The result refers into one of
  // the two arguments, so it must not outlive them.
  if (overlay && overlay->agent_backend_override) return *overlay->agent_backend_override;
  return definition.agent_backend;
}

}  // namespace

// EncodingMatch below repeats this form by hand, without spaces between the pieces. A change in
// how these texts are written has to be made there too, or is_encoding_of stops matching.
std::string encode_str_list(const StrList& list) { return common::record::write_text(list); }
std::string encode_str_map(const StrMap& map) { return common::record::write_text(map); }
std::string encode_list_map(const ListMap& map) { return common::record::write_text(map); }

namespace {

// Walks a text against the pieces of an encoding: each piece taken must be
// next in the text, and the whole text must be used.
class EncodingMatch {
 public:
  // Only a view is kept, so the text must outlive the matcher. A step that fails may already have
  // used up part of the text, so an instance serves for one attempt.
  explicit EncodingMatch(std::string_view text) : rest_(text) {}

  bool punct(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  // A string literal as json::write_string writes it.
  bool string(std::string_view value) {
    // When plain_prefix covers the whole value, it is compared directly between the quotes and no
    // string is built. For "abc" the text needs at least 5 characters, with quotes at 0 and 4; the
    // size test comes first so that neither index runs past the end.
    if (common::json::plain_prefix(value) == value.size()) {
      if (rest_.size() < value.size() + 2 || rest_.front() != '"' || rest_[value.size() + 1] != '"' ||
          rest_.substr(1, value.size()) != value)
        return false;
      rest_.remove_prefix(value.size() + 2);
      return true;
    }
    // Otherwise the writer itself produces the literal, which leaves the escaping rules in one
    // place. The closing quote is part of it, so a longer string with the same beginning does not
    // match.
    std::string escaped;
    common::json::write_string(escaped, value);
    if (!rest_.starts_with(escaped)) return false;
    rest_.remove_prefix(escaped.size());
    return true;
  }
  // For the items a and b it takes '[', "a", ',', "b" and ']' in turn; an empty list matches "[]".
  // The comma is tested before the item because each test moves the position on.
  bool list(const StrList& items) {
    if (!punct('[')) return false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if ((i > 0 && !punct(',')) || !string(items[i])) return false;
    }
    return punct(']');
  }
  // The item argument is the member function that matches one value: string for a StrMap, list for
  // a ListMap. Entries are expected in the map's own iteration order, so a text with the same
  // entries in another order does not match.
  template <class Map, class Item>
  bool map(const Map& entries, Item item) {
    if (!punct('{')) return false;
    bool first = true;
    for (const auto& [key, value] : entries) {
      if ((!first && !punct(',')) || !string(key) || !punct(':') || !(this->*item)(value)) return false;
      first = false;
    }
    return punct('}');
  }
  // Has to be asked after a successful match, since text left over behind the last bracket would
  // otherwise go unnoticed.
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

// False means only that the text is not this exact encoding, not that the values differ. "[ ]" and
// an empty text both fail for an empty list, although decode_str_list reads them as one.
bool is_encoding_of(std::string_view text, const StrList& list) {
  EncodingMatch match(text);
  return match.list(list) && match.done();
}
bool is_encoding_of(std::string_view text, const StrMap& map) {
  EncodingMatch match(text);
  return match.map(map, &EncodingMatch::string) && match.done();
}
bool is_encoding_of(std::string_view text, const ListMap& map) {
  EncodingMatch match(text);
  return match.map(map, &EncodingMatch::list) && match.done();
}

// An absent value stays absent and is not written as "[]", so a list that was not given remains
// distinct from one given as empty. The two map versions below do the same.
std::optional<std::string> encode_str_list(const std::optional<StrList>& list) {
  if (!list) return std::nullopt;
  return encode_str_list(*list);
}
std::optional<std::string> encode_str_map(const std::optional<StrMap>& map) {
  if (!map) return std::nullopt;
  return encode_str_map(*map);
}
std::optional<std::string> encode_list_map(const std::optional<ListMap>& map) {
  if (!map) return std::nullopt;
  return encode_list_map(*map);
}

// Absent and empty texts mean an empty list. They have to be caught here, because an empty text is
// not valid JSON and the reader would report an error; "[]" merely skips the parsing.
AssistantResult<StrList> decode_str_list(std::optional<std::string_view> text) {
  if (!text || text->empty() || *text == "[]") return StrList{};
  return decode_as<StrList>(*text, "decode list: ");
}

// Empty text stands for an empty map, as in decode_list_map, which also uses the same error
// prefix.
AssistantResult<StrMap> decode_str_map(std::string_view text) {
  if (text.empty() || text == "{}") return StrMap{};
  return decode_as<StrMap>(text, "decode map: ");
}

AssistantResult<ListMap> decode_list_map(std::string_view text) {
  if (text.empty() || text == "{}") return ListMap{};
  return decode_as<ListMap>(text, "decode map: ");
}

// Spacing does not matter, and absent, empty and "[]" are equal, but the order of the items
// counts. A text that does not decode equals nothing, not even an identical text.
bool same_json_list(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  const auto left = decode_str_list(a);
  const auto right = decode_str_list(b);
  return left && right && *left == *right;
}

// Works for any request type with these members; overload resolution picks the encoder by the type
// of each one. An optional member without a value stays without one in the result.
template <class Request>
SerializedFields serialized_fields_of(const Request& request) {
  return SerializedFields{
      .enabled_skills = encode_str_list(request.enabled_skills),
      .custom_skill_names = encode_str_list(request.custom_skill_names),
      .disabled_builtin_skills = encode_str_list(request.disabled_builtin_skills),
      .prompts = encode_str_list(request.prompts),
      .models = encode_str_list(request.models),
      .name_i18n = encode_str_map(request.name_i18n),
      .description_i18n = encode_str_map(request.description_i18n),
      .prompts_i18n = encode_list_map(request.prompts_i18n),
  };
}

SerializedFields SerializedFields::from_create(const api_types::assistant::CreateAssistantRequest& request) {
  return serialized_fields_of(request);
}

SerializedFields SerializedFields::from_update(const api_types::assistant::UpdateAssistantRequest& request) {
  return serialized_fields_of(request);
}

AssistantResult<AssistantResponse> definition_to_response(
    const db::AssistantDefinitionRow& definition, const std::optional<db::AssistantOverlayRow>& overlay) {
  AssistantResponse out;
  out.source = response_source(definition);
  // The list holds one model at most, and only in "fixed" mode; a value stored under another mode
  // is not shown.
  if (definition.default_model_mode == "fixed" && definition.default_model_value)
    out.models.push_back(*definition.default_model_value);
  out.id = definition.assistant_key;
  out.name = definition.name;
  auto name_i18n = decode_str_map(definition.name_i18n);
  if (!name_i18n) return std::unexpected(std::move(name_i18n.error()));
  out.name_i18n = std::move(*name_i18n);
  out.description = definition.description;
  auto description_i18n = decode_str_map(definition.description_i18n);
  if (!description_i18n) return std::unexpected(std::move(description_i18n.error()));
  out.description_i18n = std::move(*description_i18n);
  out.avatar = avatar_display_value(definition);
  // Without an overlay these three fields keep the defaults of the response type.
  if (overlay) {
    out.enabled = overlay->enabled;
    out.sort_order = overlay->sort_order;
    out.last_used_at = overlay->last_used_at;
  }
  out.preset_agent_type = agent_in_use(definition, overlay);
  auto skills = decode_str_list(definition.default_skill_ids);
  if (!skills) return std::unexpected(std::move(skills.error()));
  out.enabled_skills = std::move(*skills);
  auto custom = decode_str_list(definition.custom_skill_names);
  if (!custom) return std::unexpected(std::move(custom.error()));
  out.custom_skill_names = std::move(*custom);
  auto disabled = decode_str_list(definition.default_disabled_builtin_skill_ids);
  if (!disabled) return std::unexpected(std::move(disabled.error()));
  out.disabled_builtin_skills = std::move(*disabled);
  auto prompts = decode_str_list(definition.recommended_prompts);
  if (!prompts) return std::unexpected(std::move(prompts.error()));
  out.prompts = std::move(*prompts);
  auto prompts_i18n = decode_list_map(definition.recommended_prompts_i18n);
  if (!prompts_i18n) return std::unexpected(std::move(prompts_i18n.error()));
  out.prompts_i18n = std::move(*prompts_i18n);
  return out;
}

AssistantResult<AssistantDetailResponse> definition_to_detail_response(
    const db::AssistantDefinitionRow& definition, const std::optional<db::AssistantOverlayRow>& overlay,
    const std::optional<db::AssistantPreferenceRow>& preference, std::string rule_text) {
  // Each list in turn; the first that does not decode ends the conversion.
  AssistantResult<StrList> lists[] = {decode_str_list(definition.default_skill_ids), StrList{}, StrList{},
                                      StrList{}};
  // Entry i is decoded into lists[i + 1], which gives the order used further down: 0 default
  // skills, 1 custom skills, 2 disabled built-in skills, 3 MCP ids.
  const std::string_view more[] = {definition.custom_skill_names,
                                   definition.default_disabled_builtin_skill_ids, definition.default_mcp_ids};
  // The loop condition stops at the first failure. If the custom skill names do not decode,
  // lists[1] holds the error, while lists[2] and lists[3] keep their empty initial values, so the
  // check below returns exactly that error.
  for (std::size_t i = 0; i < 3 && lists[i]; ++i) lists[i + 1] = decode_str_list(more[i]);
  // After this loop all four lists hold a value, which the dereferences near the end rely on.
  for (auto& list : lists) {
    if (!list) return std::unexpected(std::move(list.error()));
  }
  // Declared outside the branch so that an assistant without a preference row gets empty lists.
  StrList last_skills, last_disabled, last_mcps;
  if (preference) {
    auto skills = decode_str_list(preference->last_skill_ids);
    if (!skills) return std::unexpected(std::move(skills.error()));
    auto disabled = decode_str_list(preference->last_disabled_builtin_skill_ids);
    if (!disabled) return std::unexpected(std::move(disabled.error()));
    auto mcps = decode_str_list(preference->last_mcp_ids);
    if (!mcps) return std::unexpected(std::move(mcps.error()));
    last_skills = std::move(*skills);
    last_disabled = std::move(*disabled);
    last_mcps = std::move(*mcps);
  }

  AssistantDetailResponse out;
  out.id = definition.assistant_key;
  out.source = response_source(definition);
  out.profile.name = definition.name;
  auto name_i18n = decode_str_map(definition.name_i18n);
  if (!name_i18n) return std::unexpected(std::move(name_i18n.error()));
  out.profile.name_i18n = std::move(*name_i18n);
  out.profile.description = definition.description;
  auto description_i18n = decode_str_map(definition.description_i18n);
  if (!description_i18n) return std::unexpected(std::move(description_i18n.error()));
  out.profile.description_i18n = std::move(*description_i18n);
  out.profile.avatar = avatar_display_value(definition);

  if (overlay) {
    out.state.enabled = overlay->enabled;
    out.state.sort_order = overlay->sort_order;
    out.state.last_used_at = overlay->last_used_at;
  }
  out.engine.agent_backend = agent_in_use(definition, overlay);

  // A rule text handed in by the caller wins over the content stored in the definition; with
  // neither, the content keeps its default. The storage mode below comes from the definition in
  // each case.
  if (!rule_text.empty()) {
    out.rules.content = std::move(rule_text);
  } else if (definition.rule_inline_content) {
    out.rules.content = *definition.rule_inline_content;
  }
  out.rules.storage_mode = definition.rule_resource_type;

  auto recommended = decode_str_list(definition.recommended_prompts);
  if (!recommended) return std::unexpected(std::move(recommended.error()));
  out.prompts.recommended = std::move(*recommended);
  auto recommended_i18n = decode_list_map(definition.recommended_prompts_i18n);
  if (!recommended_i18n) return std::unexpected(std::move(recommended_i18n.error()));
  out.prompts.recommended_i18n = std::move(*recommended_i18n);

  out.defaults.model = {definition.default_model_mode, definition.default_model_value};
  out.defaults.permission = {definition.default_permission_mode, definition.default_permission_value};
  // lists[0] is copied because the capabilities below need it again and move it out, so this line
  // has to stay ahead of that one. lists[3] has no second use and is moved at once.
  out.defaults.skills = {definition.default_skills_mode, *lists[0]};
  out.defaults.mcps = {definition.default_mcps_mode, std::move(*lists[3])};

  out.capabilities.default_skill_ids = std::move(*lists[0]);
  out.capabilities.custom_skill_names = std::move(*lists[1]);
  out.capabilities.default_disabled_builtin_skill_ids = std::move(*lists[2]);
  // Without a preference row the last model and permission keep the defaults of the response type.
  if (preference) {
    out.preferences.last_model_id = preference->last_model_id;
    out.preferences.last_permission_value = preference->last_permission_value;
  }
  out.preferences.last_skill_ids = std::move(last_skills);
  out.preferences.last_disabled_builtin_skill_ids = std::move(last_disabled);
  out.preferences.last_mcp_ids = std::move(last_mcps);
  return out;
}

}  // namespace mirbex::assistant
