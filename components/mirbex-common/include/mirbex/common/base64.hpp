#pragma once
// Strict Base64 (RFC 4648): the standard alphabet with "=" padding, and the
// URL-safe alphabet without padding. Decoding accepts only canonical text:
// no white space, padding exactly where it belongs, unused trailing bits zero.
// Decoder messages describe where the input is malformed and never echo it.

#include <expected>
#include <string>
#include <string_view>

namespace mirbex::common::base64 {

// Standard alphabet (A-Z a-z 0-9 + /) with "=" padding.
std::string encode(std::string_view bytes);
std::expected<std::string, std::string> decode(std::string_view text);

// URL-safe alphabet (A-Z a-z 0-9 - _) without padding.
std::string encode_url_unpadded(std::string_view bytes);
std::expected<std::string, std::string> decode_url_unpadded(std::string_view text);

}  // namespace mirbex::common::base64
