// The provider clients' stream readers and request builders, without the
// network: a recorded OpenAI-compatible stream and an Anthropic-format stream
// of N text deltas fed in pieces of 1 byte, 1 KB and 64 KB; 50,000 Bedrock
// event-stream frames in one buffer of about 8 MB; and the request body of 2,000
// messages with 300 tools. Counters: events per second (items_per_second) and
// heap allocations per event; the /N arguments show the cost growing
// linearly with the stream.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "mirbex/common/base64.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/engine_providers/anthropic_shared.hpp"
#include "mirbex/engine_providers/bedrock.hpp"
#include "mirbex/engine_providers/openai.hpp"

namespace {
std::atomic<std::uint64_t> bench_allocations{0};
}  // namespace

// Counts every heap allocation of the program.
void* operator new(std::size_t size) {
  bench_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace bench_providers {

namespace ep = mirbex::engine_providers;
using mirbex::Json;

std::string openai_recording(int deltas) {
  std::string s;
  for (int i = 0; i < deltas; ++i)
    s += "data: "
         "{\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{"
         "\"content\":\"word " +
         std::to_string(i) + " \xC3\xA9\"},\"finish_reason\":null}]}\n\n";
  s += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":10,"
       "\"completion_tokens\":20000}}\n\ndata: [DONE]\n\n";
  return s;
}

std::string anthropic_recording(int deltas) {
  std::string s = "event: message_start\ndata: {\"message\":{\"usage\":{\"input_tokens\":10}}}\n\n";
  for (int i = 0; i < deltas; ++i)
    s +=
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
        "\"text_delta\",\"text\":\"word " +
        std::to_string(i) + " \xC3\xA9\"}}\n\n";
  s += "event: message_delta\ndata: "
       "{\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":9}}\n\n";
  return s;
}

template <class Feed>
void run_stream(benchmark::State& state, const std::string& recording, Feed feed) {
  const auto piece = static_cast<std::size_t>(state.range(0));
  std::uint64_t events = 0;
  std::uint64_t allocations = 0;
  std::vector<mirbex::engine_types::LlmEvent> out;
  for (auto _ : state) {
    const auto before = bench_allocations.load(std::memory_order_relaxed);
    std::size_t n = 0;
    for (std::size_t at = 0; at < recording.size(); at += piece) {
      out.clear();
      feed(std::string_view(recording).substr(at, piece), out);
      n += out.size();
    }
    allocations += bench_allocations.load(std::memory_order_relaxed) - before;
    events += n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.counters["allocs_per_event"] = events ? double(allocations) / double(events) : 0.0;
  state.counters["bytes"] = double(recording.size());
}

void BM_OpenAiStream(benchmark::State& state) {
  const std::string recording = openai_recording(static_cast<int>(state.range(1)));
  std::optional<ep::openai::SseReader> reader;  // a new one for each pass, once the last read "[DONE]"
  run_stream(state, recording,
             [&reader](std::string_view bytes, std::vector<mirbex::engine_types::LlmEvent>& out) {
               if (!reader || reader->done()) reader.emplace(false);
               reader->feed(bytes, out);
             });
}

void BM_AnthropicStream(benchmark::State& state) {
  const std::string recording = anthropic_recording(static_cast<int>(state.range(1)));
  ep::anthropic_shared::SseReader reader;
  run_stream(state, recording,
             [&reader](std::string_view bytes, std::vector<mirbex::engine_types::LlmEvent>& out) {
               reader.feed(bytes, out);
             });
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string bedrock_recording(int frames) {
  const std::string headers = std::string("\x0b:event-type\x07\x00\x05", 15) + "chunk";
  std::string s;
  for (int i = 0; i < frames; ++i) {
    const std::string event =
        "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
        "\"text\":\"w" +
        std::to_string(i) + "\"}}";
    const std::string payload = "{\"bytes\":\"" + mirbex::common::base64::encode(event) + "\"}";
    s += be32(static_cast<std::uint32_t>(16 + headers.size() + payload.size())) +
         be32(static_cast<std::uint32_t>(headers.size())) + be32(0) + headers + payload + be32(0);
  }
  return s;
}

void BM_BedrockFrames(benchmark::State& state) {
  const std::string recording = bedrock_recording(static_cast<int>(state.range(1)));
  std::optional<ep::AwsEventStreamReader> reader;
  run_stream(state, recording,
             [&reader, &recording](std::string_view bytes, std::vector<mirbex::engine_types::LlmEvent>& out) {
               if (bytes.data() == recording.data()) reader.emplace();  // a new pass
               (void)reader->feed(bytes, out);
             });
}

mirbex::engine_types::LlmRequest big_request(int messages, int tools) {
  namespace cb = mirbex::engine_types::content_block;
  using mirbex::engine_types::Role;
  mirbex::engine_types::LlmRequest req;
  req.model = "model";
  req.system = std::string(2000, 's');
  req.max_tokens = 4096;
  for (int i = 0; i < messages; ++i) {
    if (i % 2 == 0)
      req.messages.push_back(
          {Role::User, {cb::Text{"question " + std::to_string(i) + std::string(200, 'q')}}, {}});
    else
      req.messages.push_back({Role::Assistant,
                              {cb::Text{"answer " + std::string(300, 'a')},
                               cb::ToolUse{"id" + std::to_string(i), "Read",
                                           Json{{"path", "/x/" + std::to_string(i)}}, std::nullopt}},
                              {}});
  }
  for (int i = 0; i < tools; ++i)
    req.tools.push_back(
        {"tool" + std::to_string(i), std::string(300, 'd'),
         Json{{"type", "object"},
              {"properties", Json{{"path", Json{{"type", "string"}, {"description", "a path"}}},
                                  {"limit", Json{{"type", "integer"}}}}},
              {"required", Json::array({"path"})}},
         i % 10 == 0});
  return req;
}

void BM_BuildAnthropicRequest(benchmark::State& state) {
  const auto req = big_request(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  mirbex::engine_config::ProviderCompat compat;
  for (auto _ : state) {
    auto body = ep::anthropic_shared::build_common_body(req, compat, true, false);
    auto text = mirbex::common::json::to_text(body);
    benchmark::DoNotOptimize(text);
  }
}

void BM_BuildOpenAiRequest(benchmark::State& state) {
  const auto req = big_request(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  ep::OpenAIProvider provider("k", "http://127.0.0.1", {}, nullptr);
  for (auto _ : state) {
    auto text = mirbex::common::json::to_text(provider.build_body(req));
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_OpenAiStream)
    ->ArgsProduct({{1, 1024, 65536}, {20000}})
    ->Args({65536, 5000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnthropicStream)
    ->ArgsProduct({{1, 1024, 65536}, {20000}})
    ->Args({65536, 5000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BedrockFrames)
    ->Args({1 << 30, 50000})
    ->Args({1 << 30, 12500})
    ->Args({65536, 50000})
    ->Args({65536, 12500})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAnthropicRequest)->Args({2000, 300})->Args({500, 75})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildOpenAiRequest)->Args({2000, 300})->Args({500, 75})->Unit(benchmark::kMillisecond);

}  // namespace bench_providers
