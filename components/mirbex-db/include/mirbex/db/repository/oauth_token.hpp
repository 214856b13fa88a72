#pragma once
// The OAuth tokens of remote MCP servers, one row per server URL
// (`oauth_tokens`). Both tokens are sealed on write and opened on read; an
// access token that cannot be opened makes the row read as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/db/awaitable.hpp"
#include "mirbex/db/models/oauth_token.hpp"

namespace mirbex::db {

struct UpsertOAuthTokenParams {
  std::string server_url;
  std::string access_token;                  // plaintext
  std::optional<std::string> refresh_token;  // plaintext; absent clears a stored one
  std::string token_type;
  std::optional<std::int64_t> expires_at;
};

class IOAuthTokenRepository {
 public:
  virtual ~IOAuthTokenRepository() = default;

  virtual DbAwaitable<std::optional<OAuthTokenRow>> get_by_url(std::string server_url) const = 0;
  // Insert or replace (keeping `created_at`); the row read back. Init "Upsert
  // succeeded but the stored token could not be read back" when it cannot be.
  virtual DbAwaitable<OAuthTokenRow> upsert(UpsertOAuthTokenParams params) const = 0;
  // NotFound "OAuth token for '{server_url}' not found".
  virtual DbAwaitable<void> remove(std::string server_url) const = 0;
  // The URLs whose access token can be read, oldest first.
  virtual DbAwaitable<std::vector<std::string>> list_authenticated_urls() const = 0;
};

}  // namespace mirbex::db
