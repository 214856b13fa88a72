// The bounds of every log output on standard output's text lines, the cut
// of long values, and the folding of refused requests by their times.

#include "bootstrap/log_bounds.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mirbex/common/log.hpp"
#include "services/access_log.hpp"

namespace log_bounds_test {

using mirbex::app::LogLineBounds;
using mirbex::app::RefusalFolds;
using namespace std::chrono_literals;

std::string text_line(int micros, std::string_view level, std::string_view message, bool colour = false) {
  const std::string shown = colour ? fmt::format("\033[33m\033[1m{}\033[m", level) : std::string(level);
  return fmt::format("2026-12-17T12:00:00.{:06}Z {} mirbex_app::x: {}\n", micros, shown, message);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Standard output's lines fold and step through the reserve as the files'
// do, their level read past its colour, the notes in their own layout.
TEST(LogBounds, TextLinesFoldAndKeepTheReserve) {
  std::string out;
  LogLineBounds bounds(mirbex::app::kTextLogLines, 64 * 1024,
                       [&](std::string_view text) { out.append(text); });
  bounds.start_day(0);
  for (int i = 0; i < 100; ++i) bounds.take(text_line(i, "warning", "the same", true));
  bounds.take(text_line(100, "info", "another"));
  auto lines = split_lines(out);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(
      lines[1],
      "2026-12-17T12:00:00.000099Z warning mirbex_app::x: (the last line was repeated 99 times) count=99");

  out.clear();
  int info = 0;
  int errors = 0;
  for (int i = 0; i < 2000; ++i) {
    bounds.take(text_line(i, "info", fmt::format("info {:05} {}", i, std::string(60, 'x'))));
    bounds.take(text_line(i, "error", fmt::format("error {:05} {}", i, std::string(60, 'x'))));
  }
  bounds.end_day();
  std::vector<std::string> notes;
  for (const auto& line : split_lines(out)) {
    if (line.find(": info ") != std::string::npos) ++info;
    if (line.find(": error ") != std::string::npos) ++errors;
    if (line.find("mirbex_core::bootstrap::log_files: ") != std::string::npos) notes.push_back(line);
  }
  EXPECT_LE(bounds.day_bytes(), 64U * 1024);
  EXPECT_LT(info, errors);
  ASSERT_EQ(notes.size(), 4U);
  EXPECT_NE(notes[0].find(" warning mirbex_core::bootstrap::log_files: the log files of this day reached "
                          "61440 bytes; from now on only warnings and errors are written"),
            std::string::npos)
      << notes[0];
  EXPECT_NE(notes[3].find("lines of this day were not written to keep the day's log under its cap of 65536 "
                          "bytes) count="),
            std::string::npos)
      << notes[3];
}

// A value longer than the bound keeps its start, never half a character,
// and its size; a value cut once is not cut again.
TEST(LogBounds, LongValuesAreCutWithTheirSize) {
  const std::string path = "/" + std::string(7207, 'p');
  std::string storage;
  const auto cut = mirbex::common::bounded_log_value(path, storage);
  EXPECT_LE(cut.size(), mirbex::common::kLogValueBytes);
  EXPECT_TRUE(cut.ends_with("\u2026 (7208 bytes)")) << cut.substr(cut.size() - 40);
  EXPECT_TRUE(cut.starts_with("/ppp"));
  std::string again;
  EXPECT_EQ(mirbex::common::bounded_log_value(cut, again), cut);
  const std::string short_one = "/api/conversations";
  EXPECT_EQ(mirbex::common::bounded_log_value(short_one, storage).data(), short_one.data());
  // Three-byte characters: the cut falls between two of them.
  std::string wide;
  while (wide.size() < 9000) wide += "\u2603";
  const auto wide_cut = mirbex::common::bounded_log_value(wide, storage);
  const auto kept = wide_cut.substr(0, wide_cut.rfind("\u2026 ("));
  EXPECT_EQ(kept.size() % 3, 0U);
  // A plain event's text on standard output: each value bounded and
  // escaped, the rest as it was.
  std::vector<mirbex::common::LogField> fields;
  const std::string text = "request done path=" + path + " status=401 note=a\nb";
  const auto message = mirbex::common::parse_log_text(text, fields, false);
  std::string line;
  mirbex::common::append_event_text(line, {message, fields});
  EXPECT_TRUE(line.starts_with("request done path=/ppp"));
  EXPECT_NE(line.find("\u2026 (7208 bytes) status=401 note=a\\nb"), std::string::npos);
}

RefusalFolds::TimePoint at(std::chrono::milliseconds ms) {
  return RefusalFolds::TimePoint(std::chrono::duration_cast<RefusalFolds::Duration>(ms));
}

// A burst of one status: the first answer of each window is written, the
// rest counted and told once the window is over; windows grow while the
// burst lasts (1, 2, 4 s ... at most 60 s) and are short again after a
// quiet stretch. Every answer is accounted for, whatever is interleaved.
TEST(LogBounds, RefusalsFoldByWindowsThatGrowWhileTheBurstLasts) {
  RefusalFolds folds;
  std::vector<RefusalFolds::Note> notes;
  std::uint64_t written_401 = 0;
  std::uint64_t counted_401 = 0;
  std::uint64_t written_404 = 0;
  std::uint64_t counted_404 = 0;
  std::vector<std::int64_t> whole_at;  // seconds of the written 401s
  const auto take_notes = [&] {
    for (const auto& note : notes) (note.status == 401 ? counted_401 : counted_404) += note.count;
    notes.clear();
  };
  // Ten answers a second of 401, one of 404, for 200 s.
  for (std::int64_t ms = 0; ms < 200'000; ms += 100) {
    if (folds.admit(401, at(std::chrono::milliseconds(ms)), notes)) {
      ++written_401;
      whole_at.push_back(ms / 1000);
    }
    take_notes();
    if (ms % 1000 == 500) {
      if (folds.admit(404, at(std::chrono::milliseconds(ms)), notes)) ++written_404;
      take_notes();
    }
  }
  (void)folds.due(at(200'000ms), true, notes);
  take_notes();
  EXPECT_EQ(written_401 + counted_401, 2000U);
  EXPECT_EQ(written_404 + counted_404, 200U);
  // Windows of 1, 2, 4, 8, 16, 32 s, then a minute each.
  EXPECT_EQ(whole_at, (std::vector<std::int64_t>{0, 1, 3, 7, 15, 31, 63, 123, 183}));
  EXPECT_EQ(written_401, 9U);

  // A quiet stretch as long as the window: the next window is a second again.
  notes.clear();
  EXPECT_TRUE(folds.admit(401, at(400'000ms), notes));
  EXPECT_TRUE(notes.empty());
  EXPECT_FALSE(folds.admit(401, at(400'500ms), notes));
  EXPECT_TRUE(folds.admit(401, at(401'000ms), notes));
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_EQ(notes[0].count, 1U);
  EXPECT_EQ(notes[0].last_at, at(400'500ms));
}

// A count waits for its window to end: the writer is told how long until
// it is due, and the last call writes every count.
TEST(LogBounds, ACountIsDueWhenItsWindowEnds) {
  RefusalFolds folds;
  std::vector<RefusalFolds::Note> notes;
  EXPECT_TRUE(folds.admit(503, at(10'000ms), notes));
  EXPECT_FALSE(folds.admit(503, at(10'200ms), notes));
  EXPECT_FALSE(folds.admit(503, at(10'300ms), notes));
  EXPECT_TRUE(folds.admit(0, at(10'300ms), notes));
  EXPECT_FALSE(folds.admit(0, at(10'400ms), notes));
  EXPECT_EQ(folds.due(at(10'500ms), false, notes), RefusalFolds::Duration(500ms));
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(folds.due(at(11'000ms), false, notes), RefusalFolds::Duration(300ms));
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_EQ(notes[0].status, 503);
  EXPECT_EQ(notes[0].count, 2U);
  notes.clear();
  EXPECT_EQ(folds.due(at(11'100ms), true, notes), RefusalFolds::Duration::zero());
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_EQ(notes[0].status, 0);
  EXPECT_EQ(notes[0].count, 1U);
  notes.clear();
  EXPECT_EQ(folds.due(at(11'200ms), true, notes), RefusalFolds::Duration::zero());
  EXPECT_TRUE(notes.empty());
}

}  // namespace log_bounds_test
