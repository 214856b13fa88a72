// The compact JWS profile: three segments, a byte-exact protected header.

#include <algorithm>

#include "mirbex/common/text.hpp"
#include "mirbex/package/catalog.hpp"

namespace mirbex::package {
namespace {

// Splits a token and compares its decoded header with one fixed spelling instead of parsing it as
// JSON. No signature is verified here; it is returned beside the text it covers.
constexpr std::size_t kHeaderSegmentMax = 512;
constexpr std::size_t kKidLength = 43;
constexpr std::string_view kHeaderStart = R"({"alg":"Ed25519","kid":")";

bool is_kid_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<Jws> parse_jws(std::string_view token, std::string_view expected_type) {
  // Exactly two dots mean that both searches below succeed.
  if (std::count(token.begin(), token.end(), '.') != 2) return std::nullopt;
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  const auto header_segment = token.substr(0, first);
  if (header_segment.size() > kHeaderSegmentMax) return std::nullopt;
  auto header = decode_base64url(header_segment);
  if (!header) return std::nullopt;
  auto payload = decode_base64url(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto signature = decode_base64url(token.substr(second + 1));
  if (!signature || signature->size() != 64) return std::nullopt;

  if (!common::text::is_valid_utf8(*header)) return std::nullopt;
  std::string header_end = R"(","typ":)";
  write_string(expected_type, header_end);
  header_end.push_back('}');
  const std::string_view h = *header;
  // The exact length leaves 43 bytes between start and end, so the two cannot overlap.
  if (h.size() != kHeaderStart.size() + kKidLength + header_end.size() || !h.starts_with(kHeaderStart) ||
      !h.ends_with(header_end)) {
    return std::nullopt;
  }
  const auto kid = h.substr(kHeaderStart.size(), kKidLength);
  // Without this test a quote inside the 43 bytes could end the string and add further members.
  if (!std::all_of(kid.begin(), kid.end(), is_kid_char)) return std::nullopt;
  // The text up to the second dot is kept as received, since re-encoding might change the signed
  // bytes.
  return Jws{std::string(kid), std::move(*payload), std::move(*signature),
             std::string(token.substr(0, second))};
}

}  // namespace mirbex::package
