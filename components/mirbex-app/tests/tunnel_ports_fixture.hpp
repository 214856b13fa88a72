#pragma once
// The tests' fixture over the remote ports of the application
// (tunnel_ports_setup.hpp): set up before each test, closed after it, with a
// stored conversation, a claimed Commit and the stored messages one call
// away.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/common/testing/wait.hpp"
#include "tunnel_ports_setup.hpp"

namespace mirbex::app::tunnel_adapters::testing {

class PortsFixture : public ::testing::Test, public PortsSetup {
 protected:
  void SetUp() override {
    auto failed = open("test-turns");
    ASSERT_FALSE(failed) << *failed;
  }

  void TearDown() override { close(); }

  // A stored conversation.
  void store(const std::string& id, const std::string& extra = "{}", const std::string& user = kUser,
             const std::string& type = "mirbex", std::int64_t updated_at = 1) {
    db::ConversationRow row;
    row.id = id;
    row.user_id = user;
    row.name = "conversation " + id;
    row.type = type;
    row.extra = extra;
    row.created_at = 1;
    row.updated_at = updated_at;
    row.status = common::ConversationStatus::Finished;
    auto made = run(rows->create(row));
    ASSERT_TRUE(made) << made.error().to_string();
  }

  // The Commit of a call of device `device` under key `key` (0: a key of
  // its own), claimed now.
  mirbex::tunnel::rpc::Commit claim(std::uint8_t device, std::uint8_t key = 0, std::uint8_t digest = 1) {
    if (key == 0) key = ++fresh_keys;
    Claim begun = begin_claim(device, key, digest);
    EXPECT_TRUE(begun.claimed);
    return std::move(begun.commit);
  }

  // The visible stored messages of a conversation, oldest first.
  std::vector<db::MessageRow> stored_messages(const std::string& id) {
    auto page = run(rows->get_messages_before(id, std::nullopt, 200));
    EXPECT_TRUE(page) << page.error().to_string();
    return page ? page->items : std::vector<db::MessageRow>{};
  }

  // Waits (60 s at most, as a failure bound) until no turn holds `id`.
  bool wait_free(const std::string& id) {
    return common::testing::wait_until([&] { return !state->active_turn_id_for(id); });
  }

  std::uint8_t fresh_keys = 100;
};

}  // namespace mirbex::app::tunnel_adapters::testing
