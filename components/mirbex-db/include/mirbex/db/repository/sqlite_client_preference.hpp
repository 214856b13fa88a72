#pragma once
// IClientPreferenceRepository on the database pool.

#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/client_preference.hpp"
#include "mirbex/db/repository/secret_fields.hpp"

namespace mirbex::db {

// Holds the pool handle and the data key, nothing else: no lock, no cache, no
// log of its own. Reads and deletes are one statement each; `upsert_batch`
// holds one connection for its whole transaction, so that the stored value a
// handed-back mask is compared with is the one its write replaces. Without a
// key nothing is sealed and sealed slots read as empty.
class SqliteClientPreferenceRepository final : public IClientPreferenceRepository {
 public:
  SqliteClientPreferenceRepository(Database db, OptionalDataKey data_key) noexcept
      : db_(std::move(db)), data_key_(data_key) {}

  DbAwaitable<std::vector<ClientPreference>> get_all() const override;
  DbAwaitable<std::vector<ClientPreference>> get_by_keys(std::vector<std::string> keys) const override;
  DbAwaitable<void> upsert_batch(std::vector<std::pair<std::string, std::string>> pairs) const override;
  DbAwaitable<void> delete_keys(std::vector<std::string> keys) const override;

  // The preference with the secret slots of its key opened; a slot that
  // cannot be opened reads as empty (and is reported once). Never fails.
  ClientPreference open(ClientPreference preference) const;

 private:
  Database db_;
  OptionalDataKey data_key_;
};

}  // namespace mirbex::db
