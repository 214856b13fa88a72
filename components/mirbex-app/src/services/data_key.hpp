#pragma once
// The data key: the 32-byte key under which every stored secret is sealed,
// kept in the file "data-key" of the data folder.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/async/durable_write.hpp"
#include "mirbex/common/crypto.hpp"

namespace mirbex::app {

using common::DataKey;

// A failure of load_data_key; `message` is the whole text for the start-up
// failure report. It never contains key bytes.
struct DataKeyError {
  std::string message;
};

// The key file of `data_dir` when it exists, can be read and holds exactly 32
// bytes; nothing otherwise. Never writes, creates or logs.
std::optional<DataKey> read_data_key(const std::filesystem::path& data_dir);

// SHA-256 of a fixed 22-byte label followed by the secret's bytes.
DataKey derive_encryption_key(std::string_view jwt_secret);

// Writes `key` as the key file of `data_dir` (a 0600 temporary file, synced,
// moved into place, the folder synced) unless a key file exists: an existing
// key is never replaced. False when one was there (nothing changed).
std::expected<bool, std::string> write_key_file_once(const std::filesystem::path& data_dir,
                                                     const DataKey& key);

// The key file of a new installation, written beside its database's fresh
// image, before the image's sync: the key the start would choose (derived
// from `configured`, the environment's JWT secret, when one is given; else
// random), written as write_key_file_once writes it but waiting for no
// disk: the image's one sync of the file system (FreshSeed::beside_image)
// makes the file, its name and the image durable together, before the
// start reads the key (choose_data_key then finds it and writes nothing)
// or anything is sealed with it. Nothing when a key file is there.
std::expected<void, std::string> write_key_beside_fresh_image(const std::filesystem::path& data_dir,
                                                              const std::optional<std::string>& configured);

// Reads the key file of `data_dir`; when it does not exist, writes a new one
// (32 random bytes in a new installation, else the key derived from
// `jwt_secret`) through a 0600 temporary file that is synced and renamed, and
// syncs the folder. A file that exists but cannot be used is never replaced.
std::expected<DataKey, DataKeyError> load_data_key(const std::filesystem::path& data_dir, bool is_new_install,
                                                   std::string_view jwt_secret);

// load_data_key in two steps, for a start that writes a new key beside its
// serving: the key of the file, or the one a new file would get (`to_write`;
// random in a new installation, else derived from `jwt_secret`), with the
// same failures for a file that exists but cannot be used. Writes nothing.
struct ChosenDataKey {
  DataKey key{};
  bool to_write = false;
};
std::expected<ChosenDataKey, DataKeyError> choose_data_key(const std::filesystem::path& data_dir,
                                                           bool is_new_install, std::string_view jwt_secret);

// How a key file is written: write_key_file_once, or a test's stand-in.
using KeyFileWriter =
    std::function<std::expected<bool, std::string>(const std::filesystem::path&, const DataKey&)>;

// Writes the chosen `key` of `data_dir` (write_key_file_once by default) on
// the blocking pool and settles `saved` with the outcome, failed with the
// start's report text when the file could not be written, or when another
// key took the name meanwhile (the key in use would not be the stored one).
// Settled failed too when the task ends before the write does (cancelled).
boost::asio::awaitable<void> save_data_key(std::filesystem::path data_dir, DataKey key,
                                           std::shared_ptr<common::async::DurableWrite> saved,
                                           KeyFileWriter writer = {});

}  // namespace mirbex::app
