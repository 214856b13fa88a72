#pragma once
// What a test's stand-in for an ACP agent task has no session for: switching
// its mode or model is refused, and it names the "custom" backend. A
// stand-in derives from this instead of IAcpAgentTask and overrides only
// what its test looks at.

#include <expected>
#include <string>

#include "mirbex/ai_agent/agent_instance.hpp"

namespace mirbex::ai_agent::testing {

class AcpTaskStandIn : public IAcpAgentTask {
 public:
  boost::asio::awaitable<std::expected<void, AgentError>> set_mode(std::string) override {
    co_return std::unexpected(AgentError::internal("the stand-in switches no modes"));
  }
  boost::asio::awaitable<std::expected<Json, AgentError>> apply_confirmed_model_selection(std::string) override {
    co_return std::unexpected(AgentError::internal("the stand-in switches no models"));
  }
  std::string backend() const override { return "custom"; }
};

}  // namespace mirbex::ai_agent::testing
