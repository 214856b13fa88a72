/*
 * Goes through five tables and seals the secrets still stored in their old form, counting the
 * changes per table. seal_legacy_secrets runs seal_all in one transaction; four tables go through
 * seal_table, while client_preferences is handled key by key. Throughout, an empty optional from a
 * sealer means there is nothing to write, and the first error ends the whole run.
 */
#include "mirbex/db/repository/seal_legacy_secrets.hpp"

#include <array>
#include <utility>
#include <vector>

#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/secret_fields.hpp"

namespace mirbex::db {
namespace {

template <class T>
using Result = std::expected<T, DbError>;

// A row read as two or three texts by column name.
struct TextRow {
  std::string key;
  std::optional<std::string> first;
  std::optional<std::string> second;
};

// The lambda keeps copies of the pointers only, so the column names have to outlive it; the
// callers pass literals. A null second leaves TextRow::second empty.
auto text_row(const char* key, const char* first, const char* second = nullptr) {
  return [=](const Row& row) -> Result<TextRow> {
    TextRow out;
    auto k = row.get<std::string>(key);
    if (!k) return std::unexpected(std::move(k.error()));
    out.key = std::move(*k);
    auto a = row.get<std::optional<std::string>>(first);
    if (!a) return std::unexpected(std::move(a.error()));
    out.first = std::move(*a);
    if (second != nullptr) {
      auto b = row.get<std::optional<std::string>>(second);
      if (!b) return std::unexpected(std::move(b.error()));
      out.second = std::move(*b);
    }
    return out;
  };
}

Result<std::optional<std::string>> seal_json_column(const std::optional<std::string>& value,
                                                    SecretShape shape, const common::DataKey& key) {
  // A NULL column gives the same empty result as a text that needs no change, so the caller leaves
  // it as it is.
  if (!value) return std::optional<std::string>{};
  return seal_legacy_json(*value, shape, key);
}

Result<std::optional<std::string>> seal_text_column(const std::optional<std::string>& value,
                                                    const common::DataKey& key) {
  if (!value) return std::optional<std::string>{};
  return seal_legacy_text(*value, key);
}

// Seals the columns `first` (and `second`) of every row of `select` and writes
// a changed row with `update` (new first, new second, key). Counts the updates.
template <class SealFirst, class SealSecond>
Result<std::uint64_t> seal_table(Connection& c, std::string_view select, SealFirst seal_first,
                                 SealSecond seal_second, std::string_view update, bool two_columns,
                                 const char* key_column, const char* first_column,
                                 const char* second_column) {
  // All rows are fetched before the first update, so the table is not changed while a SELECT over
  // it is still being stepped.
  auto rows = c.fetch_all(select, text_row(key_column, first_column, second_column));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::uint64_t count = 0;
  for (const auto& row : *rows) {
    auto a = seal_first(row.first);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = seal_second(row.second);
    if (!b) return std::unexpected(std::move(b.error()));
    // Neither column changed, so the row is neither written nor counted.
    if (!*a && !*b) continue;
    // The statement sets both columns, so one that did not change is written back as it was read.
    // If only the first was sealed, the second keeps its old text or NULL.
    const std::optional<std::string> new_first = *a ? *a : row.first;
    const std::optional<std::string> new_second = *b ? *b : row.second;
    // two_columns has to agree with the placeholders in the update text: three when true, two when
    // false.
    auto done = two_columns ? c.execute(update, new_first, new_second, row.key)
                            : c.execute(update, new_first, row.key);
    if (!done) return std::unexpected(std::move(done.error()));
    // Counts rows and not columns: a row with both columns sealed adds one.
    ++count;
  }
  return count;
}

Result<SealedSecretCounts> seal_all(Connection& c, const common::DataKey& key) {
  SealedSecretCounts counts;
  // Stands in as the second sealer for tables with a single column; it reports no change, so the
  // first column alone decides whether a row is written.
  const auto none = [](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
    return std::optional<std::string>{};
  };

  auto mcp = seal_table(
      c, "SELECT id, transport_config, original_json FROM mcp_servers",
      [&](const auto& v) { return seal_json_column(v, SecretShape::McpTransport, key); },
      [&](const auto& v) { return seal_text_column(v, key); },
      "UPDATE mcp_servers SET transport_config = ?, original_json = ? WHERE id = ?", true, "id",
      "transport_config", "original_json");
  if (!mcp) return std::unexpected(std::move(mcp.error()));
  counts.mcp_servers = *mcp;

  auto agents = seal_table(
      c, "SELECT id, env FROM agent_metadata WHERE env IS NOT NULL",
      [&](const auto& v) { return seal_json_column(v, SecretShape::AgentEnv, key); }, none,
      "UPDATE agent_metadata SET env = ? WHERE id = ?", false, "id", "env", nullptr);
  if (!agents) return std::unexpected(std::move(agents.error()));
  counts.agent_metadata = *agents;

  // These preferences hold JSON whose layout depends on the key, so each is paired with its shape;
  // two of the keys share one.
  static constexpr std::array<std::pair<std::string_view, SecretShape>, 5> kPreferences = {{
      {"tools.speechToText", SecretShape::SpeechToText},
      {"speechToText", SecretShape::SpeechToText},
      {"mcp.config", SecretShape::McpServerList},
      {"tools.imageGenerationModel", SecretShape::ImageGenerationModel},
      {"acp.config", SecretShape::AcpConfig},
  }};
  for (const auto& [pref, shape] : kPreferences) {
    auto value = c.query_scalar<std::string>("SELECT value FROM client_preferences WHERE key = ?", pref);
    if (!value) return std::unexpected(std::move(value.error()));
    // No row is stored under this key, which is not an error.
    if (!*value) continue;
    auto sealed = seal_legacy_json(**value, shape, key);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    // The stored JSON needs no change, so the count stays as it is; it can reach five at most, one
    // per key.
    if (!*sealed) continue;
    auto done = c.execute("UPDATE client_preferences SET value = ? WHERE key = ?", **sealed, pref);
    if (!done) return std::unexpected(std::move(done.error()));
    ++counts.client_preferences;
  }

  // Rows here are identified by server_url, which the last placeholder of the update receives.
  auto tokens = seal_table(
      c, "SELECT server_url, access_token, refresh_token FROM oauth_tokens",
      [&](const auto& v) { return seal_text_column(v, key); },
      [&](const auto& v) { return seal_text_column(v, key); },
      "UPDATE oauth_tokens SET access_token = ?, refresh_token = ? WHERE server_url = ?", true, "server_url",
      "access_token", "refresh_token");
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  counts.oauth_tokens = *tokens;

  auto providers = seal_table(
      c, "SELECT id, bedrock_config FROM providers WHERE bedrock_config IS NOT NULL",
      [&](const auto& v) { return seal_json_column(v, SecretShape::BedrockConfig, key); }, none,
      "UPDATE providers SET bedrock_config = ? WHERE id = ?", false, "id", "bedrock_config", nullptr);
  if (!providers) return std::unexpected(std::move(providers.error()));
  counts.providers = *providers;
  return counts;
}

}  // namespace

DbAwaitable<SealedSecretCounts> seal_legacy_secrets(Database db, common::DataKey key) {
  // Capturing the key by reference works because it is a by-value parameter: it lives in the
  // coroutine's frame, as work does, until the awaited transaction has finished.
  auto work = [&key](Connection& c) { return seal_all(c, key); };
  co_return co_await db.transaction(work);
}

}  // namespace mirbex::db
