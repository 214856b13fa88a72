// The return of a chat platform after a long outage, on the real mirbex-core
// executable, against the loopback stand-ins of the chat road tests
// (components/mirbex-app/tests/chat_road*.hpp) and the engine's stand-in
// model service:
//
//   Return/<platform>  one final held in each of many chats (the platform
//                      refusing finals), then the platform down as a whole
//                      (ChatPlatform::go_down: every call a server error,
//                      its long connection cut) for the outage's length,
//                      while the held finals are tried on their growing
//                      waits; then it answers again. first_s: from the
//                      platform's first answered call after its return (a
//                      poll answered, a request taken) to the first held
//                      final it took; last_s: to the last; since_return_s:
//                      from the moment it answers again to the first held
//                      final (the server's own way back: its reconnect
//                      waits, a poll). held, arrived (each chat's final
//                      counted once), twice (finals taken more than once).
//   SendsReturn/<platform>  the same with the platform's sends alone out (the
//                      finals answered with a server error; its polls and
//                      its long connection answering all along, nothing
//                      telling the server that sends work again):
//                      since_return_s is from the sends' return to the first
//                      held final (the outbox's probe of the platform).
//
// The held finals' waits grow from 5 s to their cap of 5 minutes, reached
// some 5 minutes into an outage; the full figure is a 15-minute outage over
// 100 chats:
//
//   MIRBEX_BENCH_OUTAGE_S   the outage's length in seconds (default 900)
//   MIRBEX_BENCH_CHATS      chats holding a final (default 100)
//
//   build-release/bench/chat_return_bench
//
// The smoke run (smoke.hpp) takes a 2-second outage over 2 chats.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "chat_road_bench.hpp"
#include "chat_road_platforms.hpp"
#include "chat_road_telegram.hpp"
#include "smoke.hpp"

namespace {

using namespace mirbex::app::testing::e2e::road;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Sizes {
  std::chrono::seconds outage;
  int chats;
};

// The sizes of this run, read in this one place.
Sizes sizes() {
  return {
      std::chrono::seconds(size_from_env("MIRBEX_BENCH_OUTAGE_S", mirbex::bench::measured_or_smoke(900, 2))),
      size_from_env("MIRBEX_BENCH_CHATS", mirbex::bench::measured_or_smoke(100, 2))};
}

std::string held_text(int chat) { return fmt::format("the held reply of chat {}", chat); }

using mirbex::bench::failed_checks;

using mirbex::bench::seconds_between;

void run(benchmark::State& state, const ChatRow& row, bool whole) {
  const Sizes size = sizes();
  double first_s = -1, last_s = -1, since_return_s = -1, held = 0, arrived = 0, twice = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ChatRoad road(row);
    ChatPlatform& platform = *road.platform;
    if (row.name == std::string("telegram")) {
      // An empty poll answered each second: its return is seen within one.
      static_cast<TelegramPlatform&>(platform).api.set_poll_round(1s);
    }
    road.llm.set_recording(false);
    road.llm.set_fallback(mirbex::engine_agent::testing::ScriptedReply::text_reply("a reply of no chat"));
    const int failed_before = failed_checks();
    const auto failed = [&] { return failed_checks() > failed_before; };
    road.bring_up();
    for (int chat = 0; chat < size.chats && !failed(); ++chat) road.pair_user(chat, chat);
    if (failed() || !road.replies_closed()) return state.SkipWithError("set-up failed");
    if (!platform.hold_finals(true)) return state.SkipWithError("the stand-in cannot refuse finals");
    // Each chat's question; its final refused, held.
    std::map<std::string, int> chat_of_text;
    for (int chat = 0; chat < size.chats; ++chat) {
      road.llm.push(mirbex::engine_agent::testing::ScriptedReply::text_reply(held_text(chat)));
      chat_of_text[held_text(chat)] = chat;
    }
    for (int chat = 0; chat < size.chats; ++chat)
      platform.say_in(chat, chat, fmt::format("question of {}", chat));
    if (!mirbex::common::testing::wait_until([&] { return road.held_finals() == size.chats; }, 600s))
      return state.SkipWithError("the finals were not all held");
    held = road.held_finals();
    // Down as a whole for the outage (or its sends alone: the finals
    // answered with a server error), the held finals tried meanwhile.
    if (whole && !platform.go_down(true)) return state.SkipWithError("the stand-in cannot go down");
    if (!whole) {
      platform.hold_finals(false);
      if (!platform.fail_finals(true)) return state.SkipWithError("the stand-in cannot fail finals");
    }
    state.ResumeTiming();
    std::this_thread::sleep_for(size.outage);
    state.PauseTiming();

    const auto from = platform.finals_mark();
    const auto answered_before = platform.answered_calls();
    platform.hold_finals(false);
    if (whole) platform.go_down(false);
    if (!whole) platform.fail_finals(false);
    const auto back_at = Clock::now();
    std::optional<Clock::time_point> answered_at, first_at, last_at;
    std::map<int, int> taken;  // chat: finals of its held text taken
    const auto done = [&] {
      const auto now = Clock::now();
      if (!answered_at && platform.answered_calls() > answered_before) answered_at = now;
      taken.clear();
      for (const auto& f : platform.sent_finals(from)) {
        const auto chat = chat_of_text.find(f.text);
        if (f.answer == FinalAnswer::Taken && chat != chat_of_text.end()) ++taken[chat->second];
      }
      if (!first_at && !taken.empty()) first_at = now;
      if (!last_at && static_cast<int>(taken.size()) == size.chats) last_at = now;
      return last_at.has_value();
    };
    const bool ended = mirbex::common::testing::wait_until(done, 600s);
    arrived = static_cast<double>(taken.size());
    twice = 0;
    for (const auto& [chat, n] : taken) twice += n > 1 ? n - 1 : 0;
    // (The first answered call is seen no later than the first final.)
    if (first_at && !answered_at) answered_at = first_at;
    if (first_at) {
      first_s = seconds_between(*answered_at, *first_at);
      since_return_s = seconds_between(back_at, *first_at);
    }
    if (last_at) last_s = seconds_between(*answered_at, *last_at);
    road.server.stop();
    state.ResumeTiming();
    if (!ended) return state.SkipWithError("the held finals did not all arrive within ten minutes");
  }
  state.counters["first_s"] = first_s;
  state.counters["last_s"] = last_s;
  state.counters["since_return_s"] = since_return_s;
  state.counters["held"] = held;
  state.counters["arrived"] = arrived;
  state.counters["twice"] = twice;
  state.counters["outage_s"] = static_cast<double>(size.outage.count());
}

const bool registered = [] {
  // A platform that polls, and two whose long connection is cut.
  for (const auto& platform : chat_platforms()) {
    const std::string name = platform.name;
    if (name != "telegram" && name != "lark" && name != "dingtalk") continue;
    for (const bool whole : {true, false}) {
      benchmark::RegisterBenchmark(
          ((whole ? "Return/" : "SendsReturn/") + name).c_str(),
          [&platform, whole](benchmark::State& state) { run(state, platform, whole); })
          ->Unit(benchmark::kSecond)
          ->UseRealTime()
          ->Iterations(1);
    }
  }
  return true;
}();

}  // namespace
