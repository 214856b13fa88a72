#pragma once
// The words failure kinds are read from: ASCII lower-casing, substring tests
// and the HTTP status after the first "http ".

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirbex::runtime::failure_words {

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

inline bool has(std::string_view text, std::string_view key) {
  return text.find(key) != std::string_view::npos;
}

// The status after the first "http " of lower-cased `text`, when digits
// follow it directly and fit in 16 bits.
inline std::optional<std::uint16_t> status_after_http(std::string_view text) {
  const auto at = text.find("http ");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 5;
  std::uint32_t value = 0;
  bool any = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    if (value > 65535) return std::nullopt;
    any = true;
    ++i;
  }
  if (!any) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Whether lower-cased `text` tells of a transfer the network or the
// publisher cut or refused: a body cut short, a certificate that does not
// hold, a name that does not resolve, a connection refused or reset (the
// download client's words and npm's codes).
inline bool is_transfer_fault(std::string_view text) {
  constexpr std::string_view kWords[] = {"transfer closed",
                                         "certificate",
                                         "ssl connect error",
                                         "tls",
                                         "could not resolve",
                                         "couldn't resolve",
                                         "enotfound",
                                         "eai_again",
                                         "econnreset",
                                         "econnrefused",
                                         "connection refused",
                                         "etimedout",
                                         "cert_",
                                         "self_signed",
                                         "self signed",
                                         "connection was reset",
                                         "recv failure"};
  return std::any_of(std::begin(kWords), std::end(kWords), [&](std::string_view w) { return has(text, w); });
}

}  // namespace mirbex::runtime::failure_words
