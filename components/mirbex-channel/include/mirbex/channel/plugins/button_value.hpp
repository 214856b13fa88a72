#pragma once
// The text a card button carries and hands back when pressed, shared by the
// Lark and DingTalk cards: "<category>:<action>" or, with parameters,
// "<category>:<action>:k1=v1,k2=v2". The category follows from the action
// name (action_category, types.hpp) and becomes the kind of the action read
// back. Nothing is escaped: a key or value holding ",", "=" or ":" does not
// read back as written.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/channel/types.hpp"

namespace mirbex::channel::plugins {

struct ButtonValue {
  ActionCategory category = ActionCategory::System;
  std::string action;
  std::optional<std::map<std::string, std::string>> params;  // absent rather than empty

  bool operator==(const ButtonValue&) const = default;
};

std::string encode_button_value(std::string_view action,
                                const std::optional<std::map<std::string, std::string>>& params);

// None when the text is not in the format (fewer than two parts, or a first
// part other than "chat", "system", "platform"). Parameter pieces without
// "=" are skipped; a later duplicate key wins.
std::optional<ButtonValue> parse_button_value(std::string_view value);

}  // namespace mirbex::channel::plugins
