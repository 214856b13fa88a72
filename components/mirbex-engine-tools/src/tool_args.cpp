/*
 * Reads typed members out of a tool call's JSON and builds the schemas and texts that tools share.
 * The readers treat a non-object input, a missing key and a wrong type alike, so a caller needs
 * one branch for all three. string_arg returns a pointer into the input, which must stay alive and
 * unchanged while the pointer is used; text_or returns a copy.
 */
#include "tool_args.hpp"

#include <system_error>

namespace mirbex::engine_tools::args {

const std::string* string_arg(const Json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  const auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::optional<std::uint64_t> count_arg(const Json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  const auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The parser stores 5 as unsigned, while a C++ int put into the JSON is held as signed, so both
  // kinds are accepted.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

std::string text_or(const Json& input, std::string_view key, std::string_view fallback) {
  const std::string* text = string_arg(input, key);
  return text != nullptr ? *text : std::string(fallback);
}

bool flag_arg(const Json& input, std::string_view key) {
  if (!input.is_object()) return false;
  const auto it = input.find(key);
  return it != input.end() && it->is_boolean() && it->get<bool>();
}

std::string missing(std::string_view key) { return "Missing required parameter: " + std::string(key); }

Json object_schema(std::initializer_list<SchemaProperty> properties,
                   std::initializer_list<const char*> required) {
  Json props = Json::object();
  for (const auto& p : properties) props[p.name] = Json{{"type", p.type}, {"description", p.description}};
  Json req = Json::array();
  for (const char* r : required) req.push_back(r);
  return Json{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(req)}};
}

std::string lines(std::initializer_list<std::string_view> text) {
  std::string out;
  bool first = true;
  for (const auto line : text) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(line);
  }
  return out;
}

std::filesystem::path resolve(const std::filesystem::path& cwd, std::string_view path) {
  std::filesystem::path p(path);
  // Dot segments are kept: cwd /w and path ../x give /w/../x.
  if (p.is_absolute() || cwd.empty()) return p;
  return cwd / p;
}

std::string os_error_text(int err) { return std::error_code(err, std::system_category()).message(); }

}  // namespace mirbex::engine_tools::args
