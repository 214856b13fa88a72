// Pairing codes, authorised users, chat sessions and the channel agent
// settings, over the channel repository on a real database file.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "channel_fixture.hpp"
#include "mirbex/channel/channel_settings.hpp"
#include "mirbex/channel/pairing.hpp"
#include "mirbex/channel/session.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/db/repository/sqlite_client_preference.hpp"

namespace mirbex::channel {
namespace {

using testing::ChannelDb;
using testing::RecordingBus;
using testing::run_to_end;

// Drives the pairing service with a clock and a code source that the tests control: a test moves
// now_ or fills drawn_, calls the service through run_to_end, then reads the stored status from
// the repository and the announcements from the bus. Taking the events empties the bus, so a test
// drains it before the step it wants to observe. The session tests start many coroutines on one
// io_context so that a chat's first messages compete for a single creation. The settings tests
// compare stored JSON with its resolved form, first through plain functions and then through the
// preference repository.
class Pairing : public ::testing::Test {
 protected:
  Pairing() {
    service_ = std::make_unique<PairingService>(
        db_.repo(), bus_, [this] { return now_.load(); },
        [this]() -> ChannelResult<std::string> {
          // Scripted codes are used up front to back before the real generator takes over, so a
          // test that leaves drawn_ empty gets random codes.
          if (!drawn_.empty()) {
            auto next = drawn_.front();
            drawn_.erase(drawn_.begin());
            return next;
          }
          return generate_pairing_code();
        });
  }

  // A failed request is reported here and yields an empty string, so the calling test runs on with
  // a code that matches nothing it asked for.
  std::string request(const std::string& user, const std::string& platform = "telegram") {
    auto code = run_to_end(service_->request_pairing(user, platform, std::nullopt));
    EXPECT_TRUE(code) << code.error().display();
    return code ? *code : std::string();
  }
  // Reads the row past the service, so the look itself cannot expire or sweep a code. A failed
  // lookup also reads as "(gone)".
  std::string status_of(const std::string& code) {
    auto row = run_to_end(db_.repo()->get_pairing_by_code(code));
    return row && *row ? (*row)->status : std::string("(gone)");
  }

  ChannelDb db_;
  std::shared_ptr<RecordingBus> bus_ = std::make_shared<RecordingBus>();
  std::atomic<std::int64_t> now_{1'000'000'000'000};
  std::vector<std::string> drawn_;
  // Declared last so that it is destroyed first: its two callbacks read now_ and drawn_ through
  // this.
  std::unique_ptr<PairingService> service_;
};

TEST(PairingCode, SixDigitsWithLeadingZeros) {
  EXPECT_EQ(pairing_code_of(7), "000007");
  EXPECT_EQ(pairing_code_of(999'999), "999999");
  // One past the six-digit range wraps round: 1'000'007 gives the same code as 7.
  EXPECT_EQ(pairing_code_of(1'000'007), "000007");
  auto drawn = generate_pairing_code();
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->size(), 6u);
}

TEST_F(Pairing, ASecondRequestSupersedesTheFirstCodeOfThatUserOnly) {
  // Requested before the two telegram codes, so that both later requests would have the chance to
  // expire it if the platform were ignored.
  const auto other_platform = request("u1", "slack");
  const auto first = request("u1");
  const auto second = request("u1");
  EXPECT_EQ(status_of(first), "expired");
  EXPECT_EQ(status_of(second), "pending");
  EXPECT_EQ(status_of(other_platform), "pending");
  auto approved = run_to_end(service_->approve_pairing(first));
  ASSERT_FALSE(approved);
  // A superseded code is stored as "expired", yet approving it reports it as processed; the
  // "expired" error belongs to a code that was still pending when its time ran out.
  EXPECT_EQ(approved.error().display(), "Pairing code already processed: " + first);

  auto events = bus_->take();
  // One event for each of the three requests and none for the refused approval, so index 2 is the
  // second telegram request.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].name, "channel.pairing-requested");
  EXPECT_EQ(events[2].data["code"], second);
  EXPECT_FALSE(events[2].data.contains("display_name"));
}

TEST_F(Pairing, ADrawnCodeThatIsTakenIsDrawnAgain) {
  drawn_ = {"123456"};
  const auto taken = request("u1");
  ASSERT_EQ(taken, "123456");
  // A rejected code keeps its row, so its number remains taken although nobody can use it any
  // more.
  ASSERT_TRUE(run_to_end(service_->reject_pairing(taken)));
  // The first two draws collide with the rejected row and the third is free, so u2 ends up with
  // 654321.
  drawn_ = {"123456", "123456", "654321"};
  EXPECT_EQ(request("u2"), "654321");
  EXPECT_EQ(status_of("123456"), "rejected");

  // Only so many tries: a source that keeps drawing taken codes fails with
  // the conflict.
  drawn_ = std::vector<std::string>(kPairingCodeAttempts, "654321");
  // The list holds exactly kPairingCodeAttempts codes, all held by u2. One more try would find
  // drawn_ empty, fall through to the random generator and most likely succeed.
  auto refused = run_to_end(service_->request_pairing("u3", "telegram", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Duplicate record: Pairing code '654321' already exists");
}

TEST_F(Pairing, ApproveCreatesTheUserOnceAndAnnouncesIt) {
  auto code = run_to_end(service_->request_pairing("u1", "telegram", std::string("Ann"))).value();
  // Drops the event of the request, so that the next take holds the approval's alone.
  bus_->take();
  auto user = run_to_end(service_->approve_pairing(code));
  ASSERT_TRUE(user) << user.error().display();
  EXPECT_EQ(user->platform_user_id, "u1");
  EXPECT_EQ(user->display_name, "Ann");
  EXPECT_EQ(status_of(code), "approved");
  auto events = bus_->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "channel.user-authorized");
  EXPECT_EQ(events[0].data["id"], user->id);

  auto authorized = run_to_end(service_->is_user_authorized("u1", "telegram"));
  ASSERT_TRUE(authorized);
  // The result has two layers: the assertion above checks that the lookup worked, this one that it
  // found the user. An unknown user is a successful lookup with no id, as the slack case below
  // shows.
  EXPECT_EQ(*authorized, user->id);
  EXPECT_EQ(run_to_end(service_->is_user_authorized("u1", "slack")).value(), std::nullopt);

  auto twice = run_to_end(service_->approve_pairing(code));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), ChannelError::Kind::PairingCodeProcessed);
  EXPECT_TRUE(bus_->take().empty());

  // The same chat user asking again and approved again: the conflict, and the
  // code stays pending.
  auto again = request("u1");
  // Asking again is allowed for an authorised user; the conflict appears only when approval tries
  // to create the same user a second time.
  auto conflict = run_to_end(service_->approve_pairing(again));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().display(), "Duplicate record: User 'u1' on platform 'telegram' already exists");
  EXPECT_EQ(status_of(again), "pending");
}

TEST_F(Pairing, ACodeIsExpiredFromItsLastMillisecond) {
  const auto code = request("u1");
  // Codes are matched exactly: a leading space makes the code unknown, it is not trimmed.
  auto unknown = run_to_end(service_->approve_pairing(" " + code));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ChannelError::Kind::PairingCodeNotFound);
  // Exactly one lifetime after the request, so the limit itself already counts as expired.
  now_ += kPairingCodeLifetimeMs;
  auto expired = run_to_end(service_->approve_pairing(code));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().display(), "Pairing code expired: " + code);
  // No sweep or new request ran in between, so the refused approval itself must have stored the
  // new status.
  EXPECT_EQ(status_of(code), "expired");
}

TEST_F(Pairing, DecidedAndExpiredCodesGoAfterTheRetention) {
  const auto decided = request("u1");
  ASSERT_TRUE(run_to_end(service_->reject_pairing(decided)));
  const auto untouched = request("u2");
  // One millisecond short of the limit. The code rejected at the start must survive too, so its
  // retention also counts from the end of its lifetime and not from the decision.
  now_ += kPairingCodeLifetimeMs + kPairingRetentionMs - 1;
  EXPECT_EQ(run_to_end(service_->sweep_old_codes()).value(), 0u);
  now_ += 1;
  const auto fresh = request("u3");  // the sweep runs from a request
  EXPECT_EQ(status_of(decided), "(gone)");
  EXPECT_EQ(status_of(untouched), "(gone)");
  EXPECT_EQ(status_of(fresh), "pending");
}

// ---- sessions ----

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Session calls take the row id "user-1", not the platform's own id "u1".
    db::AssistantUserRow user{"user-1", "u1", "telegram", std::nullopt, 1, std::nullopt, std::nullopt};
    ASSERT_TRUE(run_to_end(db_.repo()->create_user(user)));
  }
  ChannelDb db_;
  SessionManager sessions_{db_.repo()};
};

TEST_F(Sessions, TwoFirstMessagesAtOnceMakeOneSession) {
  boost::asio::io_context io;
  // Sized before anything is spawned, because each completion handler keeps a reference to its
  // element; growing the vector would leave those dangling.
  std::vector<std::string> ids(32);
  for (auto& id : ids) {
    auto record = [&id](ChannelResult<db::AssistantSessionRow> row) { id = row ? row->id : "failed"; };
    boost::asio::co_spawn(
        io, sessions_.get_or_create_session("user-1", "chat-1", "mirbex", std::nullopt),
        [record](std::exception_ptr, ChannelResult<db::AssistantSessionRow> row) { record(std::move(row)); });
  }
  io.run();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  auto all = run_to_end(sessions_.get_active_sessions()).value();
  // Also rules out that every call failed, since 32 ids of "failed" would be equal to each other
  // as well.
  EXPECT_EQ(all.size(), 1u);
}

// Sessions of chats in memory, counted; the first creation waits until the
// test lets it go, so the chat's other first messages queue behind it.
class HeldCreationRepository final : public channel::testing::MemoryPluginRepository {
 public:
  R<std::optional<db::AssistantSessionRow>> touch_session_of_chat(std::string user_id,
                                                                  std::string chat_id) const override {
    ++touches;
    co_return find(user_id, chat_id);
  }
  R<db::AssistantSessionRow> get_or_create_session(std::string user_id, std::string chat_id,
                                                   db::AssistantSessionRow session) const override {
    // Only the first creation is held; a later one would pass straight through and show up in the
    // count.
    if (++creations == 1) {
      for (;;) {
        // The epoch is read before the flag, so a release that falls between the check and the
        // wait is not missed.
        const auto seen = released.epoch();
        if (let_go) break;
        co_await released.wait(seen);
      }
    }
    // Looked up again after the hold, as a row may have been added while this coroutine was
    // suspended.
    if (auto found = find(user_id, chat_id)) co_return *found;
    sessions.push_back(session);
    co_return session;
  }
  std::optional<db::AssistantSessionRow> find(const std::string& user_id, const std::string& chat_id) const {
    for (const auto& row : sessions) {
      if (row.user_id == user_id && row.chat_id == chat_id) return row;
    }
    return std::nullopt;
  }
  void let_go_now() {
    // Set before the notification, since a woken waiter checks the flag again and would otherwise
    // go back to waiting.
    let_go = true;
    released.notify_all();
  }
  // Mutable because the overridden repository methods are const but have to record what they did.
  mutable std::vector<db::AssistantSessionRow> sessions;
  mutable int touches = 0;
  mutable int creations = 0;
  bool let_go = false;
  mutable common::async::WaitSet released;
};

// The many first messages of a chat that a start takes up at once: one
// makes the session; the others, which found none and waited for the chat's
// lock behind it, find it as any later message does (a touch each, which the
// store groups), not one write each under the lock.
TEST(SessionCreation, FirstMessagesWaitingBehindACreationFindItsSession) {
  auto repo = std::make_shared<HeldCreationRepository>();
  SessionManager sessions(repo);
  boost::asio::io_context io;
  constexpr int kMessages = 20;
  std::vector<std::string> ids(kMessages);
  for (auto& id : ids) {
    boost::asio::co_spawn(io, sessions.get_or_create_session("user-1", "chat-1", "mirbex", std::nullopt),
                          [&id](std::exception_ptr, ChannelResult<db::AssistantSessionRow> row) {
                            id = row ? row->id : "failed";
                          });
  }
  // Runs what is ready and returns, leaving the first creation suspended; run() would wait for a
  // release that comes only afterwards.
  io.poll();
  // Every message found no session; the first creates it and is held.
  ASSERT_EQ(repo->creations, 1);
  ASSERT_EQ(repo->touches, kMessages);
  repo->let_go_now();
  io.run();
  EXPECT_EQ(repo->creations, 1);
  EXPECT_EQ(repo->sessions.size(), 1U);
  // With 20 messages that is 39: 20 first looks, then 19 second looks by those that waited. The
  // creator already has its session and does not look again.
  EXPECT_EQ(repo->touches, 2 * kMessages - 1);
  for (const auto& id : ids) EXPECT_EQ(id, repo->sessions.front().id);
  // A later message finds it by its touch alone.
  ASSERT_TRUE(run_to_end(sessions.get_or_create_session("user-1", "chat-1", "mirbex", std::nullopt)));
  EXPECT_EQ(repo->creations, 1);
  // One more look makes 40, while the creation count stays at 1.
  EXPECT_EQ(repo->touches, 2 * kMessages);
}

TEST_F(Sessions, AnExistingSessionKeepsItsAgentTypeUntilReset) {
  auto first = run_to_end(sessions_.get_or_create_session("user-1", "c", "mirbex", std::nullopt)).value();
  auto again = run_to_end(sessions_.get_or_create_session("user-1", "c", "acp", std::nullopt)).value();
  EXPECT_EQ(again.id, first.id);
  // The "acp" asked for is ignored because the chat already has a session; only the reset below
  // applies a new type, under a new id.
  EXPECT_EQ(again.agent_type, "mirbex");
  auto reset = run_to_end(sessions_.reset_session("user-1", "c", "acp", std::nullopt)).value();
  EXPECT_NE(reset.id, first.id);
  EXPECT_EQ(reset.agent_type, "acp");
  auto missing = run_to_end(sessions_.bind_conversation("nope", "conv"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Record not found: Session 'nope' not found");
}

TEST_F(Sessions, ClearAllCountsEverySessionAndRevokingAnUnknownUserSucceeds) {
  for (const char* chat : {"a", "b", "c"}) {
    ASSERT_TRUE(run_to_end(sessions_.get_or_create_session("user-1", chat, "mirbex", std::nullopt)));
  }
  EXPECT_EQ(run_to_end(sessions_.clear_all_sessions()).value(), 3u);
  EXPECT_TRUE(run_to_end(sessions_.get_active_sessions()).value().empty());

  EXPECT_TRUE(run_to_end(revoke_user(sessions_, *db_.repo(), "nobody")));
  // The clearing above left no session, so a new one is needed to show that revoking the user
  // removes it along with the user.
  ASSERT_TRUE(run_to_end(sessions_.get_or_create_session("user-1", "a", "mirbex", std::nullopt)));
  EXPECT_TRUE(run_to_end(revoke_user(sessions_, *db_.repo(), "user-1")));
  EXPECT_TRUE(run_to_end(db_.repo()->get_all_users()).value().empty());
  EXPECT_TRUE(run_to_end(sessions_.get_active_sessions()).value().empty());
}

// ---- settings ----

TEST(ChannelSettings, AgentSettingsInBothFormats) {
  using channel_settings::agent_config_of;
  using channel_settings::ResolvedAgentConfig;
  // A string agent_type decides, even an empty one, and a backend is kept only beside "acp".
  // Without one the backend decides: "gemini" becomes acp with that backend, while "nanobot" and
  // "remote" become agent types of their own. The number 5 counts as no agent_type, so that row
  // resolves to "remote"; unreadable JSON gives the default.
  const std::pair<const char*, ResolvedAgentConfig> cases[] = {
      {R"({"agent_type":"acp","backend":"claude"})", {"acp", "claude"}},
      {R"({"agent_type":"mirbex","backend":"claude"})", {"mirbex", std::nullopt}},
      {R"({"agent_type":"acp"})", {"acp", std::nullopt}},
      {R"({"agent_type":""})", {"", std::nullopt}},
      {R"({"backend":"tolv-cli"})", {"mirbex", std::nullopt}},
      {R"({"backend":"gemini"})", {"acp", "gemini"}},
      {R"({"backend":"nanobot"})", {"nanobot", std::nullopt}},
      {R"({"backend":""})", {"acp", ""}},
      {R"({})", {"mirbex", std::nullopt}},
      {R"(not json)", {"mirbex", std::nullopt}},
      {R"({"agent_type":5,"backend":"remote"})", {"remote", std::nullopt}},
  };
  for (const auto& [stored, expected] : cases) EXPECT_EQ(agent_config_of(stored), expected) << stored;
}

TEST(ChannelSettings, ModelSettings) {
  using channel_settings::model_config_of;
  using channel_settings::ResolvedModelConfig;
  EXPECT_EQ(model_config_of(R"({"id":"p","use_model":"m"})"), (ResolvedModelConfig{"p", "m", "m"}));
  // Without use_model the model is an empty string and the optional field stays unset; without an
  // id, as in the next case, there is no model setting at all.
  EXPECT_EQ(model_config_of(R"({"id":"p"})"), (ResolvedModelConfig{"p", "", std::nullopt}));
  EXPECT_EQ(model_config_of(R"({})"), std::nullopt);
  EXPECT_EQ(model_config_of("[1"), std::nullopt);
  const auto none = channel_settings::resolved_model_to_provider(std::nullopt);
  EXPECT_EQ(none, (channel_settings::ProviderWithModel{"", "", std::nullopt}));
}

TEST(ChannelSettings, ReadFromTheStoredPreferences) {
  ChannelDb db;
  auto prefs = std::make_shared<db::SqliteClientPreferenceRepository>(db.database(), std::nullopt);
  channel_settings::ChannelSettingsService service(prefs);
  EXPECT_EQ(run_to_end(service.get_agent_config(PluginType::Telegram)).value(),
            channel_settings::default_agent_config());
  EXPECT_EQ(run_to_end(service.get_model_config(PluginType::Telegram)).value(), std::nullopt);
  std::vector<std::pair<std::string, std::string>> stored = {
      {"assistant.telegram.agent", R"({"agent_type":"acp","backend":"claude"})"},
      {"assistant.telegram.defaultModel", R"({"id":"p","use_model":"m"})"}};
  ASSERT_TRUE(run_to_end(prefs->upsert_batch(stored)));
  // The same service object answered with the default before the write, so it must not keep an
  // earlier answer.
  EXPECT_EQ(run_to_end(service.get_agent_config(PluginType::Telegram)).value(),
            (channel_settings::ResolvedAgentConfig{"acp", "claude"}));
  EXPECT_EQ(run_to_end(service.get_model_config(PluginType::Telegram)).value()->provider_id, "p");
  // Only telegram keys were stored, so Slack still resolves to the default type.
  EXPECT_EQ(run_to_end(service.get_agent_config(PluginType::Slack)).value().agent_type, "mirbex");
}

}  // namespace
}  // namespace mirbex::channel
