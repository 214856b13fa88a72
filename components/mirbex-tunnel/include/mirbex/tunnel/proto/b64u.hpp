#pragma once
// Unpadded base64url, the form of every byte value in texts, control
// messages and the database. Decoding is strict: the URL-safe alphabet only,
// no "=" filler, unused trailing bits zero, and exactly the expected length.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirbex::tunnel::b64u {

std::string encode(std::span<const std::uint8_t> bytes);

// The N bytes `text` holds, or nothing.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view text);

extern template std::optional<std::array<std::uint8_t, 16>> decode_exact<16>(std::string_view);
extern template std::optional<std::array<std::uint8_t, 32>> decode_exact<32>(std::string_view);

}  // namespace mirbex::tunnel::b64u
