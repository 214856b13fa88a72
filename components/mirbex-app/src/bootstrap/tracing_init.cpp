#include "bootstrap/tracing_init.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bootstrap/log_filter.hpp"
#include "mirbex/common/json.hpp"

namespace mirbex::app {

namespace {

constexpr std::size_t kFileQueueLines = 128'000;

std::string_view upper_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    default:
      return "ERROR";
  }
}

// Where a " key=" begins at `pos` (pos > 0, the key an identifier).
bool field_starts_at(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos >= text.size() || text[pos - 1] != ' ') return false;
  const auto is_first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!is_first(text[pos])) return false;
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') return true;
    if (!is_first(c) && !(c >= '0' && c <= '9')) return false;
  }
  return false;
}

Json field_value(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  std::int64_t number = 0;
  const auto* end = value.data() + value.size();
  const auto [ptr, ec] = std::from_chars(value.data(), end, number);
  if (!value.empty() && ec == std::errc() && ptr == end) return number;
  return std::string(value);
}

std::string json_line(const spdlog::details::log_msg& msg) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(msg.time.time_since_epoch()).count() % 1'000'000;
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(msg.time);
  const Json fields = log_fields(std::string_view(msg.payload.data(), msg.payload.size()));
  // Keys in the order the reader expects: timestamp, level, fields, target.
  std::string line = "{\"timestamp\":";
  line += common::json::to_text(Json(fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", seconds, micros)));
  line += ",\"level\":\"";
  line += upper_level(msg.level);
  line += "\",\"fields\":";
  line += common::json::to_text(fields);
  line += ",\"target\":";
  line += common::json::to_text(Json(std::string(msg.logger_name.data(), msg.logger_name.size())));
  line += "}\n";
  return line;
}

}  // namespace

Json log_fields(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t pos = 1; pos < text.size(); ++pos) {
    if (field_starts_at(text, pos)) starts.push_back(pos);
  }
  Json fields = Json::object();
  fields["message"] = std::string(text.substr(0, starts.empty() ? text.size() : starts.front() - 1));
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const auto end = i + 1 < starts.size() ? starts[i + 1] - 1 : text.size();
    const auto pair = text.substr(starts[i], end - starts[i]);
    const auto eq = pair.find('=');
    const auto key = std::string(pair.substr(0, eq));
    if (key == "message") continue;
    fields[key] = field_value(pair.substr(eq + 1));
  }
  return fields;
}

std::string daily_file_name(std::chrono::system_clock::time_point when, std::string_view suffix) {
  const auto day = std::chrono::floor<std::chrono::days>(when);
  return fmt::format("{:%Y-%m-%d}.{}", std::chrono::sys_days(day), suffix);
}

// A daily rolling file: the file of a line's UTC day, opened for appending,
// moved on when the day changes. Old files are never deleted. Used by the
// one writer thread of LogFileWriter only (and before it starts).
class DailyLogFile {
 public:
  DailyLogFile(std::filesystem::path dir, std::string suffix)
      : dir_(std::move(dir)), suffix_(std::move(suffix)) {}
  ~DailyLogFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;

  std::expected<void, std::string> open_for(std::chrono::system_clock::time_point when) {
    const auto day = std::chrono::floor<std::chrono::days>(when);
    if (fd_ >= 0 && day == day_) return {};
    const auto path = dir_ / daily_file_name(when, suffix_);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
      return std::unexpected(fmt::format("failed to open {}: {}", path.string(), std::strerror(errno)));
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    day_ = day;
    return {};
  }

  void write(std::chrono::system_clock::time_point when, const std::string& text) {
    if (!open_for(when)) return;  // the line is lost; the next day may open
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }

  std::size_t queued = 0;  // lines waiting for the writer (under its mutex)

 private:
  std::filesystem::path dir_;
  std::string suffix_;
  int fd_ = -1;
  std::chrono::sys_days day_{};
};

// One thread writes both daily files. The logging thread formats the JSON
// line and queues it with its time and file; a file with kFileQueueLines
// waiting drops further lines until the writer catches up.
class LogFileWriter {
 public:
  ~LogFileWriter() { close(); }

  void start() { writer_ = std::thread([this] { run(); }); }

  void push(DailyLogFile* file, std::chrono::system_clock::time_point when, std::string line) {
    std::lock_guard lock(mutex_);
    if (closed_ || file->queued >= kFileQueueLines) return;
    ++file->queued;
    queue_.push_back({file, when, std::move(line)});
    wake_.notify_one();
  }

  // Writes out what is queued, then ends the thread.
  void close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      wake_.notify_one();
    }
    if (writer_.joinable()) writer_.join();
  }

 private:
  struct Line {
    DailyLogFile* file;
    std::chrono::system_clock::time_point when;
    std::string text;
  };

  void run() {
    std::deque<Line> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        batch.swap(queue_);
        for (const auto& line : batch) --line.file->queued;
        if (batch.empty() && closed_) return;
      }
      for (const auto& line : batch) line.file->write(line.when, line.text);
      batch.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Line> queue_;
  bool closed_ = false;
  std::thread writer_;
};

namespace {

// Lets through what its filter admits for the event's target.
class FilteredSink final : public spdlog::sinks::sink {
 public:
  FilteredSink(spdlog::sink_ptr inner, LogFilter filter)
      : inner_(std::move(inner)), filter_(std::move(filter)) {}
  void log(const spdlog::details::log_msg& msg) override {
    if (filter_.enabled(std::string_view(msg.logger_name.data(), msg.logger_name.size()), msg.level)) {
      inner_->log(msg);
    }
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  spdlog::sink_ptr inner_;
  LogFilter filter_;
};

class JsonFileSink final : public spdlog::sinks::sink {
 public:
  JsonFileSink(std::shared_ptr<LogFileWriter> writer, DailyLogFile* file)
      : writer_(std::move(writer)), file_(file) {}
  void log(const spdlog::details::log_msg& msg) override { writer_->push(file_, msg.time, json_line(msg)); }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<LogFileWriter> writer_;
  DailyLogFile* file_;
};

BootstrapError logging_error(std::string stage, const std::filesystem::path& dir, std::string source) {
  return BootstrapError(BootstrapErrorKind::LoggingInitFailed, std::move(stage),
                        "failed to initialize logging")
      .with_field("logDir", dir.string())
      .with_source(std::move(source));
}

std::atomic<bool> tracing_installed{false};

}  // namespace

struct LogGuards::State {
  common::StdoutLogGuard stdout_guard;
  // Declared before the writer, so that the files outlive its last write.
  std::unique_ptr<DailyLogFile> backend;
  std::unique_ptr<DailyLogFile> engine;
  std::shared_ptr<LogFileWriter> writer;
  ~State() {
    if (writer) writer->close();
  }
};

LogGuards::LogGuards() = default;
LogGuards::LogGuards(LogGuards&&) noexcept = default;
LogGuards& LogGuards::operator=(LogGuards&&) noexcept = default;
LogGuards::~LogGuards() = default;

std::expected<LogGuards, BootstrapError> init_tracing(const std::filesystem::path& log_dir,
                                                      const std::optional<std::string>& log_level) {
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec) return std::unexpected(logging_error("logging.dir", log_dir, ec.message()));
  if (tracing_installed.load()) {
    return std::unexpected(
        logging_error("logging.subscriber", log_dir, "a process-wide logger is already installed"));
  }
  const std::string level_text = log_level.value_or("info");

  std::vector<std::string> skipped;
  auto output_filter = LogFilter::parse_lenient(output_filter_text(level_text), &skipped);
  auto backend_filter = LogFilter::parse_lenient(backend_file_filter_text(level_text), &skipped);
  for (const auto& directive : skipped) {
    std::fprintf(stderr, "warning: ignoring invalid log filter directive '%s'\n", directive.c_str());
  }

  auto state = std::make_unique<LogGuards::State>();
  // Today's files are opened now, so that a folder that cannot take them
  // fails the start.
  const auto now = std::chrono::system_clock::now();
  state->backend = std::make_unique<DailyLogFile>(log_dir, "mirbex-core.log");
  if (auto opened = state->backend->open_for(now); !opened) {
    return std::unexpected(logging_error("logging.appender", log_dir, opened.error()));
  }
  const std::string engine_text = engine_file_filter_text(level_text);
  std::filesystem::create_directories(log_dir, ec);
  if (ec) {
    return std::unexpected(logging_error("logging.appender", log_dir,
                                         fmt::format("failed to create log directory: {}", ec.message())));
  }
  state->engine = std::make_unique<DailyLogFile>(log_dir, "mirbex.log");
  if (auto opened = state->engine->open_for(now); !opened) {
    return std::unexpected(logging_error("logging.appender", log_dir, opened.error()));
  }
  auto engine_filter = LogFilter::parse_strict(engine_text);
  if (!engine_filter) {
    return std::unexpected(logging_error("logging.appender", log_dir,
                                         fmt::format("invalid log filter '{}': unreadable directive '{}'",
                                                     engine_text, engine_filter.error())));
  }

  state->writer = std::make_shared<LogFileWriter>();
  state->writer->start();

  // Standard output first: the default logger it installs carries its sink.
  state->stdout_guard = common::start_stdout_log();
  const auto stdout_sink = spdlog::default_logger()->sinks().front();
  const auto lowest = std::min({output_filter.lowest(), backend_filter.lowest(), engine_filter->lowest()});
  std::vector<spdlog::sink_ptr> sinks = {
      std::make_shared<FilteredSink>(stdout_sink, std::move(output_filter)),
      std::make_shared<FilteredSink>(std::make_shared<JsonFileSink>(state->writer, state->backend.get()),
                                     std::move(backend_filter)),
      std::make_shared<FilteredSink>(std::make_shared<JsonFileSink>(state->writer, state->engine.get()),
                                     std::move(*engine_filter)),
  };
  auto logger = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
  logger->set_level(lowest);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& existing) {
    existing->sinks() = sinks;
    existing->set_level(lowest);
  });
  spdlog::set_default_logger(logger);
  tracing_installed = true;

  LogGuards guards;
  guards.state_ = std::move(state);
  return guards;
}

}  // namespace mirbex::app
