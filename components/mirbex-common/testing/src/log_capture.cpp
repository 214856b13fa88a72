#include "mirbex/common/testing/log_capture.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>

#include "mirbex/common/log.hpp"

namespace mirbex::common::testing {

// Keeps every formatted line in memory; read under the sink's own lock, so
// that lines written by other threads are never read half-way.
class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string line(formatted.data(), formatted.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

LogCapture::LogCapture(const std::string& logger_name, spdlog::level::level_enum level,
                       const std::string& pattern)
    : sink_(std::make_shared<Sink>()) {
  sink_->set_pattern(pattern);
  sink_->set_level(level);
  attach(logger_name, level);
}

LogCapture::LogCapture(std::initializer_list<const char*> logger_names, spdlog::level::level_enum level,
                       const std::string& pattern)
    : sink_(std::make_shared<Sink>()) {
  sink_->set_pattern(pattern);
  sink_->set_level(level);
  for (const char* name : logger_names) attach(name, level);
}

void LogCapture::attach(const std::string& logger_name, spdlog::level::level_enum level) {
  auto logger = component_logger(logger_name);
  saved_.emplace_back(logger, logger->level());
  logger->sinks().push_back(sink_);
  logger->set_level(level);
}

LogCapture::~LogCapture() {
  for (auto& [logger, level] : saved_) {
    std::erase(logger->sinks(), sink_);
    logger->set_level(level);
  }
}

std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }

void LogCapture::clear() { sink_->clear(); }

std::string LogCapture::text() const {
  std::string out;
  for (const auto& line : sink_->lines()) {
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

int LogCapture::count(std::string_view needle) const {
  if (needle.empty()) return 0;
  const std::string all = text();
  int n = 0;
  for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace mirbex::common::testing
