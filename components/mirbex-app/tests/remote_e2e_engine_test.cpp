// A first remote conversation with the built-in engine, as a new user has
// it on the real server: remote control turned on against a relay of our
// own, a workspace allowed, a phone paired; the phone lists its sessions,
// the assistants and the models, creates a session with a first message and
// follows the reply on its subscription. The model service is the engine's
// loopback stand-in.

#include <gtest/gtest.h>
#include <signal.h>

#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "remote_e2e.hpp"

namespace remote_e2e_engine_tests {

using namespace mirbex::app::testing::remote;
using mirbex::Json;
using mirbex::common::testing::wait_until;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;

class RemoteEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_NO_FATAL_FAILURE(server.start());
    ASSERT_NO_FATAL_FAILURE(enable_remote(server));
    device = pair_phone(server, phone);
    ASSERT_FALSE(device.empty());
  }

  mirbex::common::testing::TempDir tmp{"mirbex-remote-e2e-engine"};
  StandInLlm llm;
  RemoteRelay relay{tmp.path / "relay"};
  CoreServer server{tmp.path, relay.server_env()};
  PhoneRoad& phone = *relay.phone;
  std::string device;
};

TEST_F(RemoteEngine, APairedPhoneIsGreetedAndListsNoSessions) {
  const Json hello = phone.read([](PhoneRoad& r) { return r.hello_answer; });
  EXPECT_EQ(hello["ok"], true) << hello.dump();
  EXPECT_EQ(hello["r"]["desktop_name"], "Desk") << hello.dump();
  const Json listed = result_of(phone.call("session.list", {{"limit", 20}}));
  EXPECT_EQ(listed["items"], Json::array()) << listed.dump();
  EXPECT_EQ(listed["has_more"], false) << listed.dump();
  EXPECT_EQ(device_item(server, device)["connected"], true);
}

}  // namespace remote_e2e_engine_tests
