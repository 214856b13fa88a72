// Held chat replies drained through a loop of crashes, on the real
// mirbex-core executable, against Telegram's loopback stand-in of the chat
// road tests (components/mirbex-app/tests/chat_road*.hpp) and the engine's
// stand-in model service:
//
//   KillLoop/telegram  many chats each hold finals the platform refused;
//                      the server is stopped, the platform takes finals
//                      again, and the server is started and killed (-9)
//                      again and again, each kill a moment (0 to 1.2 s,
//                      spread over the loop) after its ready line; then
//                      started once more to drain what is left.
//                      rows_<k>: the held finals left after kill k (they
//                      go down at every start); rows_down: kills after
//                      which fewer were left than before; repeated_<k>:
//                      finals shown again after kill k (delivered before
//                      it, sent again by the next start); window_<k>: the
//                      finals the platform took in the last 100 ms before
//                      kill k, or since its start where that was shorter
//                      (what one gather window can leave to repeat);
//                      shown: the chats' finals at the end, each counted
//                      once; twice: finals shown more than once in all.
//
//   MIRBEX_BENCH_CHATS   chats (default 400)
//   MIRBEX_BENCH_ROUNDS  finals held in each chat (default 5)
//   MIRBEX_BENCH_KILLS   kills (default 20)
//
//   build-release/bench/chat_kill_loop_bench
//
// The smoke run (smoke.hpp) holds 2 finals in each of 2 chats over 2 kills.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "chat_road_bench.hpp"
#include "chat_road_held_finals.hpp"
#include "chat_road_platforms.hpp"
#include "smoke.hpp"

namespace {

using namespace mirbex::app::testing::e2e::road;
using mirbex::common::testing::wait_until;
using mirbex::engine_agent::testing::ScriptedReply;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Sizes {
  int chats;
  int rounds;
  int kills;
};

Sizes sizes() {
  using mirbex::bench::measured_or_smoke;
  return {size_from_env("MIRBEX_BENCH_CHATS", measured_or_smoke(400, 2)),
          size_from_env("MIRBEX_BENCH_ROUNDS", measured_or_smoke(5, 2)),
          size_from_env("MIRBEX_BENCH_KILLS", measured_or_smoke(20, 2))};
}

// The finals of a round the platform took from `from` on, by chat and round,
// or, with `sent`, also those it refused as changing nothing (the same final
// sent again).
std::map<std::pair<std::string, int>, int> taken(const ChatPlatform& platform, std::size_t from, int rounds,
                                                 bool sent = false) {
  std::map<std::pair<std::string, int>, int> out;
  for (const auto& f : platform.sent_finals(from)) {
    const int round = round_of(f.text, rounds);
    const bool counted = f.answer == FinalAnswer::Taken || (sent && f.answer == FinalAnswer::Unchanged);
    if (counted && round > 0) ++out[{f.chat, round}];
  }
  return out;
}

void run(benchmark::State& state, const ChatRow& row) {
  const Sizes size = sizes();
  const int total = size.chats * size.rounds;
  for (auto _ : state) {
    state.PauseTiming();
    ChatRoad road(row);
    ChatPlatform& platform = *road.platform;
    road.llm.set_recording(false);
    road.llm.set_fallback(ScriptedReply::text_reply("a reply of no round"));
    if (!mirbex::bench::paired_chats(road, size.chats)) return state.SkipWithError("set-up failed");
    if (!platform.hold_finals(true)) return state.SkipWithError("the stand-in cannot refuse finals");
    // A round at a time: a chat's next message while its turn runs would
    // join that turn.
    for (int round = 1; round <= size.rounds; ++round) {
      for (int chat = 0; chat < size.chats; ++chat)
        road.llm.push(ScriptedReply::text_reply(round_reply(round)));
      for (int chat = 0; chat < size.chats; ++chat)
        platform.say_in(chat, chat, fmt::format("question {}", round));
      if (!wait_until([&] { return road.held_finals() == size.chats * round; }, 900s))
        return state.SkipWithError("the finals were not all held");
    }
    platform.before_restart(road);
    road.server.stop();
    platform.after_stop(road);
    if (!platform.hold_finals(false)) return state.SkipWithError("the stand-in kept refusing finals");

    const auto from = platform.finals_mark();
    int rows = road.held_finals();
    int rows_down = 0;
    int all_repeated = 0;
    auto before = taken(platform, from, size.rounds, true);
    const int failed_before = mirbex::bench::failed_checks();
    state.ResumeTiming();
    for (int k = 1; k <= size.kills; ++k) {
      const auto started_from = platform.finals_mark();
      road.server.start();
      if (mirbex::bench::failed_checks() > failed_before) return state.SkipWithError("a start failed");
      // Each kill a moment after the ready line, spread over 0 to 1.2 s;
      // the window is the last 100 ms before it (the whole run when it was
      // shorter: from before the start, as the ready line is seen here a
      // moment after the server wrote it).
      const auto after_ready = std::chrono::milliseconds((k * 373) % 1200);
      auto window_from = started_from;
      if (after_ready > 100ms) {
        std::this_thread::sleep_for(after_ready - 100ms);
        window_from = platform.finals_mark();
        std::this_thread::sleep_for(100ms);
      } else {
        std::this_thread::sleep_for(after_ready);
      }
      road.server.kill();
      const auto now_taken = taken(platform, from, size.rounds, true);
      int window = 0;
      for (const auto& [final, n] : taken(platform, window_from, size.rounds, true)) window += n;
      // Shown again: taken more often now than before this start, and taken
      // before it already.
      int repeated = 0;
      for (const auto& [final, n] : now_taken) {
        const auto was = before.find(final);
        if (was != before.end()) repeated += n - was->second;
      }
      const int left = road.held_finals();
      rows_down += left < rows ? 1 : 0;
      all_repeated += repeated;
      state.counters[fmt::format("rows_{:02}", k)] = left;
      state.counters[fmt::format("repeated_{:02}", k)] = repeated;
      state.counters[fmt::format("window_{:02}", k)] = window;
      rows = left;
      before = now_taken;
      platform.after_stop(road);
    }
    state.PauseTiming();
    road.server.start();
    const bool drained =
        wait_until([&] { return taken(platform, from, size.rounds).size() == std::size_t(total); }, 900s);
    int twice = 0;
    const auto shown = taken(platform, from, size.rounds);
    for (const auto& [final, n] : taken(platform, from, size.rounds, true)) twice += n - 1;
    road.server.stop();
    state.counters["rows_down"] = rows_down;
    state.counters["repeated"] = all_repeated;
    state.counters["held"] = total;
    state.counters["shown"] = static_cast<double>(shown.size());
    state.counters["twice"] = twice;
    state.ResumeTiming();
    if (!drained) return state.SkipWithError("the held finals did not all arrive");
  }
}

const bool registered = [] {
  for (const auto& platform : chat_platforms()) {
    if (std::string(platform.name) != "telegram") continue;
    mirbex::bench::register_once("KillLoop/telegram",
                                 [&platform](benchmark::State& state) { run(state, platform); });
  }
  return true;
}();

}  // namespace
