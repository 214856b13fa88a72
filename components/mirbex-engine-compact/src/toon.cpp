#include "mirbex/common/white_space.hpp"
#include "mirbex/engine_compact/compact.hpp"
#include "text_scan.hpp"

namespace mirbex::engine_compact {

namespace {

bool is_scalar(const Json& v) { return !v.is_structured(); }

bool is_tabular(const Json& value) {
  if (!value.is_array() || value.empty()) return false;
  const Json& first = value.front();
  if (!first.is_object() || first.empty()) return false;
  for (const Json& element : value) {
    if (!element.is_object() || element.size() != first.size()) return false;
    for (auto it = first.begin(); it != first.end(); ++it) {
      const auto member = element.find(it.key());
      if (member == element.end() || !is_scalar(*member)) return false;
    }
  }
  return true;
}

}  // namespace

std::string format_toon_value(const Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.find_first_of(",\n\"") == std::string::npos) return s;
    std::string out = "\"";
    for (const char c : s) {
      if (c == '"') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
    return out;
  }
  return common::json::to_text(value);
}

std::optional<std::string> toon_encode_array(const Json& value) {
  if (!is_tabular(value)) return std::nullopt;
  const Json& first = value.front();
  std::string out = "[" + std::to_string(value.size()) + "]{";
  bool first_key = true;
  for (auto it = first.begin(); it != first.end(); ++it) {
    if (!first_key) out.push_back(',');
    first_key = false;
    out.append(it.key());
  }
  out.append("}:");
  for (const Json& element : value) {
    out.append("\n  ");
    bool first_value = true;
    for (auto it = first.begin(); it != first.end(); ++it) {
      if (!first_value) out.push_back(',');
      first_value = false;
      out.append(format_toon_value(element.at(it.key())));
    }
  }
  return out;
}

std::string try_toon_encode(std::string_view text) {
  if (text.empty()) return {};
  const std::string_view t = common::trim_white_space(text);
  if (t.starts_with('[')) {
    if (auto whole = common::json::parse(t); whole.has_value()) {
      auto encoded = toon_encode_array(*whole);
      return encoded.has_value() ? std::move(*encoded) : std::string(text);
    }
  }
  const auto open = t.find('[');
  if (open == std::string_view::npos) return std::string(text);
  int depth = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    if (t[i] == '[') {
      ++depth;
    } else if (t[i] == ']') {
      if (depth == 1) {
        auto candidate = common::json::parse(t.substr(open, i + 1 - open));
        if (!candidate.has_value() || !candidate->is_array()) return std::string(text);
        auto encoded = toon_encode_array(*candidate);
        if (!encoded.has_value()) return std::string(text);
        return std::string(t.substr(0, open)) + *encoded + std::string(t.substr(i + 1));
      }
      --depth;
    }
  }
  return std::string(text);
}

}  // namespace mirbex::engine_compact
