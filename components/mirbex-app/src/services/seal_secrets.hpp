#pragma once
// The start-up step that seals the secrets older versions left in the
// database as plaintext.

#include <boost/asio/awaitable.hpp>

#include "mirbex/common/crypto.hpp"
#include "mirbex/db/database.hpp"

namespace mirbex::app {

// Runs the sealing pass once. Logs the counts when it sealed anything; a
// failure is a degraded start (BOOTSTRAP_DEGRADED_SEAL_SECRETS): logged, never
// returned, and the next start tries again.
boost::asio::awaitable<void> seal_legacy_secrets_at_startup(db::Database db, common::DataKey key);

}  // namespace mirbex::app
