// Live chat messages and a drain of held finals while another process holds
// the database's WAL index locks by turns (10.5 s held, 0.1 s free), on the
// real mirbex-core executable, against every platform's loopback stand-in of
// the chat road tests (components/mirbex-app/tests/chat_road*.hpp) and the
// engine's stand-in model service:
//
//   StoreLocked/<platform>  each of several chats holds a final the platform
//                      refused; the locks' turns begin, the platform takes
//                      finals again, and messages are said across the chats
//                      one every 0.2 s; the turns end once every message
//                      reached the model (or 300 s after the last one).
//                      said, lost (never reached the model), twice (reached
//                      it or the store more than once), db_texts (texts in a
//                      chat with the database's own words), errors (error
//                      lines the stand-in saw), held, drained (held finals
//                      arrived, each counted once), drained_twice,
//                      answered_s (from the last message said to the last
//                      one reaching the model).
//
//   MIRBEX_BENCH_MESSAGES  messages said (default 60)
//   MIRBEX_BENCH_CHATS     chats (default 6)
//
//   build-release/bench/chat_store_lock_bench
//
// The smoke run (smoke.hpp) says 2 messages in 2 chats.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat_road_bench.hpp"
#include "chat_road_held_finals.hpp"
#include "chat_road_platforms.hpp"
#include "mirbex/common/testing/held_file_lock.hpp"
#include "smoke.hpp"

namespace {

using namespace mirbex::app::testing::e2e::road;
using mirbex::common::testing::HeldFileLock;
using mirbex::common::testing::wait_until;
using mirbex::engine_agent::testing::ScriptedReply;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Sizes {
  int messages;
  int chats;
};

Sizes sizes() {
  using mirbex::bench::measured_or_smoke;
  return {size_from_env("MIRBEX_BENCH_MESSAGES", measured_or_smoke(60, 2)),
          size_from_env("MIRBEX_BENCH_CHATS", measured_or_smoke(6, 2))};
}

constexpr std::string_view kStoreWords[] = {"Database error", "locking protocol", "database is locked",
                                            "(code:", "Internal error"};

// Another process takes the WAL index's locks for 10.5 s, lets them go for
// 0.1 s, and again, until ended.
class LockTurns {
 public:
  explicit LockTurns(std::filesystem::path shm) : thread_([this, shm] { run(shm); }) {}
  ~LockTurns() {
    {
      std::lock_guard hold(mutex_);
      ended_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  int turns() const { return turns_.load(); }

 private:
  void run(const std::filesystem::path& shm) {
    std::unique_lock hold(mutex_);
    while (!ended_) {
      {
        HeldFileLock locks(shm, 120, 8);
        if (locks.held()) ++turns_;
        // (The smoke run holds them 1 s: it shows the road works, not its figure.)
        wake_.wait_for(hold, mirbex::bench::measured_or_smoke(10500ms, 1000ms), [&] { return ended_; });
      }
      wake_.wait_for(hold, 100ms, [&] { return ended_; });
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool ended_ = false;
  std::atomic<int> turns_{0};
  std::thread thread_;
};

void run(benchmark::State& state, const ChatRow& row) {
  const Sizes size = sizes();
  for (auto _ : state) {
    state.PauseTiming();
    ChatRoad road(row);
    ChatPlatform& platform = *road.platform;
    road.llm.set_recording(true);
    road.llm.set_fallback(ScriptedReply::text_reply("ok"));
    if (!mirbex::bench::paired_chats(road, size.chats)) return state.SkipWithError("set-up failed");
    const auto finals_from = platform.finals_mark();
    const bool drains = platform.hold_finals(true);
    if (drains) {
      for (int chat = 0; chat < size.chats; ++chat) road.llm.push(ScriptedReply::text_reply(round_reply(1)));
      for (int chat = 0; chat < size.chats; ++chat) platform.say_in(chat, chat, "question 1");
      if (!wait_until([&] { return road.held_finals() == size.chats; }, 300s))
        return state.SkipWithError("the finals were not all held");
    }
    const auto from = platform.mark();
    std::vector<std::string> said;
    std::map<std::string, int> to_model;
    Clock::time_point last_said;
    double answered_s = -1;
    int turns = 0;
    state.ResumeTiming();
    {
      LockTurns locks(road.server.data() / "mirbex-backend.db-shm");
      if (drains) platform.hold_finals(false);
      for (int i = 0; i < size.messages; ++i) {
        said.push_back(fmt::format("lock-{:05}", i));
        platform.say_in(i % size.chats, i % size.chats, said.back());
        std::this_thread::sleep_for(200ms);
      }
      last_said = Clock::now();
      const auto reached = [&] {
        to_model = model_counts(road, "lock");
        for (const auto& text : said)
          if (!to_model.contains(text)) return false;
        return true;
      };
      if (wait_until(reached, 300s))
        answered_s = std::chrono::duration<double>(Clock::now() - last_said).count();
      turns = locks.turns();
    }
    state.PauseTiming();
    // Free for good: what is still to come comes now.
    const auto drained_of = [&](bool sent) {
      std::map<std::string, int> per_chat;
      for (const auto& f : platform.sent_finals(finals_from))
        if ((f.answer == FinalAnswer::Taken || (sent && f.answer == FinalAnswer::Unchanged)) &&
            f.text == round_reply(1))
          ++per_chat[f.chat];
      return per_chat;
    };
    std::map<std::string, int> stored;
    (void)wait_until(
        [&] {
          to_model = model_counts(road, "lock");
          stored = road.stored_user_texts();
          return kept_waiting(road).empty() && road.replies_closed() &&
                 (!drains || static_cast<int>(drained_of(false).size()) == size.chats);
        },
        300s);
    int lost = 0;
    int twice = 0;
    for (const auto& text : said) {
      const int in_model = to_model.contains(text) ? to_model.at(text) : 0;
      const int in_store = stored.contains(text) ? stored.at(text) : 0;
      lost += in_model == 0 ? 1 : 0;
      twice += in_model > 1 || in_store > 1 ? 1 : 0;
    }
    int db_texts = 0;
    for (const auto& text : platform.texts_from(from))
      for (const auto word : kStoreWords) db_texts += text.find(word) != std::string::npos ? 1 : 0;
    int drained_twice = 0;
    for (const auto& [chat, n] : drained_of(true)) drained_twice += n > 1 ? n - 1 : 0;
    const ReplyTally tally = platform.tally(from);
    state.counters["said"] = size.messages;
    state.counters["lost"] = lost;
    state.counters["twice"] = twice;
    state.counters["db_texts"] = db_texts;
    state.counters["errors"] = static_cast<double>(tally.errors.size());
    state.counters["held"] = drains ? size.chats : 0;
    state.counters["drained"] = static_cast<double>(drained_of(false).size());
    state.counters["drained_twice"] = drained_twice;
    state.counters["answered_s"] = answered_s;
    state.counters["lock_turns"] = turns;
    road.server.stop();
    state.ResumeTiming();
  }
}

const bool registered = [] {
  for (const auto& platform : chat_platforms()) {
    mirbex::bench::register_once(std::string("StoreLocked/") + platform.name,
                                 [&platform](benchmark::State& state) { run(state, platform); });
  }
  return true;
}();

}  // namespace
