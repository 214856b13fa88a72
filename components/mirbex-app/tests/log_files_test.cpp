// The bounds of the daily log files: a flood of one line is folded into a
// count, a flood of distinct lines moves files aside at their size and stops
// at the day's cap, saying how much it left out; through the files' own
// writer thread as the server runs it.

#include "bootstrap/log_files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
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
  // Lines below warnings stop where the reserve for warnings and errors
  // begins, the last sixteenth of the cap.
  const std::size_t reserve = bounds.day_cap_bytes / 16;
  EXPECT_LE(total, bounds.day_cap_bytes - reserve + 2 * DailyLogFile::kNoteRoom);
  EXPECT_GE(total, bounds.day_cap_bytes - reserve - line_size);
  // The first lines of the day in their order, then the step's warning, and
  // at the day's end how many lines were left out: nothing unaccounted.
  ASSERT_GE(lines.size(), 3U);
  const std::size_t written = lines.size() - 2;
  for (std::size_t i = 0; i < written; ++i) EXPECT_EQ(message_of(lines[i]), fmt::format("line {:05}", i));
  EXPECT_EQ(
      message_of(lines[written]),
      "the log files of this day reached 48000 bytes; from now on only warnings and errors are written, "
      "the other lines are counted (the day's cap is 51200 bytes)");
  EXPECT_EQ(lines[written]["level"], "WARN");
  EXPECT_EQ(message_of(lines.back()),
            fmt::format("({} lines of this day were not written to keep the day's log under its cap of 51200 "
                        "bytes)",
                        kLines - written));
  EXPECT_EQ(lines.back()["fields"]["count"], kLines - static_cast<int>(written));
  EXPECT_EQ(lines.back()["timestamp"], fmt::format("2026-12-17T12:00:00.{:06}Z", kLines - 1));

  const auto next = lines_of(dir.path / "2026-12-18.mirbex-core.log");
  ASSERT_EQ(next.size(), 1U);
  EXPECT_EQ(message_of(next[0]), "a new day");
}

// The write calls this thread has made (the kernel's count).
std::uint64_t writes_of_this_thread() {
  std::ifstream in("/proc/thread-self/io");
  for (std::string key; in >> key;) {
    std::uint64_t value = 0;
    in >> value;
    if (key == "syscw:") return value;
  }
  ADD_FAILURE() << "no write count in /proc/thread-self/io";
  return 0;
}

// Distinct lines handed over together go out in a few writes (one for each
// file they fill and each 64 KiB), not one a line, and the file is still
// moved aside before the line that would take it past its size.
TEST(LogFiles, DistinctLinesHandedOverTogetherGoOutInFewWritesAndStillMoveAsideAtTheFileSize) {
  mirbex::common::testing::TempDir dir;
  const LogFileBounds bounds{.rotate_bytes = 32 * 1024};
  constexpr int kLines = 3000;
  std::string burst;
  for (int i = 0; i < kLines; ++i) burst += line_at(i, fmt::format("chat {:04} message", i));
  std::uint64_t writes = 0;
  {
    DailyLogFile file(dir.path, "mirbex-core.log", bounds);
    file.write(kDay, line_at(0, "opened"));  // the day's file opened before the count
    const auto before = writes_of_this_thread();
    file.write(kDay, burst);
    writes = writes_of_this_thread() - before;
  }
  std::vector<fs::path> parts;
  for (int n = 1; fs::exists(dir.path / (kName + "." + std::to_string(n))); ++n)
    parts.push_back(dir.path / (kName + "." + std::to_string(n)));
  parts.push_back(dir.path / kName);
  std::vector<std::string> messages;
  for (const auto& part : parts) {
    EXPECT_LE(fs::file_size(part), bounds.rotate_bytes) << part;
    for (const auto& line : lines_of(part)) messages.push_back(message_of(line));
  }
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kLines) + 1);
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(messages[i + 1], fmt::format("chat {:04} message", i));
  EXPECT_GE(parts.size(), burst.size() / bounds.rotate_bytes);
  EXPECT_GE(writes, 1U);
  EXPECT_LE(writes, parts.size() + burst.size() / (64 * 1024) + 1);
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
  EXPECT_TRUE(messages.back().ends_with(
      "lines of this day were not written to keep the day's log under its cap of 16384 bytes)"))
      << messages.back();

  // Runs that start on the day past the step write no second warning for
  // it and none of their lines below warnings, however many there are; an
  // error still goes in, and the count of what a run left out is written at
  // its end: in the room kept for the notes while it lasts, then folded
  // into the count the day ends with. Every line left out is told.
  const auto counted = [&] {
    std::uint64_t sum = 0;
    for (const auto& name : {kName + ".1", kName + ".2", kName + ".3", kName + ".4", kName}) {
      if (!fs::exists(dir.path / name)) continue;
      for (const auto& line : lines_of(dir.path / name))
        if (message_of(line).ends_with(
                "lines of this day were not written to keep the day's log under its cap "
                "of 16384 bytes)"))
          sum += line["fields"]["count"].get<std::uint64_t>();
    }
    return sum;
  };
  const std::uint64_t before_runs = counted();
  constexpr int kRuns = 20;
  for (int run = 0; run < kRuns; ++run) {
    DailyLogFile file(dir.path, "mirbex-core.log", bounds);
    if (run == 0) file.write(kDay, line_at(100, "an error after them", "ERROR"));
    for (int i = 0; i < 100; ++i) file.write(kDay, line_at(i, fmt::format("late {:05}", i)));
  }
  std::size_t after = 0;
  int steps = 0;
  int errors = 0;
  for (const auto& name : {kName + ".1", kName + ".2", kName + ".3", kName + ".4", kName}) {
    if (!fs::exists(dir.path / name)) continue;
    after += fs::file_size(dir.path / name);
    for (const auto& line : lines_of(dir.path / name)) {
      EXPECT_FALSE(message_of(line).starts_with("late ")) << name;
      if (message_of(line).starts_with("the log files of this day reached")) ++steps;
      if (message_of(line) == "an error after them") ++errors;
    }
  }
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(counted(), before_runs + 100 * kRuns);
  // The day ends with one count of the later runs together: they folded.
  const auto last = lines_of(dir.path / kName).back();
  EXPECT_GT(last["fields"]["count"].get<std::uint64_t>(), 100U) << last;
  EXPECT_LE(after, bounds.day_cap_bytes);
}

// The server's and the engine's files share one cap: both together stay
// under it, each steps down as the two together pass the steps, and a run
// that starts on the day past a step writes the count of what it left out.
TEST(LogFiles, TheTwoDailyFilesShareTheDaysCap) {
  mirbex::common::testing::TempDir dir;
  const LogFileBounds bounds{.rotate_bytes = 1 << 20, .day_cap_bytes = 64 * 1024};
  const std::string engine_name = "2026-12-17.mirbex.log";
  auto run = [&](int first) {
    auto share = std::make_shared<mirbex::app::LogDayShare>();
    share->suffixes = {"mirbex-core.log", "mirbex.log"};
    DailyLogFile backend(dir.path, "mirbex-core.log", bounds, share);
    DailyLogFile engine(dir.path, "mirbex.log", bounds, share);
    for (int i = first; i < first + 2000; ++i) {
      backend.write(kDay, line_at(i, fmt::format("server line {:05}", i)));
      engine.write(kDay, line_at(i, fmt::format("engine line {:05}", i)));
    }
  };
  run(0);
  const auto both = fs::file_size(dir.path / kName) + fs::file_size(dir.path / engine_name);
  EXPECT_LE(both, bounds.day_cap_bytes);
  EXPECT_GT(both, bounds.day_cap_bytes - bounds.day_cap_bytes / 16);
  for (const auto& name : {kName, engine_name}) {
    const auto lines = lines_of(dir.path / name);
    ASSERT_FALSE(lines.empty());
    int steps = 0;
    for (const auto& line : lines)
      if (message_of(line).starts_with("the log files of this day reached")) ++steps;
    EXPECT_GE(steps, 1) << name;
    EXPECT_TRUE(message_of(lines.back()).ends_with("under its cap of 65536 bytes)")) << name;
  }
  // A second run of the day: its lines left out are counted in the files.
  run(5000);
  int counts = 0;
  for (const auto& name : {kName, engine_name})
    for (const auto& line : lines_of(dir.path / name))
      if (message_of(line) ==
          "(2000 lines of this day were not written to keep the day's log under its cap of "
          "65536 bytes)")
        ++counts;
  EXPECT_GE(counts, 1);
  EXPECT_LE(fs::file_size(dir.path / kName) + fs::file_size(dir.path / engine_name), bounds.day_cap_bytes);
}

// Past the first step only warnings and errors are written, past the second
// only errors, and at the cap nothing more: each step told once, every line
// left out counted, the day never over its cap.
TEST(LogFiles, TheReserveKeepsWarningsAndThenErrors) {
  mirbex::common::testing::TempDir dir;
  const LogFileBounds bounds{.rotate_bytes = 1 << 20, .day_cap_bytes = 64 * 1024};
  constexpr int kRounds = 3000;
  {
    DailyLogFile file(dir.path, "mirbex-core.log", bounds);
    for (int i = 0; i < kRounds; ++i) {
      file.write(kDay, line_at(i, fmt::format("info {:05}", i)));
      file.write(kDay, line_at(i, fmt::format("warn {:05}", i), "WARN"));
      file.write(kDay, line_at(i, fmt::format("error {:05}", i), "ERROR"));
    }
  }
  const auto lines = lines_of(dir.path / kName);
  EXPECT_LE(fs::file_size(dir.path / kName), bounds.day_cap_bytes);
  std::map<std::string, int> written;
  std::vector<std::string> steps;
  std::uint64_t counted = 0;
  std::size_t bytes = 0;
  std::map<std::string, std::size_t> last_at;  // the bytes written before each kind's last line
  for (const auto& line : lines) {
    const auto message = message_of(line);
    const auto kind = message.substr(0, message.find(' '));
    if (kind == "info" || kind == "warn" || kind == "error") {
      ++written[kind];
      last_at[kind] = bytes;
    } else if (message.starts_with("the log files of this day reached")) {
      steps.push_back(message);
    } else {
      ASSERT_TRUE(
          message.ends_with("lines of this day were not written to keep the day's log under its cap "
                            "of 65536 bytes)"))
          << message;
      counted += line["fields"]["count"].get<std::uint64_t>();
    }
    bytes += line.dump().size();
  }
  ASSERT_EQ(steps.size(), 3U);
  EXPECT_TRUE(
      steps[0].ends_with("only warnings and errors are written, the other lines are counted (the day's "
                         "cap is 65536 bytes)"));
  EXPECT_TRUE(
      steps[1].ends_with("only errors are written, the other lines are counted (the day's cap is "
                         "65536 bytes)"));
  EXPECT_EQ(
      steps[2],
      "the log files of this day reached their cap of 65536 bytes; the day's further lines are counted, "
      "not written");
  // Errors outlast warnings, which outlast the rest.
  EXPECT_LT(written["info"], written["warn"]);
  EXPECT_LT(written["warn"], written["error"]);
  EXPECT_LT(last_at["info"], last_at["warn"]);
  EXPECT_LT(last_at["warn"], last_at["error"]);
  EXPECT_EQ(written["info"] + written["warn"] + written["error"] + counted, 3U * kRounds);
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
