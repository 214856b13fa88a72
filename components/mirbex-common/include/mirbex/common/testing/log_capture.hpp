#pragma once
// For tests: what some component loggers write while a capture lives.
//
//   LogCapture log({"mirbex_app::services", "mirbex_common::task"});
//   ...
//   EXPECT_TRUE(log.contains("service did not stop in time service=cache"));
//
// The capture adds its sink to each named logger (made if need be) and lowers
// the logger's level to `level`; both are undone when it goes away.

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/common/log.hpp"

namespace mirbex::common::testing {

class LogCapture {
 public:
  explicit LogCapture(std::initializer_list<const char*> loggers,
                      spdlog::level::level_enum level = spdlog::level::info, const char* pattern = "%v")
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern(pattern);
    for (const char* name : loggers) {
      auto logger = component_logger(name);
      saved_.emplace_back(logger, logger->level());
      logger->sinks().push_back(sink_);
      logger->set_level(level);
    }
  }
  ~LogCapture() {
    for (auto& [logger, level] : saved_) {
      std::erase(logger->sinks(), sink_);
      logger->set_level(level);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_.str(); }
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }
  void clear() { out_.str(""); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> saved_;
};

}  // namespace mirbex::common::testing
