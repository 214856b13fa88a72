#pragma once
// SHA-256 of byte strings and HMAC-SHA-256: the one digest module of the
// tree, for pinned downloads, catalog and package digests, request signing,
// session tokens and HTTP ETags.

#include <string>
#include <string_view>

namespace mirbex::common {

// The 32 raw bytes of the SHA-256 digest of `bytes`.
std::string sha256(std::string_view bytes);
// The same as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// The 32 raw bytes of HMAC-SHA-256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace mirbex::common
