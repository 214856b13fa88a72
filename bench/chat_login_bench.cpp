// The Weixin QR login while the platform answers the bot's sends late, on
// the real mirbex-core executable, against Weixin's loopback stand-in of the
// chat road tests (components/mirbex-app/tests/chat_road_weixin.hpp) and the
// engine's stand-in model service:
//
//   QrLogin/idle  the QR login (GET /api/channel/weixin/login) on a server
//                 whose chats are quiet. qr_s: from the request to the QR
//                 code's event; done_s: to the login's end.
//   QrLogin/late  the same while every send is answered 14 s late and
//                 refused as of an expired login, replies of many chats
//                 waiting to go out (the plugin's connections taken by
//                 them); then the plugin enabled with the new login, the
//                 sends answered at once again. late_sends: the sends under
//                 way when the login began; refused_sends: the sends the
//                 expired login was spent on until the new one (the held
//                 ones wait for it); sent_s: from the new login's end to a
//                 reply in every chat.
//
//   MIRBEX_BENCH_CHATS    chats with a reply waiting (default 40)
//   MIRBEX_BENCH_LATE_MS  how late a send is answered (default 14000)
//
//   build-release/bench/chat_login_bench
//
// The smoke run (smoke.hpp) waits 2 chats' replies, sends 1 s late.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "chat_road_bench.hpp"
#include "chat_road_platforms.hpp"
#include "chat_road_weixin.hpp"
#include "smoke.hpp"

namespace {

using namespace mirbex::app::testing::e2e;
using namespace mirbex::app::testing::e2e::road;
using mirbex::common::testing::wait_until;
using mirbex::engine_agent::testing::ScriptedReply;
using Clock = std::chrono::steady_clock;
using mirbex::Json;
using namespace std::chrono_literals;

struct Sizes {
  int chats;
  std::chrono::milliseconds late;
};

Sizes sizes() {
  using mirbex::bench::measured_or_smoke;
  return {size_from_env("MIRBEX_BENCH_CHATS", measured_or_smoke(40, 2)),
          std::chrono::milliseconds(size_from_env("MIRBEX_BENCH_LATE_MS", measured_or_smoke(14000, 1000)))};
}

// One QR login over the login route: the seconds to its QR code and to its
// end, and the credentials it gave (null when it did not end).
struct Login {
  double qr_s = -1;
  double done_s = -1;
  Json credentials;
};

Login log_in(const ChatRoad& road) {
  const auto from = Clock::now();
  std::optional<Clock::time_point> qr_at;
  const auto stream = weixin::read_login_stream(road.server.port(), CoreServer::token_of(), &qr_at, 600s);
  Login out;
  if (qr_at) out.qr_s = mirbex::bench::seconds_between(from, *qr_at);
  const Json done = weixin::event_data(stream, "done");
  if (!done.is_object()) return out;
  out.done_s = mirbex::bench::seconds_between(from, Clock::now());
  out.credentials = {{"account_id", done.value("accountId", "")},
                     {"bot_token", done.value("botToken", "")},
                     {"baseUrl", done.value("baseUrl", "")}};
  return out;
}

void run(benchmark::State& state, bool late) {
  const Sizes size = sizes();
  for (auto _ : state) {
    state.PauseTiming();
    ChatRoad road(chat_row<WeixinPlatform>("weixin"));
    auto& api = static_cast<WeixinPlatform&>(*road.platform).weixin;
    road.llm.set_recording(false);
    if (!mirbex::bench::paired_chats(road, size.chats)) return state.SkipWithError("set-up failed");
    const auto sends_before = api.requests("/ilink/bot/sendmessage").size();
    if (late) {
      // Every chat's reply goes out late and is refused: the login expired.
      road.llm.set_fallback(ScriptedReply::text_reply("the waiting reply"));
      api.expire_sends(true);
      api.answer_sends_late(size.late);
      for (int chat = 0; chat < size.chats; ++chat) road.platform->say_in(chat, chat, "question");
      // The plugin's connections taken by sends the platform has not answered.
      const std::size_t under_way = std::min<std::size_t>(static_cast<std::size_t>(size.chats), 8);
      if (!wait_until(
              [&] { return api.requests("/ilink/bot/sendmessage").size() - sends_before >= under_way; },
              300s))
        return state.SkipWithError("the replies were not sent");
      state.counters["late_sends"] =
          static_cast<double>(api.requests("/ilink/bot/sendmessage").size() - sends_before);
    }
    state.ResumeTiming();
    const Login login = log_in(road);
    state.PauseTiming();
    state.counters["qr_s"] = login.qr_s;
    state.counters["done_s"] = login.done_s;
    if (!login.credentials.is_object()) return state.SkipWithError("the login did not end");
    if (late) {
      // Sent with the refused login: those under way when the first
      // refusal came, and any sent after it.
      int refused = 0;
      for (const auto& send : api.sends_in_order()) refused += send.refused ? 1 : 0;
      state.counters["refused_sends"] = refused;
      api.expire_sends(false);
      api.answer_sends_late(0ms);
      const auto enabled = road.enable(login.credentials);
      if (enabled.status != 200) return state.SkipWithError("the new login was not taken");
      const auto from = Clock::now();
      const auto answered = [&] {
        std::set<std::string> chats;
        for (const auto& [user, text] : api.texts())
          if (text == "the waiting reply") chats.insert(user);
        return static_cast<int>(chats.size()) == size.chats;
      };
      const bool sent = wait_until(answered, 600s);
      state.counters["sent_s"] = sent ? mirbex::bench::seconds_between(from, Clock::now()) : -1;
    }
    road.server.stop();
    state.ResumeTiming();
  }
}

const bool registered = [] {
  for (const bool late : {false, true}) {
    mirbex::bench::register_once(late ? "QrLogin/late" : "QrLogin/idle",
                                 [late](benchmark::State& state) { run(state, late); });
  }
  return true;
}();

}  // namespace
