// The bounds of the daily log files: a flood of one line is folded into a
// count, a flood of distinct lines moves files aside at their size and stops
// at the day's cap, saying how much it left out; through the files' own
// writer thread as the server runs it.

#include "bootstrap/log_files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/tracing_init.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace log_files_test {

namespace fs = std::filesystem;
using mirbex::Json;
using mirbex::app::DailyLogFile;
using mirbex::app::LogFileBounds;

// 2026-12-17 in days since the Unix epoch.
const std::int64_t kDay = std::chrono::sys_days(std::chrono::year(2026) / 12 / 17).time_since_epoch().count();
const std::string kName = "2026-12-17.mirbex-core.log";

std::string line_at(int micros, std::string_view message, std::string_view level = "INFO") {
  return fmt::format(
      R"({{"timestamp":"2026-12-17T12:00:00.{:06}Z","level":"{}","fields":{{"message":"{}"}},"target":"mirbex_app::x"}})"
      "\n",
      micros, level, message);
}

std::vector<Json> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<Json> out;
  for (std::string line; std::getline(in, line);) {
    auto parsed = mirbex::common::json::parse(line);
    EXPECT_TRUE(parsed) << line;
    if (parsed) out.push_back(std::move(*parsed));
  }
  return out;
}

std::string message_of(const Json& line) { return line["fields"]["message"].get<std::string>(); }

TEST(LogFiles, AFloodOfOneLineIsFoldedIntoItsCount) {
  mirbex::common::testing::TempDir dir;
  {
    DailyLogFile file(dir.path, "mirbex-core.log");
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += line_at(i, "preview renamed", "WARN");
    file.write(kDay, burst);
    file.write(kDay,
               line_at(1000, "something else") + line_at(1001, "once more") + line_at(1002, "once more"));
    file.idle();
    // After a pause the same line is written whole again.
    file.write(kDay, line_at(2000, "once more"));
    file.write(kDay, line_at(2001, "last"));
    file.write(kDay, line_at(2002, "last"));
    file.write(kDay, line_at(2003, "last"));
  }  // the fold still counting is written when the file goes
  const auto lines = lines_of(dir.path / kName);
  std::vector<std::string> messages;
  for (const auto& line : lines) messages.push_back(message_of(line));
  EXPECT_EQ(messages,
            (std::vector<std::string>{"preview renamed", "(the last line was repeated 999 times)",
                                      "something else", "once more", "(the last line was repeated 1 time)",
                                      "once more", "last", "(the last line was repeated 2 times)"}));
  // The note has the repeated line's level and target, the time of its last
  // repeat and the count as a number.
  EXPECT_EQ(lines[1]["timestamp"], "2026-12-17T12:00:00.000999Z");
  EXPECT_EQ(lines[1]["level"], "WARN");
  EXPECT_EQ(lines[1]["target"], "mirbex_app::x");
  EXPECT_EQ(lines[1]["fields"]["count"], 999);
  EXPECT_EQ(lines[7]["timestamp"], "2026-12-17T12:00:00.002003Z");
}

TEST(LogFiles, DistinctLinesMoveFilesAsideAtTheirSizeAndTheDayStopsAtItsCap) {
  mirbex::common::testing::TempDir dir;
  const LogFileBounds bounds{.rotate_bytes = 10 * 1024, .day_cap_bytes = 50 * 1024};
  constexpr int kLines = 2000;
  const std::size_t line_size = line_at(0, fmt::format("line {:05}", 0)).size();
  {
    DailyLogFile file(dir.path, "mirbex-core.log", bounds);
    for (int i = 0; i < kLines; ++i) file.write(kDay, line_at(i, fmt::format("line {:05}", i)));
    // The next day starts afresh, under its own name.
    file.write(kDay + 1, line_at(0, "a new day"));
  }
  std::vector<fs::path> parts;
  for (int n = 1; fs::exists(dir.path / (kName + "." + std::to_string(n))); ++n)
    parts.push_back(dir.path / (kName + "." + std::to_string(n)));
  parts.push_back(dir.path / kName);
  ASSERT_GE(parts.size(), 5U);
  std::size_t total = 0;
  std::vector<Json> lines;
  for (const auto& part : parts) {
    const auto size = fs::file_size(part);
    EXPECT_LE(size, bounds.rotate_bytes + 1024)
        << part;  // a file is moved aside before the line that passes it
    total += size;
    for (auto& line : lines_of(part)) lines.push_back(std::move(line));
  }
  EXPECT_LE(total, bounds.day_cap_bytes);
  EXPECT_GE(total, bounds.day_cap_bytes - DailyLogFile::kNoteRoom - line_size);
  // The first lines of the day in their order, then the cap's warning, and
  // at the day's end how many lines were left out: nothing unaccounted.
  ASSERT_GE(lines.size(), 3U);
  const std::size_t written = lines.size() - 2;
  for (std::size_t i = 0; i < written; ++i) EXPECT_EQ(message_of(lines[i]), fmt::format("line {:05}", i));
  EXPECT_EQ(
      message_of(lines[written]),
      "the log files of this day reached their cap of 51200 bytes; the day's further lines are counted, not "
      "written");
  EXPECT_EQ(lines[written]["level"], "WARN");
  EXPECT_EQ(
      message_of(lines.back()),
      fmt::format("({} lines of this day were not written: the day's log cap of 51200 bytes was reached)",
                  kLines - written));
  EXPECT_EQ(lines.back()["fields"]["count"], kLines - static_cast<int>(written));
  EXPECT_EQ(lines.back()["timestamp"], fmt::format("2026-12-17T12:00:00.{:06}Z", kLines - 1));

  const auto next = lines_of(dir.path / "2026-12-18.mirbex-core.log");
  ASSERT_EQ(next.size(), 1U);
  EXPECT_EQ(message_of(next[0]), "a new day");
}

// A restart on the same day goes on with what the day's files hold: the
// numbers of the parts and the cap count them.
TEST(LogFiles, ARestartTheSameDayCountsWhatTheDayHolds) {
  mirbex::common::testing::TempDir dir;
  const LogFileBounds bounds{.rotate_bytes = 4 * 1024, .day_cap_bytes = 16 * 1024};
  int next = 0;
  auto run_until = [&](std::size_t parts) {
    DailyLogFile file(dir.path, "mirbex-core.log", bounds);
    while (!fs::exists(dir.path / (kName + "." + std::to_string(parts)))) {
      file.write(kDay, line_at(next, fmt::format("line {:05}", next)));
      ++next;
    }
  };
  run_until(1);
  run_until(2);  // a second run moves its full file aside as ".2", not over ".1"
  std::size_t total = 0;
  {
    DailyLogFile file(dir.path, "mirbex-core.log", bounds);
    for (int i = 0; i < 1000; ++i) file.write(kDay, line_at(next + i, fmt::format("line {:05}", next + i)));
  }
  std::vector<std::string> messages;
  for (const auto& name : {kName + ".1", kName + ".2", kName + ".3", kName}) {
    if (!fs::exists(dir.path / name)) continue;
    total += fs::file_size(dir.path / name);
    for (const auto& line : lines_of(dir.path / name)) messages.push_back(message_of(line));
  }
  EXPECT_LE(total, bounds.day_cap_bytes);
  ASSERT_GE(messages.size(), 3U);
  for (int i = 0; i < next; ++i) EXPECT_EQ(messages[i], fmt::format("line {:05}", i));
  EXPECT_TRUE(
      messages.back().ends_with("lines of this day were not written: the day's log cap of 16384 bytes "
                                "was reached)"))
      << messages.back();

  // Runs that start on the day once it is capped write nothing past the
  // cap, however many there are.
  for (int run = 0; run < 5; ++run) {
    DailyLogFile file(dir.path, "mirbex-core.log", bounds);
    for (int i = 0; i < 100; ++i) file.write(kDay, line_at(i, fmt::format("late {:05}", i)));
  }
  std::size_t after = 0;
  for (const auto& name : {kName + ".1", kName + ".2", kName + ".3", kName + ".4", kName}) {
    if (!fs::exists(dir.path / name)) continue;
    after += fs::file_size(dir.path / name);
    for (const auto& line : lines_of(dir.path / name))
      EXPECT_FALSE(message_of(line).starts_with("late ")) << name;
  }
  EXPECT_LE(after, bounds.day_cap_bytes);
}

// Through the files' writer thread: a burst of one line from several
// threads costs the file a few lines, and every line is accounted for
// (written, counted in a note, or dropped by a full queue and said so).
TEST(LogFiles, TheWriterFoldsABurstFromManyThreads) {
  mirbex::common::testing::TempDir dir;
  auto backend = std::make_shared<DailyLogFile>(dir.path, "mirbex-core.log");
  auto engine = std::make_shared<DailyLogFile>(dir.path, "mirbex.log");
  auto writer = mirbex::app::log_files_writer(backend, engine);
  backend.reset();
  engine.reset();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25'000;
  const std::string line = line_at(7, "the same line");
  const auto tag = mirbex::app::log_line_tag(kDay, mirbex::app::LogFileIndex::Backend);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) writer->push(line, tag);
    });
  for (auto& thread : threads) thread.join();
  const auto dropped = writer->dropped();
  writer->close(std::chrono::seconds(30));
  writer.reset();
  const auto lines = lines_of(dir.path / kName);
  std::uint64_t accounted = dropped;
  for (const auto& l : lines) {
    const auto message = message_of(l);
    if (message == "the same line") {
      ++accounted;
    } else {
      ASSERT_TRUE(message.starts_with("(the last line was repeated ")) << message;
      accounted += l["fields"]["count"].get<std::uint64_t>();
    }
  }
  EXPECT_EQ(accounted, static_cast<std::uint64_t>(kThreads * kPerThread));
  EXPECT_FALSE(fs::exists(dir.path / (kName + ".1")));
}

}  // namespace log_files_test
