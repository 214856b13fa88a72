/*
 * Renders log events as single text lines and hands them to a LineWriter that does the output.
 * Plain spdlog messages are parsed back into a message and fields, while structured events arrive
 * through sink_event with their fields intact; both meet in append_event_text, so StdoutSink
 * escapes and bounds them alike. start_stdout_log puts one sink on the existing loggers and on the
 * default logger, which component_logger clones for new names. The guard it returns closes the
 * writer, and active_writer lets write_stdout_line find the same queue without keeping it alive.
 */
#include "mirbex/common/log.hpp"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "mirbex/common/line_writer.hpp"
#include "mirbex/common/log_at.hpp"
#include "mirbex/common/log_reuse.hpp"
#include "mirbex/common/per_thread.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::common {

// The logger is looked up at the first call, not at construction, so an object built before
// start_stdout_log still clones the default logger in force when it is first used. If the lookup
// throws, call_once lets the next call try again.
const std::shared_ptr<spdlog::logger>& ComponentLogger::operator()() const {
  std::call_once(made_, [this] { logger_ = component_logger(name_); });
  return logger_;
}

std::shared_ptr<spdlog::logger> component_logger(const std::string& name) {
  // Makes the lookup and the registration one step. Without it two threads could both miss the
  // name, and spdlog refuses to register a name twice.
  static std::mutex creating;
  std::lock_guard lock(creating);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = spdlog::default_logger()->clone(name);
  spdlog::register_logger(created);
  return created;
}

namespace {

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

// " <level> <logger>: ", what follows the time of the text head.
void append_text_head_after_time(std::string& out, const spdlog::details::log_msg& msg, bool colour) {
  out += ' ';
  if (colour) out += colour_of(msg.level);
  const auto name = spdlog::level::to_string_view(msg.level);
  out.append(name.data(), name.size());
  if (colour) out += "\033[m";
  out += ' ';
  out.append(msg.logger_name.data(), msg.logger_name.size());
  out += ": ";
}

// "<time> <level> <logger>: ", the level coloured when asked for.
void append_text_head(std::string& out, const spdlog::details::log_msg& msg, bool colour) {
  append_log_time(out, msg.time);
  append_text_head_after_time(out, msg, colour);
}

// Copies printable stretches whole and breaks only at control bytes, so a value cannot start a new
// line or send terminal codes. For "a", newline, "b" it appends "a", then a backslash and "n",
// then "b".
void append_escaped_text(std::string& out, std::string_view value) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Unsigned, because the bytes of a multi-byte UTF-8 character are 0x80 and above; as negative
    // chars they would fail the 0x20 test and be escaped.
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != 0x7f) continue;
    out.append(value.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        // Byte 0x1b gives the four characters \x1b. The array has no terminating zero, so its size
        // is exactly what is appended.
        const char hex[] = {'\\', 'x', text::kLowerHexDigits[c >> 4], text::kLowerHexDigits[c & 0xf]};
        out.append(hex, sizeof hex);
      }
    }
  }
  out.append(value.data() + run, value.size() - run);
}

// Each thread's fields of a plain event's text (see per_thread.hpp).
constinit PerThread<std::vector<LogField>> text_fields;

// Formats on the logging thread and hands the line to the writer.
class StdoutSink final : public StructuredSink {
 public:
  StdoutSink(std::shared_ptr<LineWriter> writer, bool colour) : writer_(std::move(writer)), colour_(colour) {}

  void log(const spdlog::details::log_msg& msg) override {
    // Read into its message and fields, so that each is bounded and escaped
    // as an event's are.
    auto& fields = text_fields.get();
    // Untyped, so values keep their spelling: "id=007" stays 007 instead of being read as the
    // number 7.
    const auto message =
        parse_log_text(std::string_view(msg.payload.data(), msg.payload.size()), fields, false);
    auto& line = log_line_buffer();
    append_text_head(line, msg, colour_);
    append_event_text(line, LogEvent{message, fields});
    line += '\n';
    writer_->push(line);
  }

  // The time is written before the callback, so the text built inside append_reusable depends only
  // on the level, the logger name and the event. Keep anything taken from msg.time out of the
  // callback.
  void log_event(const spdlog::details::log_msg& msg, const LogEvent& event) override {
    auto& line = log_line_buffer();
    append_log_time(line, msg.time);
    append_reusable(line, this, [&](std::string& out) {
      append_text_head_after_time(out, msg, colour_);
      append_event_text(out, event);
      out += '\n';
    });
    writer_->push(line);
  }

  // Writing out is the writer's job; the guard bounds the wait for it.
  void flush() override {}
  // The layout is fixed.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<LineWriter> writer_;
  bool colour_;
};

// The line that tells how many lines were dropped, laid out like the others.
LineWriter::Notice dropped_notice() {
  return [](std::uint64_t dropped) {
    const std::string text =
        fmt::format("standard output was not read; log lines were dropped dropped={}", dropped);
    // The message only views the text, which must therefore outlive it. Its time is the moment the
    // notice is made, not when the lines were dropped.
    spdlog::details::log_msg msg(spdlog::source_loc{}, "mirbex_common::log", spdlog::level::warn, text);
    std::string line;
    append_text_head(line, msg, false);
    line += text;
    return line;
  };
}

// Guards active_writer, which is set by start_stdout_log, cleared by the guard's destructor and
// read by write_stdout_line.
std::mutex active_mutex;
std::weak_ptr<LineWriter> active_writer;

}  // namespace

// A StructuredSink gets the fields themselves; another kind of sink gets them flattened into the
// payload as " key=value" text.
void sink_event(spdlog::sinks::sink& sink, const spdlog::details::log_msg& msg, const LogEvent& event) {
  if (auto* structured = dynamic_cast<StructuredSink*>(&sink)) {
    structured->log_event(msg, event);
    return;
  }
  if (event.fields.empty()) {
    sink.log(msg);
    return;
  }
  std::string text;
  append_event_text(text, event);
  // A copy, since the caller's message goes on to the remaining sinks. Its payload views the local
  // text, which lives until sink.log returns.
  auto with_text = msg;
  with_text.payload = text;
  sink.log(with_text);
}

namespace {

// Tests the level of each sink but not that of the logger, which is left to the caller.
void sink_each(spdlog::logger& logger, const spdlog::details::log_msg& msg, const LogEvent& event) {
  for (const auto& sink : logger.sinks()) {
    if (sink->should_log(msg.level)) sink_event(*sink, msg, event);
  }
}

}  // namespace

void detail::log_event_unchecked(spdlog::logger& logger, spdlog::level::level_enum level,
                                 const LogEvent& event) {
  try {
    sink_each(logger, spdlog::details::log_msg(spdlog::source_loc{}, logger.name(), level, event.message),
              event);
  } catch (...) {  // NOLINT(bugprone-empty-catch): logging never fails its caller
  }
}

namespace {

// A pointer alone: nothing to register with the loader (per_thread.hpp).
thread_local LogLineReuse* reuse_now = nullptr;

}  // namespace

LogLineReuse* log_line_reuse_now() { return reuse_now; }

// Like log_event_unchecked, but with the caller's time, and with reuse visible to
// log_line_reuse_now on this thread while the sinks run.
void detail::log_event_at(spdlog::logger& logger, spdlog::level::level_enum level,
                          spdlog::log_clock::time_point when, const LogEvent& event, LogLineReuse* reuse) {
  reuse_now = reuse;
  try {
    sink_each(logger,
              spdlog::details::log_msg(when, spdlog::source_loc{}, logger.name(), level, event.message),
              event);
  } catch (...) {  // NOLINT(bugprone-empty-catch): logging never fails its caller
  }
  // Reached after a throw as well, because the catch swallows it; otherwise the thread would keep
  // a pointer to an object that may be gone after the call.
  reuse_now = nullptr;
}

// Message "saved" with the fields id 7 and ok true becomes "saved id=7 ok=true". The one cut
// buffer serves every value in turn, which works because each is appended before the next
// overwrites it.
void append_event_text(std::string& out, const LogEvent& event) {
  std::string cut;
  append_escaped_text(out, bounded_log_value(event.message, cut));
  for (const auto& field : event.fields) {
    out += ' ';
    out.append(field.key);
    out += '=';
    switch (field.kind) {
      case LogField::Kind::Text:
        append_escaped_text(out, bounded_log_value(field.text, cut));
        break;
      case LogField::Kind::Int: {
        // The longest 64-bit value, the minimum with its sign, takes 20 characters, so to_chars
        // has room for any number.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, field.number).ptr;
        out.append(digits, end);
        break;
      }
      case LogField::Kind::Bool:
        out += field.number != 0 ? "true" : "false";
        break;
    }
  }
}

// Returns the text itself when it fits, else a view of storage. The result is valid only until
// storage is changed or destroyed.
std::string_view bounded_log_value(std::string_view text, std::string& storage) {
  if (text.size() <= kLogValueBytes) return text;
  // The note is at most 32 bytes: "… (" (5), 20 digits, " bytes)" (7).
  constexpr std::size_t kNoteBytes = 32;
  // Cuts early enough that prefix and note together stay within kLogValueBytes. The note gives the
  // size of the whole text, not of the part removed.
  storage.assign(text::utf8_prefix(text, kLogValueBytes - kNoteBytes));
  storage += fmt::format("\u2026 ({} bytes)", text.size());
  return storage;
}

namespace {

// Where a " key=" begins at `pos` (pos > 0, the key an identifier).
bool field_starts_at(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos >= text.size() || text[pos - 1] != ' ') return false;
  const auto is_first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!is_first(text[pos])) return false;
  // In "disk full at=3" the try at "full" stops at the space and fails, while the one at "at"
  // reaches the equals sign.
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') return true;
    if (!is_first(c) && !(c >= '0' && c <= '9')) return false;
  }
  return false;
}

LogField log_field_of(std::string_view key, std::string_view value, bool typed) {
  if (!typed) return {key, value};
  if (value == "true") return {key, true};
  if (value == "false") return {key, false};
  std::int64_t number = 0;
  const auto* end = value.data() + value.size();
  const auto [ptr, ec] = std::from_chars(value.data(), end, number);
  // The number must use up the whole value, so "7ms", "1.5", an empty value and one too large for
  // 64 bits all stay text.
  if (!value.empty() && ec == std::errc() && ptr == end) return {key, number};
  return {key, value};
}

}  // namespace

// With typed set, "saved id=7 ok=true" gives the message "saved", the number 7 and the boolean
// true. A field runs up to the next field start, so its value may hold spaces. Earlier contents of
// fields are discarded, and text without a field comes back whole.
std::string_view parse_log_text(std::string_view text, std::vector<LogField>& fields, bool typed) {
  fields.clear();
  std::size_t message_end = text.size();
  std::size_t start = std::string_view::npos;
  const auto close_field = [&](std::size_t end) {
    const auto pair = text.substr(start, end - start);
    // Always found, since a field starts only where field_starts_at saw the sign. The first one
    // splits, so "q=a=b" has the key q and the value "a=b".
    const auto eq = pair.find('=');
    fields.push_back(log_field_of(pair.substr(0, eq), pair.substr(eq + 1), typed));
  };
  // Starts at 1 because a field needs a space before it; text that opens with "a=1" keeps that as
  // its message.
  for (std::size_t pos = 1; pos < text.size(); ++pos) {
    if (!field_starts_at(text, pos)) continue;
    if (start == std::string_view::npos) {
      message_end = pos - 1;
    } else {
      close_field(pos - 1);
    }
    start = pos;
  }
  if (start != std::string_view::npos) close_field(text.size());
  return text.substr(0, message_end);
}

namespace {

// Each thread's line buffer (see per_thread.hpp: a request that logs never
// waits for a library another thread is loading).
constinit PerThread<std::string> line_buffers;

}  // namespace

// The next call on the same thread clears this buffer, so a caller must hand its line on before
// anything else there asks for one.
std::string& log_line_buffer() {
  constexpr std::size_t kKeptBytes = 64 * 1024;
  std::string& buffer = line_buffers.get();
  // clear() keeps the capacity, so one huge line would otherwise hold its memory for as long as
  // the thread lives.
  if (buffer.capacity() > kKeptBytes) std::string().swap(buffer);
  buffer.clear();
  return buffer;
}

// Writes UTC with microseconds. The text up to the second is kept per thread and rebuilt only when
// the second changes: 1234567 microseconds after the epoch is "1970-01-01T00:00:01." followed by
// "234567Z".
void append_log_time(std::string& out, spdlog::log_clock::time_point when) {
  // "YYYY-MM-DDTHH:MM:SS." of the last second this thread formatted.
  struct SecondText {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local SecondText cached;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  // Rounds down before the epoch too, so the fraction is never negative: -1 microsecond is second
  // -1 with fraction 999999, where plain division would give second 0.
  const std::int64_t second = micros >= 0 ? micros / 1'000'000 : (micros + 1) / 1'000'000 - 1;
  const auto fraction = static_cast<std::uint32_t>(micros - second * 1'000'000);
  if (second != cached.second) {
    // Calendar arithmetic, not fmt's time formatting, which would use the
    // local time zone.
    const auto day =
        std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds(second)});
    const std::chrono::year_month_day date{day};
    const std::int64_t of_day = second - std::chrono::sys_seconds(day).time_since_epoch().count();
    const auto result =
        fmt::format_to_n(cached.text, sizeof cached.text - 1, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.",
                         static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                         static_cast<unsigned>(date.day()), of_day / 3600, of_day / 60 % 60, of_day % 60);
    // format_to_n reports the length the full text would have had, which may exceed what was
    // stored, hence the bound.
    cached.size = std::min(result.size, sizeof cached.text - 1);
    cached.second = second;
  }
  out.append(cached.text, cached.size);
  char digits[7];
  std::uint32_t rest = fraction;
  // Filled from the right so that leading zeros appear: 42 becomes 000042.
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  digits[6] = 'Z';
  out.append(digits, sizeof digits);
}

struct StdoutLogGuard::State {
  std::shared_ptr<LineWriter> writer;
  std::chrono::milliseconds exit_flush_limit;
};

StdoutLogGuard::StdoutLogGuard(StdoutLogGuard&&) noexcept = default;

StdoutLogGuard& StdoutLogGuard::operator=(StdoutLogGuard&& other) noexcept {
  if (this != &other) {
    // Takes over the current state so that the writer being replaced is closed when this block
    // ends, after the new state is in place.
    StdoutLogGuard old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

StdoutLogGuard::~StdoutLogGuard() {
  // A guard that was moved from holds no state and has nothing to close.
  if (!state_) return;
  {
    std::lock_guard lock(active_mutex);
    // A later start_stdout_log may have put its own writer here; that one must stay. The lock is
    // released before close, which can wait up to the flush limit while write_stdout_line needs
    // the mutex.
    if (active_writer.lock() == state_->writer) active_writer.reset();
  }
  state_->writer->close(state_->exit_flush_limit);
}

// A guard without state has nothing waiting, so it reports success at once.
bool StdoutLogGuard::flush_within(std::chrono::milliseconds limit) const {
  return !state_ || state_->writer->flush_within(limit);
}

StdoutLogGuard start_stdout_log(const StdoutLogOptions& options) {
  auto writer = options.output
                    ? std::make_shared<LineWriter>(options.output, options.queue_lines, dropped_notice(),
                                                   "mirbex-log", std::chrono::milliseconds(5), options.idle)
                    : std::make_shared<LineWriter>(STDOUT_FILENO, options.queue_lines, dropped_notice());
  auto sink = std::make_shared<StdoutSink>(writer, colour_wanted());
  auto logger = std::make_shared<spdlog::logger>("", sink);
  logger->set_level(options.level);
  // Loggers made before this point write through the new sink as well.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& existing) {
    // Replaces whatever sinks the logger had, so its lines do not also go to an old destination.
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

// Queues the line behind the log lines already pushed while a writer is active, and otherwise
// writes it directly to stdout.
void write_stdout_line(std::string_view line) {
  std::shared_ptr<LineWriter> writer;
  {
    std::lock_guard lock(active_mutex);
    // The shared pointer keeps the writer alive through the push, even if its guard is destroyed
    // meanwhile.
    writer = active_writer.lock();
  }
  std::string text(line);
  text += '\n';
  if (writer) {
    writer->push_always(std::move(text), kStdoutLineTag);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Sends the line out now instead of leaving it in the stdio buffer.
  std::fflush(stdout);
}

}  // namespace mirbex::common
