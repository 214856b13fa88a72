#include "mirbex/common/url_log.hpp"

#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "mirbex/common/log.hpp"
#include "mirbex/common/shared_library.hpp"
#include "mirbex/common/text.hpp"

// Only the parts of the WHATWG URL parser that decide the scheme, the host
// and the port are here: the user information, path, query and fragment are
// skipped, since no rule for them can make an absolute URL fail to parse.

namespace mirbex::common {

namespace {

constexpr std::string_view kUnparseable = "<unparseable url>";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The default port of a special scheme, 0 for "file" (which has none).
std::optional<int> special_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "file") return 0;
  return std::nullopt;
}

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// Leading and trailing controls and spaces are dropped; tabs and line breaks
// inside are ignored.
std::string clean_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// ---- IPv4

// One part of an IPv4 address: decimal, octal after a leading "0", or
// hexadecimal after "0x"; values saturate far above any valid address.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  std::uint64_t radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = text::hex_value(c);
    if (digit < 0 || static_cast<std::uint64_t>(digit) >= radix) return std::nullopt;
    value = std::min(value * radix + static_cast<std::uint64_t>(digit), kCap);
  }
  return value;
}

// True when the last label (a trailing dot aside) is a number, so that the
// host must be an IPv4 address.
bool ends_in_a_number(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  if (host.ends_with('.') && host.size() > 1) host.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  while (true) {
    const std::size_t dot = host.find('.');
    if (count == numbers.size()) return std::nullopt;
    const auto number = parse_ipv4_number(host.substr(0, dot));
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes that the others leave.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// ---- IPv6

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t k) -> int {
    return k < input.size() ? static_cast<unsigned char>(input[k]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && text::hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(text::hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int part = -1;
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const int digit = at(p) - '0';
          if (part == 0) return std::nullopt;  // no leading zeros
          part = part < 0 ? digit : part * 10 + digit;
          if (part > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hexadecimal pieces; the first longest run of two or more zero
// pieces becomes "::".
std::string serialize_ipv6(const Ipv6& address) {
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      out.append(i == 0 ? "::" : ":");
      i += best - 1;
      continue;
    }
    out.append(fmt::format("{:x}", address[i]));
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- domains

// libidn2, opened on first use (see shared_library.hpp): only a host name
// outside ASCII needs it. Should it be missing, such a host does not parse,
// and the first one logs why.
struct Idn2Library {
  decltype(&::idn2_lookup_u8) lookup_u8 = nullptr;
  decltype(&::idn2_free) free = nullptr;
};

const Idn2Library* idn2() {
  static const std::expected<Idn2Library, std::string> loaded = [] {
    auto opened =
        SharedLibrary::load<Idn2Library>("libidn2.so.0", [](const SharedLibrary& lib, Idn2Library& t) {
          return std::vector<std::expected<void, std::string>>{lib.bind(t.lookup_u8, "idn2_lookup_u8"),
                                                               lib.bind(t.free, "idn2_free")};
        });
    if (!opened) {
      static const ComponentLogger url_log_logger{"mirbex_common::url_log"};
      url_log_logger()->error("url log: {}; host names outside ASCII are not shown", opened.error());
    }
    return opened;
  }();
  return loaded ? &*loaded : nullptr;
}

struct Idn2Free {
  void operator()(char* p) const { idn2()->free(p); }
};

// The next label separator at or after `from`: ".", or one of the three
// full stops that IDNA maps to "." (U+3002, U+FF0E, U+FF61). Gives its
// position and length.
std::pair<std::size_t, std::size_t> next_label_separator(std::string_view domain, std::size_t from) {
  static constexpr std::string_view kDots[] = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};
  for (std::size_t i = from; i < domain.size(); ++i) {
    if (domain[i] == '.') return {i, 1};
    for (const auto dot : kDots) {
      if (domain.substr(i, dot.size()) == dot) return {i, dot.size()};
    }
  }
  return {std::string_view::npos, 0};
}

// The ASCII form of one label: an ASCII label that is no "xn--" label is only
// lower-cased; any other goes through IDNA processing (mapping,
// normalisation, validity checks and Punycode).
std::optional<std::string> label_to_ascii(std::string_view label) {
  const bool ascii =
      std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && !text::ascii_lower(label.substr(0, 4)).starts_with("xn--")) return text::ascii_lower(label);
  const Idn2Library* library = idn2();
  if (library == nullptr) return std::nullopt;
  const std::string input(label);
  char* raw = nullptr;
  const int rc = library->lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()),
                                    reinterpret_cast<std::uint8_t**>(&raw), IDN2_NONTRANSITIONAL);
  const std::unique_ptr<char, Idn2Free> owned(raw);
  if (rc != IDN2_OK || raw == nullptr) return std::nullopt;
  return std::string(raw);
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // ASCII is never mapped to other characters, so a forbidden one (or a NUL,
  // which the library could not see) already fails here.
  if (std::any_of(domain.begin(), domain.end(), is_forbidden_domain_code_point)) return std::nullopt;
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto [sep, sep_len] = next_label_separator(domain, start);
    const auto label = label_to_ascii(domain.substr(start, sep - start));
    if (!label) return std::nullopt;
    out.append(*label);
    if (sep == std::string_view::npos) break;
    out.push_back('.');
    start = sep + sep_len;
  }
  if (out.empty()) return std::nullopt;
  for (const char c : out) {
    if (static_cast<unsigned char>(c) >= 0x80 || is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  return out;
}

// The host of a scheme that is not special: kept as written, with controls
// and non-ASCII bytes percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  if (std::any_of(input.begin(), input.end(), is_forbidden_host_code_point)) return std::nullopt;
  std::string out;
  for (const char c : input) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) {
      out.push_back('%');
      out.push_back(text::kUpperHexDigits[u >> 4]);
      out.push_back(text::kUpperHexDigits[u & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The serialised host, or nothing when `input` is no valid host.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (!special) return parse_opaque_host(input);
  const std::string domain = text::percent_decode(input);
  // Decoding replaces ill-formed UTF-8 with U+FFFD, which no domain may hold.
  if (!text::is_valid_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  return ascii;
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

}  // namespace

std::string url_for_log(std::string_view url) {
  const std::string input = clean_input(url);
  const std::string unparseable(kUnparseable);

  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (input.empty() || !is_ascii_alpha(input[0])) return unparseable;
  std::size_t colon = 1;
  while (colon < input.size() && (is_ascii_alpha(input[colon]) || is_ascii_digit(input[colon]) ||
                                  input[colon] == '+' || input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon == input.size() || input[colon] != ':') return unparseable;
  const std::string scheme = text::ascii_lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const auto default_port = special_default_port(scheme);
  const bool special = default_port.has_value();

  if (scheme == "file") {
    // Only "file://host/..." has a host; "localhost" counts as none.
    if (rest.size() < 2 || !is_slash(rest[0], true) || !is_slash(rest[1], true)) return unparseable;
    rest.remove_prefix(2);
    const std::string_view host_text = rest.substr(0, rest.find_first_of("/\\?#"));
    if (host_text.empty()) return unparseable;
    const auto host = parse_host(host_text, true);
    if (!host || *host == "localhost") return unparseable;
    return "file://" + *host;
  }

  if (special) {
    // Any number of "/" and "\" (none included) leads to the authority.
    while (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
  } else {
    if (!rest.starts_with("//")) return unparseable;  // a path without authority
    rest.remove_prefix(2);
  }

  // The authority ends at the first "/", "?" or "#" ("\" too for special
  // schemes); the user information ends at its last "@".
  const std::string_view authority = rest.substr(0, rest.find_first_of(special ? "/?#\\" : "/?#"));
  const std::size_t at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);

  // The host ends at the first ":" outside square brackets.
  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    const char c = host_port[i];
    if (c == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
  }
  const std::string_view host_text = host_port.substr(0, port_colon);
  if (host_text.empty()) return unparseable;
  const auto host = parse_host(host_text, special);
  if (!host || host->empty()) return unparseable;

  std::string out = scheme + "://" + *host;
  if (port_colon != std::string_view::npos && port_colon + 1 < host_port.size()) {
    const std::string_view digits = host_port.substr(port_colon + 1);
    long port = 0;
    for (const char c : digits) {
      if (!is_ascii_digit(c)) return unparseable;
      port = port * 10 + (c - '0');
      if (port > 65535) return unparseable;
    }
    if (!default_port || port != *default_port) fmt::format_to(std::back_inserter(out), ":{}", port);
  }
  return out;
}

}  // namespace mirbex::common
