#pragma once
// Small tools, a scripted terminal and a recording protocol writer for the
// tests of tool-call execution.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/engine_agent/confirm.hpp"
#include "mirbex/engine_agent/tool_calls.hpp"
#include "mirbex/engine_protocol/protocol_event.hpp"
#include "mirbex/engine_tools/tool.hpp"

namespace mirbex::engine_agent::tool_call_fakes {

using engine_protocol::ToolCategory;
using engine_tools::ToolOutput;
using Json = nlohmann::json;

// The inputs of every call, in the order the calls started.
struct CallLog {
  std::vector<std::string> started;  // "name:input"
  void add(const std::string& name, const Json& input) { started.push_back(name + ":" + input.dump()); }
};

// A tool whose every answer and property is set by the test.
class ScriptedTool : public engine_tools::Tool {
 public:
  ScriptedTool(std::string name, std::shared_ptr<CallLog> log)
      : name_(std::move(name)), log_(std::move(log)) {}

  std::string name() const override { return name_; }
  std::string description() const override { return "scripted"; }
  Json input_schema() const override { return schema; }
  bool is_concurrency_safe(const Json&) const override { return safe; }
  boost::asio::awaitable<ToolOutput> execute(Json input) const override {
    if (log_) log_->add(name_, input);
    if (delay) {
      // Sleeps; a cancelled run ends the call with operation_aborted.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return output;
  }
  std::optional<engine_types::ContextModifier> context_modifier_for(const Json&) const override {
    return modifier;
  }
  std::optional<engine_config::HooksConfig> skill_hooks_for(const Json&) const override { return hooks; }
  std::size_t max_result_size() const override { return limit; }
  ToolCategory category() const override { return own_category; }
  bool runs_commands(const Json&) const override { return commands; }
  bool is_deferred() const override { return deferred; }

  ToolOutput output = ToolOutput::success("ok");
  std::optional<engine_types::ContextModifier> modifier;
  std::optional<engine_config::HooksConfig> hooks;
  Json schema = Json::object();
  std::optional<std::chrono::milliseconds> delay;
  std::size_t limit = 50000;
  ToolCategory own_category = ToolCategory::Info;
  bool safe = false;
  bool commands = false;
  bool deferred = false;

 private:
  std::string name_;
  std::shared_ptr<CallLog> log_;
};

// Calls of this tool wait for one another: each one waits until `expected`
// calls are in flight at once (or a generous deadline passes), so only
// calls that really run at the same time finish together. The last to arrive
// finishes first.
class OverlapTool : public engine_tools::Tool {
 public:
  struct State {
    int expected = 0;
    int in_flight = 0;
    int most_in_flight = 0;
    std::vector<boost::asio::steady_timer*> waiting;
    std::vector<std::string> finished;  // the "n" inputs in finishing order
  };

  OverlapTool(std::string name, std::shared_ptr<State> state)
      : name_(std::move(name)), state_(std::move(state)) {}

  std::string name() const override { return name_; }
  std::string description() const override { return "waits for its siblings"; }
  Json input_schema() const override { return Json::object(); }
  bool is_concurrency_safe(const Json&) const override { return true; }
  ToolCategory category() const override { return ToolCategory::Info; }
  boost::asio::awaitable<ToolOutput> execute(Json input) const override {
    const auto state = state_;
    ++state->in_flight;
    state->most_in_flight = std::max(state->most_in_flight, state->in_flight);
    if (state->in_flight < state->expected) {
      // The last sibling to come cancels the wait; the limit only bounds a
      // failure (siblings that never overlap).
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(60));
      state->waiting.push_back(&timer);
      boost::system::error_code ec;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      std::erase(state->waiting, &timer);
    } else {
      for (auto* timer : state->waiting) timer->cancel();
    }
    --state->in_flight;
    const std::string n = input.value("n", std::string());
    state->finished.push_back(n);
    co_return ToolOutput::success("result " + n);
  }

 private:
  std::string name_;
  std::shared_ptr<State> state_;
};

// Answers the confirmation prompts from a script and keeps the prompts.
class ScriptedTerminal final : public ConfirmTerminal {
 public:
  explicit ScriptedTerminal(std::deque<std::optional<std::string>> answers) : answers_(std::move(answers)) {}
  bool write_prompt(std::string_view text) override {
    prompts.emplace_back(text);
    return writable;
  }
  std::optional<std::string> read_line() override {
    if (answers_.empty()) return std::nullopt;
    auto next = std::move(answers_.front());
    answers_.pop_front();
    return next;
  }

  std::vector<std::string> prompts;
  bool writable = true;

 private:
  std::deque<std::optional<std::string>> answers_;
};

class RecordingEmitter final : public engine_protocol::ProtocolEmitter {
 public:
  std::error_code emit(const engine_protocol::ProtocolEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    return {};
  }
  std::vector<engine_protocol::ProtocolEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  template <class Event>
  std::vector<Event> of() const {
    std::vector<Event> out;
    for (const auto& event : events()) {
      if (const auto* e = std::get_if<Event>(&event)) out.push_back(*e);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<engine_protocol::ProtocolEvent> events_;
};

inline engine_types::ContentBlock tool_use(std::string id, std::string name, Json input = Json::object()) {
  return engine_types::content_block::ToolUse{std::move(id), std::move(name), std::move(input), std::nullopt};
}

inline const engine_types::content_block::ToolResult& result_of(const engine_types::ContentBlock& block) {
  return std::get<engine_types::content_block::ToolResult>(block);
}

inline ConfirmerHandle make_confirmer(bool auto_approve, std::vector<std::string> allowed,
                                      std::shared_ptr<ConfirmTerminal> terminal) {
  ToolConfirmer confirmer(auto_approve, std::move(allowed));
  confirmer.set_terminal(std::move(terminal));
  return std::make_shared<LockedConfirmer>(std::move(confirmer));
}

}  // namespace mirbex::engine_agent::tool_call_fakes
