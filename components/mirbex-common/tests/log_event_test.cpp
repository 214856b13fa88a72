// Events with fields as data: the text line they make, the time stamp, and
// how log_event hands them to sinks that take data and to those that take
// text.

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "mirbex/common/log.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/scoped_env.hpp"

using mirbex::common::LogEvent;
using mirbex::common::LogField;

namespace log_event_test {

std::string text_of(std::string_view message, std::initializer_list<LogField> fields) {
  std::string out;
  mirbex::common::append_event_text(out, LogEvent{message, std::span(fields.begin(), fields.size())});
  return out;
}

std::string time_text(std::chrono::system_clock::time_point when) {
  std::string out;
  mirbex::common::append_log_time(out, when);
  return out;
}

std::chrono::system_clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int micros) {
  using namespace std::chrono;
  return sys_days(year(y) / m / d) + hours(hh) + minutes(mm) + seconds(ss) + microseconds(micros);
}

// Keeps every event it is given as data, with its fields copied.
class RecordingSink final : public mirbex::common::StructuredSink {
 public:
  struct Seen {
    spdlog::level::level_enum level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;  // value as text
  };

  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex_);
    plain_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void log_event(const spdlog::details::log_msg& msg, const LogEvent& event) override {
    Seen seen{msg.level, std::string(event.message), {}};
    for (const auto& f : event.fields) {
      std::string value = f.kind == LogField::Kind::Text  ? std::string(f.text)
                          : f.kind == LogField::Kind::Int ? "int:" + std::to_string(f.number)
                                                          : (f.number != 0 ? "bool:true" : "bool:false");
      seen.fields.emplace_back(std::string(f.key), std::move(value));
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(seen));
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  std::vector<Seen> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> plain() {
    std::lock_guard lock(mutex_);
    return plain_;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> events_;
  std::vector<std::string> plain_;
};

class ThrowingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg&) override { throw std::runtime_error("disk on fire"); }
  void flush_() override {}
};

}  // namespace log_event_test

using namespace log_event_test;

// The text an access entry makes, for awkward values: nothing but control
// characters is changed, so a value can neither start a line of its own nor
// steer a terminal.
TEST(LogEventText, AccessEntryWithAwkwardValues) {
  const std::string long_path = "/api/" + std::string(20000, 'a');
  struct Case {
    std::string path;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"/health", "/health"},
      {R"(/a"b\c)", R"(/a"b\c)"},
      {"/a\nresponse method=GET path=/forged", "/a\\nresponse method=GET path=/forged"},
      {"/a\r\t\x1b[31m\x7f", "/a\\r\\t\\x1b[31m\\x7f"},
      {std::string("/nul\0byte", 9), "/nul\\x00byte"},
      {"/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", "/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac"},
      {"/bad\xff\xfe", "/bad\xff\xfe"},
      // A long one keeps its start and its size.
      {long_path, long_path.substr(0, mirbex::common::kLogValueBytes - 32) + "\u2026 (20005 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of("response", {{"method", "GET"}, {"path", c.path}, {"status", 200}, {"latency_ms", 3}}),
              "response method=GET path=" + c.logged + " status=200 latency_ms=3")
        << c.logged.substr(0, 80);
  }
  EXPECT_EQ(text_of("done", {{"ok", true}, {"big", std::int64_t{-9007199254740993}}, {"none", false}}),
            "done ok=true big=-9007199254740993 none=false");
  EXPECT_EQ(text_of("just a message", {}), "just a message");
}

// UTC to the microsecond whatever the process's time zone, also when the
// cached second changes back and forth.
TEST(LogEventText, TimeStampIsUtcToTheMicrosecond) {
  {
    mirbex::common::testing::ScopedEnv zone;
    zone.set("TZ", "EST5");
    ::tzset();
    EXPECT_EQ(time_text(at(2026, 12, 17, 23, 59, 59, 999999)), "2026-12-17T23:59:59.999999Z");
    EXPECT_EQ(time_text(at(2026, 12, 17, 23, 59, 59, 7)), "2026-12-17T23:59:59.000007Z");
    EXPECT_EQ(time_text(at(2026, 12, 18, 0, 0, 0, 0)), "2026-12-18T00:00:00.000000Z");
    EXPECT_EQ(time_text(at(2024, 2, 29, 12, 30, 5, 250000)), "2024-02-29T12:30:05.250000Z");
    EXPECT_EQ(time_text(at(2026, 12, 17, 23, 59, 59, 1)), "2026-12-17T23:59:59.000001Z");
  }
  ::tzset();
}

// A sink that takes data gets the fields as given; a sink that takes text
// gets the same text a formatted call would give; below the level nothing is
// called; a failing sink does not reach the caller.
TEST(LogEvent, SinksReceiveDataOrText) {
  auto data_sink = std::make_shared<RecordingSink>();
  // A sink that takes text, at info, and one that takes data beside it.
  mirbex::common::testing::LogCapture text("log_event_test::target", spdlog::level::info, "%l %n: %v");
  auto registered = mirbex::common::component_logger("log_event_test::target");
  registered->sinks().push_back(data_sink);

  const std::string path = "/a b=c";  // text that reads like another field stays one value
  mirbex::common::log_event(*registered, spdlog::level::warn, "response",
                            {{"method", "GET"}, {"path", path}, {"status", 404}, {"cached", false}});
  mirbex::common::log_event(*registered, spdlog::level::debug, "started processing request",
                            {{"path", path}});
  registered->info("plain line n={}", 1);

  ASSERT_EQ(text.lines().size(), 2u);
  EXPECT_EQ(text.lines()[0],
            "warning log_event_test::target: response method=GET path=/a b=c status=404 cached=false");
  EXPECT_EQ(text.lines()[1], "info log_event_test::target: plain line n=1");

  const auto events = data_sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, spdlog::level::warn);
  EXPECT_EQ(events[0].message, "response");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"method", "GET"}, {"path", "/a b=c"}, {"status", "int:404"}, {"cached", "bool:false"}};
  EXPECT_EQ(events[0].fields, fields);
  EXPECT_EQ(data_sink->plain(), std::vector<std::string>{"plain line n=1"});

  registered->sinks().push_back(std::make_shared<ThrowingSink>());
  EXPECT_NO_THROW(mirbex::common::log_event(*registered, spdlog::level::err, "x", {{"k", 1}}));
  registered->sinks().pop_back();
  std::erase(registered->sinks(), data_sink);
}
