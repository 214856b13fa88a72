#pragma once
// The state of one built-in agent and its run entry.
//
// One engine serves one conversation for its whole life and is driven one
// user message at a time through `run`, which wraps the turn loop. Every
// operation but the constructors needs exclusive access, which the owner
// (the agent manager, or the spawner for a sub-agent) guarantees. The shared
// parts (the confirmer behind its mutex, the approval manager, the two
// shared flags, the output sink) are safe to use from several tasks.
//
// A caller may abandon a run at any suspension point (a stop signal or a
// deadline won the race); the engine stays usable with whatever history the
// loop appended by then, and the caller closes open tool calls with
// `abort_current_turn`.
//
// The state is private: owners hand the engine its wiring where it is built
// (AgentEngineWiring), drive it through the operations below and read what
// they need; the turn loop's parts (in several files) are its private
// members.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/engine_agent/approval.hpp"
#include "mirbex/engine_agent/cache_diagnostics.hpp"
#include "mirbex/engine_agent/commands.hpp"
#include "mirbex/engine_agent/confirm.hpp"
#include "mirbex/engine_agent/error.hpp"
#include "mirbex/engine_agent/output.hpp"
#include "mirbex/engine_agent/session.hpp"
#include "mirbex/engine_config/compact.hpp"
#include "mirbex/engine_config/compat.hpp"
#include "mirbex/engine_config/hooks.hpp"
#include "mirbex/engine_config/resolve.hpp"
#include "mirbex/engine_tools/tool.hpp"
#include "mirbex/engine_types/llm.hpp"
#include "mirbex/engine_types/message.hpp"
#include "mirbex/engine_types/skill_types.hpp"

namespace mirbex::engine_agent {

// The result of one run that ended normally.
struct AgentResult {
  std::string text;
  engine_types::TokenUsage usage;
  std::uint64_t turns = 0;
  engine_types::StopReason stop_reason = engine_types::StopReason::EndTurn;
};

using RunResult = std::expected<AgentResult, AgentError>;

// Plan mode: the tool grants saved on entry and the active switch.
struct PlanState {
  std::vector<std::string> saved_tools;
  bool active = false;
};

// What one answer of the model holds once its stream closed.
struct StreamedAnswer {
  std::string text;
  engine_types::StopReason stop_reason = engine_types::StopReason::EndTurn;
  std::vector<engine_types::ContentBlock> tool_uses;  // ToolUse blocks in arrival order
};

// What an owner hands the engine where it is built; each part may be left
// empty.
struct AgentEngineWiring {
  // Where the approval requests of the tool batches are written; required
  // once there is an approval manager.
  std::shared_ptr<engine_protocol::ProtocolEmitter> protocol_writer;
  std::shared_ptr<engine_protocol::ToolApprovalManager> approval_manager;
  // The plan mode's switch, shared with the plan-mode tools.
  SharedFlag plan_active_flag;
  // Tool grants carried by context modifiers are refused (a refusal holds
  // for every sub-agent too).
  bool grants_refused = false;
  // Where each tool batch's approval record is put for the tools that start
  // sub-agents (the Spawn tool reads it).
  std::shared_ptr<ApprovalScope> approval_scope;
  // The owner waits for the save that ends each run (session_saved(), or
  // save_line()) before it tells anyone the turn ended; a run then returns
  // as soon as that save is handed over, and the other saves return once
  // they last (in the session's journal) rather than once their files are
  // written.
  bool final_save_awaited = false;
  // The reasoning effort of every request (a sub-agent's own).
  std::optional<std::string> effort;
};

namespace testing {
struct EngineInternals;
}

class AgentEngine {
 public:
  static AgentEngine new_with_provider(std::shared_ptr<engine_providers::LlmProvider> provider,
                                       engine_config::Config config, engine_tools::ToolRegistry tools,
                                       std::shared_ptr<OutputSink> output, std::filesystem::path working_dir,
                                       AgentEngineWiring wiring = {});
  static AgentEngine resume_with_provider(std::shared_ptr<engine_providers::LlmProvider> provider,
                                          engine_config::Config config, engine_tools::ToolRegistry tools,
                                          std::shared_ptr<OutputSink> output, Session session,
                                          std::filesystem::path working_dir, AgentEngineWiring wiring = {});

  AgentEngine(AgentEngine&&) noexcept = default;
  AgentEngine& operator=(AgentEngine&&) noexcept = default;
  AgentEngine(const AgentEngine&) = delete;
  AgentEngine& operator=(const AgentEngine&) = delete;
  ~AgentEngine();

  // ---- driving the engine (its owner: the agent manager, or the spawner) ----

  // One user message: the turn loop inside the "agent_run" log span.
  boost::asio::awaitable<RunResult> run(std::string input, std::string msg_id);

  std::expected<void, SessionError> init_session(std::string provider_name, std::string working_dir,
                                                 std::optional<std::string> requested_id);
  // Failures go to the output sink; never fails towards the caller.
  void save_session();
  // The same from the turn loop: the text is made here, the files are
  // written on the blocking pool (fsync and the index lock shared with other
  // conversations never hold up this thread's other work).
  boost::asio::awaitable<void> save_session_off_thread();
  // The save that ends a run: handed to the blocking pool and, when the
  // owner waits for the run's saves itself (final_save_awaited), not
  // waited for here, so the run's result goes out while the disk syncs.
  boost::asio::awaitable<void> save_session_at_end();
  // Completes once every save handed over lasts (in the session's journal,
  // its files following), and reports the failures not yet reported.
  boost::asio::awaitable<void> session_saved();
  // Completes once the files of every save handed over are written too, and
  // reports their failures.
  boost::asio::awaitable<void> session_written();
  // The line the saves are written through, for an owner that waits for
  // them where the engine is not at hand.
  std::shared_ptr<SessionSaveLine> save_line() const { return save_line_; }
  // Closes the tool calls of a last assistant message with error results.
  void abort_current_turn(std::string_view reason);
  // Always UserAborted.
  AgentError end_as_quit();

  ParentApproval parent_approval() const;
  void inherit_approval(ParentApproval parent, SubAgentTag tag);
  void apply_context_modifiers(const std::vector<std::optional<engine_types::ContextModifier>>& modifiers);
  std::vector<std::pair<std::string, std::string>> slash_command_list() const;

  // ---- what an owner may read ----

  // Whether the owner waits for the save that ends each run (the wiring's
  // final_save_awaited).
  bool final_save_awaited() const { return final_save_awaited_; }

  const std::vector<engine_types::Message>& messages() const { return messages_; }
  // The session being written; none without session files.
  const std::optional<Session>& session() const { return session_; }
  const engine_types::TokenUsage& total_usage() const { return total_usage_; }
  // The input size of the latest request, which drives compaction.
  std::uint64_t last_input_tokens() const { return last_input_tokens_; }
  const std::string& model() const { return model_; }
  const engine_tools::ToolRegistry& tools() const { return tools_; }
  // The tools offered to the model in the current plan mode, in registration
  // order: every tool but "ExitPlanMode" outside plan mode, only the `info`
  // tools but "EnterPlanMode" inside it. Built again only when the plan mode
  // or the registry changed; valid until the next call.
  const std::vector<engine_types::ToolDef>& request_tool_defs() const;
  // The system prompt of the next request, the plan-mode reminder appended
  // while plan mode is on.
  std::string request_system_prompt() const;

 private:
  // The next save: a step holding the messages since the last one, or the
  // whole session after a change that is not an append (see
  // history_rewritten()).
  PreparedSave prepare_session_save();
  // Hands the save line the session as its files hold it, the base of the
  // first step.
  void seed_save_line();
  // The history changed other than by appending (compaction, a command, a
  // test's edit): the next save is whole.
  void history_rewritten() { saved_count_.reset(); }
  void report_session_save(const PreparedSaveResult& written);
  // Reports the outcomes of the saves that ended since the last report.
  void report_session_saves();
  // Tests reach the state through testing::EngineInternals (the engine's
  // test support).
  friend struct testing::EngineInternals;

  AgentEngine() = default;

  // ---- the turn loop and its parts (exclusive access for the whole await) ----
  boost::asio::awaitable<RunResult> run_inner(std::string input, std::string msg_id);
  // Runs the input as a slash command when it names one; none otherwise.
  boost::asio::awaitable<std::optional<RunResult>> handle_command(std::string input);
  // One request and its streamed answer; the assistant message is appended.
  boost::asio::awaitable<std::expected<StreamedAnswer, AgentError>> request_and_stream();
  // Automatic compaction of the history; failures are reported, not returned.
  // True when the history was replaced by a summary.
  boost::asio::awaitable<bool> run_compaction();

  std::optional<std::uint64_t> max_turns_;
  CacheBreakDetector cache_detector_;
  std::shared_ptr<engine_providers::LlmProvider> provider_;
  engine_tools::ToolRegistry tools_;
  std::vector<engine_types::Message> messages_;
  std::string system_prompt_;
  std::string model_;
  std::string msg_id_;
  SubAgentTag sub_agent_tag_;
  std::vector<std::string> granted_tools_;
  engine_config::CompactConfig compact_;
  PlanState plan_;
  CommandRegistry commands_;
  engine_config::ProviderCompat compat_;
  std::optional<engine_config::HookEngine> hooks_;
  std::optional<SessionManager> session_manager_;
  // The record that saves write. Its message list stays empty: the history
  // lives in `messages_`.
  std::optional<Session> session_;
  // The messages of `messages_` the save line holds, unchanged since they
  // were handed over; none when the next save must be whole. Every change
  // of `messages_` that is not an append calls history_rewritten().
  std::optional<std::size_t> saved_count_;
  std::string saved_file_;
  std::shared_ptr<SessionSaveLine> save_line_ = std::make_shared<SessionSaveLine>();
  bool final_save_awaited_ = false;
  std::optional<std::string> effort_;
  engine_types::ThinkingSetting thinking_;
  ConfirmerHandle confirmer_;
  std::shared_ptr<OutputSink> output_;
  engine_types::TokenUsage total_usage_;
  std::shared_ptr<engine_protocol::ToolApprovalManager> approval_manager_;
  std::shared_ptr<engine_protocol::ProtocolEmitter> protocol_writer_;
  SharedFlag quit_flag_;
  std::uint64_t last_input_tokens_ = 0;
  std::uint32_t compaction_failures_ = 0;
  SharedFlag plan_active_flag_;
  std::uint32_t max_tokens_ = 8192;
  bool grants_refused_ = false;
  bool toon_ = true;
  engine_config::CompactionLevel compact_output_ = engine_config::CompactionLevel::Off;
  // The approval record of the batch in progress, shared with the tools that
  // start sub-agents (set by the bootstrap; may be null).
  std::shared_ptr<ApprovalScope> approval_scope_;

  // The offered tool definitions as built for one registry generation and
  // plan-mode state (only the current state's are kept: plan mode changes
  // seldom, and the definitions of many tools are large).
  // Made together, so the fingerprint is always the offered list's.
  struct OfferedToolDefs {
    std::optional<std::pair<std::uint64_t, bool>> built_for;
    std::vector<engine_types::ToolDef> defs;
    std::uint64_t fingerprint = 0;  // CacheBreakDetector::tools_fingerprint(defs)
  };
  mutable OfferedToolDefs offered_tool_defs_;
};

}  // namespace mirbex::engine_agent
