#pragma once
// Helpers of the MCP client tests: coroutines run to their end, the fake
// stdio server of tests/fixtures, and server configurations.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <string>

#include "mirbex/engine_mcp/manager.hpp"

namespace mirbex::engine_mcp::testing {

template <class T>
T run_mcp(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return future.get();
}

inline std::string fake_server_script() {
  const char* root = std::getenv("MIRBEX_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") +
         "/components/mirbex-engine-mcp/tests/fixtures/fake_mcp_server.py";
}

inline McpServerConfig fake_server(const std::string& mode, const std::string& pid_file = {}) {
  McpServerConfig config;
  config.command = "python3";
  config.args = std::vector<std::string>{fake_server_script(), mode};
  if (!pid_file.empty()) config.args->push_back(pid_file);
  config.startup_timeout_ms = 20000;
  return config;
}

}  // namespace mirbex::engine_mcp::testing
