#pragma once
// The stored text forms of an assistant's list and map fields, and the
// conversions of stored rows into what clients receive.
//
// Three forms, each compact JSON text: a string list (array of strings), a
// string map (object of strings) and a list map (object of string arrays).
// An empty collection is "[]" or "{}"; maps are written in ascending byte
// order of their keys and, read back, a repeated key keeps its last value.
// These functions are the only place that writes, reads or compares them.
//
// Decoding is strict: the whole text must be JSON of the expected shape.
// A failure is Internal "decode list: ..." or "decode map: ..." followed by
// the reader's description of the fault. Only the length of a text counts as
// empty: a text of blanks is read, and fails.
//
// A conversion never returns a partial record: the first decoding error ends
// it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/api_types/assistant.hpp"
#include "mirbex/assistant/error.hpp"
#include "mirbex/db/models/assistant.hpp"

namespace mirbex::assistant {

using StrList = std::vector<std::string>;
using StrMap = std::map<std::string, std::string>;
using ListMap = std::map<std::string, std::vector<std::string>>;

std::string encode_str_list(const StrList& list);
std::string encode_str_map(const StrMap& map);
std::string encode_list_map(const ListMap& map);
// Whether `text` is exactly the text the encoder above gives for the value,
// told piece by piece without building that text.
bool is_encoding_of(std::string_view text, const StrList& list);
bool is_encoding_of(std::string_view text, const StrMap& map);
bool is_encoding_of(std::string_view text, const ListMap& map);
// Absent in, absent out.
std::optional<std::string> encode_str_list(const std::optional<StrList>& list);
std::optional<std::string> encode_str_map(const std::optional<StrMap>& map);
std::optional<std::string> encode_list_map(const std::optional<ListMap>& map);

// An absent or empty text is the empty list.
AssistantResult<StrList> decode_str_list(std::optional<std::string_view> text);
// An empty text is the empty map.
AssistantResult<StrMap> decode_str_map(std::string_view text);
AssistantResult<ListMap> decode_list_map(std::string_view text);

// True when both texts decode as string lists of equal strings in the same
// order ("", "[]" and no text alike); a text that does not decode differs.
bool same_json_list(std::optional<std::string_view> a, std::optional<std::string_view> b);

// The eight list and map fields of a create or update request in stored text
// form; a text is absent exactly when its field was absent or null.
struct SerializedFields {
  std::optional<std::string> enabled_skills;
  std::optional<std::string> custom_skill_names;
  std::optional<std::string> disabled_builtin_skills;
  std::optional<std::string> prompts;
  std::optional<std::string> models;
  std::optional<std::string> name_i18n;
  std::optional<std::string> description_i18n;
  std::optional<std::string> prompts_i18n;

  static SerializedFields from_create(const api_types::assistant::CreateAssistantRequest& request);
  static SerializedFields from_update(const api_types::assistant::UpdateAssistantRequest& request);
};

// The summary of a definition with its overlay (without one: enabled, sort
// order 0, no last use, the definition's agent).
AssistantResult<api_types::assistant::AssistantResponse> definition_to_response(
    const db::AssistantDefinitionRow& definition, const std::optional<db::AssistantOverlayRow>& overlay);

// The detail of a definition; `rule_text` is the rule content unless it is
// empty, when the stored inline rule (or "") stands in.
AssistantResult<api_types::assistant::AssistantDetailResponse> definition_to_detail_response(
    const db::AssistantDefinitionRow& definition, const std::optional<db::AssistantOverlayRow>& overlay,
    const std::optional<db::AssistantPreferenceRow>& preference, std::string rule_text);

}  // namespace mirbex::assistant
