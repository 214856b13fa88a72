/*
 * Writes and reads whole files for the tests, and keeps published messages in memory under a mutex
 * until a test asks for them.
 */
#pragma once
// Helpers of the extension tests: files and folders, and an event bus that
// records what is published.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "mirbex/api_types/websocket.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::extension::testing {

inline void write_text_file(const std::filesystem::path& path, std::string_view text,
                            bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the mode change, so the text is flushed and no writer stays open: Linux refuses
  // to run a file still open for writing.
  out.close();
  if (executable) ::chmod(path.c_str(), 0755);
}

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, not an error.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RecordingBus final : public realtime::EventBroadcaster {
 public:
  void broadcast(api_types::WebSocketMessage message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
  }
  // Returns a copy, so a caller can walk it while other threads go on broadcasting.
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
