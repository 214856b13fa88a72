#pragma once
// IProviderRepository and IOAuthTokenRepository on the database pool.

#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/oauth_token.hpp"
#include "mirbex/db/repository/provider.hpp"
#include "mirbex/db/repository/secret_fields.hpp"

namespace mirbex::db {

// Holds the pool handle and the data key. `update` reads and writes in two
// statements without a transaction (last writer wins).
class SqliteProviderRepository final : public IProviderRepository {
 public:
  SqliteProviderRepository(Database db, OptionalDataKey data_key) noexcept
      : db_(std::move(db)), data_key_(data_key) {}

  DbAwaitable<std::vector<Provider>> list() const override;
  DbAwaitable<std::optional<Provider>> find_by_id(std::string id) const override;
  DbAwaitable<Provider> create(CreateProviderParams params) const override;
  DbAwaitable<Provider> update(std::string id, UpdateProviderParams params) const override;
  DbAwaitable<void> remove(std::string id) const override;

 private:
  Provider open(Provider row) const;

  Database db_;
  OptionalDataKey data_key_;
};

// Holds the pool handle and the data key.
class SqliteOAuthTokenRepository final : public IOAuthTokenRepository {
 public:
  SqliteOAuthTokenRepository(Database db, OptionalDataKey data_key) noexcept
      : db_(std::move(db)), data_key_(data_key) {}

  DbAwaitable<std::optional<OAuthTokenRow>> get_by_url(std::string server_url) const override;
  DbAwaitable<OAuthTokenRow> upsert(UpsertOAuthTokenParams params) const override;
  DbAwaitable<void> remove(std::string server_url) const override;
  DbAwaitable<std::vector<std::string>> list_authenticated_urls() const override;

 private:
  Database db_;
  OptionalDataKey data_key_;
};

}  // namespace mirbex::db
