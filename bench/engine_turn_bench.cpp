// The agent engine's own cost per turn with a 2,000-message history and 300
// tools, and the memory an idle engine holds with that history.
//
// - EngineTurn/InProcess: `AgentEngine::run` (the real turn loop) against a
//   provider in the same process that answers at once (one text piece and
//   the end), so the time is the engine's alone: the turn loop's checks,
//   building the request, reading the stream, appending the answer. The
//   history is reset to its 2,000 messages before every turn, outside the
//   timing, so every request carries 2,001 messages (the history and the
//   turn's input: counter request_messages) and 300 tools.
// - EngineTurn/OverHttp: the same against the loopback stand-in LLM through
//   the real OpenAI-format client: adds writing the 2,000 messages as JSON
//   and moving them over loopback, the stand-in's own reading included.
// - RequestParts: what a turn builds before it calls the provider: the tool
//   definitions of 300 tools (ToolDefs300 builds them from the registry, as
//   the engine does once per registry and plan-mode state;
//   OfferedToolDefs300 copies the engine's kept ones into a request, as
//   every turn does), the copy of the history into the request, the token
//   estimate and the micro-compaction check.
// - IdleEngineMemory: heap bytes and resident memory held by an engine built
//   with that history and those tools, idle after one turn (one iteration).
// Counters: allocs_per_turn (every heap allocation of the process during the
// timed part, divided by the turns), heap bytes and RSS in KiB.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/engine_agent/agent_engine.hpp"
#include "mirbex/engine_agent/compaction.hpp"
#include "mirbex/engine_agent/testing/engine_internals.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/engine_providers/factory.hpp"

using mirbex::engine_agent::testing::internals;

namespace {
std::atomic<std::uint64_t> turn_bench_allocations{0};
std::atomic<std::int64_t> turn_bench_live_bytes{0};
}  // namespace

// Counts every heap allocation of the program and the bytes held.
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  turn_bench_allocations.fetch_add(1, std::memory_order_relaxed);
  turn_bench_live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                                  std::memory_order_relaxed);
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  turn_bench_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                                  std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace bench_engine_turn {

namespace asio = boost::asio;
namespace cb = mirbex::engine_types::content_block;
namespace ea = mirbex::engine_agent;
namespace ep = mirbex::engine_providers;
using mirbex::Json;
using mirbex::engine_types::Message;
using mirbex::engine_types::Role;

constexpr std::size_t history_messages = 2000;
constexpr std::size_t tool_count = 300;

// A tool with a realistic definition that is never called.
class IdleBenchTool final : public mirbex::engine_tools::Tool {
 public:
  explicit IdleBenchTool(std::size_t n) : name_("bench_tool_" + std::to_string(n)) {}
  std::string name() const override { return name_; }
  std::string description() const override {
    return "Reads or changes one part of the bench project: " + name_ +
           ". Give the path relative to the workspace and, for a change, the new text. The tool answers with "
           "the result as text, and with an error text when the path cannot be used.";
  }
  Json input_schema() const override {
    return Json{
        {"type", "object"},
        {"properties", Json{{"path", Json{{"type", "string"}, {"description", "Path in the workspace"}}},
                            {"text", Json{{"type", "string"}, {"description", "New text"}}},
                            {"offset", Json{{"type", "integer"}, {"minimum", 0}}},
                            {"limit", Json{{"type", "integer"}, {"minimum", 1}}},
                            {"recursive", Json{{"type", "boolean"}}}}},
        {"required", Json::array({"path"})}};
  }
  bool is_concurrency_safe(const Json&) const override { return true; }
  asio::awaitable<mirbex::engine_tools::ToolOutput> execute(Json) const override {
    co_return mirbex::engine_tools::ToolOutput::success("ok");
  }
  mirbex::engine_tools::ToolCategory category() const override {
    return mirbex::engine_tools::ToolCategory::Info;
  }

 private:
  std::string name_;
};

mirbex::engine_tools::ToolRegistry bench_tools() {
  mirbex::engine_tools::ToolRegistry tools;
  for (std::size_t i = 0; i < tool_count; ++i) tools.register_tool(std::make_shared<IdleBenchTool>(i));
  return tools;
}

// 500 rounds of: a user request, an assistant answer with a tool call, the
// tool's result (1 KB), and the assistant's reply: about 1.2 MB of text.
std::vector<Message> bench_history() {
  std::vector<Message> out;
  out.reserve(history_messages);
  const std::string result_text(1000, 'r');
  for (std::size_t i = 0; out.size() < history_messages; ++i) {
    const std::string id = "call_" + std::to_string(i);
    out.push_back(Message{Role::User,
                          {cb::Text{"Please look at part " + std::to_string(i) +
                                    " of the project and tell me what it does; keep the answer short."}},
                          mirbex::common::UtcTime::now()});
    out.push_back(Message{
        Role::Assistant,
        {cb::Text{"I will read the file first to see what it holds."},
         cb::ToolUse{id, "bench_tool_" + std::to_string(i % tool_count),
                     Json{{"path", "src/part_" + std::to_string(i) + ".cpp"}, {"limit", 200}}, std::nullopt}},
        mirbex::common::UtcTime::now()});
    out.push_back(
        Message{Role::User, {cb::ToolResult{id, result_text, false}}, mirbex::common::UtcTime::now()});
    out.push_back(Message{Role::Assistant,
                          {cb::Text{"The file defines the parser of part " + std::to_string(i) +
                                    ": it reads tokens, builds a tree and reports errors with their line. "
                                    "Nothing in it looks wrong."}},
                          mirbex::common::UtcTime::now()});
  }
  return out;
}

// The size of the last request an instant provider got.
std::atomic<std::size_t> last_request_messages{0};
std::atomic<std::size_t> last_request_tools{0};

// Answers every request at once with one text piece and the end.
class InstantBenchProvider final : public ep::LlmProvider {
 public:
  asio::awaitable<std::expected<ep::EventReceiver, ep::ProviderError>> stream(
      ep::LlmRequest request) override {
    last_request_messages.store(request.messages.size(), std::memory_order_relaxed);
    last_request_tools.store(request.tools.size(), std::memory_order_relaxed);
    auto channel = ep::make_event_channel();
    // Named first: GCC 12 rule 1 (task.hpp).
    ep::LlmEvent text = mirbex::engine_types::llm_event::TextDelta{"Done."};
    ep::LlmEvent done = mirbex::engine_types::llm_event::Done{
        mirbex::engine_types::TokenUsage{90000, 10, 0, 0}, mirbex::engine_types::StopReason::EndTurn};
    co_await channel.sender.send(std::move(text));
    co_await channel.sender.send(std::move(done));
    co_return std::move(channel.receiver);
  }
};

long bench_rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

mirbex::engine_config::Config bench_config(mirbex::engine_config::Config config) {
  config.session.enabled = false;
  config.tools.auto_approve = true;
  // A window the history fits in (about 300,000 estimated tokens), so that
  // no turn compacts.
  config.compact.context_window = 1000000;
  return config;
}

void run_turns(benchmark::State& state, std::shared_ptr<ep::LlmProvider> provider,
               mirbex::engine_config::Config config) {
  mirbex::common::async::Runtime runtime(1);
  last_request_messages.store(0);
  last_request_tools.store(0);
  auto output = std::make_shared<ea::NullSink>();
  auto engine =
      ea::AgentEngine::new_with_provider(std::move(provider), bench_config(std::move(config)), bench_tools(),
                                         output, std::filesystem::temp_directory_path());
  const auto history = bench_history();
  // One turn first: the loop must be there for the figures to mean anything.
  internals(engine).messages = history;
  auto first = runtime.block_on(engine.run("warm up", "msg-warm"));
  if (!first) {
    state.SkipWithError(("the turn did not run: " + first.error().display()).c_str());
    return;
  }
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    internals(engine).messages = history;
    const auto before = turn_bench_allocations.load();
    state.ResumeTiming();
    auto result = runtime.block_on(engine.run("What does part 7 do?", "msg-bench"));
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    allocations += turn_bench_allocations.load() - before;
    state.ResumeTiming();
  }
  state.counters["allocs_per_turn"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  // Only the provider in this process sees its requests.
  if (last_request_messages.load() > 0) {
    state.counters["request_messages"] = static_cast<double>(last_request_messages.load());
    state.counters["request_tools"] = static_cast<double>(last_request_tools.load());
  }
}

void BM_EngineTurnInProcess(benchmark::State& state) {
  mirbex::engine_config::Config config;
  config.model = "bench-model";
  run_turns(state, std::make_shared<InstantBenchProvider>(), std::move(config));
}
BENCHMARK(BM_EngineTurnInProcess)->Name("EngineTurn/InProcess")->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EngineTurnOverHttp(benchmark::State& state) {
  ea::testing::StandInLlm llm;
  llm.set_recording(false);
  llm.set_fallback(ea::testing::ScriptedReply::text_reply("Done.", {90000, 10, 0, 0}));
  auto http = std::make_shared<mirbex::http::HttpClient>();
  auto config = llm.config(mirbex::engine_config::ProviderKind::OpenAI, "bench-model");
  auto provider = ep::create_provider(config, http);
  run_turns(state, std::move(provider), std::move(config));
}
BENCHMARK(BM_EngineTurnOverHttp)->Name("EngineTurn/OverHttp")->Unit(benchmark::kMicrosecond)->UseRealTime();

// The parts of a request a turn builds, each alone: `part` runs once per
// iteration.
template <class Part>
void run_request_part(benchmark::State& state, const Part& part) {
  const auto before = turn_bench_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(part());
  state.counters["allocs_per_turn"] = benchmark::Counter(
      static_cast<double>(turn_bench_allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_ToolDefs(benchmark::State& state) {
  const auto tools = bench_tools();
  run_request_part(state, [&] { return tools.to_tool_defs(); });
}
BENCHMARK(BM_ToolDefs)->Name("RequestParts/ToolDefs300")->Unit(benchmark::kMicrosecond);

void BM_OfferedToolDefs(benchmark::State& state) {
  mirbex::engine_config::Config config;
  config.model = "bench-model";
  const auto engine = ea::AgentEngine::new_with_provider(std::make_shared<InstantBenchProvider>(),
                                                         bench_config(std::move(config)), bench_tools(),
                                                         nullptr, std::filesystem::temp_directory_path());
  run_request_part(state, [&] {
    mirbex::engine_types::LlmRequest request;
    request.tools = engine.request_tool_defs();
    return request;
  });
}
BENCHMARK(BM_OfferedToolDefs)->Name("RequestParts/OfferedToolDefs300")->Unit(benchmark::kMicrosecond);

void BM_HistoryCopy(benchmark::State& state) {
  const auto history = bench_history();
  run_request_part(state, [&] {
    mirbex::engine_types::LlmRequest request;
    request.messages = history;
    return request;
  });
}
BENCHMARK(BM_HistoryCopy)->Name("RequestParts/HistoryCopy2000")->Unit(benchmark::kMicrosecond);

void BM_TokenEstimate(benchmark::State& state) {
  const auto history = bench_history();
  run_request_part(state, [&] { return ea::estimate_tokens_from_messages(history); });
}
BENCHMARK(BM_TokenEstimate)->Name("RequestParts/TokenEstimate2000")->Unit(benchmark::kMicrosecond);

void BM_MicrocompactCheck(benchmark::State& state) {
  const auto history = bench_history();
  mirbex::engine_config::CompactConfig compact;
  compact.compactable_tools.push_back("bench_tool_1");  // some results are eligible
  run_request_part(state, [&] { return ea::should_microcompact(history, compact, 130000); });
}
BENCHMARK(BM_MicrocompactCheck)->Name("RequestParts/MicrocompactCheck2000")->Unit(benchmark::kMicrosecond);

// Heap and resident memory of an idle engine holding the history and tools.
void BM_IdleEngineMemory(benchmark::State& state) {
  mirbex::common::async::Runtime runtime(1);
  for (auto _ : state) {
    malloc_trim(0);
    const long rss_before = bench_rss_kib();
    const std::int64_t heap_before = turn_bench_live_bytes.load();
    auto history = bench_history();
    const std::int64_t history_bytes = turn_bench_live_bytes.load() - heap_before;
    mirbex::engine_config::Config config;
    config.model = "bench-model";
    auto engine = ea::AgentEngine::new_with_provider(
        std::make_shared<InstantBenchProvider>(), bench_config(std::move(config)), bench_tools(),
        std::make_shared<ea::NullSink>(), std::filesystem::temp_directory_path());
    internals(engine).messages = std::move(history);
    // Idle between turns: after one turn, with what a turn leaves behind
    // (the offered tool definitions, the question and its answer).
    auto turn = runtime.block_on(engine.run("What does part 7 do?", "msg-idle"));
    benchmark::DoNotOptimize(turn);
    const std::int64_t heap_after = turn_bench_live_bytes.load();
    const long rss_after = bench_rss_kib();
    state.counters["engine_heap_KiB"] = static_cast<double>(heap_after - heap_before) / 1024.0;
    state.counters["history_heap_KiB"] = static_cast<double>(history_bytes) / 1024.0;
    state.counters["rss_growth_KiB"] = static_cast<double>(rss_after - rss_before);
    state.counters["process_rss_KiB"] = static_cast<double>(rss_after);
  }
}
BENCHMARK(BM_IdleEngineMemory)->Name("IdleEngineMemory")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace bench_engine_turn
