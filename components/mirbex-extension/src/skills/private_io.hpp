#pragma once
// The skills service's writes into the data folder, private to the user the
// server runs as (mirbex/common/private_files.hpp), as error codes.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "mirbex/common/private_files.hpp"

namespace mirbex::extension::skills::detail {

inline std::error_code private_error_code(const common::PrivateFileError& error) {
  switch (error.kind) {
    case common::PrivateFileError::Kind::Link:
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    case common::PrivateFileError::Kind::NotRegular:
      return std::make_error_code(std::errc::is_a_directory);
    case common::PrivateFileError::Kind::System:
      break;
  }
  return {error.error, std::system_category()};
}

// Creates `dir` and its missing parents with mode 0700.
inline std::error_code make_private_dirs(const std::filesystem::path& dir) {
  auto made = common::create_private_directories(dir);
  return made ? std::error_code() : private_error_code(made.error());
}

// Creates or truncates the regular file `file` (mode 0600, no link
// followed) and writes all of `bytes`.
inline std::error_code write_private_file(const std::filesystem::path& file, std::string_view bytes) {
  auto fd = common::open_private_file(file, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return private_error_code(fd.error());
  auto written = common::write_fully(fd->get(), bytes);
  if (!written) return {written.error(), std::system_category()};
  return {};
}

}  // namespace mirbex::extension::skills::detail

#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <type_traits>

#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/extension/error.hpp"

namespace mirbex::extension::skills::detail {

// Removes what stands at `path`: a file or a link as that entry, a folder
// with its contents (links inside removed, never followed). False when
// nothing was there.
inline std::expected<bool, ExtensionError> remove_entry(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(ExtensionError::io(std::error_code(errno, std::system_category())));
  }
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    std::filesystem::remove_all(path, ec);
  } else {
    std::filesystem::remove(path, ec);
  }
  if (ec) return std::unexpected(ExtensionError::io(ec));
  return true;
}

// Runs `fn` (giving std::expected<T, ExtensionError>) on the blocking pool;
// a failure of the task itself is the Io error "background task failed".
template <class F>
auto on_blocking_pool(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  try {
    co_return co_await common::async::run_blocking(fn);
  } catch (...) {
    co_return std::unexpected(ExtensionError::io("background task failed"));
  }
}

}  // namespace mirbex::extension::skills::detail
