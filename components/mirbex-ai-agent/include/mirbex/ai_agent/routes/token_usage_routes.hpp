#pragma once
// The token usage ledger over HTTP, in two route groups with one state:
//
//   behind authentication (token_usage_routes):
//     GET  /api/token-usage/summary?start=&end=     sums per provider name and model
//     GET  /api/token-usage/records?limit=&offset=  one page, newest first, and the total
//   outside it (token_usage_internal_routes):
//     POST /api/token-usage/record                  one row reported by an agent-side tool
//
// The internal route admits only requests whose "x-mirbex-internal-token"
// equals the server's internal token (compared in constant time); any other
// request is refused with 401 "Invalid internal token" before its body is
// read. Negative counts are stored as 0.

#include <memory>
#include <string>

#include "mirbex/db/repository/agent.hpp"
#include "mirbex/db/repository/provider.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::ai_agent {

struct TokenUsageRouterState {
  std::shared_ptr<const db::ITokenUsageRepository> repository;
  std::shared_ptr<const db::IProviderRepository> providers;
  std::shared_ptr<const std::string> internal_token;
};

inline constexpr std::string_view kInternalTokenHeader = "x-mirbex-internal-token";

// True when the request carries the internal token: present, not empty and
// equal byte for byte.
bool has_internal_token(const http::Request& request, const std::string& token);

void token_usage_routes(http::StateGroup<TokenUsageRouterState> group);
// The record route with its token check as a route layer (`internal_token`
// is the state's).
void token_usage_internal_routes(http::StateGroup<TokenUsageRouterState> group,
                                 std::shared_ptr<const std::string> internal_token);

}  // namespace mirbex::ai_agent
