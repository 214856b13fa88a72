#include "mirbex/common/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "line_writer.hpp"

namespace mirbex::common {

const std::shared_ptr<spdlog::logger>& ComponentLogger::operator()() const {
  std::call_once(made_, [this] { logger_ = component_logger(name_); });
  return logger_;
}

std::shared_ptr<spdlog::logger> component_logger(const std::string& name) {
  static std::mutex creating;
  std::lock_guard lock(creating);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = spdlog::default_logger()->clone(name);
  spdlog::register_logger(created);
  return created;
}

namespace {

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v";

std::unique_ptr<spdlog::formatter> make_formatter() {
  return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc);
}

// Colour on a terminal unless NO_COLOR holds something.
bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && *no_colour != '\0') return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string_view colour_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "\033[37m";
    case spdlog::level::debug:
      return "\033[36m";
    case spdlog::level::info:
      return "\033[32m";
    case spdlog::level::warn:
      return "\033[33m\033[1m";
    case spdlog::level::err:
      return "\033[31m\033[1m";
    case spdlog::level::critical:
      return "\033[1m\033[41m";
    default:
      return "";
  }
}

// Formats on the logging thread and hands the line to the writer.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StdoutSink(std::shared_ptr<detail::LineWriter> writer, bool colour)
      : writer_(std::move(writer)), colour_(colour) {
    set_formatter_(make_formatter());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line;
    if (colour_ && msg.color_range_end > msg.color_range_start) {
      line.reserve(buf.size() + 16);
      line.append(buf.data(), msg.color_range_start);
      line += colour_of(msg.level);
      line.append(buf.data() + msg.color_range_start, msg.color_range_end - msg.color_range_start);
      line += "\033[m";
      line.append(buf.data() + msg.color_range_end, buf.size() - msg.color_range_end);
    } else {
      line.assign(buf.data(), buf.size());
    }
    writer_->push(std::move(line));
  }

  // Writing out is the writer's job; the guard bounds the wait for it.
  void flush_() override {}

 private:
  std::shared_ptr<detail::LineWriter> writer_;
  bool colour_;
};

// The line that tells how many lines were dropped, formatted like the others.
detail::LineWriter::Notice dropped_notice() {
  return [formatter = std::shared_ptr<spdlog::formatter>(make_formatter())](std::uint64_t dropped) {
    const std::string text =
        fmt::format("standard output was not read; log lines were dropped dropped={}", dropped);
    spdlog::details::log_msg msg(spdlog::source_loc{}, "mirbex_common::log", spdlog::level::warn, text);
    spdlog::memory_buf_t buf;
    formatter->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  };
}

std::mutex active_mutex;
std::weak_ptr<detail::LineWriter> active_writer;

}  // namespace

struct StdoutLogGuard::State {
  std::shared_ptr<detail::LineWriter> writer;
  std::chrono::milliseconds exit_flush_limit;
};

StdoutLogGuard::StdoutLogGuard(StdoutLogGuard&&) noexcept = default;

StdoutLogGuard& StdoutLogGuard::operator=(StdoutLogGuard&& other) noexcept {
  if (this != &other) {
    StdoutLogGuard old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

StdoutLogGuard::~StdoutLogGuard() {
  if (!state_) return;
  {
    std::lock_guard lock(active_mutex);
    if (active_writer.lock() == state_->writer) active_writer.reset();
  }
  state_->writer->close(state_->exit_flush_limit);
}

bool StdoutLogGuard::flush_within(std::chrono::milliseconds limit) const {
  return !state_ || state_->writer->flush_within(limit);
}

StdoutLogGuard start_stdout_log(const StdoutLogOptions& options) {
  auto writer = std::make_shared<detail::LineWriter>(STDOUT_FILENO, options.queue_lines, dropped_notice());
  auto sink = std::make_shared<StdoutSink>(writer, colour_wanted());
  auto logger = std::make_shared<spdlog::logger>("", sink);
  logger->set_level(options.level);
  // Loggers made before this point write through the new sink as well.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& existing) {
    existing->sinks().assign(1, sink);
    existing->set_level(options.level);
  });
  spdlog::set_default_logger(logger);
  {
    std::lock_guard lock(active_mutex);
    active_writer = writer;
  }
  return StdoutLogGuard(std::make_shared<StdoutLogGuard::State>(std::move(writer), options.exit_flush_limit));
}

void write_stdout_line(std::string_view line) {
  std::shared_ptr<detail::LineWriter> writer;
  {
    std::lock_guard lock(active_mutex);
    writer = active_writer.lock();
  }
  std::string text(line);
  text += '\n';
  if (writer) {
    writer->push_always(std::move(text));
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace mirbex::common
