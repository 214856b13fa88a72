/*
 * Runs one sealing pass over the database and turns its result into log lines. The coroutine
 * returns no value, so its caller cannot tell a failed pass from a finished one and start-up goes
 * on either way.
 */
#include "services/seal_secrets.hpp"

#include "mirbex/common/log.hpp"
#include "mirbex/db/repository/seal_legacy_secrets.hpp"

namespace mirbex::app {

boost::asio::awaitable<void> seal_legacy_secrets_at_startup(db::Database db, common::DataKey key) {
  const auto log = common::component_logger("mirbex_app::services");
  auto sealed = co_await db::seal_legacy_secrets(std::move(db), key);
  if (!sealed) {
    log->warn(
        "sealing the secrets stored as plaintext failed; they stay readable and the next start retries "
        "code=BOOTSTRAP_DEGRADED_SEAL_SECRETS stage=secrets.seal_legacy error=\"{}\"",
        sealed.error().to_string());
    co_return;
  }
  // A pass that found nothing to seal logs nothing.
  if (sealed->any()) {
    log->info(
        "startup: sealed secrets stored as plaintext mcp_servers={} agent_metadata={} client_preferences={} "
        "oauth_tokens={} providers={}",
        sealed->mcp_servers, sealed->agent_metadata, sealed->client_preferences, sealed->oauth_tokens,
        sealed->providers);
  }
}

}  // namespace mirbex::app
