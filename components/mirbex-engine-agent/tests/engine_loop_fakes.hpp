/*
 * Drives an AgentEngine in-process against scripted parts and records what it does. A test queues
 * replies on the provider, builds an engine through EngineParts, runs it, and then reads back the
 * requests the provider received and the events the sink logged. The parts are held by shared
 * pointers, so the test keeps its handles while the engine uses the same objects. The provider and
 * the sink each guard their state with a mutex, and their accessors return copies, so they can be
 * read while an engine is still running.
 */
#pragma once
// Small stand-ins for driving an AgentEngine in-process: a provider that
// hands back scripted answers, a sink that records every call in order, and
// a configurable tool.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/engine_agent/agent_engine.hpp"
#include "mirbex/engine_agent/testing/engine_internals.hpp"
#include "mirbex/engine_providers/provider.hpp"
#include "mirbex/engine_tools/tool.hpp"

using mirbex::engine_agent::testing::internals;

namespace mirbex::engine_agent::loop_testing {

using engine_providers::EventReceiver;
using engine_providers::EventSender;
using engine_providers::ProviderError;
using engine_types::LlmEvent;
using engine_types::LlmRequest;
namespace llm_event = engine_types::llm_event;

// One scripted answer: refused, or a list of events (fixed or made from the
// request), after which the stream closes unless it is held open.
struct FakeReply {
  // Takes precedence over the other fields: a refused reply returns this error and opens no
  // channel.
  std::optional<ProviderError> refuse;
  std::vector<LlmEvent> events;
  // When set, `events` is ignored. It runs after the provider's lock is released, so it may itself
  // call push() or requests().
  std::function<std::vector<LlmEvent>(const LlmRequest&)> make;
  // Keeps the sending end alive in the provider, so the receiver gets the listed events but sees
  // no end of stream while the provider exists.
  bool hold_open = false;
};

// Replies are used up in the order they were pushed; after that the repeated reply serves, and
// with neither the request is refused. One mutex guards the script, the recorded requests and the
// held senders.
class ScriptedProvider final : public engine_providers::LlmProvider {
 public:
  void push(FakeReply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  // The same reply for every request once the script ran out.
  void repeat(FakeReply reply) {
    std::lock_guard lock(mutex_);
    repeat_ = std::move(reply);
  }
  std::vector<LlmRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  boost::asio::awaitable<std::expected<EventReceiver, ProviderError>> stream(LlmRequest request) override {
    FakeReply reply;
    {
      // The lock ends with this block, before the first co_await: a std::mutex held across a
      // suspension could block other callers or be released on a different thread.
      std::lock_guard lock(mutex_);
      // Recorded before a reply is chosen, so refused requests appear in requests() too. It is a
      // copy because `make` still needs the request below.
      requests_.push_back(request);
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      } else if (repeat_) {
        // Copied rather than moved, so the next request finds the repeated reply intact.
        reply = *repeat_;
      } else {
        // A script that is too short surfaces as a connection error instead of a request that
        // hangs.
        reply.refuse = ProviderError::connection("no scripted reply");
      }
    }
    if (reply.refuse) co_return std::unexpected(*reply.refuse);
    auto events = reply.make ? reply.make(request) : reply.events;
    // The receiver is handed out only after the sends below, so nobody reads while they run.
    // Sizing the channel to the event count lets them finish without waiting for a reader, and the
    // extra one keeps the size above zero for an empty list: 0 events give 1, 3 events give 4.
    auto channel = engine_providers::make_event_channel(events.size() + 1);
    for (auto& event : events) co_await channel.sender.send(std::move(event));
    if (reply.hold_open) {
      std::lock_guard lock(mutex_);
      // Without this move the sender would be destroyed with the local channel when the coroutine
      // ends, which closes the stream.
      held_.push_back(std::move(channel.sender));
    }
    co_return std::move(channel.receiver);
  }

 private:
  mutable std::mutex mutex_;
  std::deque<FakeReply> replies_;
  std::optional<FakeReply> repeat_;
  std::vector<LlmRequest> requests_;
  std::vector<EventSender> held_;
};

inline LlmEvent text_event(std::string text) { return llm_event::TextDelta{std::move(text)}; }
inline LlmEvent call_event(std::string id, std::string name, Json input = Json::object()) {
  return llm_event::ToolUse{std::move(id), std::move(name), std::move(input), std::nullopt};
}
// Only the first two usage counters can be set; the others stay zero, so done_event(10, 5) carries
// {10, 5, 0, 0}.
inline LlmEvent done_event(std::uint64_t input_tokens, std::uint64_t output_tokens,
                           engine_types::StopReason reason = engine_types::StopReason::EndTurn) {
  return llm_event::Done{{input_tokens, output_tokens, 0, 0}, reason};
}
// Leaves the other fields at their defaults, so the stream closes after the events; a caller can
// still set `hold_open` on the result before pushing it.
inline FakeReply reply_of(std::vector<LlmEvent> events) {
  FakeReply reply;
  reply.events = std::move(events);
  return reply;
}

// Every call in order, as short texts: "start:m1", "text:hi", "thinking:..",
// "call:id:name:{json}", "result:id:name:error|ok:content", "info:..",
// "error:..".
class EventLogSink final : public OutputSink {
 public:
  void emit_text_delta(std::string_view text, std::string_view) override { add("text:" + std::string(text)); }
  void emit_thinking(std::string_view text, std::string_view) override {
    add("thinking:" + std::string(text));
  }
  void emit_tool_call(std::string_view id, std::string_view name, std::string_view input) override {
    add("call:" + std::string(id) + ":" + std::string(name) + ":" + std::string(input));
  }
  void emit_tool_result(std::string_view id, std::string_view name, bool is_error,
                        std::string_view content) override {
    // The id comes before the outcome, so with_prefix("result:c1:") finds the results of one call.
    // Without the last colon it would also match "c10".
    add("result:" + std::string(id) + ":" + std::string(name) + ":" + (is_error ? "error:" : "ok:") +
        std::string(content));
  }
  void emit_stream_start(std::string_view msg_id) override { add("start:" + std::string(msg_id)); }
  void emit_stream_end() override { add("end"); }
  void emit_error(std::string_view message) override { add("error:" + std::string(message)); }
  void emit_info(std::string_view message) override { add("info:" + std::string(message)); }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The events that begin with `prefix`.
  std::vector<std::string> with_prefix(std::string_view prefix) const {
    std::vector<std::string> found;
    // Walks a copy taken under the lock, so events added meanwhile neither disturb the loop nor
    // show up in the answer.
    for (auto& event : events()) {
      if (event.starts_with(prefix)) found.push_back(event);
    }
    return found;
  }

 private:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// A tool that answers "ran {name} {input}", or runs a hook of the test.
class FakeTool final : public engine_tools::Tool {
 public:
  FakeTool(std::string name, engine_tools::ToolCategory category)
      : name_(std::move(name)), category_(category) {}

  std::string name() const override { return name_; }
  std::string description() const override { return "the " + name_ + " tool"; }
  Json input_schema() const override { return Json{{"type", "object"}}; }
  bool is_concurrency_safe(const Json&) const override { return false; }
  engine_tools::ToolCategory category() const override { return category_; }
  // The input is ignored: whatever the test stored in `modifier` applies to each call of this
  // tool.
  std::optional<engine_types::ContextModifier> context_modifier_for(const Json&) const override {
    return modifier;
  }
  // The hook runs before the wait, so a test can learn from `on_execute` that the call has begun
  // and then set `block_until` to let it finish. With an empty object as input, a tool named Read
  // answers "ran Read {}".
  boost::asio::awaitable<engine_tools::ToolOutput> execute(Json input) const override {
    if (on_execute) on_execute();
    if (block_until) co_await block_until->wait();
    co_return engine_tools::ToolOutput::success("ran " + name_ + " " + input.dump());
  }

  std::optional<engine_types::ContextModifier> modifier;
  std::function<void()> on_execute;
  std::shared_ptr<common::async::Event> block_until;  // the call waits for it when set

 private:
  std::string name_;
  engine_tools::ToolCategory category_;
};

inline engine_config::Config test_config() {
  engine_config::Config config;
  config.model = "test-model";
  config.system_prompt = "You are a test.";
  // Sessions stay off by default; make_with_session() turns them on and points them at a folder of
  // the test.
  config.session.enabled = false;
  return config;
}

// What an engine under test is made of: a scripted provider, a recording
// sink and two tools.
// Answers yes to every confirmation prompt, so no test reads the process's
// standard input.
class AnswersYes final : public ConfirmTerminal {
 public:
  bool write_prompt(std::string_view) override { return true; }
  std::optional<std::string> read_line() override { return "y\n"; }
};

// Engines made from the same EngineParts share one script, one event log and the same two tools,
// so a test that wants separate records needs separate parts.
struct EngineParts {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<EventLogSink> sink = std::make_shared<EventLogSink>();
  std::shared_ptr<FakeTool> read = std::make_shared<FakeTool>("Read", engine_tools::ToolCategory::Info);
  std::shared_ptr<FakeTool> write = std::make_shared<FakeTool>("Write", engine_tools::ToolCategory::Edit);

  AgentEngine make(engine_config::Config config = test_config(), AgentEngineWiring wiring = {}) {
    // The registry is new for each engine, but it holds the shared tools, so a hook set on `read`
    // or `write` after make() still takes effect.
    engine_tools::ToolRegistry registry;
    registry.register_tool(read);
    registry.register_tool(write);
    auto engine = AgentEngine::new_with_provider(provider, std::move(config), std::move(registry), sink,
                                                 "/tmp", std::move(wiring));
    // Swapped in before the engine is returned, so no turn can prompt on the real terminal first.
    internals(engine).confirmer->confirmer.set_terminal(std::make_shared<AnswersYes>());
    return engine;
  }
  // An engine whose sessions live in `folder`, with session "s1" started.
  AgentEngine make_with_session(const std::filesystem::path& folder,
                                engine_config::Config config = test_config(), AgentEngineWiring wiring = {}) {
    // Set after the caller's config is taken, so it overrides the `false` from test_config().
    config.session.enabled = true;
    config.session.directory = folder.string();
    auto engine = make(std::move(config), std::move(wiring));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return an engine. A failed start is reported and the test goes on.
    EXPECT_TRUE(engine.init_session("anthropic", "/tmp", "s1").has_value());
    return engine;
  }
};

}  // namespace mirbex::engine_agent::loop_testing
