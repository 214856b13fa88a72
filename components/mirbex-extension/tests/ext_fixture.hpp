#pragma once
// Helpers of the extension tests: files and folders, a runtime thread, and an
// event bus that records what is published.

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/api_types/websocket.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::extension::testing {

inline void write_text_file(const std::filesystem::path& path, std::string_view text,
                            bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (executable) ::chmod(path.c_str(), 0755);
}

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An io_context run by one thread for the life of the value.
class RuntimeThread {
 public:
  RuntimeThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~RuntimeThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

class RecordingBus final : public realtime::EventBroadcaster {
 public:
  void broadcast(api_types::WebSocketMessage message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
  }
  std::vector<api_types::WebSocketMessage> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<api_types::WebSocketMessage> messages_;
};

}  // namespace mirbex::extension::testing
