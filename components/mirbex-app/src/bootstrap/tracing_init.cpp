#include "bootstrap/tracing_init.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "bootstrap/log_filter.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/line_writer.hpp"
#include "mirbex/common/log_reuse.hpp"
#include "mirbex/common/per_thread.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "services/access_log.hpp"

namespace mirbex::app {

namespace {

constexpr std::size_t kFileQueueLines = 128'000;

// A text as a JSON string; bytes that are not UTF-8 become U+FFFD, so that
// the line stays valid JSON.
void write_log_string(std::string& out, std::string_view text) {
  if (common::text::is_valid_utf8(text)) {
    common::json::write_string(out, text);
  } else {
    common::json::write_string(out, common::text::utf8_lossy(text));
  }
}

// The "fields" object: "message" and the fields by name in byte order; of
// fields with the same name the last counts, and a field named "message"
// does not replace the message.
void write_log_fields_object(std::string& out, const common::LogEvent& event) {
  const common::LogField message{"message", event.message};
  constexpr std::size_t kOnStack = 16;
  std::array<const common::LogField*, kOnStack> on_stack{};
  std::vector<const common::LogField*> on_heap;
  std::span<const common::LogField*> order;
  if (event.fields.size() + 1 <= kOnStack) {
    order = std::span(on_stack.data(), event.fields.size() + 1);
  } else {
    on_heap.resize(event.fields.size() + 1);
    order = on_heap;
  }
  std::size_t count = 0;
  order[count++] = &message;
  for (const auto& field : event.fields) {
    if (field.key != "message") order[count++] = &field;
  }
  order = order.first(count);
  // Insertion sort: stable, and no buffer to allocate for a handful of fields.
  for (std::size_t i = 1; i < order.size(); ++i) {
    const auto* moving = order[i];
    std::size_t j = i;
    for (; j > 0 && moving->key < order[j - 1]->key; --j) order[j] = order[j - 1];
    order[j] = moving;
  }
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
    const auto& field = *order[i];
    if (!first) out += ',';
    first = false;
    write_log_string(out, field.key);
    out += ':';
    switch (field.kind) {
      case common::LogField::Kind::Text: {
        std::string cut;
        write_log_string(out, common::bounded_log_value(field.text, cut));
        break;
      }
      case common::LogField::Kind::Int:
        common::json::write_int(out, field.number);
        break;
      case common::LogField::Kind::Bool:
        out += field.number != 0 ? "true" : "false";
        break;
    }
  }
  out += '}';
}

std::int64_t log_day_number(spdlog::log_clock::time_point when) {
  return std::chrono::floor<std::chrono::days>(when).time_since_epoch().count();
}

// Each thread's parsed fields (see per_thread.hpp).
constinit common::PerThread<std::vector<common::LogField>> parsed_fields;

// The JSON line after its time stamp.
void append_json_after_time(std::string& out, const spdlog::details::log_msg& msg,
                            const common::LogEvent& event) {
  out += "\",\"level\":\"";
  out += upper_log_level(msg.level);
  out += "\",\"fields\":";
  write_log_fields_object(out, event);
  out += ",\"target\":";
  write_log_string(out, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
  out += "}\n";
}

}  // namespace

void append_json_line(std::string& out, const spdlog::details::log_msg& msg, const common::LogEvent& event,
                      const void* sink) {
  // Keys in the order the reader expects: timestamp, level, fields, target.
  out += "{\"timestamp\":\"";
  common::append_log_time(out, msg.time);
  const auto rest = [&](std::string& text) { append_json_after_time(text, msg, event); };
  if (sink == nullptr) {
    rest(out);
  } else {
    common::append_reusable(out, sink, rest);
  }
}

void append_json_line(std::string& out, const spdlog::details::log_msg& msg) {
  auto& fields = parsed_fields.get();
  const auto message =
      common::parse_log_text(std::string_view(msg.payload.data(), msg.payload.size()), fields);
  append_json_line(out, msg, common::LogEvent{message, fields});
}

Json log_fields(std::string_view text) {
  std::vector<common::LogField> parsed;
  const auto message = common::parse_log_text(text, parsed);
  Json fields = Json::object();
  fields["message"] = std::string(message);
  for (const auto& field : parsed) {
    if (field.key == "message") continue;
    auto& value = fields[std::string(field.key)];
    switch (field.kind) {
      case common::LogField::Kind::Text:
        value = std::string(field.text);
        break;
      case common::LogField::Kind::Int:
        value = field.number;
        break;
      case common::LogField::Kind::Bool:
        value = field.number != 0;
        break;
    }
  }
  return fields;
}

std::int64_t log_line_tag(std::int64_t day, LogFileIndex file) {
  return day * 2 + static_cast<std::int64_t>(file);
}

// A failed write loses its lines; the file stays in use.
std::shared_ptr<common::LineWriter> log_files_writer(std::shared_ptr<DailyLogFile> backend,
                                                     std::shared_ptr<DailyLogFile> engine) {
  auto output = [backend, engine](std::int64_t tag, std::string_view bytes) {
    const bool is_engine = (tag & 1) != 0;
    (is_engine ? engine : backend)->write(tag >> 1, bytes);
    return true;
  };
  // A repeated line is counted while a burst lasts; its note is written
  // when the writer has nothing more for the moment.
  auto idle = [backend = std::move(backend), engine = std::move(engine)](bool) {
    backend->idle();
    engine->idle();
    return std::chrono::steady_clock::duration::zero();
  };
  return std::make_shared<common::LineWriter>(std::move(output), 2 * kFileQueueLines, nullptr,
                                              "mirbex-logfiles", std::chrono::milliseconds(5),
                                              std::move(idle));
}

namespace {

// The threshold each thread last found for a target, per sink: a thread's
// lines come mostly from one logger (the access writer's all from one), so
// a line costs one comparison of its logger's name instead of a walk of the
// sink's directives.
struct KnownThreshold {
  std::uint64_t sink = 0;  // none yet
  std::string target;
  spdlog::level::level_enum threshold = spdlog::level::off;
};
constexpr std::size_t kKnownThresholds = 4;
constinit common::PerThread<std::array<KnownThreshold, kKnownThresholds>> known_thresholds;
std::atomic<std::uint64_t> sink_ids{0};

// Lets through what its filter admits for the event's target.
class FilteredSink final : public common::StructuredSink {
 public:
  FilteredSink(spdlog::sink_ptr inner, LogFilter filter)
      : inner_(std::move(inner)), filter_(std::move(filter)), id_(sink_ids.fetch_add(1) + 1) {}
  void log(const spdlog::details::log_msg& msg) override {
    if (admits(msg)) inner_->log(msg);
  }
  void log_event(const spdlog::details::log_msg& msg, const common::LogEvent& event) override {
    if (admits(msg)) common::sink_event(*inner_, msg, event);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  bool admits(const spdlog::details::log_msg& msg) const {
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    // (The filter never changes: what it said for a target holds.)
    KnownThreshold& known = known_thresholds.get()[id_ % kKnownThresholds];
    if (known.sink != id_ || known.target != target) {
      known.threshold = filter_.level_for(target);
      known.target.assign(target);
      known.sink = id_;
    }
    return known.threshold != spdlog::level::off && msg.level >= known.threshold;
  }
  spdlog::sink_ptr inner_;
  LogFilter filter_;
  std::uint64_t id_;
};

// Set once the stop has begun (log_lines_at_once).
std::atomic<bool> lines_at_once{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// The lines of the stop written at once; those past them (a flood in the
// stop) queue and gather as before, so that the queue keeps its bound.
constexpr std::uint64_t kLinesAtOnce = 10'000;
std::atomic<std::uint64_t> lines_written_at_once{0};

// Formats each event as its JSON line on the logging thread and queues it
// for the file's writer, tagged with the event's UTC day. Once the stop has
// begun, each line is written as it comes rather than with the lines of the
// next few milliseconds: what can stop the stop (a file system that stops
// taking writes, the stop's bound) finds every line before it in the file.
class JsonFileSink final : public common::StructuredSink {
 public:
  JsonFileSink(std::shared_ptr<common::LineWriter> writer, LogFileIndex file)
      : writer_(std::move(writer)), file_(file) {}
  void log(const spdlog::details::log_msg& msg) override {
    auto& line = common::log_line_buffer();
    append_json_line(line, msg);
    queue(msg, line);
  }
  void log_event(const spdlog::details::log_msg& msg, const common::LogEvent& event) override {
    auto& line = common::log_line_buffer();
    append_json_line(line, msg, event, this);
    queue(msg, line);
  }
  // Waits a short while at most until the lines queued so far are in the
  // file: a process about to end at once (its stop's bound) keeps its last
  // lines. Nothing else flushes.
  void flush() override { (void)writer_->flush_within(std::chrono::milliseconds(500)); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  void queue(const spdlog::details::log_msg& msg, std::string_view line) {
    const auto tag = log_line_tag(log_day_number(msg.time), file_);
    if (lines_at_once.load(std::memory_order_relaxed) &&
        lines_written_at_once.fetch_add(1, std::memory_order_relaxed) < kLinesAtOnce) {
      // (Ends the writer's gather pause; queued past the queue's bound too,
      // which this count bounds in turn.)
      writer_->push_always(line, tag);
    } else {
      writer_->push(line, tag);
    }
  }

  std::shared_ptr<common::LineWriter> writer_;
  LogFileIndex file_;
};

// Standard output keeps the bounds of the files (log_bounds.hpp): its lines
// folded and its day capped, by the UTC date its lines begin with. The lines
// of write_stdout_line (the ready line a parent waits for) pass untouched.
// Used by the standard output writer's thread only.
class ConsoleBounds {
 public:
  explicit ConsoleBounds(std::size_t day_cap)
      : lines_(kTextLogLines, day_cap, [this](std::string_view text) { pending_.append(text); }) {}

  bool output(std::int64_t tag, std::string_view bytes) {
    if (tag == common::kStdoutLineTag) return write_out(bytes);
    while (!bytes.empty()) {
      const auto end = bytes.find('\n');
      const std::size_t length = end == std::string_view::npos ? bytes.size() : end + 1;
      const auto line = bytes.substr(0, length);
      // "YYYY-MM-DD": a line of another day starts that day's count.
      const auto date = line.substr(0, 10);
      if (date.size() == 10 && date != day_) {
        if (!day_.empty()) lines_.end_day();
        day_.assign(date);
        lines_.start_day(0);
      }
      lines_.take(line);
      bytes.remove_prefix(length);
    }
    return write_out({});
  }

  std::chrono::steady_clock::duration idle(bool last) {
    if (last) {
      lines_.end_day();
    } else {
      lines_.idle();
    }
    (void)write_out({});
    return std::chrono::steady_clock::duration::zero();
  }

 private:
  // What the bounds let through, then `more`; false when the output failed.
  bool write_out(std::string_view more) {
    pending_.append(more);
    if (pending_.empty()) return true;
    const bool written = common::LineWriter::write_to(STDOUT_FILENO, pending_);
    pending_.clear();
    return written;
  }

  LogLineBounds lines_;
  std::string pending_;
  std::string day_;
};

BootstrapError logging_error(std::string stage, const std::filesystem::path& dir, std::string source) {
  return BootstrapError(BootstrapErrorKind::LoggingInitFailed, std::move(stage),
                        "failed to initialize logging")
      .with_field("logDir", dir.string())
      .with_source(std::move(source));
}

// A log file that cannot be opened (a link planted under its name, say):
// with nothing to log to yet, the report line names it.
BootstrapError log_file_error(const std::filesystem::path& dir, const common::PrivateFileError& error) {
  return logging_error("logging.appender", dir, "failed to open " + error.to_string())
      .with_field("path", error.path.string());
}

std::atomic<bool> tracing_installed{false};

}  // namespace

void log_lines_at_once() noexcept { lines_at_once.store(true, std::memory_order_relaxed); }

struct LogGuards::State {
  common::StdoutLogGuard stdout_guard;
  std::shared_ptr<common::LineWriter> files;
  std::unique_ptr<AccessLogHandoff> access;
  ~State() {
    // Every queued line is written out; a file write does not stick the way
    // a pipe nobody reads does, so the bound is only a last resort. The
    // access events handed over become lines first.
    constexpr auto kFileFlushLimit = std::chrono::seconds(30);
    if (access) access->close(kFileFlushLimit);
    if (files) files->close(kFileFlushLimit);
  }
};

LogGuards::LogGuards() = default;
void LogGuards::close() { state_.reset(); }
LogGuards::LogGuards(LogGuards&&) noexcept = default;
LogGuards& LogGuards::operator=(LogGuards&&) noexcept = default;
LogGuards::~LogGuards() = default;

std::expected<LogGuards, BootstrapError> init_tracing(const std::filesystem::path& log_dir,
                                                      const std::optional<std::string>& log_level) {
  if (auto made = common::create_private_directories(log_dir); !made)
    return std::unexpected(logging_error("logging.dir", log_dir, made.error().to_string()));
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
  const LogFileBounds bounds = log_file_bounds_from_environment();
  // Today's files are opened now, so that a folder that cannot take them
  // fails the start.
  const auto today = log_day_number(std::chrono::system_clock::now());
  // The day's cap is that of both files together.
  auto day_share = std::make_shared<LogDayShare>();
  day_share->suffixes = {"mirbex-core.log", "mirbex.log"};
  auto backend_file = std::make_shared<DailyLogFile>(log_dir, "mirbex-core.log", bounds, day_share);
  if (auto opened = backend_file->open_for(today); !opened)
    return std::unexpected(log_file_error(log_dir, opened.error()));
  const std::string engine_text = engine_file_filter_text(level_text);
  if (auto made = common::create_private_directories(log_dir); !made) {
    return std::unexpected(
        logging_error("logging.appender", log_dir,
                      fmt::format("failed to create log directory: {}", made.error().to_string())));
  }
  auto engine_file = std::make_shared<DailyLogFile>(log_dir, "mirbex.log", bounds, day_share);
  if (auto opened = engine_file->open_for(today); !opened)
    return std::unexpected(log_file_error(log_dir, opened.error()));
  auto engine_filter = LogFilter::parse_strict(engine_text);
  if (!engine_filter) {
    return std::unexpected(logging_error("logging.appender", log_dir,
                                         fmt::format("invalid log filter '{}': unreadable directive '{}'",
                                                     engine_text, engine_filter.error())));
  }

  state->files = log_files_writer(std::move(backend_file), std::move(engine_file));

  // Standard output first: the default logger it installs carries its sink.
  auto console = std::make_shared<ConsoleBounds>(bounds.day_cap_bytes);
  common::StdoutLogOptions console_options;
  console_options.output = [console](std::int64_t tag, std::string_view bytes) {
    return console->output(tag, bytes);
  };
  console_options.idle = [console](bool last) { return console->idle(last); };
  state->stdout_guard = common::start_stdout_log(console_options);
  const auto stdout_sink = spdlog::default_logger()->sinks().front();
  const auto lowest = std::min({output_filter.lowest(), backend_filter.lowest(), engine_filter->lowest()});
  std::vector<spdlog::sink_ptr> sinks = {
      std::make_shared<FilteredSink>(stdout_sink, std::move(output_filter)),
      std::make_shared<FilteredSink>(std::make_shared<JsonFileSink>(state->files, LogFileIndex::Backend),
                                     std::move(backend_filter)),
      std::make_shared<FilteredSink>(std::make_shared<JsonFileSink>(state->files, LogFileIndex::Engine),
                                     std::move(*engine_filter)),
  };
  auto logger = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
  logger->set_level(lowest);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& existing) {
    existing->sinks() = sinks;
    existing->set_level(lowest);
  });
  spdlog::set_default_logger(logger);
  // Requests hand their access events to a thread of their own from now on.
  state->access = std::make_unique<AccessLogHandoff>();
  tracing_installed = true;

  LogGuards guards;
  guards.state_ = std::move(state);
  return guards;
}

}  // namespace mirbex::app
