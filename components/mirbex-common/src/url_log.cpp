#include "mirbex/common/url_log.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace mirbex::common {

namespace {

constexpr std::string_view kUnparseable = "<unparseable url>";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The default port of a special scheme, 0 for "file", -1 for other schemes.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "file") return 0;
  return -1;
}

// Like a browser's URL parser: leading and trailing control characters and
// spaces are dropped, and tabs and line breaks inside are ignored.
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

}  // namespace

std::string url_for_log(std::string_view url) {
  const std::string cleaned = clean_input(url);
  const auto parsed = boost::urls::parse_uri(cleaned);
  if (!parsed) return std::string(kUnparseable);
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority()) return std::string(kUnparseable);

  const std::string scheme = ascii_lower(u.scheme());
  const int def_port = default_port(scheme);
  const bool special = def_port >= 0;

  std::string host;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      host = "[" + u.host_ipv6_address().to_string() + "]";
      break;
    case boost::urls::host_type::ipv4:
      host = u.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipvfuture:
      return std::string(kUnparseable);
    default:
      host = special ? ascii_lower(u.encoded_host()) : std::string(u.encoded_host());
      break;
  }
  if (host.empty()) return std::string(kUnparseable);

  std::string out = scheme;
  out.append("://");
  out.append(host);
  if (u.has_port() && !u.port().empty()) {
    // Ports are numbers: leading zeros go, values above 65535 are invalid.
    const std::string_view digits = u.port();
    unsigned long port = 0;
    for (char c : digits) {
      port = port * 10 + static_cast<unsigned long>(c - '0');
      if (port > 65535) return std::string(kUnparseable);
    }
    if (static_cast<long>(port) != def_port) {
      out.push_back(':');
      out.append(std::to_string(port));
    }
  }
  return out;
}

}  // namespace mirbex::common
