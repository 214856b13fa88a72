#pragma once
// The platform key of this build (operating system "-" architecture, in
// Node.js's names: "linux-x64") and the SHA-256 check of pinned downloads.

#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/digest.hpp"

namespace mirbex::runtime {

// This build's key, or nothing for a platform no runtime is published for.
std::optional<std::string> target_platform_key();
// The operating system and architecture names of this build ("linux-x86_64").
std::string build_platform_name();

// Lower-case hexadecimal SHA-256 of `bytes` (common/digest.hpp).
using common::sha256_hex;
// Whether `digest` has the form of a pinned digest: 64 lower-case
// hexadecimal digits. A download whose pinned digest lacks it is refused.
bool is_pinned_digest(std::string_view digest);

// The digest a SHA256SUMS-style list ("<64 hex>  <name>" lines, an optional
// "*" before the name) gives for exactly `file`, in lower case; none when
// the list does not name it, or names it twice with two digests.
std::optional<std::string> listed_digest(std::string_view list, std::string_view file);

// An https base address from `raw` (white space around it and trailing "/"
// dropped); none for any other value, an empty or unset one included.
std::optional<std::string> https_base(const char* raw);

// The refusal of a publisher address set in the environment variable
// `variable` that is not an https base (an http one, say): "<variable> is
// not an https address: <value>". None when it is unset, blank or usable. A
// download never falls back to the official site past such a value.
std::optional<std::string> unusable_base(const char* variable);

}  // namespace mirbex::runtime
