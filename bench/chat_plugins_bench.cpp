// The chat platform plugins: strict reading of a 100-update getUpdates
// answer, of Discord gateway frames and of Slack envelopes (the duplicate-key
// check included), and sends and edits per second through each platform's
// client against an instant loopback stand-in over TLS; Telegram's reply
// formatter with its cut, MB/s against the formatter alone.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "mirbex/channel/bridge/formatter.hpp"
#include "mirbex/common/record.hpp"
#include "platform_standins.hpp"
#include "plugins/discord/plugin.hpp"
#include "plugins/discord/types.hpp"
#include "plugins/slack/plugin.hpp"
#include "plugins/slack/socket.hpp"
#include "plugins/telegram/plugin.hpp"
#include "plugins/telegram/types.hpp"
#include "support/telegram_html.hpp"

namespace {

using namespace mirbex;
namespace record = common::record;

// Builds the whole answer as text, so the caller can size it by n. With n = 2 the updates carry
// ids 1000 and 1001 and message ids 0 and 1; with n = 0 the array is empty and the answer is still
// valid JSON.
std::string updates_batch(int n) {
  std::string out = R"({"ok":true,"result":[)";
  for (int i = 0; i < n; ++i) {
    // The comma goes before every element but the first, since JSON allows none after the last.
    if (i != 0) out += ',';
    out +=
        R"({"update_id":)" + std::to_string(1000 + i) + R"(,"message":{"message_id":)" + std::to_string(i) +
        R"(,"from":{"id":5,"is_bot":false,"first_name":"Ann","last_name":"Lee","username":"ann","language_code":"en"},)"
        R"("chat":{"id":-1001234567,"type":"supergroup","title":"Team"},"date":1700000000,)"
        R"("text":"please summarise the last report and list the open questions"}})";
  }
  return out + "]}";
}

void BM_TelegramUpdatesBatch(benchmark::State& state) {
  // Built once, before the loop, so that joining strings is not in the measured time. The 100 here
  // must match the factor in the items count below.
  const std::string body = updates_batch(100);
  for (auto _ : state) {
    auto read = record::read_text<channel::plugins::telegram::TgUpdatesResponse>(body);
    if (!read) state.SkipWithError("unreadable");
    // Keeps the result alive for the compiler, which could otherwise drop a read whose value
    // nobody uses.
    benchmark::DoNotOptimize(read);
  }
  // Items are updates, not answers: 10 passes count as 1000 items.
  state.SetItemsProcessed(state.iterations() * 100);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_TelegramUpdatesBatch);

// Measures both steps a message frame takes: the text is read into the outer payload, then the
// payload's d is read into the message type. An item is one frame through both.
void BM_DiscordMessageFrame(benchmark::State& state) {
  const std::string frame =
      R"({"t":"MESSAGE_CREATE","s":42,"op":0,"d":{"type":0,"tts":false,"timestamp":"2026-01-01T00:00:00.000000+00:00",)"
      R"("pinned":false,"mentions":[],"mention_roles":[],"mention_everyone":false,"id":"1188000000000000001",)"
      R"("flags":0,"embeds":[],"content":"please summarise the last report","components":[],"channel_id":"1188000000000000002",)"
      R"("author":{"username":"ann","public_flags":0,"id":"1188000000000000003","global_name":"Ann","discriminator":"0",)"
      R"("avatar":null},"attachments":[],"guild_id":"1188000000000000004"}})";
  for (auto _ : state) {
    auto payload = record::read_text<channel::plugins::discord::GatewayPayload>(frame);
    if (!payload || !payload->d) state.SkipWithError("unreadable");
    // The second step starts from the value already parsed in d, not from text.
    auto message = record::read_json<channel::plugins::discord::MessageCreateData>(*payload->d);
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiscordMessageFrame);

// The counterpart of the message frame: d is null, so there is no second step, and the figure is
// close to the cost of the outer payload alone.
void BM_DiscordHeartbeatAck(benchmark::State& state) {
  const std::string frame = R"({"t":null,"s":null,"op":11,"d":null})";
  for (auto _ : state) {
    auto payload = record::read_text<channel::plugins::discord::GatewayPayload>(frame);
    benchmark::DoNotOptimize(payload);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiscordHeartbeatAck);

void BM_SlackEventEnvelope(benchmark::State& state) {
  const std::string envelope =
      R"({"envelope_id":"57d6a792-4d35-4d0f-b8d6-2f8e3a4c9a10","payload":{"token":"x","team_id":"T1","api_app_id":"A1",)"
      R"("event":{"type":"message","channel":"C1","user":"U7","text":"<@UBOT> please summarise","ts":"1700000000.000100",)"
      R"("team":"T1","blocks":[]},"type":"event_callback","event_id":"Ev1","event_time":1700000000},"type":"events_api",)"
      R"("accepts_response_payload":false,"retry_attempt":0,"retry_reason":""})";
  for (auto _ : state) {
    // The second argument is the same user id that the event's text mentions, so the envelope is
    // one addressed to the bot.
    auto step = channel::plugins::slack::handle_envelope(envelope, "UBOT");
    benchmark::DoNotOptimize(step);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SlackEventEnvelope);

// Answers every request at once on a kept-alive connection.
std::string instant(const std::string& body) {
  // The length is taken from the body in bytes, 13 for {"id":"1001"}. On a connection that stays
  // open it is what tells the client where the answer ends; a wrong number would spoil the next
  // answer too.
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Platform {
  common::async::Runtime rt{2};
  channel::testing::RestStandIn api;
  std::shared_ptr<http::HttpClient> http = channel::testing::trusting_client();
  channel::testing::Queues queues;

  explicit Platform(channel::testing::RestStandIn::Handler handler) : api(std::move(handler)) {}
  channel::plugins::PlatformDeps deps() {
    return {.http = http,
            .hosts = {{"telegram_api", api.base()}, {"discord_api", api.base()}, {"slack_api", api.base()}},
            .clock = nullptr};
  }
};

void serve_all(const std::string& path_part, const std::string& body,
               const http::testing::RecordedRequest& req, http::testing::ScriptedConnection& conn,
               const std::string& other) {
  conn.keep_alive();
  // The part may stand anywhere in the request's target, so a prefix before it, such as one
  // holding a token, does not matter. Any target without it gets the other answer.
  conn.send(instant(req.target.find(path_part) != std::string::npos ? body : other));
}

// Runs one call at a time: block_on returns before the next call starts, so the items per second
// are the inverse of one call's full round trip, not a figure for parallel sends. The id is used
// for edits only.
template <class Plugin>
void run_sends(benchmark::State& state, Platform& p, Plugin& plugin, const std::string& chat, bool edit,
               const std::string& id) {
  channel::UnifiedOutgoingMessage message;
  // One message serves every pass, so building it is not measured.
  message.text = "a reply of a usual length, with a few words in it";
  for (auto _ : state) {
    if (edit) {
      auto r = p.rt.block_on(plugin.edit_message(chat, id, message));
      if (!r) state.SkipWithError(r.error().display().c_str());
    } else {
      auto r = p.rt.block_on(plugin.send_message(chat, message));
      if (!r) state.SkipWithError(r.error().display().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TelegramSendEdit(benchmark::State& state) {
  const std::string me = R"({"ok":true,"result":{"id":42,"is_bot":true,"first_name":"Helper"}})";
  const std::string sent =
      R"({"ok":true,"result":{"message_id":7,"chat":{"id":1,"type":"private"},"date":1}})";
  Platform p([&](const http::testing::RecordedRequest& req, http::testing::ScriptedConnection& conn) {
    serve_all("/getMe", me, req, conn, sent);
  });
  channel::plugins::telegram::TelegramPlugin plugin(p.deps());
  channel::PluginConfig config;
  config.credentials.token = "1:T";
  // Start-up is outside the measured loop. If it fails, the skip makes the loop in run_sends do no
  // passes.
  if (!p.rt.block_on(plugin.initialize(config, p.queues.callbacks()))) state.SkipWithError("initialize");
  run_sends(state, p, plugin, "1", state.range(0) == 1, "7");
}
// The argument picks the call: edit:0 sends, edit:1 edits. Real time is used because the
// benchmark's thread mostly waits for work done elsewhere, which its own CPU time would leave out.
BENCHMARK(BM_TelegramSendEdit)->Arg(0)->Arg(1)->ArgNames({"edit"})->UseRealTime();

void BM_DiscordSendEdit(benchmark::State& state) {
  Platform p([](const http::testing::RecordedRequest& req, http::testing::ScriptedConnection& conn) {
    // The id in the second answer is the one the edits below name.
    serve_all("/users/@me", R"({"id":"42","username":"helper"})", req, conn, R"({"id":"1001"})");
  });
  channel::plugins::discord::DiscordPlugin plugin(p.deps());
  channel::PluginConfig config;
  config.credentials.bot_token = "T";
  if (!p.rt.block_on(plugin.initialize(config, p.queues.callbacks()))) state.SkipWithError("initialize");
  run_sends(state, p, plugin, "900", state.range(0) == 1, "1001");
}
BENCHMARK(BM_DiscordSendEdit)->Arg(0)->Arg(1)->ArgNames({"edit"})->UseRealTime();

void BM_SlackSendEdit(benchmark::State& state) {
  Platform p([](const http::testing::RecordedRequest& req, http::testing::ScriptedConnection& conn) {
    // Slack's start-up needs three different answers and serve_all chooses between two, so the one
    // for opening a connection is picked here and passed as the other answer.
    const bool open = req.target.find("apps.connections.open") != std::string::npos;
    serve_all("/auth.test", R"({"ok":true,"user_id":"UBOT"})", req, conn,
              open ? R"({"ok":true,"url":"wss://127.0.0.1:1"})" : R"({"ok":true,"ts":"1.2"})");
  });
  channel::plugins::slack::SlackPlugin plugin(p.deps());
  channel::PluginConfig config;
  config.credentials.bot_token = "xoxb";
  config.credentials.app_token = "xapp";
  if (!p.rt.block_on(plugin.initialize(config, p.queues.callbacks()))) state.SkipWithError("initialize");
  run_sends(state, p, plugin, "C1", state.range(0) == 1, "1.2");
}
BENCHMARK(BM_SlackSendEdit)->Arg(0)->Arg(1)->ArgNames({"edit"})->UseRealTime();

// ---- Telegram's reply cut: the formatted HTML cut where it stays balanced ----

// The formatter and the cut of one reply of `units` UTF-16 units of
// HTML-heavy text, against the formatter alone (the floor) and the old cut
// (code points of the markup, balance not kept) in the same run. 5,500 units
// show just over the limit; 65,536 far over it.
void telegram_reply_cut(benchmark::State& state, int mode) {
  namespace tg = channel::plugins::telegram;
  // The argument is a size in UTF-16 units, while the rate below uses the string's length in
  // bytes.
  const std::string source =
      channel::testing::telegram_html::html_heavy_source(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Formatted anew in each pass, since both cuts replace the string. Mode 0 stops here, so its
    // time subtracted from another mode's leaves the cost of that cut.
    std::string html = channel::bridge::format_text_for_platform(source, channel::PluginType::Telegram);
    if (mode == 1) html = tg::fit_text(html, channel::ParseMode::Html);
    if (mode == 2)
      html = channel::plugins::truncate_message(html, tg::kMessageLimit,
                                                channel::plugins::LengthUnit::Characters);
    benchmark::DoNotOptimize(html);
  }
  // Counts the bytes of the source, not of the cut HTML, so the three modes share one measure and
  // their rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
void BM_TelegramFormatOnly(benchmark::State& state) { telegram_reply_cut(state, 0); }
void BM_TelegramFormatAndCut(benchmark::State& state) { telegram_reply_cut(state, 1); }
void BM_TelegramFormatAndOldCut(benchmark::State& state) { telegram_reply_cut(state, 2); }
// The three benchmarks take the same sizes, so their rows can be compared size by size.
BENCHMARK(BM_TelegramFormatOnly)->Arg(4000)->Arg(5500)->Arg(65536)->ArgNames({"units"});
BENCHMARK(BM_TelegramFormatAndCut)->Arg(4000)->Arg(5500)->Arg(65536)->ArgNames({"units"});
BENCHMARK(BM_TelegramFormatAndOldCut)->Arg(4000)->Arg(5500)->Arg(65536)->ArgNames({"units"});

}  // namespace
