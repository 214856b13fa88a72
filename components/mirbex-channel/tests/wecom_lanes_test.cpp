// The lanes of the WeCom connection (plugins/wecom/connection_parts.hpp)
// driven by a model of WeCom on an injected clock: a drain of held finals
// while WeCom answers late, refuses over a frequency limit that flaps, and
// drops its connections. Each final is shown once, a second copy only for
// a frame whose connection dropped before its answer, and the drain ends
// soon after WeCom takes replies again.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/manual_clock.hpp"
#include "plugins/wecom/connection_parts.hpp"

namespace mirbex::channel::plugins::wecom {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

// WeCom as the drain meets it, on the test's clock: every frame written is
// taken (shown in its chat) or refused over the frequency limit as it
// arrives, by a limit that is on for 1-2 s and off for 2-4 s in turn; its
// answer comes 0 to `most_late` later, on the connection it came on only;
// the connection drops at the given times (the answers still to come on it
// are gone) and a new one is up 2 s later.
class LateWecom {
 public:
  LateWecom(unsigned seed, milliseconds most_late, std::vector<milliseconds> drops)
      : random_(seed), most_late_(most_late), drops_(std::move(drops)) {
    clock_ = std::make_shared<common::testing::ManualClock>();
    start_ = clock_->now();
    resends_.clock = clock_;
    auto jitter = std::make_shared<std::mt19937>(seed + 1);
    resends_.retry_random = [jitter] { return std::uniform_real_distribution<double>(0.0, 1.0)(*jitter); };
    // The limit's turns, far enough ahead.
    Time at = start_;
    for (bool on = true; at < start_ + 1h; on = !on) {
      const auto length = on ? pick(1000ms, 2000ms) : pick(2000ms, 4000ms);
      if (on) limited_.emplace_back(at, at + length);
      at += length;
    }
  }

  // Hands over the finals, one closed stream each, all at once (a start's
  // drain), and runs until every lane is done or `limit` has passed.
  void drain(const std::vector<std::string>& texts, std::chrono::minutes limit) {
    for (const auto& text : texts) {
      if (auto now = admit(&resends_, text)) write(*now);
    }
    for (;;) {
      const Time now = clock_->now();
      while (!answers_.empty() && answers_.begin()->first <= now) {
        const Answer answer = answers_.begin()->second;
        answers_.erase(answers_.begin());
        on_answer(&resends_, answer.req_id, answer.errcode,
                  answer.errcode == 0 ? "ok" : "api freq out of limit");
      }
      if (up_ && next_drop_ < drops_.size() && now >= start_ + drops_[next_drop_]) drop(now);
      if (!up_ && now >= back_at_) {
        carry_over(&resends_);
        up_ = true;
        ++connection_;
      }
      std::optional<Time> next;
      if (up_) {
        for (;;) {
          LaneStep step = step_lanes(&resends_, true);
          if (!step.text) {
            next = step.next_due;
            break;
          }
          write(*step.text);
        }
      }
      if (resends_.lanes.empty() && answers_.empty()) break;
      const auto earliest = [&next](Time at) {
        if (!next || at < *next) next = at;
      };
      if (!answers_.empty()) earliest(answers_.begin()->first);
      if (up_ && next_drop_ < drops_.size()) earliest(start_ + drops_[next_drop_]);
      if (!up_) earliest(back_at_);
      ASSERT_TRUE(next) << "the drain stalled";
      ASSERT_LT(*next - start_, limit) << "the drain did not end";
      clock_->advance(std::max(*next, now) - now);
      if (*next <= now) clock_->advance(1ms);
    }
  }

  // How many times each final was shown.
  const std::map<std::string, int>& shown() const { return shown_; }
  // The finals taken on a connection that dropped before their answer came:
  // how many such connections each had.
  int taken_unanswered(const std::string& content) const {
    const auto it = taken_unanswered_.find(content);
    return it == taken_unanswered_.end() ? 0 : it->second;
  }
  // When the last of the finals was first shown.
  milliseconds last_shown() const { return std::chrono::duration_cast<milliseconds>(last_shown_ - start_); }
  int refused() const { return refused_; }
  // The finals first shown within `span` of the return.
  std::size_t shown_within(milliseconds span) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(first_shown_, [&](const auto& item) { return item.second - start_ <= span; }));
  }
  const std::string& last_one() const { return last_one_; }
  // Each final's writes: when, on which connection, and how it was met.
  std::string history(const std::string& content) const {
    const auto it = history_.find(content);
    return it == history_.end() ? std::string() : it->second;
  }

 private:
  struct Answer {
    std::string req_id;
    std::int64_t errcode = 0;
    std::size_t connection = 0;
    std::string content;
  };

  milliseconds pick(milliseconds low, milliseconds high) {
    return milliseconds(std::uniform_int_distribution<milliseconds::rep>(low.count(), high.count())(random_));
  }

  bool limited(Time at) const {
    return std::ranges::any_of(limited_,
                               [at](const auto& span) { return at >= span.first && at < span.second; });
  }

  void write(const std::string& text) {
    const Time now = clock_->now();
    const Json frame = Json::parse(text);
    const std::string content = frame["body"]["stream"].value("content", "");
    Answer answer{frame["headers"].value("req_id", ""), limited(now) ? 45009 : 0, connection_, content};
    history_[content] += " [" +
                         std::to_string(std::chrono::duration_cast<milliseconds>(now - start_).count()) +
                         "ms conn " + std::to_string(connection_) + (limited(now) ? " refused]" : " taken]");
    if (answer.errcode == 0) {
      if (shown_[content] == 0) first_shown_[content] = now;
      if (++shown_[content] == 1 && now >= last_shown_) {
        last_shown_ = now;
        last_one_ = content;
      }
    } else {
      ++refused_;
    }
    answers_.emplace(now + pick(0ms, most_late_), std::move(answer));
  }

  void drop(Time now) {
    ++next_drop_;
    up_ = false;
    back_at_ = now + 2s;
    for (const auto& [at, answer] : answers_) {
      if (answer.errcode == 0) ++taken_unanswered_[answer.content];
    }
    answers_.clear();
  }

  std::mt19937 random_;
  milliseconds most_late_;
  std::vector<milliseconds> drops_;
  std::shared_ptr<common::testing::ManualClock> clock_;
  Time start_;
  Resends resends_;
  std::vector<std::pair<Time, Time>> limited_;
  std::multimap<Time, Answer> answers_;
  std::size_t connection_ = 0;
  bool up_ = true;
  Time back_at_{};
  std::size_t next_drop_ = 0;
  std::map<std::string, int> shown_;
  std::map<std::string, int> taken_unanswered_;
  Time last_shown_{};
  std::string last_one_;
  std::map<std::string, Time> first_shown_;
  int refused_ = 0;
  std::map<std::string, std::string> history_;
};

// A start's drain of 600 finals over 60 chats (ten turns a chat, each
// answering its own callback, handed over at once) the moment WeCom is
// back, under a frequency limit that flaps, with answers up to 16 s late
// and the connection dropped three times. Every final is shown; a copy
// after the first only of a final taken on a connection that dropped
// before its answer came (one copy more for each such connection, counted
// here); and all but a tail are shown within 30 s. (Before, a late answer
// had the final written again on its own connection, both copies shown,
// and a connection alive and answering replaced; refused finals waited out
// growing retry gaps while the limit lifted every few seconds.)
TEST(WecomLanes, ADrainUnderAFlappingLimitWithLateAnswersAndDropsShowsACopyMoreOnlyForADroppedAnswer) {
  constexpr int kChats = 60;
  constexpr int kTurns = 10;
  std::vector<std::string> finals;
  for (int chat = 0; chat < kChats; ++chat) {
    for (int turn = 0; turn < kTurns; ++turn) {
      const std::string n = std::to_string(chat) + "-" + std::to_string(turn);
      finals.push_back(
          Json{{"cmd", "aibot_respond_msg"},
               {"headers", {{"req_id", "cb-" + n}}},
               {"body",
                {{"msgtype", "stream"},
                 {"stream", {{"id", "stream-" + n}, {"finish", true}, {"content", "final " + n}}}}}}
              .dump());
    }
  }
  for (const unsigned seed : {1U, 2U, 3U, 4U, 5U}) {
    SCOPED_TRACE(seed);
    LateWecom wecom(seed, 16s, {5s, 28s, 51s});
    ASSERT_NO_FATAL_FAILURE(wecom.drain(finals, std::chrono::minutes(30)));
    ASSERT_EQ(wecom.shown().size(), finals.size());
    int twice = 0;
    int most = 0;
    for (const auto& [content, copies] : wecom.shown()) {
      SCOPED_TRACE(content);
      // Each copy after the first only for a connection that dropped while
      // a write of it that WeCom took awaited its answer.
      EXPECT_LE(copies, 1 + wecom.taken_unanswered(content)) << wecom.history(content);
      twice += copies >= 2 ? 1 : 0;
      most = std::max(most, copies);
    }
    EXPECT_GT(wecom.refused(), 0);  // the limit was met
    // Shown within a minute of the return (most within 30 s; the tail is
    // finals whose refusals came back late, each rewrite waiting for the
    // answer that refused the write before it), not minutes later.
    EXPECT_LE(wecom.last_shown(), 60s) << wecom.history(wecom.last_one());
    std::printf(
        "seed %u: last final %lld ms after the return, %zu of %zu within 30 s, %d shown more than once "
        "(dropped before the answer), at most %d copies, %d refusals\n",
        seed, static_cast<long long>(wecom.last_shown().count()), wecom.shown_within(30s), finals.size(),
        twice, most, wecom.refused());
  }
}

// A reply's last frame refused for now waits out the retry's wait, but a
// frame of another reply taken meanwhile says WeCom takes replies again:
// the refused one is written at once, not when its wait ends.
TEST(WecomLanes, AFrameTakenWakesTheRefusedOnesAtOnce) {
  auto clock = std::make_shared<common::testing::ManualClock>();
  Resends resends;
  resends.clock = clock;
  resends.retry_random = [] { return 0.0; };
  const auto final_to = [](const std::string& req_id) {
    return Json{{"cmd", "aibot_send_msg"},
                {"headers", {{"req_id", req_id}}},
                {"body",
                 {{"chatid", req_id},
                  {"chat_type", 1},
                  {"msgtype", "markdown"},
                  {"markdown", {{"content", req_id}}}}}}
        .dump();
  };
  const auto write_due = [&] {
    std::vector<std::string> out;
    for (;;) {
      auto step = step_lanes(&resends, true);
      if (!step.text) return out;
      out.push_back(Json::parse(*step.text)["headers"].value("req_id", ""));
    }
  };
  ASSERT_TRUE(admit(&resends, final_to("a")));
  ASSERT_TRUE(admit(&resends, final_to("b")));
  on_answer(&resends, "a", kFrequencyLimited, "api freq out of limit");
  on_answer(&resends, "b", kFrequencyLimited, "api freq out of limit");
  EXPECT_TRUE(write_due().empty());
  clock->advance(1s);  // the retry's first wait
  EXPECT_EQ(write_due(), (std::vector<std::string>{"a", "b"}));
  on_answer(&resends, "a", kFrequencyLimited, "api freq out of limit");  // due again 2 s on
  clock->advance(200ms);
  EXPECT_TRUE(write_due().empty());
  on_answer(&resends, "b", 0, "ok");
  EXPECT_EQ(write_due(), (std::vector<std::string>{"a"}));
  on_answer(&resends, "a", 0, "ok");
  EXPECT_TRUE(write_due().empty());
  EXPECT_TRUE(resends.lanes.empty());
}

// The connection drops while a reply's closing frame (lane "z") awaits its
// answer (held: it never comes), another reply's last frame (lane "m") waits
// out a refusal, and a third reply (lane "a") has its closing frame never
// written, queued behind a streaming frame. On the next connection the
// frame that may have been shown goes first, ahead of the frame never
// written; it goes first again when that connection drops before its answer
// too, and a frame the connection before took is never written again.
TEST(WecomLanes, AFrameWhoseConnectionDroppedBeforeItsAnswerIsWrittenFirstOnTheNext) {
  auto clock = std::make_shared<common::testing::ManualClock>();
  Resends resends;
  resends.clock = clock;
  resends.retry_random = [] { return 0.0; };
  const auto frame = [](const std::string& req_id, bool finish) {
    return Json{{"cmd", "aibot_respond_msg"},
                {"headers", {{"req_id", req_id}}},
                {"body",
                 {{"msgtype", "stream"},
                  {"stream", {{"id", "stream-" + req_id}, {"finish", finish}, {"content", req_id}}}}}}
        .dump();
  };
  // The lanes written, in order, until none is due now: each as its req_id
  // and whether it closes its stream.
  const auto written = [&] {
    std::vector<std::string> out;
    for (;;) {
      auto step = step_lanes(&resends, true);
      if (!step.text) return out;
      const auto sent = Json::parse(*step.text);
      out.push_back(sent["headers"].value("req_id", "") +
                    (sent["body"]["stream"].value("finish", false) ? "/close" : "/edit"));
    }
  };
  ASSERT_TRUE(admit(&resends, frame("a", false)));
  EXPECT_FALSE(admit(&resends, frame("a", true)));  // behind its edit
  ASSERT_TRUE(admit(&resends, frame("m", true)));
  ASSERT_TRUE(admit(&resends, frame("z", true)));  // its answer held
  on_answer(&resends, "m", kFrequencyLimited, "api freq out of limit");
  EXPECT_TRUE(written().empty());

  carry_over(&resends);  // dropped: the edit's and the close's answers gone
  EXPECT_EQ(written(), (std::vector<std::string>{"z/close", "a/close", "m/close"}));
  on_answer(&resends, "a", 0, "ok");
  on_answer(&resends, "m", 0, "ok");

  clock->advance(15s);  // z's answer late: waited on, not written again
  EXPECT_TRUE(written().empty());
  ASSERT_TRUE(admit(&resends, frame("b", false)));  // a new reply meanwhile
  EXPECT_FALSE(admit(&resends, frame("b", true)));
  carry_over(&resends);  // dropped before z's answer again
  EXPECT_EQ(written(), (std::vector<std::string>{"z/close", "b/close"}));
  on_answer(&resends, "z", 0, "ok");
  on_answer(&resends, "b", 0, "ok");

  carry_over(&resends);  // nothing awaited: nothing written again
  EXPECT_TRUE(written().empty());
  EXPECT_TRUE(resends.lanes.empty());
}

}  // namespace
}  // namespace mirbex::channel::plugins::wecom
