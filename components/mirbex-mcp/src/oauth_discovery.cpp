/*
 * Works out where the OAuth metadata of a server may lie and which issuer each place stands for.
 * metadata_urls() gives the candidates in the order they are to be tried, and issuer_matches()
 * compares a document's issuer with the expected one, ignoring trailing slashes on both sides.
 */
#include "mirbex/mcp/oauth_discovery.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace mirbex::mcp::oauth_discovery {

namespace {

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::vector<Candidate>> metadata_urls(std::string_view server_url) {
  auto parsed = boost::urls::parse_uri(server_url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  boost::urls::url url(*parsed);
  url.remove_query();
  url.remove_fragment();
  const std::string path(without_trailing_slashes(url.encoded_path()));
  std::string origin = std::string(url.scheme()) + "://" + std::string(url.encoded_host_and_port());
  if (url.has_port()) {
    const auto id = url.scheme_id();
    const bool default_port = (id == boost::urls::scheme::http && url.port_number() == 80) ||
                              (id == boost::urls::scheme::https && url.port_number() == 443);
    if (default_port) origin = std::string(url.scheme()) + "://" + std::string(url.encoded_host_address());
  }
  const std::pair<std::string, std::string> pairs[] = {
      {"/.well-known/oauth-authorization-server" + path, origin + path},
      {path + "/.well-known/oauth-authorization-server", origin + path},
      {"/.well-known/oauth-authorization-server", origin},
      {path + "/.well-known/openid-configuration", origin + path},
  };
  std::vector<Candidate> out;
  for (const auto& [where, issuer] : pairs) {
    url.set_encoded_path(where);
    std::string text(url.buffer());
    // With an empty path the first three places are the same URL, which leaves two candidates
    // instead of four.
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const Candidate& candidate) { return candidate.url == text; });
    if (!seen) out.push_back({std::move(text), issuer});
  }
  return out;
}

bool issuer_matches(std::string_view a, std::string_view b) {
  return without_trailing_slashes(a) == without_trailing_slashes(b);
}

}  // namespace mirbex::mcp::oauth_discovery
