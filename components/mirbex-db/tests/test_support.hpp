#pragma once
// Shared fixtures of the database tests: a temporary folder, a capture of
// what the database logger writes, and running a coroutine to its end.

#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "database/log.hpp"
#include "mirbex/common/crypto.hpp"

namespace mirbex::db::testing {

// A fresh folder below the system's temporary folder, removed with everything
// in it when the value goes.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirbex-db-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Captures what the database logger writes (at info level and above) while it
// lives, one "<level> <message>" line each.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    detail::log().sinks().push_back(sink_);
    old_level_ = detail::log().level();
    detail::log().set_level(spdlog::level::info);
  }
  ~LogCapture() {
    std::erase(detail::log().sinks(), sink_);
    detail::log().set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_.str(); }
  int count(const std::string& needle) const {
    int n = 0;
    const std::string t = text();
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

// Polls `cond` until it holds or a generous deadline passes.
template <class F>
bool eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::yield();
  }
  return cond();
}

// A data key of 32 equal bytes.
inline common::DataKey key_of(std::uint8_t fill) {
  common::DataKey key;
  key.fill(fill);
  return key;
}

// Runs `task` on a fresh single-threaded io_context driven by the calling
// thread, as a caller's executor, and returns its result (or rethrows).
template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return result.get();
}

}  // namespace mirbex::db::testing
