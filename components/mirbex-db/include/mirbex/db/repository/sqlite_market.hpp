#pragma once
// IMarketInstallRepository on the database pool.

#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/market.hpp"

namespace mirbex::db {

// Holds the pool handle and nothing else: no lock, no cache, no log. Each
// operation is one statement on the database executor, except accept_catalog,
// which is one transaction.
class SqliteMarketInstallRepository final : public IMarketInstallRepository {
 public:
  explicit SqliteMarketInstallRepository(Database db) noexcept : db_(std::move(db)) {}

  DbAwaitable<std::optional<MarketCatalogStateRow>> catalog_state(std::string brand) const override;
  DbAwaitable<std::vector<MarketInstallRow>> accept_catalog(AcceptCatalogParams params) const override;
  DbAwaitable<bool> reset_catalog_state(std::string brand) const override;
  DbAwaitable<std::vector<MarketInstallRow>> list_installs() const override;
  DbAwaitable<std::optional<MarketInstallRow>> get_install(std::string kind,
                                                           std::string item_id) const override;
  DbAwaitable<std::optional<MarketInstallRow>> get_install_by_assistant_key(
      std::string assistant_key) const override;
  DbAwaitable<MarketInstallRow> upsert_install(UpsertInstallParams params) const override;
  DbAwaitable<bool> set_pending_update(std::string kind, std::string item_id, bool pending) const override;
  DbAwaitable<bool> mark_kept(std::string kind, std::string item_id) const override;
  DbAwaitable<bool> delete_install(std::string kind, std::string item_id) const override;
  DbAwaitable<bool> delete_install_by_assistant_key(std::string assistant_key) const override;
  DbAwaitable<std::optional<MarketConversationHoldRow>> open_hold(std::string conversation_id) const override;
  DbAwaitable<std::vector<MarketConversationHoldRow>> list_open_holds() const override;
  DbAwaitable<bool> acknowledge_hold(std::string conversation_id) const override;
  DbAwaitable<std::uint64_t> close_holds_of_uninstalled(std::string assistant_key) const override;

 private:
  Database db_;
};

}  // namespace mirbex::db
