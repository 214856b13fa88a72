#include "mirbex/channel/plugins/button_value.hpp"

namespace mirbex::channel::plugins {

std::string encode_button_value(std::string_view action,
                                const std::optional<std::map<std::string, std::string>>& params) {
  std::string out(to_string(action_category(action)));
  out += ':';
  out += action;
  if (!params || params->empty()) return out;
  out += ':';
  bool first = true;
  for (const auto& [key, value] : *params) {
    if (!first) out += ',';
    first = false;
    out += key;
    out += '=';
    out += value;
  }
  return out;
}

std::optional<ButtonValue> parse_button_value(std::string_view value) {
  const auto first_colon = value.find(':');
  if (first_colon == std::string_view::npos) return std::nullopt;
  const std::string_view category = value.substr(0, first_colon);
  std::string_view rest = value.substr(first_colon + 1);
  ButtonValue out;
  if (category == "chat") {
    out.category = ActionCategory::Chat;
  } else if (category == "system") {
    out.category = ActionCategory::System;
  } else if (category == "platform") {
    out.category = ActionCategory::Platform;
  } else {
    return std::nullopt;
  }
  const auto second_colon = rest.find(':');
  out.action = std::string(rest.substr(0, second_colon));
  if (second_colon == std::string_view::npos) return out;
  std::string_view params = rest.substr(second_colon + 1);
  std::map<std::string, std::string> map;
  for (;;) {
    const auto comma = params.find(',');
    const std::string_view piece = params.substr(0, comma);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos)
      map[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    if (comma == std::string_view::npos) break;
    params.remove_prefix(comma + 1);
  }
  if (!map.empty()) out.params = std::move(map);
  return out;
}

}  // namespace mirbex::channel::plugins
