#pragma once
// Runs a blocking body of the file service on the blocking pool; a body that
// throws (or a task that cannot run) ends the operation with Internal
// "{what} task failed: {error}".

#include <fmt/core.h>

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <type_traits>

#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/file/error.hpp"

namespace mirbex::file::detail {

template <class F>
auto on_blocking_pool(F& body, const char* what) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  std::string failure;
  try {
    co_return co_await common::async::run_blocking(body);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  co_return std::unexpected(FileError::internal(fmt::format("{} task failed: {}", what, failure)));
}

}  // namespace mirbex::file::detail
