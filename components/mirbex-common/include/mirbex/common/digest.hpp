#pragma once
// SHA-256 of byte strings: the one digest function of the tree, for pinned
// downloads, catalog and package digests, request signing and HTTP ETags.

#include <string>
#include <string_view>

namespace mirbex::common {

// The 32 raw bytes of the SHA-256 digest of `bytes`.
std::string sha256(std::string_view bytes);
// The same as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace mirbex::common
