// The background writer of standard output: order, dropping and counting
// when the output is stuck, and never hanging its owner.

#include "mirbex/common/line_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/common/testing/wait.hpp"

using mirbex::common::LineWriter;
using namespace std::chrono_literals;

namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  // Everything readable until `done(text)` holds or nothing comes for a
  // minute (a broken writer, not a slow one).
  template <class Done>
  std::string read_until(Done done) {
    std::string text;
    char buf[4096];
    while (!done(text)) {
      pollfd p{read_end, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      const auto n = ::read(read_end, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }
  // Fills the pipe to the brim through a descriptor of its own, so that the
  // next blocking write to it waits for a reader.
  void fill() {
    const std::string path = "/proc/self/fd/" + std::to_string(write_end);
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const std::string chunk(512, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  }
  int read_end = -1;
  int write_end = -1;
};

// What an output of a writer received, readable from the test's thread.
struct Collected {
  std::mutex mutex;
  std::string out;
  LineWriter::Output output() {
    return [this](std::int64_t, std::string_view bytes) {
      std::lock_guard lock(mutex);
      out.append(bytes);
      return true;
    };
  }
  bool has(std::string_view what) {
    std::lock_guard lock(mutex);
    return out.find(what) != std::string::npos;
  }
};

LineWriter::Notice counting_notice() {
  return [](std::uint64_t n) { return "NOTICE dropped=" + std::to_string(n); };
}

// The sum of the counts of the NOTICE lines.
std::uint64_t noticed(const std::string& text) {
  std::uint64_t sum = 0;
  const std::string key = "NOTICE dropped=";
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    sum += std::stoull(text.substr(at + key.size()));
  }
  return sum;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

TEST(LineWriter, WritesLinesInTheirOrder) {
  Pipe pipe;
  LineWriter writer(pipe.write_end, 16, counting_notice());
  EXPECT_TRUE(writer.push("one\n"));
  EXPECT_TRUE(writer.push("two\n"));
  EXPECT_TRUE(writer.push_always("ready\n"));
  EXPECT_TRUE(writer.flush_within(60s));
  EXPECT_EQ(pipe.read_until([](const std::string& t) { return t.size() >= 14; }), "one\ntwo\nready\n");
  EXPECT_EQ(writer.dropped(), 0u);
}

// The ready line is written at once, even while the writer lets lines gather
// after a write (here for an hour): the parent waiting for it is never held
// back by the pause that batches log lines.
TEST(LineWriter, TheReadyLineEndsTheGatherPause) {
  Collected got;
  LineWriter writer(got.output(), 16, counting_notice(), "test-writer", std::chrono::hours(1));
  EXPECT_TRUE(writer.push("log line\n"));
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return got.has("log line\n"); }));
  EXPECT_TRUE(writer.push("another\n"));  // gathers: the writer has just written
  EXPECT_TRUE(writer.push_always("ready\n"));
  EXPECT_TRUE(mirbex::common::testing::wait_until([&] { return got.has("log line\nanother\nready\n"); }));
  writer.close(std::chrono::seconds(1));
}

// After a write the writer pauses, then sleeps as soon as a pause passed
// without lines: an idle writer looks for nothing on a timer. The line that
// wakes it is written at once, and so is a line that came during a pause
// (at the pause's end). Missed, either would wait for good: for a wake
// nobody sends, or until some later line.
TEST(LineWriter, AWriterWithoutLinesSleepsAndTheNextLineWakesIt) {
  Pipe pipe;
  LineWriter writer(pipe.write_end, 16, counting_notice());
  const auto written = [&](const std::string& line) {
    EXPECT_TRUE(writer.push(line));
    const auto out = pipe.read_until([&](const std::string& t) { return t.ends_with(line); });
    return out == line;
  };
  for (const char* line : {"first\n", "woken 1\n", "woken 2\n"}) {
    ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return writer.asleep(); })) << line;
    EXPECT_TRUE(written(line)) << line;
  }
  // Pushed right after a write, most often inside its pause.
  EXPECT_TRUE(written("right after\n"));
  EXPECT_TRUE(written("and again\n"));
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return writer.asleep(); }));
}

// A burst that fills half the queue while the writer pauses (here for an
// hour) ends the pause: it is written before the queue would drop lines.
TEST(LineWriter, AHalfFullQueueEndsTheGatherPause) {
  Collected got;
  LineWriter writer(got.output(), 8, counting_notice(), "test-writer", std::chrono::hours(1));
  EXPECT_TRUE(writer.push("first\n"));
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return got.has("first\n"); }));
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(writer.push("burst " + std::to_string(i) + "\n"));
  EXPECT_TRUE(mirbex::common::testing::wait_until([&] { return got.has("burst 4\n"); }));
  EXPECT_EQ(writer.dropped(), 0u);
  EXPECT_TRUE(got.has("first\nburst 1\nburst 2\nburst 3\nburst 4\n"));
}

// Lines pushed together go out together and in their order; a sleeping
// writer wants the caller's wake for them once.
TEST(LineWriter, LinesPushedTogetherGoOutInTheirOrder) {
  Pipe pipe;
  LineWriter writer(pipe.write_end, 16, counting_notice());
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return writer.asleep(); }));
  bool first_wants = false;
  bool second_wants = false;
  EXPECT_TRUE(writer.push_many_unwoken("a\nb\nc\n", 3, first_wants));
  EXPECT_TRUE(writer.push_many_unwoken("d\n", 1, second_wants));
  EXPECT_TRUE(first_wants);
  EXPECT_FALSE(second_wants);
  writer.wake();
  EXPECT_EQ(pipe.read_until([](const std::string& t) { return t.ends_with("d\n"); }), "a\nb\nc\nd\n");
  EXPECT_EQ(writer.dropped(), 0u);
}

// push_unwoken leaves the wake of a sleeping writer to its caller, once:
// the lines that come before the caller's wake() need none. A flush writes
// a line whose wake has not come yet.
TEST(LineWriter, UnwokenLinesAreWrittenAtTheCallersWakeOrAFlush) {
  Pipe pipe;
  LineWriter writer(pipe.write_end, 16, counting_notice());
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return writer.asleep(); }));
  bool first_wants = false;
  bool second_wants = false;
  EXPECT_TRUE(writer.push_unwoken("a\n", first_wants));
  EXPECT_TRUE(writer.push_unwoken("b\n", second_wants));
  EXPECT_TRUE(first_wants);
  EXPECT_FALSE(second_wants);
  writer.wake();
  EXPECT_EQ(pipe.read_until([](const std::string& t) { return t.ends_with("b\n"); }), "a\nb\n");

  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return writer.asleep(); }));
  bool wants = false;
  EXPECT_TRUE(writer.push_unwoken("flushed\n", wants));
  EXPECT_TRUE(wants);
  EXPECT_TRUE(writer.flush_within(60s));
  EXPECT_EQ(pipe.read_until([](const std::string& t) { return t.ends_with("flushed\n"); }), "flushed\n");
}

// Nobody reads the full pipe: the writer blocks in a write, the queue fills,
// and further lines are dropped without waiting. Once the pipe is read again
// the output says how many lines were lost, then goes on.
TEST(LineWriter, StuckOutputDropsAndCountsLinesAndSaysSoWhenItMovesAgain) {
  Pipe pipe;
  pipe.fill();
  LineWriter writer(pipe.write_end, 8, counting_notice());
  const std::string filler(90, 'x');
  std::size_t accepted = 0;
  constexpr std::size_t kLines = 2000;  // far more than the pipe and the queue hold
  for (std::size_t i = 0; i < kLines; ++i) {
    if (writer.push("line " + filler + "\n")) ++accepted;
  }
  EXPECT_LT(accepted, kLines);
  EXPECT_EQ(writer.dropped(), kLines - accepted);
  EXPECT_FALSE(writer.flush_within(20ms));  // stuck: the wait is bounded

  std::thread reader_unblocks([&] { EXPECT_TRUE(writer.flush_within(60s)); });
  std::string out = pipe.read_until([&](const std::string& t) { return count_of(t, "line ") == accepted; });
  reader_unblocks.join();
  EXPECT_TRUE(writer.push("after\n"));
  EXPECT_TRUE(writer.flush_within(60s));
  out += pipe.read_until([](const std::string& t) { return t.ends_with("after\n"); });

  EXPECT_EQ(count_of(out, "line "), accepted);
  EXPECT_GE(count_of(out, "NOTICE dropped="), 1u);
  EXPECT_EQ(noticed(out), kLines - accepted);
  EXPECT_TRUE(out.ends_with("after\n"));
}

// close() on a stuck output returns after its limit instead of hanging; the
// thread left behind ends once its write fails.
TEST(LineWriter, CloseDoesNotHangOnAStuckOutputAndAClosedReaderIsNoCrash) {
  ::signal(SIGPIPE, SIG_IGN);  // as the server does
  Pipe pipe;
  pipe.fill();
  {
    LineWriter writer(pipe.write_end, 4, counting_notice());
    EXPECT_TRUE(writer.push("stuck\n"));
    writer.close(50ms);
    EXPECT_FALSE(writer.push("late\n"));
    EXPECT_FALSE(writer.push_always("late\n"));
  }
  // The reader goes away: the left-behind write fails with EPIPE and its
  // thread ends. The write end stays open for good, so that no other file
  // gets its number while that thread may still use it.
  ::close(pipe.read_end);
  pipe.read_end = -1;
  pipe.write_end = -1;

  Pipe gone;
  ::close(gone.read_end);
  gone.read_end = -1;
  LineWriter writer(gone.write_end, 4, counting_notice());
  EXPECT_TRUE(writer.push("nobody reads this\n"));
  EXPECT_TRUE(writer.flush_within(60s));  // discarded, not waited for
  EXPECT_TRUE(writer.push("nor this\n"));
  EXPECT_TRUE(writer.flush_within(60s));
}

// Each output call holds whole lines of one tag, in the order pushed; lines
// pushed by several threads at once are written in a few calls, not one per
// line (the writer lets them gather instead of being woken for each).
TEST(LineWriter, LinesOfOneTagGoOutTogetherAndBurstsInFewWrites) {
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, std::string>> calls;
  std::size_t lines_out = 0;
  LineWriter writer(
      [&](std::int64_t tag, std::string_view bytes) {
        std::lock_guard lock(mutex);
        calls.emplace_back(tag, std::string(bytes));
        lines_out += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        return true;
      },
      100000, nullptr, "test-writer");
  const std::vector<std::pair<std::int64_t, std::string>> pushed = {{1, "a1\n"}, {1, "a2\n"}, {2, "b1\n"},
                                                                    {1, "a3\n"}, {3, "c1\n"}, {3, "c2\n"}};
  for (const auto& [tag, line] : pushed) ASSERT_TRUE(writer.push(line, tag));
  ASSERT_TRUE(writer.flush_within(60s));
  {
    std::lock_guard lock(mutex);
    std::string all;
    std::string expected;
    for (const auto& [tag, bytes] : calls) {
      all += bytes;
      // Every line of the call carries the call's tag (its letter).
      for (std::size_t at = 0; at < bytes.size(); at = bytes.find('\n', at) + 1) {
        EXPECT_EQ(bytes[at], static_cast<char>('a' + tag - 1)) << bytes;
      }
    }
    for (const auto& [tag, line] : pushed) expected += line;
    EXPECT_EQ(all, expected);
    calls.clear();
    lines_out = 0;
  }

  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kEach = 2500;
  std::vector<std::thread> producers;
  for (std::size_t t = 0; t < kThreads; ++t) {
    producers.emplace_back([&writer] {
      for (std::size_t i = 0; i < kEach; ++i) EXPECT_TRUE(writer.push("burst line\n"));
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] {
    std::lock_guard lock(mutex);
    return lines_out == kThreads * kEach;
  }));
  std::lock_guard lock(mutex);
  EXPECT_LT(calls.size(), kThreads * kEach / 10);
}

// An idle output that asks to be told again while nothing comes is: its
// count written once its time is over (the access log's folded refusals),
// and told a last time, as such, when the writer closes. One that asks
// nothing is told once per quiet spell.
TEST(LineWriter, AnIdleOutputIsToldAgainWhenItAsksAndLastAtTheClose) {
  std::mutex mutex;
  std::vector<std::string> told;  // "idle" or "last", in order
  int asks = 2;                   // the idle calls that ask to be told again
  auto writer = std::make_unique<LineWriter>([](std::int64_t, std::string_view) { return true; }, 100,
                                             nullptr, "test-writer", std::chrono::milliseconds(1),
                                             [&](bool last) -> std::chrono::steady_clock::duration {
                                               std::lock_guard lock(mutex);
                                               told.emplace_back(last ? "last" : "idle");
                                               return !last && asks-- > 0
                                                          ? std::chrono::milliseconds(1)
                                                          : std::chrono::steady_clock::duration::zero();
                                             });
  ASSERT_TRUE(writer->push("a line\n"));
  // Told once after the line, then twice more as it asked, then no more.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] {
    std::lock_guard lock(mutex);
    return told.size() == 3;
  }));
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return writer->asleep(); }));
  writer->close(60s);
  writer.reset();
  EXPECT_EQ(told, (std::vector<std::string>{"idle", "idle", "idle", "last"}));
}
