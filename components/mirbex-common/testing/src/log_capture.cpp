#include "mirbex/common/testing/log_capture.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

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

namespace {

// The one sink through which every capture is reached. spdlog walks a
// logger's sink list without a lock, so a list may only change while no other
// thread logs through that logger: the hub joins a logger's list once and
// stays, and captures come and go in the hub's own list, under its lock.
class Hub final : public spdlog::sinks::sink {
 public:
  using Capture = spdlog::sinks::sink;

  void log(const spdlog::details::log_msg& msg) override {
    const std::string_view from(msg.logger_name.data(), msg.logger_name.size());
    std::lock_guard lock(mutex_);
    for (const auto& [name, capture] : captures_)
      if (name == from && capture->should_log(msg.level)) capture->log(msg);
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void add(const std::string& logger_name, std::shared_ptr<Capture> capture) {
    std::lock_guard lock(mutex_);
    captures_.emplace_back(logger_name, std::move(capture));
  }
  // Once this returns, no thread is inside `capture` nor enters it again.
  void remove(const Capture* capture) {
    std::lock_guard lock(mutex_);
    std::erase_if(captures_, [capture](const auto& entry) { return entry.second.get() == capture; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<Capture>>> captures_;
};

// Never destroyed: loggers keep it to the end of the process.
const std::shared_ptr<Hub>& hub() {
  static const auto* const made = new std::shared_ptr<Hub>(std::make_shared<Hub>());
  return *made;
}

// Before main, while no other thread logs: component loggers are clones of
// the default logger, so those made from now on carry the hub from the start.
const bool hub_in_default_logger = [] {
  spdlog::default_logger()->sinks().push_back(hub());
  return true;
}();

// The hub in the logger's sink list. A logger made before the default logger
// had it (or whose sinks were replaced since) gets it now, once: the one
// change to its list, made before the capture's test logs through it.
void ensure_hub(spdlog::logger& logger) {
  static std::mutex adding;
  std::lock_guard lock(adding);
  const auto& sinks = logger.sinks();
  if (std::find(sinks.begin(), sinks.end(), hub()) == sinks.end()) logger.sinks().push_back(hub());
}

}  // namespace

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
  (void)hub_in_default_logger;
  auto logger = component_logger(logger_name);
  ensure_hub(*logger);
  saved_.emplace_back(logger, logger->level());
  hub()->add(logger->name(), sink_);
  logger->set_level(level);
}

LogCapture::~LogCapture() {
  hub()->remove(sink_.get());
  for (auto& [logger, level] : saved_) logger->set_level(level);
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
