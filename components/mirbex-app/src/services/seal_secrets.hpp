#pragma once
// The start-up step that seals the secrets older versions left in the
// database as plaintext.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "mirbex/common/async/durable_write.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/user.hpp"

namespace mirbex::app {

// Runs the sealing pass once. Logs the counts when it sealed anything; a
// failure is a degraded start (BOOTSTRAP_DEGRADED_SEAL_SECRETS): logged, never
// returned, and the next start tries again.
boost::asio::awaitable<void> seal_legacy_secrets_at_startup(db::Database db, common::DataKey key);

// The writes of the keys a new installation's start made, which run once it
// serves (each settles its DurableWrite, failed with the start's report
// text when it fails; the start's users of the key wait for it):
// - the session secret, committed on the system user `user_id`;
boost::asio::awaitable<void> store_new_jwt_secret(std::shared_ptr<db::IUserRepository> users,
                                                  std::string user_id, std::string secret,
                                                  std::shared_ptr<common::async::DurableWrite> saved);
// - the data key's file (save_data_key), then the sealing pass above under
//   it once it is on the disk.
boost::asio::awaitable<void> save_new_data_key(db::Database db, std::filesystem::path data_dir,
                                               common::DataKey key,
                                               std::shared_ptr<common::async::DurableWrite> saved);

}  // namespace mirbex::app
