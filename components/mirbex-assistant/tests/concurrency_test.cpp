// Writes that race: creates of one id, a delete and an update of one
// assistant, a delete whose client leaves, and the write gate at shutdown.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>

#include "assistant_fixture.hpp"
#include "mirbex/common/testing/wait.hpp"

using namespace mirbex::assistant;
using namespace assistant_testing;
using namespace std::chrono_literals;

namespace {

class Races : public AssistantTest {
 protected:
  void SetUp() override {
    AssistantTest::SetUp();
    uploads = dir.path / "uploads";
    write_file(uploads / "first.png", png_bytes());
    write_file(uploads / "second.jpg", jpeg_bytes());
    AvatarSources sources;
    sources.upload_dirs.push_back(uploads);
    start(nullptr, sources);
    serve();
  }

  // Sends the requests at once from threads of their own; their replies in order.
  std::vector<Reply> at_once(std::vector<std::pair<std::string, std::string>> targets_and_bodies,
                             std::vector<std::string> methods) {
    std::latch go(static_cast<std::ptrdiff_t>(methods.size()));
    std::vector<std::future<Reply>> replies;
    for (std::size_t i = 0; i < methods.size(); ++i) {
      replies.push_back(std::async(std::launch::async, [&, i] {
        go.arrive_and_wait();
        return request(methods[i], targets_and_bodies[i].first, targets_and_bodies[i].second);
      }));
    }
    std::vector<Reply> out;
    for (auto& reply : replies) out.push_back(reply.get());
    return out;
  }

  std::filesystem::path uploads;
};

TEST_F(Races, OfTwoCreatesOfOneIdOneWinsAndOnlyItsAvatarIsWritten) {
  for (int round = 0; round < 8; ++round) {
    const std::string id = "race-" + std::to_string(round);
    const auto body = [&](const char* file) {
      return R"({"id":")" + id + R"(","name":"n","preset_agent_type":"codex","avatar":")" +
             (uploads / file).string() + "\"}";
    };
    const auto replies = at_once(
        {{"/api/assistants", body("first.png")}, {"/api/assistants", body("second.jpg")}}, {"POST", "POST"});
    const int won = replies[0].status == 201 ? 0 : 1;
    ASSERT_EQ(replies[won].status, 201) << replies[won].body;
    ASSERT_EQ(replies[1 - won].status, 409) << replies[1 - won].body;
    EXPECT_NE(replies[1 - won].body.find("Assistant with id '" + id + "' already exists"), std::string::npos);
    const bool png = won == 0;
    EXPECT_EQ(std::filesystem::exists(avatars() / (id + ".png")), png) << round;
    EXPECT_EQ(std::filesystem::exists(avatars() / (id + ".jpg")), !png) << round;
    EXPECT_EQ(text("SELECT avatar FROM assistants WHERE id = ?", id),
              (avatars() / (id + (png ? ".png" : ".jpg"))).string());
  }
}

TEST_F(Races, TwoSpellingsOfOneNewIdNeverBothExist) {
  for (int round = 0; round < 8; ++round) {
    const std::string lower = "twin-" + std::to_string(round);
    const std::string upper = "TWIN-" + std::to_string(round);
    const auto replies =
        at_once({{"/api/assistants", R"({"id":")" + lower + R"(","name":"n","preset_agent_type":"codex"})"},
                 {"/api/assistants", R"({"id":")" + upper + R"(","name":"n","preset_agent_type":"codex"})"}},
                {"POST", "POST"});
    EXPECT_EQ((replies[0].status == 201) + (replies[1].status == 201), 1)
        << replies[0].body << replies[1].body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM assistants WHERE lower(id) = ?", lower), 1);
  }
}

TEST_F(Races, ADeleteRacingAnUpdateNeverLeavesTheAssistantToReturn) {
  for (int round = 0; round < 10; ++round) {
    const std::string id = "gone-" + std::to_string(round);
    create_ok(R"({"id":")" + id + R"(","name":"n","preset_agent_type":"codex"})");
    const auto replies =
        at_once({{"/api/assistants/" + id, R"({"name":"renamed","preset_agent_type":"gemini"})"},
                 {"/api/assistants/" + id, ""},
                 {"/api/assistants/" + id + "/state", R"({"enabled":false})"}},
                {"PUT", "DELETE", "PATCH"});
    EXPECT_EQ(replies[1].status, 200) << replies[1].body;
    for (const int i : {0, 2})
      EXPECT_TRUE(replies[i].status == 200 || replies[i].status == 404) << replies[i].body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM assistants WHERE id = ?", id), 0);
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM assistant_definitions WHERE assistant_key = ? AND deleted_at IS NULL",
              id),
        0);
  }
  // Nothing comes back at the next start.
  start();
  for (int round = 0; round < 10; ++round)
    EXPECT_FALSE(run(service->get("gone-" + std::to_string(round)))) << round;
}

TEST_F(Races, ADeleteWhoseClientLeavesStillFinishes) {
  create_ok(R"({"id":"leaving","name":"n","preset_agent_type":"codex"})");
  write_file(rules() / "leaving.md", "x");
  // Another connection holds the write lock, so the delete waits in its own task.
  DatabaseWriteLock lock(dir.path / "mirbex-backend.db");
  {
    mirbex::http::testing::Connection client(port);
    client.write_raw(
        "DELETE /api/assistants/leaving HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    // The delete runs in its own task, holding the write gate and its id
    // against marketplace work, and waits for the database.
    EXPECT_TRUE(mirbex::common::testing::wait_until([&] {
      return service->write_gate()->shared_holders() == 1 && service->is_market_work_in_progress("leaving");
    }));
  }  // the client goes away while the delete waits
  lock.release();
  EXPECT_TRUE(
      mirbex::common::testing::wait_until([&] { return service->write_gate()->shared_holders() == 0; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistants WHERE id = 'leaving'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_definitions WHERE assistant_key = 'leaving' AND deleted_at "
                  "IS NULL"),
            0);
  EXPECT_FALSE(std::filesystem::exists(rules() / "leaving.md"));
  EXPECT_FALSE(service->is_market_work_in_progress("leaving"));
}

TEST_F(Races, ASecondDeleteOfOneIdWaitsForTheFirstAndFindsNothingLeft) {
  create_ok(R"({"id":"twice","name":"n","preset_agent_type":"codex"})");
  // Either delete may take the id first: the one that does waits for the
  // database while it holds the id, and the other waits for the id.
  DatabaseWriteLock lock(dir.path / "mirbex-backend.db");
  std::array<std::future<Reply>, 2> deletes;
  for (auto& reply : deletes)
    reply = std::async(std::launch::async, [&] { return request("DELETE", "/api/assistants/twice"); });
  // Both run (each holds the write gate), one of them past the id's lock
  // (its hold against marketplace work taken) and the other waiting there.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] {
    return service->write_gate()->shared_holders() == 2 && service->id_lock_users("twice") == 2 &&
           service->is_market_work_in_progress("twice");
  }));
  for (auto& reply : deletes) EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
  lock.release();
  std::array<Reply, 2> replies = {deletes[0].get(), deletes[1].get()};
  const std::size_t first = replies[0].status == 200 ? 0 : 1;
  EXPECT_EQ(replies[first].status, 200) << replies[first].body;
  // The other found nothing left; not "install_in_progress": a delete is no
  // marketplace work.
  const Reply& second = replies[1 - first];
  EXPECT_EQ(second.status, 404) << second.body;
  EXPECT_NE(second.body.find("assistant 'twice' not found"), std::string::npos) << second.body;
  EXPECT_EQ(service->id_lock_users("twice"), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistants WHERE id = 'twice'"), 0);
}

TEST(WriteGate, ShutdownWaitsForTheWritesInFlightWithinItsLimit) {
  mirbex::common::async::Runtime rt(2);
  WriteGate gate;
  auto hold = rt.block_on(gate.lock_shared());
  EXPECT_EQ(gate.shared_holders(), 1u);
  EXPECT_FALSE(rt.block_on(gate.drain_within(50ms)));
  // While shutdown waits, a new write waits behind it.
  std::atomic<bool> second_in{false};
  auto draining = std::async(std::launch::async, [&] { return rt.block_on(gate.drain_within(60s)); });
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return gate.exclusive_waiters() == 1; }));
  auto second = std::async(std::launch::async, [&] {
    auto later = rt.block_on(gate.lock_shared());
    second_in = true;
  });
  std::this_thread::yield();
  EXPECT_FALSE(second_in.load());
  hold = WriteGate::SharedHold();
  EXPECT_TRUE(draining.get());
  second.get();
  EXPECT_TRUE(second_in.load());
  EXPECT_EQ(gate.shared_holders(), 0u);
}

}  // namespace
