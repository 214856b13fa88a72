#pragma once
// Helpers of the MCP client tests: coroutines run to their end, the fake
// stdio server of tests/fixtures, and server configurations.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/engine_mcp/manager.hpp"

namespace mirbex::engine_mcp::testing {

template <class T>
T run_mcp(boost::asio::awaitable<T> work) {
  return mirbex::common::testing::run_to_end(std::move(work));
}

// Set by CMake, so that the tests run from any folder.
inline std::string fake_server_script() { return MIRBEX_MCP_FAKE_SERVER; }

inline McpServerConfig fake_server(const std::string& mode, const std::string& pid_file = {}) {
  McpServerConfig config;
  config.command = "python3";
  config.args = std::vector<std::string>{fake_server_script(), mode};
  if (!pid_file.empty()) config.args->push_back(pid_file);
  config.startup_timeout_ms = 20000;
  return config;
}

}  // namespace mirbex::engine_mcp::testing
