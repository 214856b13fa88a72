#include "services/start_keys.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <utility>

#include "mirbex/auth/jwt.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/log.hpp"
#include "services/data_key.hpp"
#include "services/seal_secrets.hpp"

namespace mirbex::app {

boost::asio::awaitable<std::expected<StartKeys, std::string>> prepare_start_keys(
    std::optional<std::string> configured, std::shared_ptr<db::IUserRepository> users, db::Database db,
    std::filesystem::path data_dir) {
  StartKeys keys;
  // The JWT secret: the environment's, else the system user's, else new.
  auto system_user = co_await users->get_system_user();
  if (!system_user)
    co_return std::unexpected(fmt::format("Failed to get system user: {}", system_user.error().to_string()));
  auto resolved = auth::resolve_jwt_secret(std::move(configured),
                                           *system_user ? (*system_user)->jwt_secret : std::nullopt);
  keys.jwt_secret = std::move(resolved.secret);
  const bool generated = resolved.generated;
  // A new installation's secret is written once it serves
  // (begin_secret_write): no token is signed and no request but /health is
  // taken before it is on the disk.
  if (generated && *system_user) {
    keys.jwt_secret_saved = std::make_shared<common::async::DurableWrite>();
    keys.secret_write = SecretWrite{users, (*system_user)->id, keys.jwt_secret};
  }

  auto key = choose_data_key(data_dir, generated, keys.jwt_secret);
  if (!key) co_return std::unexpected(std::move(key.error().message));
  keys.data_key = key->key;
  OPENSSL_cleanse(key->key.data(), key->key.size());
  // A key derived from a stored secret (an installation older than the
  // file) is written before serving, and the stored plaintext secrets
  // sealed under it. A new installation's random key is on the disk before
  // serving too: anything may be sealed with it from then on, and not every
  // road that seals is a request the start's gate holds (a key lost to a
  // crash would leave what it sealed unreadable for good).
  if (key->to_write && !generated) {
    auto loaded = load_data_key(data_dir, false, keys.jwt_secret);
    if (!loaded) co_return std::unexpected(std::move(loaded.error().message));
    keys.data_key = *loaded;
    OPENSSL_cleanse(loaded->data(), loaded->size());
  }
  if (key->to_write && generated) {
    keys.data_key_saved = std::make_shared<common::async::DurableWrite>();
    co_await save_new_data_key(db, data_dir, keys.data_key, keys.data_key_saved);
    auto written = keys.data_key_saved->outcome();
    if (!written) co_return std::unexpected(std::string("the data key's write did not end"));
    if (!*written) co_return std::unexpected(std::move(written->error()));
  } else {
    co_await seal_legacy_secrets_at_startup(db, keys.data_key);
  }
  co_return keys;
}

void begin_secret_write(std::optional<SecretWrite>& write, std::shared_ptr<common::async::DurableWrite> saved,
                        common::async::TaskGroup& tasks) {
  auto due = std::move(write);
  write.reset();
  if (!due || !saved->pending()) return;
  tasks.spawn(store_new_jwt_secret(std::move(due->users), std::move(due->user_id), std::move(due->secret),
                                   std::move(saved)),
              "jwt-secret-store");
}

boost::asio::awaitable<void> store_new_jwt_secret(std::shared_ptr<db::IUserRepository> users,
                                                  std::string user_id, std::string secret,
                                                  std::shared_ptr<common::async::DurableWrite> saved) {
  const common::async::DurableWriter writing(saved, "the server stopped before the JWT secret was persisted");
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

boost::asio::awaitable<void> start_key_failed(std::shared_ptr<common::async::DurableWrite> data_key,
                                              std::shared_ptr<common::async::DurableWrite> secret,
                                              std::optional<std::string>* why) {
  auto key = co_await data_key->wait();
  if (!key) {
    *why = key.error();
    co_return;
  }
  auto stored = co_await secret->wait();
  if (!stored) {
    *why = stored.error();
    co_return;
  }
  common::async::Event never;
  co_await never.wait();
}

}  // namespace mirbex::app
