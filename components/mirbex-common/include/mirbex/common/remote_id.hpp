#pragma once
// Identifiers that are safe to hand to remote peers.

#include <string>
#include <string_view>

namespace mirbex::common {

// True for 1 to 120 bytes, each printable ASCII without the space (0x21-0x7E).
bool is_remote_id(std::string_view text);

// The text itself when is_remote_id holds; otherwise "x-" followed by the
// unpadded URL-safe Base64 of SHA-256 of the text (45 characters in all).
std::string remote_safe_id(std::string_view text);

}  // namespace mirbex::common
