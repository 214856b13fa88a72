// Chat intake: one sender's burst on the real mirbex-core executable, per
// platform, against the loopback stand-ins of the chat road tests, beside
// the same burst from many senders, and the cost of keeping what intake
// takes in:
//
//   OneSender/<platform>   one user's burst in one chat: from the moment the
//                          stand-in hands the first message to the bot to
//                          the moment the first (first_ms) and the last
//                          (last_ms) message reached the agent (stored as
//                          the message of a turn); lost and twice as in
//                          chat_burst_bench once the last is stored
//   ManySenders/<platform> the same burst in the same chat from 50 users
//   .../lockstep           (Lark, DingTalk) the same with the stand-in's
//                          long connection as the road tests play it: each
//                          frame waits for the acknowledgement of the one
//                          before. Elsewhere the stand-ins send up to 256
//                          frames ahead of their acknowledgements, as a
//                          platform pushes what arrives. ack_wait_us: the
//                          stand-in's mean wait a frame for the bot's
//                          acknowledgement; standin_own_us: its own time a
//                          frame (sending, matching)
//   IntakeKeep/grouped     the journal's keep of a burst handed over at once
//                          (a group commit for what comes meanwhile): time
//                          per message (per_message_us), commits shared
//   IntakeKeep/one_by_one  the same, each message waited for before the
//                          next (a reader that acknowledges each before it
//                          reads on): one commit a message
//
//   build-release/bench/chat_intake_bench
//
// The full figure is 10,000 messages; the smoke run (smoke.hpp) keeps it small.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_road_platforms.hpp"
#include "mirbex/channel/intake.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/sqlite_channel.hpp"
#include "mirbex/db/startup.hpp"
#include "smoke.hpp"

namespace {

using namespace mirbex::app::testing::e2e::road;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Messages of one burst, read in this one place.
int burst_size() { return mirbex::bench::measured_or_smoke(10000, 6); }
// Users who write the many senders' burst.
int many_senders() { return mirbex::bench::measured_or_smoke(50, 2); }

// The checks of the road's helpers that have failed so far in this process.
int failed_checks() {
  const auto& result = ::testing::UnitTest::GetInstance()->ad_hoc_test_result();
  int n = 0;
  for (int i = 0; i < result.total_part_count(); ++i) n += result.GetTestPartResult(i).failed() ? 1 : 0;
  return n;
}

double ms_since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Frames a stand-in that would wait for each acknowledgement sends ahead.
constexpr std::size_t kSendAhead = 256;

// A burst of burst_size() messages in one chat from `senders` users; with
// `lockstep` the stand-in waits for each acknowledgement before the next.
void intake_burst(benchmark::State& state, const ChatRow& chat_row, int senders, bool lockstep) {
  const int burst = burst_size();
  double first_ms = 0, last_ms = 0, lost = 0, twice = 0, ack_wait_us = -1, own_us = -1;
  for (auto _ : state) {
    state.PauseTiming();
    ChatRoad road(chat_row);
    ChatPlatform& platform = *road.platform;
    road.llm.set_recording(false);
    road.llm.set_fallback(mirbex::engine_agent::testing::ScriptedReply::text_reply("ok"));
    const int failed_before = failed_checks();
    road.bring_up();
    for (int u = 0; u < senders && failed_checks() == failed_before; ++u) road.pair_user(0, u);
    if (failed_checks() > failed_before || !road.replies_closed())
      return state.SkipWithError("set-up failed");
    if (!lockstep) platform.send_ahead(kSendAhead);
    const auto waits_before = platform.ack_waits();
    std::vector<std::string> said;
    for (int i = 0; i < burst; ++i) said.push_back(fmt::format("{}-{}", senders == 1 ? "one" : "many", i));
    state.ResumeTiming();

    const auto start = Clock::now();
    for (int i = 0; i < burst; ++i) platform.say_in(0, i % senders, said[static_cast<std::size_t>(i)]);
    std::optional<Clock::time_point> first_at;
    std::map<std::string, int> stored;
    const auto all_stored = [&] {
      stored = road.stored_user_texts();
      const auto now = Clock::now();
      if (!first_at && std::ranges::any_of(said, [&](const std::string& t) { return stored.contains(t); }))
        first_at = now;
      return std::ranges::all_of(said, [&](const std::string& t) { return stored.contains(t); });
    };
    const bool ended = mirbex::common::testing::wait_until(all_stored, 600s);
    const auto last_at = Clock::now();

    state.PauseTiming();
    first_ms = first_at ? ms_since(start, *first_at) : -1;
    last_ms = ms_since(start, last_at);
    lost = twice = 0;
    for (const auto& text : said) {
      const int n = stored.contains(text) ? stored.at(text) : 0;
      lost += n == 0 ? 1 : 0;
      twice += n > 1 ? 1 : 0;
    }
    // A message may be stored before the stand-in has read its acknowledgement.
    const auto all_acked = [&] {
      const auto now = platform.ack_waits();
      return now && waits_before && now->frames >= waits_before->frames + burst;
    };
    if (waits_before) mirbex::common::testing::wait_until(all_acked, 60s);
    if (const auto waits = platform.ack_waits();
        waits && waits_before && waits->frames > waits_before->frames) {
      const double frames = waits->frames - waits_before->frames;
      const double waited = waits->waited_ms - waits_before->waited_ms;
      ack_wait_us = 1000 * waited / frames;
      own_us = 1000 * (waits->busy_ms - waits_before->busy_ms - waited) / frames;
    }
    road.server.stop();
    state.ResumeTiming();
    if (!ended) return state.SkipWithError("the burst did not all reach the agent within ten minutes");
  }
  state.counters["first_ms"] = first_ms;
  state.counters["last_ms"] = last_ms;
  state.counters["lost"] = lost;
  state.counters["twice"] = twice;
  state.counters["messages"] = burst;
  state.counters["senders"] = senders;
  if (ack_wait_us >= 0) {
    state.counters["ack_wait_us"] = ack_wait_us;
    state.counters["standin_own_us"] = own_us;
  }
}

mirbex::channel::UnifiedIncomingMessage intake_message(int i) {
  mirbex::channel::UnifiedIncomingMessage m;
  m.id = std::to_string(1000 + i);
  m.chat_id = "C1";
  m.user = mirbex::channel::UnifiedUser{"U1", "Ann", std::nullopt};
  m.content.text = fmt::format("message {} of the burst", i);
  m.platform = mirbex::channel::PluginType::Slack;
  return m;
}

// The journal's keep of a burst on a database migrated as the server's.
void intake_keep(benchmark::State& state, bool grouped) {
  const int burst = burst_size();
  mirbex::common::testing::TempDir dir("mirbex-intake-bench");
  auto db = mirbex::db::init_database_staged(dir.path / "mirbex-backend.db");
  if (!db) return state.SkipWithError(db.error().to_string().c_str());
  auto repo = std::make_shared<mirbex::db::SqliteChannelRepository>(*db);
  mirbex::common::async::Runtime rt{2};
  auto journal = std::make_shared<mirbex::channel::IntakeJournal>(repo, rt.executor());
  int round = 0;
  double keep_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [tx, rx] = mirbex::common::async::Channel<mirbex::channel::UnifiedIncomingMessage>::make(
        static_cast<std::size_t>(burst) + 1);
    mirbex::channel::IncomingSender sender(std::move(tx), journal);
    std::vector<mirbex::channel::UnifiedIncomingMessage> messages;
    for (int i = 0; i < burst; ++i) messages.push_back(intake_message(round * burst + i));
    ++round;
    state.ResumeTiming();
    const auto start = Clock::now();
    if (grouped) {
      std::vector<mirbex::channel::IntakeTicket> tickets;
      tickets.reserve(messages.size());
      for (auto& m : messages) tickets.push_back(sender.hand_over(std::move(m)));
      for (auto& ticket : tickets) benchmark::DoNotOptimize(rt.block_on(ticket.kept()));
    } else {
      for (auto& m : messages) benchmark::DoNotOptimize(rt.block_on(sender.send(std::move(m))));
    }
    keep_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    state.PauseTiming();
    if (rx.size() != static_cast<std::size_t>(burst)) return state.SkipWithError("a message was not queued");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * burst);
  state.counters["per_message_us"] = keep_us / static_cast<double>(state.iterations() * burst);
}

const bool registered = [] {
  const auto add = [](const std::string& name, const ChatRow& row, int senders, bool lockstep) {
    benchmark::RegisterBenchmark(
        name.c_str(),
        [&row, senders, lockstep](benchmark::State& state) { intake_burst(state, row, senders, lockstep); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  };
  for (const auto& platform : chat_platforms()) {
    add(std::string("OneSender/") + platform.name, platform, 1, false);
    add(std::string("ManySenders/") + platform.name, platform, many_senders(), false);
    if (!platform.waits_for_acks) continue;
    add(std::string("OneSender/") + platform.name + "/lockstep", platform, 1, true);
    add(std::string("ManySenders/") + platform.name + "/lockstep", platform, many_senders(), true);
  }
  benchmark::RegisterBenchmark("IntakeKeep/grouped",
                               [](benchmark::State& state) { intake_keep(state, true); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("IntakeKeep/one_by_one",
                               [](benchmark::State& state) { intake_keep(state, false); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  return true;
}();

}  // namespace
