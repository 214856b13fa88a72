// One exchange with the model: the request built from the engine state, the
// streamed answer relayed to the output sink, the token accounting and the
// assistant message.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "log.hpp"
#include "mirbex/common/async/let_woken_run.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/engine_agent/agent_engine.hpp"
#include "mirbex/engine_agent/compaction.hpp"
#include "mirbex/engine_agent/system_prompt.hpp"
#include "mirbex/engine_providers/provider.hpp"

namespace mirbex::engine_agent {

using engine_types::ContentBlock;
using engine_types::Message;
using engine_types::Role;
namespace block = engine_types::content_block;
namespace llm_event = engine_types::llm_event;

namespace provider_stream_detail {

// The estimate may exceed the provider's count by this much before the
// watermark switch is reported.
constexpr std::uint64_t kWatermarkNoticeMargin = 10000;

// What one answer collects while its stream runs.
struct AnswerState {
  std::string text;
  std::string thinking;
  std::optional<std::string> signature;
  std::vector<ContentBlock> tool_uses;
  engine_types::TokenUsage usage;
  engine_types::StopReason stop_reason = engine_types::StopReason::EndTurn;
};

// A run abandoned while the answer still streams (the caller's stop won a
// race) destroys the stream's frame. The tool calls already shown to the
// user then stay in the history, with the text before them, so that
// abort_current_turn can close each of them.
class AnnouncedCallsKeeper {
 public:
  AnnouncedCallsKeeper(std::vector<Message>& messages, const AnswerState& answer)
      : messages_(messages), answer_(answer) {}
  AnnouncedCallsKeeper(const AnnouncedCallsKeeper&) = delete;
  AnnouncedCallsKeeper& operator=(const AnnouncedCallsKeeper&) = delete;
  ~AnnouncedCallsKeeper() {
    if (settled_ || answer_.tool_uses.empty()) return;
    std::vector<ContentBlock> content;
    if (!answer_.text.empty()) content.emplace_back(block::Text{answer_.text});
    content.insert(content.end(), answer_.tool_uses.begin(), answer_.tool_uses.end());
    messages_.push_back(Message::now(Role::Assistant, std::move(content)));
  }
  // The stream ended: the answer is handled by the normal path.
  void settle() { settled_ = true; }

 private:
  std::vector<Message>& messages_;
  const AnswerState& answer_;
  bool settled_ = false;
};

// Lets what the output just woke run before the engine goes on. A consumer
// of the output (the turn's relay, which sends it to the clients) is woken
// behind the handler that runs the engine, on the same thread: an answer
// whose events all came in one read would otherwise reach it only at the
// engine's next wait, after the engine recorded the answer and saved the
// session, which takes longer the longer the conversation is.
boost::asio::awaitable<void> hand_over_output() { co_await common::async::let_woken_run(); }

}  // namespace provider_stream_detail

const std::vector<engine_types::ToolDef>& AgentEngine::request_tool_defs() const {
  // The registry is read-only once the engine runs, and the tools' names,
  // texts and schemas are fixed: the definitions change only with the plan
  // mode or a new registry.
  auto& offered = offered_tool_defs_;
  const std::pair<std::uint64_t, bool> state{tools_.generation(), plan_.active};
  if (offered.built_for == state) return offered.defs;
  auto defs = tools_.to_tool_defs();
  if (!plan_.active) {
    std::erase_if(defs, [](const engine_types::ToolDef& def) { return def.name == "ExitPlanMode"; });
  } else {
    std::erase_if(defs, [this](const engine_types::ToolDef& def) {
      if (def.name == "EnterPlanMode") return true;
      const auto tool = tools_.get(def.name);
      return !tool || tool->category() != engine_tools::ToolCategory::Info;
    });
  }
  offered.fingerprint = CacheBreakDetector::tools_fingerprint(defs);
  offered.defs = std::move(defs);
  offered.built_for = state;
  return offered.defs;
}

std::string AgentEngine::request_system_prompt() const {
  if (!plan_.active) return system_prompt_;
  std::string prompt;
  const auto reminder = plan_mode_text();
  prompt.reserve(system_prompt_.size() + 2 + reminder.size());
  prompt.append(system_prompt_).append("\n\n").append(reminder);
  return prompt;
}

boost::asio::awaitable<std::expected<StreamedAnswer, AgentError>> AgentEngine::request_and_stream() {
  using provider_stream_detail::AnswerState;

  engine_types::LlmRequest request;
  request.model = model_;
  request.system = request_system_prompt();
  request.tools = request_tool_defs();
  // (The tools' fingerprint was made with their definitions, not at every
  // request: they are the same request after request.)
  cache_detector_.record_request(request.system, offered_tool_defs_.fingerprint);
  request.messages = messages_;
  request.reasoning_effort = effort_;
  request.thinking = thinking_;
  request.max_tokens = max_tokens_;

  auto events = co_await provider_->stream(std::move(request));
  if (!events) co_return std::unexpected(AgentError::from_provider(std::move(events.error())));

  AnswerState answer;
  provider_stream_detail::AnnouncedCallsKeeper keeper(messages_, answer);
  // The answer's first output goes to its consumers before the engine
  // handles the events behind it; whatever followed it goes before the
  // engine records the answer. The events between come to the consumers
  // together.
  bool first_handed_over = false;
  bool output_held = false;  // output since the last hand-over
  while (auto event = co_await events->next()) {
    if (auto* failure = std::get_if<llm_event::Error>(&*event)) {
      keeper.settle();
      co_return std::unexpected(AgentError::api(std::move(failure->message)));
    }
    if (auto* text = std::get_if<llm_event::TextDelta>(&*event)) {
      output_->emit_text_delta(text->text, msg_id_);
      answer.text += text->text;
      output_held = true;
    } else if (auto* thinking_piece = std::get_if<llm_event::ThinkingDelta>(&*event)) {
      output_->emit_thinking(thinking_piece->text, msg_id_);
      answer.thinking += thinking_piece->text;
      output_held = true;
    } else if (auto* signature = std::get_if<llm_event::Signature>(&*event)) {
      answer.signature = std::move(signature->signature);
    } else if (auto* call = std::get_if<llm_event::ToolUse>(&*event)) {
      if (!common::trim_white_space(call->id).empty()) {
        logger()->debug("provider tool call received tool_use_id={} tool={}", call->id, call->name);
      } else {
        logger()->error("provider emitted tool call with empty tool_use_id tool={}", call->name);
      }
      output_->emit_tool_call(call->id, call->name, engine_tools::compact_input_text(call->input));
      answer.tool_uses.emplace_back(std::move(*call));
      output_held = true;
    } else if (auto* done = std::get_if<llm_event::Done>(&*event)) {
      answer.usage = done->usage;
      answer.stop_reason = done->stop_reason;
    }
    if (!output_->has_room()) {
      co_await output_->wait_for_room();
    } else if (output_held && !first_handed_over) {
      co_await provider_stream_detail::hand_over_output();
    } else {
      continue;
    }
    // The consumers ran meanwhile.
    first_handed_over = first_handed_over || output_held;
    output_held = false;
  }
  if (output_held) co_await provider_stream_detail::hand_over_output();
  keeper.settle();

  total_usage_ += answer.usage;
  const std::uint64_t reported = answer.usage.input_tokens;
  const std::uint64_t estimate = estimate_tokens_from_messages(messages_);
  last_input_tokens_ = std::max(reported, estimate);
  if (estimate > reported && estimate - reported > provider_stream_detail::kWatermarkNoticeMargin) {
    output_->emit_info(fmt::format("Token watermark override: provider={}, local_estimate={}, using={}",
                                   reported, estimate, last_input_tokens_));
  }
  report_cache_check(*output_,
                     cache_detector_.check_response(answer.usage.input_tokens, answer.usage.cache_read_tokens,
                                                    answer.usage.cache_creation_tokens),
                     compact_.cache_diagnostics);

  std::vector<ContentBlock> content;
  content.reserve(answer.tool_uses.size() + 2);
  if (!answer.thinking.empty() || answer.signature) {
    content.emplace_back(block::Thinking{std::move(answer.thinking), std::move(answer.signature)});
  }
  if (!answer.text.empty()) content.emplace_back(block::Text{answer.text});
  content.insert(content.end(), answer.tool_uses.begin(), answer.tool_uses.end());
  messages_.push_back(Message::now(Role::Assistant, std::move(content)));

  co_return StreamedAnswer{std::move(answer.text), answer.stop_reason, std::move(answer.tool_uses)};
}

}  // namespace mirbex::engine_agent
