/*
 * Errors and notices are appended under one shared mutex to two public vectors that a test reads
 * directly, while text, thinking, tool and stream start or end events are dropped.
 */
#pragma once
// An output sink for tests that keeps the errors and notices it gets.

#include <mutex>
#include <string>
#include <vector>

#include "mirbex/engine_agent/output.hpp"

namespace mirbex::engine_agent::testing {

class RecordingSink final : public OutputSink {
 public:
  void emit_text_delta(std::string_view, std::string_view) override {}
  void emit_thinking(std::string_view, std::string_view) override {}
  void emit_tool_call(std::string_view, std::string_view, std::string_view) override {}
  void emit_tool_result(std::string_view, std::string_view, bool, std::string_view) override {}
  void emit_stream_start(std::string_view) override {}
  void emit_stream_end() override {}
  void emit_error(std::string_view message) override {
    std::lock_guard lock(mutex_);
    // Builds an owned string from the view, so the caller's buffer need not outlive the call.
    errors.emplace_back(message);
  }
  void emit_info(std::string_view message) override {
    std::lock_guard lock(mutex_);
    infos.emplace_back(message);
  }

  // The mutex is private and covers only the appends, so read these vectors once no other thread
  // can still emit.
  std::vector<std::string> errors;
  std::vector<std::string> infos;

 private:
  std::mutex mutex_;
};

}  // namespace mirbex::engine_agent::testing
