#include "mirbex/engine_skills/frontmatter.hpp"

#include <fmt/format.h>

#include <expected>
#include <functional>

#include "log.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "skill_text.hpp"
#include "yaml_core.hpp"

namespace mirbex::engine_skills {
namespace {

using yaml::Value;
using Kind = yaml::Value::Kind;
using FieldResult = std::expected<void, std::string>;

std::string frontmatter_type_error(std::string_view key, const Value& value, std::string_view expected) {
  return fmt::format("{}: invalid type: {}, expected {} in struct FrontmatterData", key,
                     yaml::describe(value), expected);
}

// A text key: strings, and numbers and booleans as written; null is absent.
FieldResult read_text_field(std::string_view key, const Value& value, std::optional<std::string>& out) {
  switch (value.kind) {
    case Kind::Null:
      return {};
    case Kind::Bool:
    case Kind::Int:
    case Kind::Float:
    case Kind::String:
      out = value.text;
      return {};
    default:
      return std::unexpected(frontmatter_type_error(key, value, "a string"));
  }
}

FieldResult read_string_or_vec(std::string_view key, const Value& value, std::optional<StringOrVec>& out) {
  if (value.kind == Kind::Null) return {};
  if (value.kind == Kind::String) {
    out = value.text;
    return {};
  }
  if (value.kind == Kind::Sequence) {
    std::vector<std::string> items;
    bool all_strings = true;
    for (const auto& item : value.items) {
      if (item.kind != Kind::String) {
        all_strings = false;
        break;
      }
      items.push_back(item.text);
    }
    if (all_strings) {
      out = std::move(items);
      return {};
    }
  }
  return std::unexpected(fmt::format("{}: data did not match any variant of untagged enum StringOrVec", key));
}

FieldResult read_string_or_number(std::string_view key, const Value& value,
                                  std::optional<StringOrNumber>& out) {
  if (value.kind == Kind::Null) return {};
  if (value.kind == Kind::String) {
    out = value.text;
    return {};
  }
  if (value.kind == Kind::Int && value.int_fits_signed) {
    out = value.signed_value;
    return {};
  }
  return std::unexpected(
      fmt::format("{}: data did not match any variant of untagged enum StringOrNumber", key));
}

FieldResult read_bool_or_string(std::string_view key, const Value& value, std::optional<BoolOrString>& out) {
  if (value.kind == Kind::Null) return {};
  if (value.kind == Kind::Bool) {
    out = value.boolean;
    return {};
  }
  if (value.kind == Kind::String) {
    out = value.text;
    return {};
  }
  return std::unexpected(
      fmt::format("{}: data did not match any variant of untagged enum BoolOrString", key));
}

FieldResult read_hooks_field(const Value& value, std::optional<mirbex::Json>& out) {
  if (value.kind == Kind::Null) return {};
  out = yaml::to_json(value);
  return {};
}

using FieldReader = std::function<FieldResult(const Value&, FrontmatterData&)>;

struct FrontmatterField {
  std::string_view key;
  FieldReader read;
};

template <auto Member>
FrontmatterField text_field(std::string_view key) {
  return {key, [key](const Value& v, FrontmatterData& d) { return read_text_field(key, v, d.*Member); }};
}

const std::vector<FrontmatterField>& frontmatter_fields() {
  static const std::vector<FrontmatterField> fields = {
      text_field<&FrontmatterData::name>("name"),
      text_field<&FrontmatterData::description>("description"),
      {"allowed-tools",
       [](const Value& v, FrontmatterData& d) {
         return read_string_or_vec("allowed-tools", v, d.allowed_tools);
       }},
      text_field<&FrontmatterData::argument_hint>("argument-hint"),
      {"arguments",
       [](const Value& v, FrontmatterData& d) { return read_string_or_vec("arguments", v, d.arguments); }},
      text_field<&FrontmatterData::when_to_use>("when-to-use"),
      text_field<&FrontmatterData::version>("version"),
      text_field<&FrontmatterData::model>("model"),
      {"effort",
       [](const Value& v, FrontmatterData& d) { return read_string_or_number("effort", v, d.effort); }},
      text_field<&FrontmatterData::context>("context"),
      text_field<&FrontmatterData::agent>("agent"),
      {"paths", [](const Value& v, FrontmatterData& d) { return read_string_or_vec("paths", v, d.paths); }},
      text_field<&FrontmatterData::shell>("shell"),
      {"user-invocable",
       [](const Value& v, FrontmatterData& d) {
         return read_bool_or_string("user-invocable", v, d.user_invocable);
       }},
      {"hide-from-slash-command-tool",
       [](const Value& v, FrontmatterData& d) {
         return read_bool_or_string("hide-from-slash-command-tool", v, d.hide_from_slash_command_tool);
       }},
      {"hooks", [](const Value& v, FrontmatterData& d) { return read_hooks_field(v, d.hooks); }},
      text_field<&FrontmatterData::type>("type"),
      text_field<&FrontmatterData::skills>("skills"),
  };
  return fields;
}

std::expected<FrontmatterData, std::string> read_frontmatter_yaml(std::string_view text) {
  auto doc = yaml::read_core(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  FrontmatterData data;
  if (doc->kind == Kind::Null) return data;
  if (doc->kind != Kind::Mapping) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct FrontmatterData", yaml::describe(*doc)));
  }
  for (const auto& [key, value] : doc->entries) {
    if (key.kind != Kind::String) continue;
    for (const auto& field : frontmatter_fields()) {
      if (field.key != key.text) continue;
      if (auto read = field.read(value, data); !read) return std::unexpected(std::move(read.error()));
      break;
    }
  }
  return data;
}

// The second pass: values holding YAML indicator characters are quoted.
std::string quote_frontmatter_values(std::string_view text) {
  constexpr std::string_view kIndicators = "!#%&*>@[]`{|}";
  std::string out;
  out.reserve(text.size() + 16);
  const auto all = text::lines(text);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0) out += '\n';
    const std::string_view line = all[i];
    const auto sep = line.find(": ");
    const bool keep = line.empty() || line[0] == ' ' || line[0] == '\t' || sep == std::string_view::npos;
    const std::string_view value = keep ? std::string_view{} : line.substr(sep + 2);
    if (keep || value.empty() || value[0] == '"' || value[0] == '\'' ||
        value.find_first_of(kIndicators) == std::string_view::npos) {
      out += line;
      continue;
    }
    out += line.substr(0, sep + 1);
    out += " \"";
    for (char c : value) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else {
        out += c;
      }
    }
    out += '"';
  }
  if (text.ends_with('\n')) out += '\n';
  return out;
}

// Where the closing "---" line is: the front matter text and the body.
struct FrontmatterSplit {
  std::string_view yaml;
  std::string_view body;
};

std::optional<FrontmatterSplit> split_frontmatter(std::string_view text) {
  std::size_t pos = 0;
  if (text.starts_with("---\n")) {
    pos = 4;
  } else if (text.starts_with("---\r\n")) {
    pos = 5;
  } else {
    return std::nullopt;
  }
  const std::size_t yaml_start = pos;
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, line_end - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line == "---") {
      // The front matter ends before the line feed that precedes this line.
      std::size_t yaml_end = pos;
      if (yaml_end > yaml_start && text[yaml_end - 1] == '\n') --yaml_end;
      const std::size_t body_start = nl == std::string_view::npos ? text.size() : nl + 1;
      return FrontmatterSplit{text.substr(yaml_start, yaml_end - yaml_start), text.substr(body_start)};
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

void append_trimmed_pieces(std::string_view text, std::vector<std::string>& out) {
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    const auto piece = common::trim_white_space(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

std::vector<std::string> string_or_vec_list(const std::optional<StringOrVec>& value) {
  std::vector<std::string> out;
  if (!value) return out;
  if (const auto* s = std::get_if<std::string>(&*value)) {
    append_trimmed_pieces(*s, out);
  } else {
    out = std::get<std::vector<std::string>>(*value);
  }
  return out;
}

// Commas outside braces separate the pieces of a `paths` string.
std::vector<std::string> split_paths_string(std::string_view text) {
  std::vector<std::string> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size();
    if (!end && text[i] == '{') {
      ++depth;
    } else if (!end && text[i] == '}') {
      if (depth > 0) --depth;
    } else if (end || (text[i] == ',' && depth == 0)) {
      const auto piece = common::trim_white_space(text.substr(start, i - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = i + 1;
    }
  }
  return out;
}

bool option_flag(const std::optional<BoolOrString>& value, bool absent) {
  if (!value) return absent;
  if (const auto* b = std::get_if<bool>(&*value)) return *b;
  return common::text::ascii_lower(std::get<std::string>(*value)) == "true";
}

std::optional<engine_types::EffortLevel> effort_level(const std::optional<StringOrNumber>& value) {
  using engine_types::EffortLevel;
  if (!value) return std::nullopt;
  if (const auto* n = std::get_if<std::int64_t>(&*value)) {
    // Taken as unsigned: negative numbers are very large.
    switch (static_cast<std::uint64_t>(*n)) {
      case 0:
        return EffortLevel::Low;
      case 1:
        return EffortLevel::Medium;
      case 2:
        return EffortLevel::High;
      default:
        return EffortLevel::Max;
    }
  }
  // ASCII lowering decides these words as full Unicode lowering would: no
  // other character lowers to one of their ASCII letters alone.
  const auto word = common::text::ascii_lower(std::get<std::string>(*value));
  if (word == "low") return EffortLevel::Low;
  if (word == "medium" || word == "normal") return EffortLevel::Medium;
  if (word == "high") return EffortLevel::High;
  if (word == "max" || word == "maximum") return EffortLevel::Max;
  return std::nullopt;
}

void expand_braces_into(const std::string& pattern, std::vector<std::string>& out, std::size_t limit,
                        int depth) {
  constexpr int kMaxBraceDepth = 64;
  if (out.size() >= limit) return;
  const auto open = pattern.find('{');
  const auto close = open == std::string::npos ? std::string::npos : pattern.find('}', open + 1);
  if (close == std::string::npos || depth >= kMaxBraceDepth) {
    out.push_back(pattern);
    return;
  }
  const std::string_view prefix = std::string_view(pattern).substr(0, open);
  const std::string_view suffix = std::string_view(pattern).substr(close + 1);
  const std::string_view inner = std::string_view(pattern).substr(open + 1, close - open - 1);
  std::size_t start = 0;
  std::string next;
  for (;;) {
    const auto comma = inner.find(',', start);
    const auto part =
        inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    next.clear();
    next.append(prefix).append(part).append(suffix);
    expand_braces_into(next, out, limit, depth + 1);
    if (comma == std::string_view::npos || out.size() >= limit) break;
    start = comma + 1;
  }
}

}  // namespace

std::vector<std::string> expand_braces(std::string_view pattern) {
  std::vector<std::string> out;
  expand_braces_into(std::string(pattern), out, kMaxBraceExpansions, 0);
  return out;
}

ParsedMarkdown parse_frontmatter(std::string_view text) {
  ParsedMarkdown result;
  const auto split = split_frontmatter(text);
  if (!split) {
    result.body = std::string(text);
    return result;
  }
  result.body = std::string(split->body);
  auto first = read_frontmatter_yaml(split->yaml);
  if (first) {
    result.frontmatter = std::move(*first);
    return result;
  }
  logger()->warn("frontmatter first-pass parse failed error={}", first.error());
  auto second = read_frontmatter_yaml(quote_frontmatter_values(split->yaml));
  if (second) {
    result.frontmatter = std::move(*second);
  } else {
    logger()->warn("frontmatter second-pass parse failed, returning empty error={}", second.error());
  }
  return result;
}

SkillMetadata parse_skill_fields(const FrontmatterData& frontmatter, std::string_view body, std::string name,
                                 SkillSource source, LoadedFrom loaded_from,
                                 std::optional<std::string> base_dir) {
  SkillMetadata m;
  if (frontmatter.description && !common::trim_white_space(*frontmatter.description).empty()) {
    m.description = std::string(common::trim_white_space(*frontmatter.description));
    m.has_user_specified_description = true;
  } else {
    for (const auto line : text::lines(body)) {
      const auto trimmed = common::trim_white_space(line);
      if (!trimmed.empty() && !trimmed.starts_with('#')) {
        m.description = std::string(trimmed);
        break;
      }
    }
  }
  m.user_invocable = option_flag(frontmatter.user_invocable, true);
  m.hide_from_slash_command_tool = option_flag(frontmatter.hide_from_slash_command_tool, false);
  m.forked = frontmatter.context == "fork";
  if (frontmatter.model && *frontmatter.model != "inherit") m.model = frontmatter.model;
  m.allowed_tools = string_or_vec_list(frontmatter.allowed_tools);
  m.argument_names = string_or_vec_list(frontmatter.arguments);
  if (frontmatter.paths) {
    std::vector<std::string> patterns;
    if (const auto* s = std::get_if<std::string>(&*frontmatter.paths)) {
      patterns = split_paths_string(*s);
    } else {
      patterns = std::get<std::vector<std::string>>(*frontmatter.paths);
    }
    // One budget for the whole list, so that many patterns cannot multiply it.
    for (const auto& pattern : patterns) {
      if (m.paths.size() >= kMaxBraceExpansions) break;
      expand_braces_into(pattern, m.paths, kMaxBraceExpansions, 0);
    }
    if (m.paths.size() >= kMaxBraceExpansions) {
      logger()->warn("paths expansion capped skill={} limit={}", name, kMaxBraceExpansions);
    }
  }
  m.effort = effort_level(frontmatter.effort);
  m.hooks = frontmatter.hooks;
  m.content = std::string(body);
  m.content_length = body.size();
  m.name = std::move(name);
  m.source = source;
  m.loaded_from = loaded_from;
  m.base_dir = std::move(base_dir);
  m.display_name = frontmatter.name;
  m.argument_hint = frontmatter.argument_hint;
  m.when_to_use = frontmatter.when_to_use;
  m.version = frontmatter.version;
  m.agent = frontmatter.agent;
  m.shell = frontmatter.shell;
  return m;
}

}  // namespace mirbex::engine_skills
