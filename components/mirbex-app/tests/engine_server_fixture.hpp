#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <string_view>

#include "conversation_e2e.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"

namespace mirbex::app::testing::e2e {

// The set-up the built-in engine's roads share: the real server in a folder
// of its own, an "anthropic" provider on the stand-in model service and a
// "/ws" client. A fixture calls start_with_engine_provider() from its SetUp.
class EngineServerTest : public ::testing::Test {
 protected:
  explicit EngineServerTest(std::string_view folder) : tmp(folder), server(tmp.path) {}
  void start_with_engine_provider() {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_NO_FATAL_FAILURE(server.start());
    provider = server.add_provider("anthropic", llm.base_url());
    events = std::make_unique<EventSocket>(server.port(), CoreServer::token_of());
    ASSERT_TRUE(events->upgraded());
  }

  common::testing::TempDir tmp;
  engine_agent::testing::StandInLlm llm;
  CoreServer server;
  std::string provider;
  std::unique_ptr<EventSocket> events;
};

}  // namespace mirbex::app::testing::e2e
