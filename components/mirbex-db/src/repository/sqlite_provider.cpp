/*
 * Stores providers and OAuth tokens in SQLite, sealing the Bedrock configuration and both token
 * texts before a write and opening them after a read. The query methods build a callable that
 * works on one Connection, await db_.run on it and hand a database failure back as the error of
 * their result. The callables capture parameters and locals by reference; this holds because the
 * methods take their arguments by value, so the coroutine frame keeps them alive across the await.
 * Callers receive opened values, while sealed text is kept in separate variables for binding. The
 * api_key_encrypted field passes through as given.
 */
#include "mirbex/db/repository/sqlite_provider.hpp"

#include <fmt/format.h>

#include "mirbex/common/id.hpp"
#include "mirbex/common/timestamp.hpp"
#include "repository/outcome.hpp"

namespace mirbex::db {
namespace {

using repository::require_changed;

template <class T>
using Result = std::expected<T, DbError>;

// The returned callable holds a reference to id, so the string must outlive it. The message is
// formatted when the callable runs, not here.
auto provider_not_found(const std::string& id) {
  return [&id] { return fmt::format("Provider '{}' not found", id); };
}

// An OAuth row with its tokens opened; none when the access token cannot be read.
std::optional<OAuthTokenRow> open_token(OAuthTokenRow row, const OptionalDataKey& key) {
  const RowRef ref{"oauth_tokens", row.server_url};
  auto access = open_text_or_none(row.access_token, key, ref, "access_token");
  // A row without a readable access token is dropped whole, so get_by_url reports it the same way
  // as a URL that has no row.
  if (!access) return std::nullopt;
  row.access_token = std::move(*access);
  // An unreadable refresh token becomes none and the row is still returned with its access token.
  if (row.refresh_token) row.refresh_token = open_text_or_none(*row.refresh_token, key, ref, "refresh_token");
  return row;
}

}  // namespace

// ---- providers ----

Provider SqliteProviderRepository::open(Provider row) const {
  // The opened text replaces the sealed text in the row, so a row that has been through here must
  // not be written back as it is. A provider without the configuration passes through unchanged.
  if (row.bedrock_config)
    row.bedrock_config =
        open_json(*row.bedrock_config, SecretShape::BedrockConfig, data_key_, RowRef{"providers", row.id});
  return row;
}

DbAwaitable<std::vector<Provider>> SqliteProviderRepository::list() const {
  auto work = [](Connection& c) {
    return c.fetch_all("SELECT * FROM providers ORDER BY created_at ASC", &Provider::from_row);
  };
  auto rows = co_await db_.run(work);
  if (rows)
    for (auto& row : *rows) row = open(std::move(row));
  co_return rows;
}

DbAwaitable<std::optional<Provider>> SqliteProviderRepository::find_by_id(std::string id) const {
  auto work = [&id](Connection& c) {
    return c.fetch_optional("SELECT * FROM providers WHERE id = ?", &Provider::from_row, id);
  };
  auto row = co_await db_.run(work);
  // There are two levels to test: row is false on a database error, *row is false when no provider
  // has this id. Both are returned as they are.
  if (row && *row) *row = open(std::move(**row));
  co_return row;
}

// Keeps two versions of the provider: row is returned with the plain configuration, stored is
// bound to the insert with the sealed one. A failed seal ends the call before anything is written.
DbAwaitable<Provider> SqliteProviderRepository::create(CreateProviderParams params) const {
  Provider row;
  row.id = params.id ? *params.id : common::generate_prefixed_id("prov");
  // One clock reading serves both times, so a new provider has equal created_at and updated_at.
  row.created_at = row.updated_at = common::now_ms();
  row.platform = std::move(params.platform);
  row.name = std::move(params.name);
  row.base_url = std::move(params.base_url);
  row.api_key_encrypted = std::move(params.api_key_encrypted);
  row.models = std::move(params.models);
  row.enabled = params.enabled;
  row.capabilities = std::move(params.capabilities);
  row.context_limit = params.context_limit;
  row.model_protocols = std::move(params.model_protocols);
  row.model_enabled = std::move(params.model_enabled);
  row.model_health = std::move(params.model_health);
  row.is_full_url = params.is_full_url;
  // The copy is taken while row.bedrock_config is still empty, so the plain configuration does not
  // reach the version that is written.
  Provider stored = row;
  if (params.bedrock_config) {
    // There is no earlier stored text for a new provider, hence nullopt; update passes the stored
    // text in this place.
    auto sealed = seal_json(*params.bedrock_config, SecretShape::BedrockConfig, data_key_, std::nullopt);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    stored.bedrock_config = std::move(*sealed);
  }
  // Built on the first call and reused by later ones. Being static, it can be used in the lambda
  // without a capture.
  static const std::string sql = Provider::columns().insert_into("providers");
  auto work = [&stored](Connection& c) -> Result<void> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    // The values come from stored; binding row instead would write the provider without its
    // configuration.
    if (auto b = stored.bind_columns(*st); !b) return std::unexpected(std::move(b.error()));
    auto done = st->execute();
    if (!done)
      return std::unexpected(repository::conflict_on_unique_or_key(std::move(done.error()), [&stored] {
        return fmt::format("Provider with id '{}' already exists", stored.id);
      }));
    return {};
  };
  if (auto done = co_await db_.run(work); !done) co_return std::unexpected(std::move(done.error()));
  // Moved out after the write, since seal_json still had to read it above.
  row.bedrock_config = std::move(params.bedrock_config);
  co_return row;
}

// Loads the provider, lays the changes over it and writes every column named in the UPDATE,
// changed or not. created_at is not among them and keeps its value.
DbAwaitable<Provider> SqliteProviderRepository::update(std::string id, UpdateProviderParams params) const {
  auto read = [&id](Connection& c) {
    return c.fetch_optional("SELECT * FROM providers WHERE id = ?", &Provider::from_row, id);
  };
  auto found = co_await db_.run(read);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected(DbError::not_found(provider_not_found(id)()));
  // Refers into found, which lives until the coroutine ends. Its configuration is still the sealed
  // text as read.
  const Provider& stored = **found;

  // Three cases for the configuration: a missing one keeps the stored text as it is without
  // sealing it again, a value is sealed anew, and null clears the column.
  std::optional<std::string> bedrock_to_store = stored.bedrock_config;
  if (params.bedrock_config.has_value()) {
    auto sealed = seal_json(params.bedrock_config.value(), SecretShape::BedrockConfig, data_key_,
                            stored.bedrock_config);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    bedrock_to_store = std::move(*sealed);
  } else if (params.bedrock_config.is_null()) {
    bedrock_to_store.reset();
  }

  // open works on a copy, so stored stays sealed while row carries the opened configuration for
  // the caller.
  Provider row = open(stored);
  if (params.platform) row.platform = std::move(*params.platform);
  if (params.name) row.name = std::move(*params.name);
  if (params.base_url) row.base_url = std::move(*params.base_url);
  if (params.api_key_encrypted) row.api_key_encrypted = std::move(*params.api_key_encrypted);
  if (params.models) row.models = std::move(*params.models);
  if (params.enabled) row.enabled = *params.enabled;
  if (params.capabilities) row.capabilities = std::move(*params.capabilities);
  // For the fields tested with is_missing, null is a change too: a null context_limit clears the
  // limit, while a missing one leaves a stored 8000 in place.
  if (!params.context_limit.is_missing()) row.context_limit = params.context_limit.get();
  if (!params.model_protocols.is_missing()) row.model_protocols = params.model_protocols.get();
  if (!params.model_enabled.is_missing()) row.model_enabled = params.model_enabled.get();
  if (!params.model_health.is_missing()) row.model_health = params.model_health.get();
  if (!params.bedrock_config.is_missing()) row.bedrock_config = params.bedrock_config.get();
  if (params.is_full_url) row.is_full_url = *params.is_full_url;
  row.updated_at = common::now_ms();

  // bedrock_to_store is bound in place of row.bedrock_config, which holds opened text by now.
  auto write = [&](Connection& c) -> Result<void> {
    return repository::any_count(c.execute(
        "UPDATE providers SET platform = ?, name = ?, base_url = ?, api_key_encrypted = ?, models = ?, "
        "enabled = ?, "
        "capabilities = ?, context_limit = ?, model_protocols = ?, model_enabled = ?, model_health = ?, "
        "bedrock_config = ?, is_full_url = ?, updated_at = ? WHERE id = ?",
        row.platform, row.name, row.base_url, row.api_key_encrypted, row.models, row.enabled,
        row.capabilities, row.context_limit, row.model_protocols, row.model_enabled, row.model_health,
        bedrock_to_store, row.is_full_url, row.updated_at, row.id));
  };
  if (auto done = co_await db_.run(write); !done) co_return std::unexpected(std::move(done.error()));
  co_return row;
}

DbAwaitable<void> SqliteProviderRepository::remove(std::string id) const {
  auto work = [&id](Connection& c) {
    return require_changed(c.execute("DELETE FROM providers WHERE id = ?", id), provider_not_found(id));
  };
  co_return co_await db_.run(work);
}

// ---- OAuth tokens ----

DbAwaitable<std::optional<OAuthTokenRow>> SqliteOAuthTokenRepository::get_by_url(
    std::string server_url) const {
  auto work = [&server_url](Connection& c) {
    return c.fetch_optional("SELECT * FROM oauth_tokens WHERE server_url = ?", &OAuthTokenRow::from_row,
                            server_url);
  };
  auto row = co_await db_.run(work);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // A URL without a row is a success with an empty optional, not an error.
  if (!*row) co_return std::optional<OAuthTokenRow>{};
  co_return open_token(std::move(**row), data_key_);
}

// Seals both tokens first, so a failed seal leaves the stored row as it was, then inserts or
// replaces the row for the URL and returns it as read back.
DbAwaitable<OAuthTokenRow> SqliteOAuthTokenRepository::upsert(UpsertOAuthTokenParams params) const {
  const std::int64_t now = common::now_ms();
  auto access = seal_text(params.access_token, data_key_, std::nullopt);
  if (!access) co_return std::unexpected(std::move(access.error()));
  // Without a new refresh token this stays none, and the conflict branch then writes NULL over a
  // stored one.
  std::optional<std::string> refresh;
  if (params.refresh_token) {
    auto sealed = seal_text(*params.refresh_token, data_key_, std::nullopt);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    refresh = std::move(*sealed);
  }
  // created_at is left out of the conflict update: a token first stored at 100 and renewed at 250
  // ends with created_at 100 and updated_at 250.
  auto write = [&](Connection& c) -> Result<void> {
    return repository::any_count(c.execute(
        "INSERT INTO oauth_tokens (server_url, access_token, refresh_token, token_type, expires_at, "
        "created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(server_url) DO UPDATE SET access_token = "
        "excluded.access_token, refresh_token = excluded.refresh_token, token_type = excluded.token_type, "
        "expires_at = excluded.expires_at, updated_at = excluded.updated_at",
        params.server_url, *access, refresh, params.token_type, params.expires_at, now, now));
  };
  if (auto done = co_await db_.run(write); !done) co_return std::unexpected(std::move(done.error()));
  // The row is read again because created_at may come from an earlier insert; the read also shows
  // that the tokens just sealed can be opened.
  auto row = co_await get_by_url(params.server_url);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // Reached when the row is gone by now or its access token cannot be opened, which get_by_url
  // does not tell apart.
  if (!*row)
    co_return std::unexpected(DbError::init("Upsert succeeded but the stored token could not be read back"));
  co_return std::move(**row);
}

DbAwaitable<void> SqliteOAuthTokenRepository::remove(std::string server_url) const {
  auto work = [&server_url](Connection& c) {
    return require_changed(
        c.execute("DELETE FROM oauth_tokens WHERE server_url = ?", server_url),
        [&server_url] { return fmt::format("OAuth token for '{}' not found", server_url); });
  };
  co_return co_await db_.run(work);
}

// A URL is listed when its access token can be opened, the same test get_by_url applies. Neither
// expires_at nor the refresh token is looked at.
DbAwaitable<std::vector<std::string>> SqliteOAuthTokenRepository::list_authenticated_urls() const {
  auto work = [](Connection& c) {
    return c.fetch_all("SELECT * FROM oauth_tokens ORDER BY created_at ASC", &OAuthTokenRow::from_row);
  };
  auto rows = co_await db_.run(work);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<std::string> urls;
  for (const auto& row : *rows) {
    if (open_text_or_none(row.access_token, data_key_, RowRef{"oauth_tokens", row.server_url},
                          "access_token"))
      urls.push_back(row.server_url);
  }
  co_return urls;
}

}  // namespace mirbex::db
