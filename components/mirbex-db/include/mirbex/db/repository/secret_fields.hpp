#pragma once
// Sealing of the secret slots of the database before a write and their
// opening after a read.
//
// The slots: `mcp_servers`.`transport_config` (McpTransport) and
// `original_json` (the whole text), `agent_metadata`.`env` (AgentEnv),
// `providers`.`bedrock_config` (BedrockConfig), `oauth_tokens`.`access_token`
// and `refresh_token` (whole texts), and the `client_preferences` values whose
// key has a shape (secret_shapes.hpp). `providers`.`api_key_encrypted` is not
// one: the provider service stores it encrypted already.
//
// A sealed value is "enc:v1:..." (common::seal_secret); anything else in a
// slot is plaintext, accepted on read and sealed at the next write with a key.
// Without a data key nothing is sealed and nothing sealed can be opened.
//
// Reads never fail because of a secret: an unreadable slot reads as empty (a
// token column as absent) and is reported once per (table, id, field) in a
// process run. Writes keep what a client could not see: a mask handed back
// for a stored secret keeps the stored text, and so does an empty value or
// anything of a mask's form ("***" alone or with four characters) handed back
// for a secret that cannot be opened (without the key, a mask cannot be told
// from its secret's other masks). A JSON value in which something changed is written back compact
// with sorted member names; otherwise byte for byte.

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "mirbex/common/crypto.hpp"
#include "mirbex/db/error.hpp"
#include "mirbex/db/repository/secret_shapes.hpp"

namespace mirbex::db {

// The data key a sealed-field repository holds; absent: nothing is sealed.
using OptionalDataKey = std::optional<common::DataKey>;

// The row whose secret is opened, for the report of an unreadable one.
struct RowRef {
  std::string_view table;
  std::string_view id;  // the raw row id (for oauth_tokens the server URL)

  // What a log line shows of the row: the server URL of "oauth_tokens" reduced
  // to scheme, host and port; every other id unchanged.
  std::string log_id() const;
};

// The slots already reported as unreadable, (table, id, field) each; at most
// 1024, after which nothing new is recorded and nothing counts as new.
class WarnedSlots {
 public:
  static constexpr std::size_t kCapacity = 1024;

  // True when the triple is new and was recorded.
  bool first_report(std::string_view table, std::string_view id, std::string_view field);

  // The one record of the process.
  static WarnedSlots& process();

 private:
  std::mutex mutex_;
  std::set<std::tuple<std::string, std::string, std::string>> seen_;
};

// The text to write for a JSON slot column, given what is stored there now
// (absent on a create).
std::expected<std::string, DbError> seal_json(std::string_view text, SecretShape shape,
                                              const OptionalDataKey& key,
                                              std::optional<std::string_view> stored);
// The text to write for a whole-text slot.
std::expected<std::string, DbError> seal_text(std::string_view text, const OptionalDataKey& key,
                                              std::optional<std::string_view> stored);
// The text to write for `mcp_servers`.`original_json`.
std::expected<std::string, DbError> seal_original_json(std::string_view text, const OptionalDataKey& key,
                                                       std::optional<std::string_view> stored);

// The stored JSON with every sealed slot opened (unreadable ones empty); the
// stored text itself when nothing was sealed or it is not JSON. Never fails.
std::string open_json(std::string_view stored, SecretShape shape, const OptionalDataKey& key,
                      const RowRef& row);
// One sealed value opened, or "" (reported) when it cannot be.
std::string open_one(std::string_view stored, const OptionalDataKey& key, const RowRef& row,
                     std::string_view field);
// A plaintext value as it is; a sealed one opened, or absent (reported).
std::optional<std::string> open_text_or_none(std::string_view stored, const OptionalDataKey& key,
                                             const RowRef& row, std::string_view field);
// The plaintext of a stored value, or absent when it is sealed and cannot be
// opened; never logs.
std::optional<std::string> readable(std::string_view stored, const OptionalDataKey& key);

// Start-up sealing of leftover plaintext: every non-empty slot that is not
// sealed yet is sealed. None when nothing was sealed (or the text is not JSON).
std::expected<std::optional<std::string>, DbError> seal_legacy_json(std::string_view stored,
                                                                    SecretShape shape,
                                                                    const common::DataKey& key);
std::expected<std::optional<std::string>, DbError> seal_legacy_text(std::string_view stored,
                                                                    const common::DataKey& key);

// "sealing a secret for storage failed: " and the crypto error's text.
DbError sealing_failed(const common::CryptoError& error);

}  // namespace mirbex::db
