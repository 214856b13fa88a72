/*
 * Gives tests direct access to an engine's state through a struct of references, one for each
 * engine member it exposes. Nothing is copied: reading sees the live value, and assigning changes
 * the engine itself. Building the struct also marks the history as rewritten, so even a test that
 * only reads has that effect.
 */
#pragma once
// The state of an AgentEngine, for the tests of the engine: read it, and set
// it up as earlier runs or an owner would have left it.
//
//   internals(engine).messages = {...};      // a history to continue
//   internals(engine).last_input_tokens = 170000;
//   EXPECT_EQ(internals(engine).granted_tools, ...);

#include "mirbex/engine_agent/agent_engine.hpp"

namespace mirbex::engine_agent::testing {

// Must not outlive the engine it was built from. A copy of it refers to the same engine.
struct EngineInternals {
  // The mark set in the body is made once, at construction. Call internals(engine) again for
  // changes that follow a later save, rather than keeping one object.
  explicit EngineInternals(AgentEngine& engine)
      : max_turns(engine.max_turns_),
        cache_detector(engine.cache_detector_),
        provider(engine.provider_),
        tools(engine.tools_),
        messages(engine.messages_),
        system_prompt(engine.system_prompt_),
        model(engine.model_),
        msg_id(engine.msg_id_),
        sub_agent_tag(engine.sub_agent_tag_),
        granted_tools(engine.granted_tools_),
        compact(engine.compact_),
        plan(engine.plan_),
        commands(engine.commands_),
        compat(engine.compat_),
        hooks(engine.hooks_),
        session_manager(engine.session_manager_),
        session(engine.session_),
        effort(engine.effort_),
        thinking(engine.thinking_),
        confirmer(engine.confirmer_),
        output(engine.output_),
        total_usage(engine.total_usage_),
        approval_manager(engine.approval_manager_),
        protocol_writer(engine.protocol_writer_),
        quit_flag(engine.quit_flag_),
        last_input_tokens(engine.last_input_tokens_),
        compaction_failures(engine.compaction_failures_),
        plan_active_flag(engine.plan_active_flag_),
        max_tokens(engine.max_tokens_),
        grants_refused(engine.grants_refused_),
        toon(engine.toon_),
        compact_output(engine.compact_output_),
        approval_scope(engine.approval_scope_) {
    // Whatever a test changes through these, the next save writes whole.
    engine.history_rewritten();
  }

  // References are initialised in the order declared here, so a new member goes in the same place
  // in this list and in the constructor's.
  std::optional<std::uint64_t>& max_turns;
  CacheBreakDetector& cache_detector;
  // Refers to the engine's own pointer: assigning swaps the provider the engine holds, not the
  // object behind it. The other shared_ptr members work alike.
  std::shared_ptr<engine_providers::LlmProvider>& provider;
  engine_tools::ToolRegistry& tools;
  std::vector<engine_types::Message>& messages;
  std::string& system_prompt;
  std::string& model;
  std::string& msg_id;
  SubAgentTag& sub_agent_tag;
  std::vector<std::string>& granted_tools;
  engine_config::CompactConfig& compact;
  PlanState& plan;
  CommandRegistry& commands;
  engine_config::ProviderCompat& compat;
  std::optional<engine_config::HookEngine>& hooks;
  std::optional<SessionManager>& session_manager;
  std::optional<Session>& session;
  std::optional<std::string>& effort;
  engine_types::ThinkingSetting& thinking;
  ConfirmerHandle& confirmer;
  std::shared_ptr<OutputSink>& output;
  engine_types::TokenUsage& total_usage;
  std::shared_ptr<engine_protocol::ToolApprovalManager>& approval_manager;
  std::shared_ptr<engine_protocol::ProtocolEmitter>& protocol_writer;
  SharedFlag& quit_flag;
  std::uint64_t& last_input_tokens;
  std::uint32_t& compaction_failures;
  SharedFlag& plan_active_flag;
  std::uint32_t& max_tokens;
  bool& grants_refused;
  bool& toon;
  engine_config::CompactionLevel& compact_output;
  std::shared_ptr<ApprovalScope>& approval_scope;
};

// A reference taken from the temporary, such as internals(engine).messages, stays usable after it
// is gone, because it refers to the engine's member.
inline EngineInternals internals(AgentEngine& engine) { return EngineInternals(engine); }

}  // namespace mirbex::engine_agent::testing
