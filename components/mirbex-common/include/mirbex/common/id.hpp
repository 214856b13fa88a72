#pragma once
// Identifier generation: version-7 UUIDs that sort in creation order within
// the process, short random hexadecimal identifiers and prefixed identifiers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirbex::common {

// A version-7 UUID in 36-character lowercase hyphenated form. Identifiers made
// by one process are strictly increasing, also within one millisecond.
std::string generate_id();

// Fills `out` with `size` bytes from the operating system's random source
// (getrandom), which needs none of OpenSSL's set-up (its first use builds
// its tables). try_os_random answers false when the source fails;
// os_random ends the process then.
bool try_os_random(void* out, std::size_t size);
void os_random(void* out, std::size_t size);

// 8 lowercase hexadecimal characters from the operating system's random source.
std::string generate_short_id();

// `prefix` + "_" + a version-7 UUID; the prefix is used as given.
std::string generate_prefixed_id(std::string_view prefix);

// A length below 36 gives that many random lowercase hexadecimal characters
// (0 gives ""); no length, or 36 or more, gives a version-7 UUID.
std::string generate_id_with_length(std::optional<std::size_t> length);

}  // namespace mirbex::common
