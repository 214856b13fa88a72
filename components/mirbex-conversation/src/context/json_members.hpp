#pragma once
// Looking up members of a conversation's extra settings, which may be JSON
// of any kind.

#include <string>

#include "mirbex/common/json.hpp"

namespace mirbex::conversation::context::detail {

// The member `key` of an object; null for a missing key or a value that is
// no object.
inline const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The text of a JSON string; null for anything else.
inline const std::string* text_of(const Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace mirbex::conversation::context::detail
