#pragma once
// Bytes from the operating system's secure random source. There is no
// fallback: when the source fails the process stops.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mirbex::auth::detail {

std::vector<std::uint8_t> os_random_bytes(std::size_t count);
// `count` random bytes as 2 * count lower-case hexadecimal digits.
std::string random_hex(std::size_t count);

}  // namespace mirbex::auth::detail
