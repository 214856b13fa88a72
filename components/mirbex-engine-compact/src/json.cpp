#include "mirbex/common/white_space.hpp"
#include "mirbex/engine_compact/compact.hpp"
#include "text_scan.hpp"

namespace mirbex::engine_compact {

namespace {

constexpr std::size_t kOneLineBytes = 80;

void append_indent(std::string& out, std::size_t depth) { out.append(depth * 2, ' '); }

}  // namespace

std::string format_value(const Json& value, std::size_t depth) {
  std::string compact = common::json::to_text(value);
  if (!value.is_structured() || compact.size() <= kOneLineBytes) return compact;
  std::string out;
  const bool array = value.is_array();
  out.push_back(array ? '[' : '{');
  out.push_back('\n');
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out.append(",\n");
    first = false;
    append_indent(out, depth + 1);
    if (!array) {
      out.push_back('"');
      out.append(it.key());
      out.append("\": ");
    }
    out.append(format_value(it.value(), depth + 1));
  }
  out.push_back('\n');
  append_indent(out, depth);
  out.push_back(array ? ']' : '}');
  return out;
}

std::string compact_json(std::string_view text) {
  if (text.empty()) return {};
  const std::string_view t = common::trim_white_space(text);
  const auto bracket = t.find_first_of("{[");
  if (bracket == std::string_view::npos) return std::string(text);
  const std::string_view json_part = t.substr(bracket);
  auto parsed = common::json::parse(json_part);
  if (!parsed.has_value()) return std::string(text);
  std::string layout = format_value(*parsed, 0);
  if (layout.size() >= json_part.size()) return std::string(text);
  return std::string(t.substr(0, bracket)) + layout;
}

}  // namespace mirbex::engine_compact
