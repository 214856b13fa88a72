// The Lark and DingTalk plugins' hot paths: Lark frames decoded, acknowledged
// and handed to the intake inline; a 1 MB Lark payload joined from 64
// pieces; DingTalk stream frames handled and acknowledged; a 50 KB reply
// streamed into a DingTalk AI card against a loopback stand-in (calls and
// bytes sent as counters).

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "mirbex/channel/plugins/lark/frame.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "plugins/dingtalk/plugin.hpp"
#include "plugins/lark/plugin.hpp"
#include "smoke.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::channel;
using namespace mirbex::channel::plugins;

// Only `event_id` changes with `n`; the `message_id` inside the event stays "om_in". In the raw
// string the `\"` pairs keep their backslashes, so `content` is JSON text held inside a JSON
// string, two levels deep.
std::string bench_lark_event(std::size_t n) {
  return R"({"schema":"2.0","header":{"event_id":"ev-)" + std::to_string(n) +
         R"(","event_type":"im.message.receive_v1"},"event":{"sender":{"sender_id":{"open_id":"ou_user"},"sender_type":"user"},)"
         R"("message":{"message_id":"om_in","chat_id":"oc_chat","chat_type":"p2p","message_type":"text",)"
         R"("content":"{\"text\":\"hello there, how are you today?\"}","create_time":"1700000001500"}}})";
}

// `sum` and `seq` travel as decimal text in the headers: `sum` is the number of pieces and `seq`
// counts them from 0. A message in one piece is therefore sum 1, seq 0, and the last of 64 pieces
// has seq 63.
lark::PbFrame bench_lark_frame(std::string payload, std::string id, int sum, int seq) {
  lark::PbFrame f;
  f.seq_id = 1;
  f.log_id = 2;
  f.service = 42;
  f.method = 1;
  f.headers = {{"type", "event"},
               {"message_id", std::move(id)},
               {"sum", std::to_string(sum)},
               {"seq", std::to_string(seq)},
               {"trace_id", "tr"}};
  f.payload = std::move(payload);
  return f;
}

// Holds `state` by pointer across its suspensions, so the caller must keep it alive until the
// coroutine ends.
boost::asio::awaitable<void> bench_lark_frames(benchmark::State* state) {
  auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(256);
  auto [ctx, crx] = common::async::Channel<ConfirmPair>::make(256);
  auto clock = common::async::steady_clock_source();
  // All frames are encoded before the loop, which leaves their encoding out of the measured time.
  // Each has its own id, "m0" to "m99999"; iteration 100,001 wraps round to "m0" again.
  std::vector<std::string> wires;
  for (std::size_t i = 0; i < 100'000; ++i)
    wires.push_back(lark::encode_frame(bench_lark_frame(bench_lark_event(i), "m" + std::to_string(i), 1, 0)));
  std::size_t i = 0;
  lark::FragmentCache cache;
  for (auto _ : *state) {
    auto frame = lark::decode_frame(wires[i++ % wires.size()]);
    std::string ack = lark::encode_frame(lark::build_ack_frame(*frame));
    benchmark::DoNotOptimize(ack);
    // With sum 1 and seq 0 this single push completes the message, so the inner optional is filled
    // at once and `**joined` below can be moved from without a test.
    auto joined = cache.push(std::string(*frame->header("message_id")), 1, 0, frame->payload, clock->now());
    std::string type = "event";
    std::string frame_id(*frame->header("message_id"));
    co_await lark::handle_ws_text(std::move(**joined), std::move(type), std::move(frame_id), tx, ctx);
    // Takes out what the handler queued in this round, so messages don't pile up in the channel of
    // 256 from one round to the next.
    benchmark::DoNotOptimize(rx.try_recv());
  }
  state->SetItemsProcessed(state->iterations());
}

void BM_LarkFramesDecodedAcknowledgedAndTaken(benchmark::State& state) {
  common::testing::run_to_end(bench_lark_frames(&state));
}
BENCHMARK(BM_LarkFramesDecodedAcknowledgedAndTaken);

void BM_LarkMegabyteIn64Pieces(benchmark::State& state) {
  // 64 pieces of 16 KiB make 1,048,576 bytes of payload.
  const std::string piece(std::size_t{16} * 1024, 'x');
  std::vector<std::string> wires;
  for (int seq = 0; seq < 64; ++seq)
    wires.push_back(lark::encode_frame(bench_lark_frame(piece, "big", 64, seq)));
  // One time serves every push, so clock reads stay out of the loop and no piece ages while the
  // message is joined.
  const auto now = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Every iteration reuses the id "big", so a new cache makes each one start with no pieces
    // held.
    lark::FragmentCache cache;
    for (const auto& wire : wires) {
      auto frame = lark::decode_frame(wire);
      benchmark::DoNotOptimize(lark::encode_frame(lark::build_ack_frame(*frame)));
      // `seq` is parsed back from the header, so that cost is measured too. The inner optional
      // stays empty until the last piece has arrived, hence the test before its size is read.
      auto joined =
          cache.push("big", 64, std::stoull(std::string(*frame->header("seq"))), frame->payload, now);
      if (*joined) benchmark::DoNotOptimize((*joined)->size());
    }
  }
  // Counts payload bytes only, without the frames' headers.
  state.SetBytesProcessed(state.iterations() * 64 * static_cast<std::int64_t>(piece.size()));
}
BENCHMARK(BM_LarkMegabyteIn64Pieces);

boost::asio::awaitable<void> bench_dingtalk_frames(benchmark::State* state) {
  auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(256);
  auto [ctx, crx] = common::async::Channel<ConfirmPair>::make(256);
  std::size_t i = 0;
  // Already escaped for its place between quotes in the frame: the raw string keeps the
  // backslashes, and the frame's `data` is a string that itself holds JSON.
  const std::string data =
      R"({\"conversationId\":\"cid\",\"msgId\":\"m\",\"msgtype\":\"text\",\"text\":{\"content\":\"hello there\"},\"senderStaffId\":\"s\",\"senderNick\":\"Ann\",\"conversationType\":\"2\",\"createAt\":1700000002999})";
  for (auto _ : *state) {
    // Built inside the loop because the handler takes the frame by move, so the joining of the
    // strings is part of the measured time. The header's `messageId` grows (cb-0, cb-1) while the
    // inner `msgId` stays "m".
    std::string frame =
        R"({"type":"CALLBACK","headers":{"topic":"/v1.0/im/bot/messages/get","messageId":"cb-)" +
        std::to_string(i++) + R"(","contentType":"application/json"},"data":")" + data + "\"}";
    std::optional<dingtalk::StreamAck> ack;
    ack = co_await dingtalk::handle_stream_frame(std::move(frame), tx, ctx);
    // Writing the acknowledgement out as text is measured as well.
    benchmark::DoNotOptimize(common::record::write_text(*ack));
    benchmark::DoNotOptimize(rx.try_recv());
  }
  state->SetItemsProcessed(state->iterations());
}

void BM_DingtalkFramesHandledAndAcknowledged(benchmark::State& state) {
  common::testing::run_to_end(bench_dingtalk_frames(&state));
}
BENCHMARK(BM_DingtalkFramesHandledAndAcknowledged);

// A 50 KB reply streamed the way the relay streams it: a placeholder card,
// an edit per 1000 characters (each carrying the whole text so far), and a
// final edit with one button.
void BM_DingtalkFiftyKilobyteReplyIntoAnAiCard(benchmark::State& state) {
  // Declared before the server, whose handler refers to it, so it is destroyed after the server.
  // It counts request bodies only, without request lines or headers.
  std::atomic<std::size_t> bytes{0};
  http::testing::ScriptedServer server([&](const http::testing::RecordedRequest& req,
                                           http::testing::ScriptedConnection& conn) {
    bytes += req.body.size();
    // One body answers every call: it carries the token fields and the success flag together, so
    // the handler needs no routing by path.
    std::string body = R"({"success":true,"accessToken":"t","expireIn":7200,"nick":"n","robotUserId":"r"})";
    conn.send("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
    conn.keep_alive();
  });
  common::async::Runtime rt(2);
  dingtalk::DingtalkPluginDeps deps;
  deps.http_client = std::make_shared<http::HttpClient>();
  deps.host = server.url();
  dingtalk::DingtalkPlugin plugin(std::move(deps));
  PluginConfig config;
  config.credentials.client_id = "id";
  config.credentials.client_secret = "secret";
  auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(4);
  auto [ctx, crx] = common::async::Channel<ConfirmPair>::make(4);
  PluginCallbacks callbacks{tx, ctx, nullptr};
  // Runs before the loop, so the calls that set the plugin up are in neither the time nor the
  // counters.
  if (!rt.block_on(plugin.initialize(config, callbacks))) {
    state.SkipWithError("initialize failed");
    return;
  }
  const std::string reply(50'000, 'r');
  // Both are set again at the start of each iteration, so the counters after the loop describe the
  // last reply alone, not a sum over all of them.
  std::size_t calls_before = 0, bytes_before = 0;
  for (auto _ : state) {
    calls_before = server.request_count();
    bytes_before = bytes.load();
    auto id = rt.block_on(plugin.send_message("user:u", UnifiedOutgoingMessage{}));
    // Runs from 1000 to 49,000, which is 49 edits; the strict `<` leaves the full 50,000
    // characters to the final edit. The plugin is handed 1,225,000 characters in these edits and
    // 1,275,000 with the final one, for a reply of 50,000.
    for (std::size_t at = 1000; at < reply.size(); at += 1000) {
      UnifiedOutgoingMessage edit;
      edit.text = reply.substr(0, at);
      (void)rt.block_on(plugin.edit_message("user:u", *id, edit));
    }
    UnifiedOutgoingMessage final_edit;
    final_edit.text = reply;
    final_edit.buttons = ButtonRows{{ActionButton{"New", "session.new", std::nullopt}}};
    (void)rt.block_on(plugin.edit_message("user:u", *id, final_edit));
  }
  state.counters["calls"] = static_cast<double>(server.request_count() - calls_before);
  state.counters["bytes_sent"] = static_cast<double>(bytes.load() - bytes_before);
}
// Fixes the iteration count, so the library doesn't search for one by repeating whole replies.
BENCHMARK(BM_DingtalkFiftyKilobyteReplyIntoAnAiCard)
    ->Iterations(mirbex::bench::iterations(3))
    ->Unit(benchmark::kMillisecond);

}  // namespace
