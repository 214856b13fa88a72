#pragma once
// Runs the ACP client against the scripted agent of tests/fixtures.

#include <stdexcept>
#include <string>

#include "mirbex/ai_agent/protocol/acp.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/runtime/spawn.hpp"

namespace mirbex::ai_agent::testing {

using common::testing::run_to_end;

// Set by CMake, so that the tests run from any folder.
inline std::string fake_agent_script() { return MIRBEX_ACP_FAKE_AGENT; }

// The scripted agent in `mode`, with its three pipes.
inline runtime::spawn::Child start_fake_agent(const boost::asio::any_io_executor& executor,
                                              const std::string& mode) {
  auto child = runtime::spawn::Builder("python3")
                   .args({fake_agent_script(), mode})
                   .stdin_mode(runtime::spawn::Stdio::Pipe)
                   .stdout_mode(runtime::spawn::Stdio::Pipe)
                   .stderr_mode(runtime::spawn::Stdio::Pipe)
                   .spawn(executor);
  if (!child.has_value())
    throw std::runtime_error("cannot start the scripted agent: " + child.error().message());
  return std::move(*child);
}

}  // namespace mirbex::ai_agent::testing
