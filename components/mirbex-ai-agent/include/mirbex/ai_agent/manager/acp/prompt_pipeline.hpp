#pragma once
// The steps a prompt passes through before it goes to the agent. Each hook
// takes the text and returns the text to send, possibly with something put
// in front; hooks cannot fail. They run in order while the caller holds the
// session lock, may consume one-shot marks of the session, and queue no
// session change of their own.
//
//   PromptPipeline pipeline = PromptPipeline::standard();
//   PreSendContext context{session, params, skill_manager, runtime};
//   text = co_await pipeline.pre_send(context, std::move(text));

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/ai_agent/agent_runtime.hpp"
#include "mirbex/ai_agent/manager/acp/session_params.hpp"
#include "mirbex/ai_agent/manager/acp/session_state.hpp"
#include "mirbex/ai_agent/skill_manager.hpp"

namespace mirbex::ai_agent::manager::acp {

// What a hook may use, borrowed for one run of the pipeline. The session is
// held for writing by the caller.
struct PreSendContext {
  AcpSession& session;
  const AcpSessionParams& params;
  const std::shared_ptr<AcpSkillManager>& skill_manager;
  const AgentRuntime& runtime;
};

class PreSendHook {
 public:
  virtual ~PreSendHook() = default;
  virtual boost::asio::awaitable<std::string> pre_send(PreSendContext& context, std::string text) const = 0;
};

// On the first prompt of a session the agent created afresh: the assistant's
// rules and, unless the agent finds the skills in its own folders of the
// conversation's temporary workspace, the index of the conversation's skills.
class SessionNewPreludeHook final : public PreSendHook {
 public:
  boost::asio::awaitable<std::string> pre_send(PreSendContext& context, std::string text) const override;
};

// After a model switch the agent must be told about: a reminder naming the
// new model.
class ModelIdentityReminderHook final : public PreSendHook {
 public:
  boost::asio::awaitable<std::string> pre_send(PreSendContext& context, std::string text) const override;
};

// The text put before the prompt after a model switch the agent must be
// told about; `label` names the model.
std::string model_switch_reminder(std::string_view label);

struct PromptPipeline {
  std::vector<std::shared_ptr<const PreSendHook>> hooks;

  // The prelude, then the model reminder; since each puts its text in
  // front, a prompt both touch reads reminder, prelude, prompt.
  static PromptPipeline standard();

  // Each hook gets the text the one before it returned.
  boost::asio::awaitable<std::string> pre_send(PreSendContext& context, std::string text) const;
};

}  // namespace mirbex::ai_agent::manager::acp
