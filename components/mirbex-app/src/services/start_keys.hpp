#pragma once
// The keys a start writes, before and beside its serving, and what a write
// that fails does:
// - The session secret is the environment's, else the system user's, else
//   a new one (a new installation). A new one is written beside the
//   serving: its write begins as the server begins to serve
//   (begin_secret_write), so that its sync never holds up the start's own
//   reads of the store nor the first answer. Nothing waits for it but what
//   uses it: every request but GET /health (start_keys_layer.hpp) and every
//   signing (the JWT service is handed the same write).
// - The data key is the key file's; when there is none, a new one is written
//   before serving: random in a new installation, else derived from the
//   stored secret (an installation older than the file). Anything may be
//   sealed with it from then on, and not every road that seals is a request
//   the start's gate holds: a key lost to a crash would leave what it sealed
//   unreadable for good. The secrets older versions stored as plaintext are
//   sealed under it once it is on the disk (seal_secrets.hpp). A new data
//   folder's key is written with its database instead, before the start
//   reads the key file (write_key_beside_fresh_image): the database's
//   fresh image and the key file are made durable, with both their names,
//   by one sync of the file system, before the image's completing commit.
// - What is on the disk when a new data folder's server accepts its first
//   connection: the image (data and name) and the key file (data and name),
//   by that one sync; the completing commit is in the log without a sync of
//   its own (a crash loses at most it: the next start finds the image whole
//   and pending and completes it again, and keeps the key file it finds);
//   the session secret's write begins as serving begins, and nothing but
//   GET /health is answered before it is on the disk.
// - A data key that cannot be written ends the start with its text. A
//   secret that cannot be written ends the server (start_key_failed, raced
//   with the signals the server waits for), and every request held for it
//   is refused with 503 and the write's text: a key that is not on the disk
//   is never used.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/common/async/durable_write.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/user.hpp"

namespace mirbex::app {

// The session secret's write beside the serving: the secret to store on
// the system user `user_id`, and the write its users wait for.
struct SecretWrite {
  std::shared_ptr<db::IUserRepository> users;
  std::string user_id;
  std::string secret;
};

// What the start's keys are, once what is written before serving is on the
// disk. The writes are done already where nothing was to be written.
struct StartKeys {
  std::string jwt_secret;
  common::DataKey data_key{};
  std::shared_ptr<common::async::DurableWrite> data_key_saved = common::async::DurableWrite::done_already();
  std::shared_ptr<common::async::DurableWrite> jwt_secret_saved = common::async::DurableWrite::done_already();
  std::optional<SecretWrite> secret_write;
};

// Settles the keys of a start: reads the secret (`configured`: the
// environment's) and the key file of `data_dir`, and writes what is to be
// written before serving (above). The error is the start's failure text.
boost::asio::awaitable<std::expected<StartKeys, std::string>> prepare_start_keys(
    std::optional<std::string> configured, std::shared_ptr<db::IUserRepository> users, db::Database db,
    std::filesystem::path data_dir);

// Begins the secret's write on `tasks` (once: `write` is emptied), settling
// `saved`; nothing when no write is due.
void begin_secret_write(std::optional<SecretWrite>& write, std::shared_ptr<common::async::DurableWrite> saved,
                        common::async::TaskGroup& tasks);

// Stores the new secret on the system user and settles `saved`: failed
// with the start's report text when it cannot be stored, or when the task
// ends before (a stop).
boost::asio::awaitable<void> store_new_jwt_secret(std::shared_ptr<db::IUserRepository> users,
                                                  std::string user_id, std::string secret,
                                                  std::shared_ptr<common::async::DurableWrite> saved);

// Writes a new installation's data key file (save_data_key), then seals the
// secrets stored as plaintext under it once it is on the disk.
boost::asio::awaitable<void> save_new_data_key(db::Database db, std::filesystem::path data_dir,
                                               common::DataKey key,
                                               std::shared_ptr<common::async::DurableWrite> saved);

// Ends with the text of the first of the start's key writes that failed
// (into `why`); never while both are done or pending.
boost::asio::awaitable<void> start_key_failed(std::shared_ptr<common::async::DurableWrite> data_key,
                                              std::shared_ptr<common::async::DurableWrite> secret,
                                              std::optional<std::string>* why);

}  // namespace mirbex::app
