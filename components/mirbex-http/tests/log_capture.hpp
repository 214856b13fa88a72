#pragma once
// Captures what the HTTP layer's logger writes, debug lines included, while
// it lives (through the common capture, which other threads may log past
// safely while a capture comes and goes).

#include <string>

#include "mirbex/common/testing/log_capture.hpp"

namespace mirbex::http::testing {

class LogCapture {
 public:
  std::string text() const { return inner_.text(); }

 private:
  common::testing::LogCapture inner_{"mirbex_http", spdlog::level::debug, "%l %v"};
};

}  // namespace mirbex::http::testing
