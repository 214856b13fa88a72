#pragma once
// The start-up pass that seals secrets left as plaintext in the database (rows
// copied from the legacy desktop database, or written without a data key).

#include <cstdint>

#include "mirbex/common/crypto.hpp"
#include "mirbex/db/awaitable.hpp"

namespace mirbex::db {

class Database;

// Rows rewritten per table.
struct SealedSecretCounts {
  std::uint64_t mcp_servers = 0;
  std::uint64_t agent_metadata = 0;
  std::uint64_t client_preferences = 0;
  std::uint64_t oauth_tokens = 0;
  std::uint64_t providers = 0;

  bool any() const noexcept {
    return mcp_servers + agent_metadata + client_preferences + oauth_tokens + providers > 0;
  }
  bool operator==(const SealedSecretCounts&) const = default;
};

// Seals every non-empty plaintext slot of every secret column in one
// transaction: MCP servers (soft-deleted ones too), agent env values, the
// client preferences that hold secrets, OAuth tokens and Bedrock settings.
// Only the secret columns change (no `updated_at`). Any failure rolls back
// the whole pass. Idempotent: a second run finds nothing and writes nothing.
DbAwaitable<SealedSecretCounts> seal_legacy_secrets(Database db, common::DataKey key);

}  // namespace mirbex::db
