// The real executable under a flood of requests without credentials, each
// with a path of its own of 7 KB, logged at debug so that every request also
// writes a line that nothing folds: the day's log stays under its cap (a
// small one, MIRBEX_LOG_DAY_CAP_BYTES, so that the flood reaches it), every
// refusal is written or counted, and an error logged after the flood is in
// the day's file; standard output keeps the same bound.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "mirbex/auth/jwt.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/request_builder.hpp"
#include "raw_http.hpp"

namespace {

namespace fs = std::filesystem;
using mirbex::app::testing::Child;
using mirbex::http::testing::RequestBuilder;

constexpr const char* kFloodJwtSecret = "log-flood-process-test-secret";
// Past the first step only warnings and errors are written, in a room of a
// 32nd of the cap: each window of refusals writes one whole line of its
// long path (about 4 KB) and a count. The windows grow to a minute, so the
// longer the flood takes on a busy machine, the more whole lines it writes:
// 4 MB leaves room for 30 of them, more than a flood within the test's time
// limit can make. Were that room passed, the counts after it would be left
// out as warnings, each counted only as a line.
constexpr std::size_t kCap = 4 << 20;

// The lines of every file of the backend log in `dir`, parts included.
std::vector<mirbex::Json> backend_lines(const fs::path& dir, std::size_t& bytes) {
  std::vector<mirbex::Json> out;
  bytes = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".mirbex-core.log") == std::string::npos) continue;
    bytes += fs::file_size(entry.path());
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      auto parsed = mirbex::common::json::parse(line);
      EXPECT_TRUE(parsed.has_value()) << line.substr(0, 200);
      if (parsed) out.push_back(std::move(*parsed));
    }
  }
  return out;
}

TEST(LogFloodProcess, AFloodOfRefusedRequestsLeavesTheDayUnderItsCapAndTheErrorAfterItInTheFile) {
  const mirbex::common::testing::TempDir tmp("mirbex-log-flood");
  const auto data = tmp.path / "data";
  const auto work = tmp.path / "work";
  fs::create_directories(work / "a-folder");
  Child child(
      {"--port", "0", "--data-dir", data.string(), "--work-dir", work.string(), "--log-level", "debug"},
      {"MIRBEX_LOG_DAY_CAP_BYTES=" + std::to_string(kCap), std::string("JWT_SECRET=") + kFloodJwtSecret,
       "NO_COLOR=1"});
  const auto ready = child.read_line_starting("MIRBEX_CORE_LISTENING");
  ASSERT_TRUE(ready.has_value());
  const auto port = mirbex::app::testing::port_of(*ready);
  ASSERT_NE(port, 0);
  // Standard output is read to its end all along.
  auto console = std::async(std::launch::async, [&child] { return child.read_all_stdout(); });
  ASSERT_TRUE(mirbex::app::testing::wait_healthy(port));

  constexpr int kConnections = 8;
  constexpr int kPerConnection = 2'500;
  constexpr int kRequests = kConnections * kPerConnection;
  const std::string long_part(7000, 'x');
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      const int fd = mirbex::app::testing::connect_loopback(port, 60);
      if (fd < 0) return;
      for (int i = 0; i < kPerConnection; ++i) {
        // Its own part first: a line keeps a path's first 4 KB only, and
        // lines alike but for their time would be folded.
        const std::string request = "GET /api/conversations/" + std::to_string(c) + "-" + std::to_string(i) +
                                    "-" + long_part + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (mirbex::app::testing::raw_round_trip(fd, request).status != 401) break;
        ++refused;
      }
      ::close(fd);
    });
  }
  for (auto& client : clients) client.join();
  ASSERT_EQ(refused.load(), kRequests);

  // An error after the flood: a write whose target is a folder.
  const std::string token = *mirbex::auth::JwtService(kFloodJwtSecret).sign("system_default_user", "admin");
  const auto failed = RequestBuilder::post("/api/fs/write")
                          .json(R"({"path":")" + (work / "a-folder").string() + R"(","data":"x"})")
                          .bearer(token)
                          .header("Cookie", "mirbex-csrf-token=t")
                          .header("x-csrf-token", "t")
                          .send(port);
  ASSERT_EQ(failed.status, 500) << failed.body;
  child.signal(SIGTERM);
  ASSERT_EQ(child.wait_exit(), 0);
  const std::string console_text = console.get();

  std::size_t bytes = 0;
  const auto lines = backend_lines(data / "logs", bytes);
  RecordProperty("backend_log_bytes", static_cast<int>(bytes));
  RecordProperty("console_bytes", static_cast<int>(console_text.size()));
  EXPECT_LE(bytes, kCap);
  // The ready line comes on top of the bounded log lines.
  EXPECT_LE(console_text.size(), kCap);
  std::int64_t written = 0;
  std::int64_t counted = 0;
  bool step = false;
  bool errors_only = false;
  bool error_logged = false;
  bool error_answered = false;
  for (const auto& line : lines) {
    const auto& fields = line["fields"];
    const auto message = fields["message"].get<std::string>();
    if (message == "response" && fields["status"] == 401) ++written;
    if (fields.contains("status") && fields["status"] == 401 && message.ends_with(", counted, not written)"))
      counted += fields["count"].get<std::int64_t>();
    if (message.starts_with("the log files of this day reached ")) step = true;
    if (message.find("from now on only errors are written") != std::string::npos) errors_only = true;
    if (message == "file route failed" && line["level"] == "ERROR") error_logged = true;
    if (message == "response" && fields["status"] == 500 && line["level"] == "ERROR") error_answered = true;
    // No line holds the whole of a long path.
    if (fields.contains("path")) {
      EXPECT_LE(fields["path"].get<std::string>().size(), 4096U);
    }
  }
  EXPECT_TRUE(step) << "the flood was meant to reach the reserve";
  EXPECT_FALSE(errors_only) << "the refusals' lines were meant to fit in the warnings' room";
  EXPECT_EQ(written + counted, kRequests) << written << " written";
  EXPECT_LT(written, 100);
  EXPECT_TRUE(error_logged);
  EXPECT_TRUE(error_answered);
  EXPECT_NE(console_text.find("error mirbex_file::routes: file route failed"), std::string::npos);
}

// The lines of both daily files in `dir` (the server's and the engine's),
// parts included, and their bytes together.
std::vector<mirbex::Json> day_lines(const fs::path& dir, std::size_t& bytes) {
  std::vector<mirbex::Json> out;
  bytes = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.find(".mirbex-core.log") == std::string::npos && name.find(".mirbex.log") == std::string::npos)
      continue;
    bytes += fs::file_size(entry.path());
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      auto parsed = mirbex::common::json::parse(line);
      if (parsed) out.push_back(std::move(*parsed));
    }
  }
  return out;
}

// With the least day cap, three runs of the server on one day: both daily
// files together stay under the cap, and each run writes the count of the
// lines it left out to the files, the last one too, which starts on a day
// already past the step after which only errors are written.
TEST(LogFloodProcess, BothDailyFilesShareTheCapAndALaterRunsCountReachesThem) {
  const mirbex::common::testing::TempDir tmp("mirbex-log-share");
  const auto data = tmp.path / "data";
  constexpr std::size_t kLeastCap = 64 * 1024;
  const auto count_lines = [](const std::vector<mirbex::Json>& lines) {
    int counts = 0;
    for (const auto& line : lines) {
      const auto message = line["fields"]["message"].get<std::string>();
      if (message.find("lines of this day were not written to keep the day's log under its cap") !=
          std::string::npos)
        ++counts;
    }
    return counts;
  };
  int counts_before = 0;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Child child({"--port", "0", "--data-dir", data.string(), "--work-dir", (tmp.path / "work").string(),
                 "--log-level", "debug"},
                {"MIRBEX_LOG_DAY_CAP_BYTES=" + std::to_string(kLeastCap),
                 std::string("JWT_SECRET=") + kFloodJwtSecret, "NO_COLOR=1"});
    const auto ready = child.read_line_starting("MIRBEX_CORE_LISTENING");
    ASSERT_TRUE(ready.has_value());
    const auto port = mirbex::app::testing::port_of(*ready);
    auto console = std::async(std::launch::async, [&child] { return child.read_all_stdout(); });
    ASSERT_TRUE(mirbex::app::testing::wait_healthy(port));
    const int fd = mirbex::app::testing::connect_loopback(port, 60);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 1000; ++i) {
      const std::string request = "GET /api/conversations/run-" + std::to_string(run) + "-" +
                                  std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ASSERT_EQ(mirbex::app::testing::raw_round_trip(fd, request).status, 401);
    }
    ::close(fd);
    child.signal(SIGTERM);
    ASSERT_EQ(child.wait_exit(), 0);
    (void)console.get();
    std::size_t bytes = 0;
    const auto lines = day_lines(data / "logs", bytes);
    EXPECT_LE(bytes, kLeastCap);
    const int counts = count_lines(lines);
    EXPECT_GT(counts, counts_before) << "the run's count of the lines it left out is not in the files";
    counts_before = counts;
  }
}

}  // namespace
