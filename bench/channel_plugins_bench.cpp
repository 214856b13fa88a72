// Hot paths of the WeCom and Weixin plugins: hashing and encrypting a file
// for the Weixin CDN (MB/s, in the pieces the plugin reads), the bytes a
// WeCom streamed reply writes as it grows to its limit, and reading a
// getupdates batch of 100 messages.

#include <benchmark/benchmark.h>

#include <string>

#include "mirbex/common/record_impl.hpp"
#include "plugins/wecom/types.hpp"
#include "plugins/weixin/cdn.hpp"
#include "plugins/weixin/types.hpp"

namespace {

using namespace mirbex::channel::plugins;

const std::string kKey = "0123456789abcdef";

// MD5 and AES-128-ECB over `range(0)` MiB in 1 MiB pieces, as a send does.
void BM_WeixinHashAndEncrypt(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string piece(std::size_t{1} << 20, 'x');
  for (auto _ : state) {
    weixin::Md5 md5;
    weixin::EcbCipher cipher(true, kKey);
    std::size_t out = 0;
    for (std::size_t done = 0; done < total; done += piece.size()) {
      md5.update(piece);
      out += cipher.update(piece).size();
    }
    out += cipher.finish()->size();
    benchmark::DoNotOptimize(md5.hex());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_WeixinHashAndEncrypt)->Arg(200)->Unit(benchmark::kMillisecond);

// A streamed reply edited in 100-byte steps up to the 4000-byte limit: every
// frame carries the whole text so far. Reports the bytes written per reply.
void BM_WecomStreamedReplyBytes(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    std::string text;
    for (int step = 0; step <= 40; ++step) {
      wecom::RespondStreamFrame frame;
      frame.headers.req_id = "cb-1";
      frame.body.stream = {"stream_1767000000000_1", step == 40, text};
      bytes += mirbex::common::record::write_text(frame).size();
      text.append(100, 'a');
      if (text.size() > 4000) text.resize(4000);
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes_per_reply"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WecomStreamedReplyBytes);

std::string batch_of_100() {
  std::string out = R"({"ret":0,"get_updates_buf":"cursor-abc","msgs":[)";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) out += ",";
    out += R"({"from_user_id":"wxid_user)" + std::to_string(i) + R"(","context_token":"ctx-)" +
           std::to_string(i) + R"(","msg_id":"m)" + std::to_string(i) +
           R"(","item_list":[{"type":1,"text_item":{"text":"hello there, a message of ordinary length"}}]})";
  }
  return out + "]}";
}

void BM_WeixinGetUpdatesBatch(benchmark::State& state) {
  const std::string text = batch_of_100();
  for (auto _ : state) {
    auto read = mirbex::common::record::read_text<weixin::GetUpdatesResponse>(text);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_WeixinGetUpdatesBatch);

}  // namespace
