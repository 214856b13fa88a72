// Chat bursts on the real mirbex-core executable, per platform, against the
// loopback stand-ins of the chat road tests (components/mirbex-app/tests/
// chat_road*.hpp) and the engine's stand-in model service, which answers
// at once:
//
//   OneChat/<platform>    a burst of messages from many senders in one chat
//   ManyChats/<platform>  many chats writing at the same moment
//
// Each message is timed from the moment the stand-in hands it to the bot to
// the final message of the reply that answers it (the first turn its chat
// starts after it, ended with its buttons; the reply itself on a platform
// that sends replies whole). Counters: p50_ms and p99_ms of those times,
// lost (messages not in the store once every reply ended), twice (messages
// stored more than once), errors (error lines the chats got), messages.
// Every pairing is made before the clock runs.
//
//   build-release/bench/chat_burst_bench
//
// The full figures are 10,000 messages from 50 senders in one chat and 100
// chats at once (10 messages each); the smoke run (smoke.hpp) keeps them
// small.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat_road_bench.hpp"
#include "chat_road_platforms.hpp"
#include "smoke.hpp"

namespace {

using namespace mirbex::app::testing::e2e::road;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Sizes {
  int burst;     // messages in the one chat
  int senders;   // who write them
  int chats;     // chats at once
  int per_chat;  // messages each of them writes
};

// The sizes of this run, read in this one place.
Sizes sizes() { return mirbex::bench::measured_or_smoke(Sizes{10000, 50, 100, 10}, Sizes{6, 2, 2, 2}); }

// One message said: its chat's key in the tallies and when it was handed over.
struct Said {
  std::string text;
  std::string chat;
  Clock::time_point at;
};

// When each placeholder and final message of each chat was first seen.
struct Seen {
  std::map<std::string, std::vector<Clock::time_point>> placeholders;
  std::map<std::string, std::vector<Clock::time_point>> finals;

  void take(const ReplyTally& tally, Clock::time_point now) {
    for (const auto& [chat, n] : tally.placeholders_in)
      placeholders[chat].resize(static_cast<std::size_t>(n), now);
    for (const auto& [chat, n] : tally.finals_in) finals[chat].resize(static_cast<std::size_t>(n), now);
  }
  // The time from `m` to the final message of the first turn of its chat
  // started after it (a negative count when none came).
  double answered_ms(const Said& m, bool whole) const {
    const auto final_at = [&](std::size_t k) {
      const auto f = finals.find(m.chat);
      return f == finals.end() || k >= f->second.size()
                 ? -1.0
                 : std::chrono::duration<double, std::milli>(f->second[k] - m.at).count();
    };
    if (whole) {
      const auto f = finals.find(m.chat);
      if (f == finals.end()) return -1;
      const auto it = std::lower_bound(f->second.begin(), f->second.end(), m.at);
      return final_at(static_cast<std::size_t>(it - f->second.begin()));
    }
    const auto p = placeholders.find(m.chat);
    if (p == placeholders.end()) return -1;
    const auto it = std::upper_bound(p->second.begin(), p->second.end(), m.at);
    return final_at(static_cast<std::size_t>(it - p->second.begin()));
  }
};

using mirbex::bench::failed_checks;

void run(benchmark::State& state, const ChatRow& chat_row, bool many_chats) {
  const Sizes size = sizes();
  const int senders = many_chats ? 1 : size.senders;
  const int chats = many_chats ? size.chats : 1;
  double p50 = 0, p99 = 0, lost = 0, twice = 0, errors = 0, messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ChatRoad road(chat_row);
    ChatPlatform& platform = *road.platform;
    road.llm.set_recording(false);
    road.llm.set_fallback(mirbex::engine_agent::testing::ScriptedReply::text_reply("ok"));
    const int failed_before = failed_checks();
    const auto failed = [&] { return failed_checks() > failed_before; };
    road.bring_up();
    // User u writes in chat c: in one chat every sender, else one per chat.
    const auto user_of = [&](int chat, int i) { return many_chats ? chat : i % senders; };
    for (int chat = 0; chat < chats && !failed(); ++chat)
      for (int u = 0; u < (many_chats ? 1 : senders) && !failed(); ++u)
        road.pair_user(chat, user_of(chat, u));
    if (failed() || !road.replies_closed()) return state.SkipWithError("set-up failed");
    const auto from = platform.mark();
    std::vector<Said> said;
    Seen seen;
    state.ResumeTiming();

    const int per_chat = many_chats ? size.per_chat : size.burst;
    for (int i = 0; i < per_chat; ++i)
      for (int chat = 0; chat < chats; ++chat) {
        const int user = user_of(chat, i);
        said.push_back({fmt::format("m-{}-{}", chat, i), platform.chat_key(chat, user), Clock::now()});
        platform.say_in(chat, user, said.back().text);
      }
    const bool whole = platform.sends_whole();
    std::map<std::string, int> stored;
    // Done once every reply has ended and every message is stored, or half
    // a minute after the replies ended with messages still missing (lost).
    std::optional<Clock::time_point> replies_ended;
    const auto done = [&] {
      const auto tally = platform.tally(from);
      seen.take(tally, Clock::now());
      if (whole ? tally.finals < 1 : tally.finals != tally.placeholders) return false;
      if (!replies_ended) replies_ended = Clock::now();
      stored = road.stored_user_texts();
      return std::ranges::all_of(said, [&](const Said& m) { return stored.contains(m.text); }) ||
             Clock::now() - *replies_ended > 30s;
    };
    const bool ended = mirbex::common::testing::wait_until(done, 600s);

    state.PauseTiming();
    std::vector<double> ms;
    lost = twice = 0;
    for (const auto& m : said) {
      const int n = stored.contains(m.text) ? stored.at(m.text) : 0;
      lost += n == 0 ? 1 : 0;
      twice += n > 1 ? 1 : 0;
      if (const double t = seen.answered_ms(m, whole); t >= 0) ms.push_back(t);
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
      return ms.empty()
                 ? 0.0
                 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
    };
    p50 = at(0.50);
    p99 = at(0.99);
    errors = static_cast<double>(platform.tally(from).errors.size());
    messages = static_cast<double>(said.size());
    road.server.stop();
    state.ResumeTiming();
    if (!ended) return state.SkipWithError("the replies did not all end within ten minutes");
  }
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["lost"] = lost;
  state.counters["twice"] = twice;
  state.counters["errors"] = errors;
  state.counters["messages"] = messages;
}

const bool registered = [] {
  for (const auto& platform : chat_platforms()) {
    benchmark::RegisterBenchmark((std::string("OneChat/") + platform.name).c_str(),
                                 [&platform](benchmark::State& state) { run(state, platform, false); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark((std::string("ManyChats/") + platform.name).c_str(),
                                 [&platform](benchmark::State& state) { run(state, platform, true); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  return true;
}();

}  // namespace
