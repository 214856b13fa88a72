// The service frame: shared slots and hooks across copies, identifiers, the
// team marker, the refusals of retired and held conversations, and the
// list-changed announcement.

#include "conversation_fixture.hpp"
#include "mirbex/conversation/cron_port.hpp"
#include "mirbex/db/repository/sqlite_market.hpp"

namespace conversation_testing {
namespace {

using namespace mirbex;
using conversation::ConversationError;
using conversation::ConversationService;

// A port whose every operation does nothing and succeeds.
class StandInCron final : public conversation::ICronService {
 public:
  boost::asio::awaitable<conversation::CronCommandResult> create_job(
      std::string, const conversation::CronCreateParams&) override {
    co_return conversation::CronCommandResult{true, {}};
  }
  boost::asio::awaitable<conversation::CronCommandResult> update_job(
      std::string, const conversation::CronUpdateParams&) override {
    co_return conversation::CronCommandResult{true, {}};
  }
  boost::asio::awaitable<conversation::CronCommandResult> list_jobs(std::string) override {
    co_return conversation::CronCommandResult{true, {}};
  }
  boost::asio::awaitable<conversation::CronCommandResult> delete_job(std::string, std::string) override {
    co_return conversation::CronCommandResult{true, {}};
  }
};

class NoteDelete final : public common::OnConversationDelete {
 public:
  boost::asio::awaitable<void> on_conversation_deleted(std::string) override { co_return; }
};

class ServiceFrameTest : public ConversationTest {};

TEST_F(ServiceFrameTest, CopiesShareSlotsAndHooksSeparateInstancesDoNot) {
  const ConversationService early_copy = *service;
  const ConversationService late_copy = *service;
  auto cron = std::make_shared<StandInCron>();
  auto hook = std::make_shared<NoteDelete>();
  EXPECT_EQ(early_copy.current_cron_service(), nullptr);
  EXPECT_TRUE(late_copy.cron_port()->fulfil(cron));
  EXPECT_TRUE(late_copy.late_delete_hooks()->fulfil(late_hooks({hook, hook})));  // twice is twice
  EXPECT_EQ(early_copy.current_cron_service(), cron);
  EXPECT_EQ(service->current_cron_service(), cron);
  EXPECT_EQ(early_copy.delete_hooks().size(), 2U);
  // The promises are kept once, for every copy: a second keep changes
  // nothing.
  auto second = std::make_shared<StandInCron>();
  EXPECT_FALSE(early_copy.cron_port()->fulfil(second));
  EXPECT_FALSE(early_copy.late_delete_hooks()->fulfil(late_hooks({hook})));
  EXPECT_FALSE(service->cron_port()->fulfil(nullptr));
  EXPECT_EQ(late_copy.current_cron_service(), cron);
  EXPECT_EQ(late_copy.delete_hooks().size(), 2U);

  conversation::ConversationServiceDeps own = deps;
  own.runtime_state = nullptr;
  const ConversationService separate(std::move(own));
  EXPECT_TRUE(separate.delete_hooks().empty());
  EXPECT_NE(separate.runtime_state(), service->runtime_state());
  EXPECT_EQ(late_copy.runtime_state(), state);
  EXPECT_EQ(late_copy.work_dir(), dir.path.string());
}

TEST_F(ServiceFrameTest, IdentifiersAndTheTeamMarker) {
  const std::string turn = ConversationService::mint_turn_id();
  EXPECT_EQ(turn.size(), 13U);
  EXPECT_TRUE(turn.starts_with("turn_"));
  EXPECT_EQ(turn.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_NE(ConversationService::mint_turn_id(), turn);
  EXPECT_EQ(ConversationService::mint_msg_id().size(), 8U);

  struct Case {
    const char* extra;
    std::optional<std::string> marker;
  };
  for (const auto& c : std::vector<Case>{{R"({"teamId":"  t1 "})", "  t1 "},
                                         {R"({"teamId":"   "})", std::nullopt},
                                         {R"({"teamId":5})", std::nullopt},
                                         {"not json", std::nullopt},
                                         {"{}", std::nullopt},
                                         // The key spelt with an escape is the same key.
                                         {R"({"te\u0061mId":"t2"})", "t2"},
                                         {R"({"name":"a \"teamId\" b"})", std::nullopt},
                                         {R"({"workspace":"/w","backend":"x"})", std::nullopt}}) {
    EXPECT_EQ(conversation::team_id_from_extra(c.extra), c.marker) << c.extra;
  }
}

TEST_F(ServiceFrameTest, RetiredAgentKindsAreRefused) {
  struct Case {
    const char* type;
    bool passes;
  };
  for (const auto& c : std::vector<Case>{{"acp", true},
                                         {"mirbex", true},
                                         {"tolvrs", true},
                                         {"something-new", true},
                                         {"gemini", false},
                                         {"codex", false},
                                         {"openclaw-gateway", false},
                                         {"nanobot", false},
                                         {"remote", false}}) {
    db::ConversationRow row;
    row.id = "c1";
    row.type = c.type;
    const auto checked = conversation::reject_deprecated_runtime_row(row);
    EXPECT_EQ(checked.has_value(), c.passes) << c.type;
    if (!c.passes) {
      EXPECT_EQ(checked.error(), ConversationError::archived("c1",
                                                             "This historical conversation can no longer be "
                                                             "continued. Please start a new conversation."));
      EXPECT_EQ(checked.error().to_api_error().status(), 410);
    }
  }
}

TEST_F(ServiceFrameTest, HeldConversationsAreRefusedUntilAcknowledged) {
  store_conversation("open");
  store_conversation("acked");
  store_conversation("removed");
  store_conversation("free");
  // Without a market repository nothing is refused.
  EXPECT_TRUE(run(service->refuse_held_conversation("open")));
  auto holds = [](db::Connection& c) -> std::expected<void, db::DbError> {
    return c.execute_script(
        "INSERT INTO market_conversation_holds (conversation_id, assistant_key, item_id, version, reason, "
        "held_at, acknowledged_at, assistant_uninstalled_at) VALUES "
        "('open', 'market:a', 'a', '1.0.0', 'revoked', 1, NULL, NULL),"
        "('acked', 'market:a', 'a', '1.0.0', 'revoked', 1, 2, NULL),"
        "('removed', 'market:a', 'a', '1.0.0', 'revoked', 1, NULL, 3);");
  };
  ASSERT_TRUE(db->with_transaction(holds));
  deps.market_install_repo = std::make_shared<db::SqliteMarketInstallRepository>(*db);
  rebuild_service();
  EXPECT_EQ(run(service->refuse_held_conversation("open")).error(),
            ConversationError::assistant_revoked("market:a", "open"));
  EXPECT_TRUE(run(service->refuse_held_conversation("acked")));
  EXPECT_EQ(run(service->refuse_held_conversation("removed")).error(),
            ConversationError::assistant_removed("market:a", "removed"));
  EXPECT_TRUE(run(service->refuse_held_conversation("free")));
}

TEST_F(ServiceFrameTest, ListChangedGoesToClientsAndTheConversationBus) {
  auto rx = state->events().subscribe();
  service->broadcast_list_changed("c1", "Deleted", std::nullopt, std::nullopt);
  service->broadcast_list_changed("c2", "deleted", common::ConversationSource::Telegram, "user-7");
  const auto changed = sent("conversation.listChanged");
  ASSERT_EQ(changed.size(), 2U);
  // The owner goes with the message, not into its data.
  EXPECT_EQ(seen[0].owner_id, std::nullopt);
  EXPECT_EQ(seen[1].owner_id, "user-7");
  EXPECT_EQ(common::json::to_text(changed[0]),
            R"({"action":"Deleted","conversation_id":"c1","source":null})");
  EXPECT_EQ(common::json::to_text(changed[1]),
            R"({"action":"deleted","conversation_id":"c2","source":"telegram"})");
  auto first = rx.try_recv();
  auto second = rx.try_recv();
  ASSERT_TRUE(first && first->has_value() && second && second->has_value());
  EXPECT_EQ(**first, (conversation::Published{"c1", conversation::event::Changed{}}));
  EXPECT_EQ(**second, (conversation::Published{"c2", conversation::event::Deleted{}}));
}

}  // namespace
}  // namespace conversation_testing
