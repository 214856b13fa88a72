#pragma once
// Where the authorization server of a remote MCP server publishes its
// metadata, derived from the server's URL alone. For a URL of origin O and
// path P (trailing slashes removed), in this order and without repeats:
//
//   O/.well-known/oauth-authorization-server{P}   expecting issuer O{P}
//   O{P}/.well-known/oauth-authorization-server   expecting issuer O{P}
//   O/.well-known/oauth-authorization-server      expecting issuer O
//   O{P}/.well-known/openid-configuration         expecting issuer O{P}
//
// Query and fragment play no part; user information is kept in the URLs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::mcp::oauth_discovery {

struct Candidate {
  std::string url;
  std::string expected_issuer;

  bool operator==(const Candidate&) const = default;
};

// None when `server_url` is not an absolute URL with a host.
std::optional<std::vector<Candidate>> metadata_urls(std::string_view server_url);

// Equal once trailing slashes are removed from both; no other folding.
bool issuer_matches(std::string_view a, std::string_view b);

}  // namespace mirbex::mcp::oauth_discovery
