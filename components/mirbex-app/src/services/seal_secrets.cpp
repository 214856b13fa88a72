#include "services/seal_secrets.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "mirbex/common/log.hpp"
#include "mirbex/db/repository/seal_legacy_secrets.hpp"
#include "services/data_key.hpp"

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
  if (sealed->any()) {
    log->info(
        "startup: sealed secrets stored as plaintext mcp_servers={} agent_metadata={} client_preferences={} "
        "oauth_tokens={} providers={}",
        sealed->mcp_servers, sealed->agent_metadata, sealed->client_preferences, sealed->oauth_tokens,
        sealed->providers);
  }
}

namespace {

// Settles the write failed when the task ends before it settled it.
struct SecretSettleOnEnd {
  std::shared_ptr<common::async::DurableWrite> saved;
  ~SecretSettleOnEnd() {
    if (saved->pending()) saved->fail("the server stopped before the JWT secret was persisted");
  }
};

}  // namespace

boost::asio::awaitable<void> store_new_jwt_secret(std::shared_ptr<db::IUserRepository> users,
                                                  std::string user_id, std::string secret,
                                                  std::shared_ptr<common::async::DurableWrite> saved) {
  const SecretSettleOnEnd settle{saved};
  auto stored = co_await users->update_jwt_secret(std::move(user_id), secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!stored) {
    auto why = fmt::format("Failed to persist JWT secret: {}", stored.error().to_string());
    common::component_logger("mirbex_app::services")
        ->error("{} code=BOOTSTRAP_SERVICE_INIT_FAILED stage=services.init", why);
    saved->fail(std::move(why));
    co_return;
  }
  common::component_logger("mirbex_app::services")->info("Generated and persisted new JWT secret");
  saved->succeed();
}

boost::asio::awaitable<void> save_new_data_key(db::Database db, std::filesystem::path data_dir,
                                               common::DataKey key,
                                               std::shared_ptr<common::async::DurableWrite> saved) {
  co_await save_data_key(std::move(data_dir), key, saved);
  auto outcome = saved->outcome();
  if (outcome && *outcome) co_await seal_legacy_secrets_at_startup(std::move(db), key);
  OPENSSL_cleanse(key.data(), key.size());
}

}  // namespace mirbex::app
