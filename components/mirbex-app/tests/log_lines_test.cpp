// The JSON lines of the log files, and the access log over real sockets: what
// each request leaves in the log, as data and as text.

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bootstrap/tracing_init.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/common/log_at.hpp"
#include "mirbex/common/log_reuse.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/typed_route.hpp"
#include "services/access_log.hpp"

namespace asio = boost::asio;
using mirbex::Json;
using mirbex::common::LogEvent;
using mirbex::common::LogField;

namespace log_lines_test {

const auto kNoon = std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + std::chrono::hours(12) +
                   std::chrono::microseconds(1500);

spdlog::details::log_msg message_at(spdlog::level::level_enum level, std::string_view payload = {}) {
  return {kNoon, spdlog::source_loc{}, "mirbex_app::router::trace", level, payload};
}

std::string json_of(const spdlog::details::log_msg& msg, std::string_view message,
                    std::initializer_list<LogField> fields) {
  std::string out;
  mirbex::app::append_json_line(out, msg, LogEvent{message, std::span(fields.begin(), fields.size())});
  return out;
}

std::string json_of_text(const spdlog::details::log_msg& msg) {
  std::string out;
  mirbex::app::append_json_line(out, msg);
  return out;
}

// Keeps the JSON line of every event it is given, as the log files would.
class JsonLinesSink final : public mirbex::common::StructuredSink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    keep([&](std::string& out) { mirbex::app::append_json_line(out, msg); });
  }
  void log_event(const spdlog::details::log_msg& msg, const LogEvent& event) override {
    keep([&](std::string& out) { mirbex::app::append_json_line(out, msg, event); });
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // The "fields" and "level" of each line.
  std::vector<Json> lines() {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& line : lines_) {
      const auto parsed = Json::parse(line);
      out.push_back(Json{{"level", parsed["level"]}, {"fields", parsed["fields"]}});
    }
    return out;
  }

 private:
  template <class Write>
  void keep(Write write) {
    std::string line;
    write(line);
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

asio::awaitable<mirbex::http::Result<mirbex::http::Response>> answer_ok(mirbex::http::RouteContext&) {
  co_return mirbex::http::Response::text(200, "ok");
}

asio::awaitable<mirbex::http::Result<mirbex::http::Response>> answer_busy(mirbex::http::RouteContext&) {
  co_return mirbex::http::Response::text(503, "busy");
}

asio::awaitable<mirbex::http::Response> explode_layer(mirbex::http::Request& request,
                                                      mirbex::http::Next next) {
  if (request.path == "/explode") throw std::runtime_error("inner layer failed: state=lost");
  co_return co_await next(request);
}

}  // namespace log_lines_test

using namespace log_lines_test;

// The JSON line of an access entry with awkward values is valid JSON that
// gives back every value as it was (bytes that are not UTF-8 as U+FFFD).
TEST(LogLines, AccessEntryJsonWithAwkwardValues) {
  const std::string long_path = "/api/" + std::string(20000, 'a');
  struct Case {
    std::string path;
    std::string read_back;
  };
  const std::vector<Case> cases = {
      {"/health", "/health"},
      {R"(/a"b\c)", R"(/a"b\c)"},
      {"/a\nforged\r\t\x1b[31m\x7f", "/a\nforged\r\t\x1b[31m\x7f"},
      {std::string("/nul\0byte", 9), std::string("/nul\0byte", 9)},
      {"/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", "/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac"},
      {"/bad\xff\xfe/x", "/bad\xef\xbf\xbd\xef\xbf\xbd/x"},
      {"/a b=c", "/a b=c"},
      // A long one keeps its start and its size.
      {long_path, long_path.substr(0, mirbex::common::kLogValueBytes - 32) + "\u2026 (20005 bytes)"},
  };
  for (const auto& c : cases) {
    const auto line = json_of(message_at(spdlog::level::warn), "response",
                              {{"method", "GET"}, {"path", c.path}, {"status", 404}, {"latency_ms", 12}});
    ASSERT_TRUE(line.ends_with("}\n"));
    ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line only";
    const auto parsed = Json::parse(line);  // throws on invalid JSON or UTF-8
    EXPECT_EQ(parsed["fields"]["path"], c.read_back);
    EXPECT_EQ(parsed["fields"]["status"], 404);
    EXPECT_EQ(parsed["fields"]["latency_ms"], 12);
    EXPECT_EQ(parsed["fields"].size(), 5u);
  }
  // The layout byte for byte: keys in their order, fields by name.
  EXPECT_EQ(json_of(message_at(spdlog::level::warn), "response",
                    {{"method", "GET"}, {"path", "/x\"\n"}, {"status", 404}, {"latency_ms", 12}}),
            R"({"timestamp":"2026-12-17T12:00:00.001500Z","level":"WARN","fields":{"latency_ms":12,)"
            R"("message":"response","method":"GET","path":"/x\"\n","status":404},)"
            R"("target":"mirbex_app::router::trace"})"
            "\n");
}

// For ordinary values the event given as data and the same event given as
// "message key=value" text make the same line; as data, a value that reads
// like further fields stays one value.
TEST(LogLines, DataAndTextMakeTheSameLine) {
  struct Case {
    std::string text;
    std::vector<LogField> fields;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"response method=GET path=/health status=200 latency_ms=0",
       {{"method", "GET"}, {"path", "/health"}, {"status", 200}, {"latency_ms", 0}},
       "response"},
      {"request failed method=GET path=/x error=Status code: 503 Service Unavailable latency_ms=7",
       {{"method", "GET"},
        {"path", "/x"},
        {"error", "Status code: 503 Service Unavailable"},
        {"latency_ms", 7}},
       "request failed"},
      {"data key file written path=/d/data-key random=true",
       {{"path", "/d/data-key"}, {"random", true}},
       "data key file written"},
      {"Server shut down gracefully", {}, "Server shut down gracefully"},
  };
  for (const auto& c : cases) {
    std::string from_data;
    mirbex::app::append_json_line(from_data, message_at(spdlog::level::info), LogEvent{c.message, c.fields});
    EXPECT_EQ(from_data, json_of_text(message_at(spdlog::level::info, c.text))) << c.text;
  }
  // Of two fields with one name the later counts; a field named "message"
  // does not replace the message.
  EXPECT_TRUE(json_of_text(message_at(spdlog::level::info, "x zeta=1 alpha=2 zeta=3 message=m"))
                  .find(R"("fields":{"alpha":2,"message":"x","zeta":3})") != std::string::npos);
  const auto split = Json::parse(json_of(message_at(spdlog::level::err), "request failed",
                                         {{"error", "disk full: path=/x"}, {"latency_ms", 1}}));
  EXPECT_EQ(split["fields"],
            Json::parse(R"({"error":"disk full: path=/x","latency_ms":1,"message":"request failed"})"));
}

// Writes each event's JSON line as a log file's sink does, keeping what a
// repeat's line is made of, and beside it the line the event makes anew.
class ReusingJsonSink final : public mirbex::common::StructuredSink {
 public:
  void log(const spdlog::details::log_msg&) override {}
  void log_event(const spdlog::details::log_msg& msg, const LogEvent& event) override {
    reused.clear();
    mirbex::app::append_json_line(reused, msg, event, this);
    anew.clear();
    mirbex::app::append_json_line(anew, msg, event);
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  std::string reused;
  std::string anew;
};

// A repeat's line made from what a sink kept of the event is the line the
// event makes anew, byte for byte: across seconds and days, with another
// sink's lines between, and once the event or its level changes.
TEST(LogLines, RepeatedEventMakesTheSameLineAsANewOne) {
  struct Step {
    std::chrono::microseconds after;  // since the step before
    std::string path;
    spdlog::level::level_enum level;
    std::size_t sink;  // which of two sinks writes it
  };
  const std::vector<Step> steps = {
      {std::chrono::microseconds(0), "/health", spdlog::level::info, 0},
      {std::chrono::microseconds(3), "/health", spdlog::level::info, 0},
      {std::chrono::seconds(1), "/health", spdlog::level::info, 1},
      {std::chrono::microseconds(999'999), "/health", spdlog::level::info, 0},
      {std::chrono::hours(12), "/health", spdlog::level::info, 0},
      {std::chrono::microseconds(1), "/other\n\xff", spdlog::level::info, 0},
      {std::chrono::microseconds(1), "/other\n\xff", spdlog::level::warn, 0},
      {std::chrono::microseconds(1), "/health", spdlog::level::info, 1},
      {std::chrono::microseconds(1), "/health", spdlog::level::info, 0},
  };
  const std::array sinks = {std::make_shared<ReusingJsonSink>(), std::make_shared<ReusingJsonSink>()};
  std::array<spdlog::logger, 2> loggers = {spdlog::logger("mirbex_app::router::trace", sinks[0]),
                                           spdlog::logger("mirbex_app::router::trace", sinks[1])};
  mirbex::common::LogLineReuse reuse;
  auto at = kNoon;
  std::string last_path;
  auto last_level = spdlog::level::off;
  for (const auto& step : steps) {
    at += step.after;
    if (step.path != last_path || step.level != last_level) reuse.next_differs();
    last_path = step.path;
    last_level = step.level;
    const std::array<LogField, 4> fields{LogField("method", "GET"), LogField("path", step.path),
                                         LogField("status", 200), LogField("latency_ms", 0)};
    mirbex::common::detail::log_event_at(loggers.at(step.sink), step.level, at, {"response", fields}, &reuse);
    EXPECT_EQ(sinks.at(step.sink)->reused, sinks.at(step.sink)->anew) << step.path;
  }
  // And a repeat is made of the kept text indeed.
  reuse.keep(sinks[0].get()) = "\"}\n";
  mirbex::common::detail::log_event_at(loggers[0], spdlog::level::info, kNoon, {"response", {}}, &reuse);
  EXPECT_EQ(sinks[0]->reused, "{\"timestamp\":\"2026-12-17T12:00:00.001500Z\"}\n");
  // Logged without one, nothing is kept or reused.
  mirbex::common::detail::log_event_at(loggers[0], spdlog::level::info, kNoon, {"response", {}});
  EXPECT_EQ(sinks[0]->reused, sinks[0]->anew);
}

// Dates and times are UTC whatever the process's time zone.
TEST(LogLines, FileDateAndTimeStampAreUtcInAnyTimeZone) {
  {
    mirbex::common::testing::ScopedEnv zone;
    zone.set("TZ", "EST5");
    ::tzset();
    const auto late = std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + std::chrono::hours(23);
    EXPECT_EQ(mirbex::app::daily_file_name(late, "mirbex-core.log"), "2026-12-17.mirbex-core.log");
    EXPECT_TRUE(json_of_text(message_at(spdlog::level::info, "x"))
                    .starts_with(R"({"timestamp":"2026-12-17T12:00:00.001500Z")"));
  }
  ::tzset();
}

// Every request through the access log over a real socket: the level by
// status, "request failed" for a 5xx answer and for a failing inner layer,
// the same events as text and as data; logged by the request, and handed to
// the writer thread the process's logging installs.
class AccessLogOverRealSockets : public ::testing::TestWithParam<bool> {};

TEST_P(AccessLogOverRealSockets, LevelsAndEventsByStatus) {
  namespace http = mirbex::http;
  std::optional<mirbex::app::AccessLogHandoff> handoff;
  if (GetParam()) handoff.emplace();
  mirbex::common::async::Runtime rt{2};
  auto router = std::make_shared<http::Router>();
  router->get("/ok", answer_ok);
  router->get("/busy", answer_busy);
  router->layer(explode_layer);
  router->layer(mirbex::app::access_log_layer());
  auto bound = http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound.has_value());
  auto server = std::move(*bound);
  server->start(router);
  const auto port = server->local_endpoint().port();

  mirbex::common::testing::LogCapture text("mirbex_app::router::trace", spdlog::level::debug, "%l %v");
  auto json = std::make_shared<JsonLinesSink>();
  auto logger = mirbex::common::component_logger("mirbex_app::router::trace");
  logger->sinks().push_back(json);

  // Each request's lines are awaited before the next is sent: requests on
  // different workers are handed to the writer by each worker in its turn,
  // not in the order they were answered.
  const auto lines_come = [&](std::size_t count) {
    return mirbex::common::testing::wait_until([&] { return json->lines().size() >= count; });
  };
  EXPECT_EQ(http::testing::send_request(port, "GET", "/ok?secret=1").status, 200);
  ASSERT_TRUE(lines_come(2));
  EXPECT_EQ(http::testing::send_request(port, "GET", "/nothing").status, 404);
  ASSERT_TRUE(lines_come(4));
  EXPECT_EQ(http::testing::send_request(port, "GET", "/busy").status, 503);
  ASSERT_TRUE(lines_come(7));
  http::testing::send_request(port, "GET", "/explode");
  ASSERT_TRUE(lines_come(9));
  rt.block_on(server->shutdown());
  if (handoff) handoff->close(std::chrono::seconds(5));
  std::erase(logger->sinks(), std::static_pointer_cast<spdlog::sinks::sink>(json));

  // Latencies vary: compare without them.
  std::vector<std::string> lines;
  for (auto line : text.lines()) {
    const auto at = line.find(" latency_ms=");
    if (at != std::string::npos) line.resize(at);
    lines.push_back(line);
  }
  const std::vector<std::string> expected_text = {
      "debug started processing request method=GET path=/ok",
      "info response method=GET path=/ok status=200",
      "debug started processing request method=GET path=/nothing",
      "warning response method=GET path=/nothing status=404",
      "debug started processing request method=GET path=/busy",
      "error response method=GET path=/busy status=503",
      "error request failed method=GET path=/busy error=Status code: 503 Service Unavailable",
      "debug started processing request method=GET path=/explode",
      "error request failed method=GET path=/explode error=inner layer failed: state=lost",
  };
  EXPECT_EQ(lines, expected_text);

  const auto events = json->lines();
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events[1]["level"], "INFO");
  EXPECT_EQ(events[1]["fields"]["status"], 200);
  EXPECT_TRUE(events[1]["fields"]["latency_ms"].is_number_integer());
  EXPECT_EQ(events[3]["level"], "WARN");
  EXPECT_EQ(events[6]["fields"]["error"], "Status code: 503 Service Unavailable");
  // As data the failure's text stays whole, "state=lost" included.
  EXPECT_EQ(events[8]["fields"]["error"], "inner layer failed: state=lost");
  EXPECT_FALSE(events[8]["fields"].contains("state"));
}

INSTANTIATE_TEST_SUITE_P(LogLines, AccessLogOverRealSockets, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "HandedOff" : "Direct"); });

// Refusals whose hand-off closed before they reached it are logged by the
// request's thread, folded as the writer would: each is written or counted,
// the counts of the last window too.
TEST(LogLines, RefusalsAQueueNoLongerTakesAreEachWrittenOrCounted) {
  namespace http = mirbex::http;
  std::optional<mirbex::app::AccessLogHandoff> handoff;
  handoff.emplace();
  auto router = std::make_shared<http::Router>();
  router->layer(mirbex::app::access_log_layer());
  mirbex::common::testing::LogCapture text("mirbex_app::router::trace", spdlog::level::warn, "%l %v");

  constexpr int kRefused = 3;
  asio::io_context io;
  // The requests' events wait for the hand-over posted after them, which
  // runs once the hand-off is closed.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRefused; ++i) {
          http::Request request;
          request.method_name = "GET";
          request.target = request.path = "/nothing";
          EXPECT_EQ((co_await router->handle(request)).status, 404);
        }
        handoff->close(std::chrono::seconds(5));
      },
      asio::detached);
  io.run();

  int written = 0;
  int counted = 0;
  for (const auto& line : text.lines()) {
    if (line.starts_with("warning response method=GET path=/nothing status=404")) ++written;
    const std::string note = " more responses with status 404, counted, not written)";
    if (const auto at = line.find(note); at != std::string::npos) {
      const auto open = line.rfind('(', at);
      ASSERT_NE(open, std::string::npos) << line;
      counted += std::stoi(line.substr(open + 1, at - open - 1));
    }
  }
  EXPECT_GE(written, 1);
  EXPECT_EQ(written + counted, kRefused) << testing::PrintToString(text.lines());
}
