// The visibility check every port that names a conversation runs first: on
// a real database file for the stored row, with a stand-in for the
// conversation service's remote view.

#include <gtest/gtest.h>

#include <map>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/conversation/interfaces.hpp"
#include "mirbex/conversation/remote.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/startup.hpp"
#include "adapters/tunnel/visibility.hpp"

namespace mirbex::app::tunnel_adapters::visibility {
namespace {

using common::testing::run_to_end;
using conversation::ConversationError;
using conversation::RemoteConversation;
using mirbex::tunnel::remote::PortError;

// The user on whose behalf shown() asks. SetUp adds a second one, so that a conversation can
// belong to somebody else.
constexpr const char* kUser = "system_default_user";

// The remote views the conversation service would give, by conversation id.
class Views final : public conversation::IRemoteConversationQueries {
 public:
  // Three outcomes for each id: an error, an empty optional for a conversation that is gone, or a
  // view. An id that was never entered answers like one that is gone.
  std::map<std::string, std::expected<std::optional<RemoteConversation>, ConversationError>> views;
  // Counts the calls to remote_get, so that a test can show that the stored row alone decided.
  mutable int reads = 0;

  // Only remote_get can be given answers; the other queries return empty or unknown values just to
  // complete the interface.
  conversation::RuntimeSummaryMap runtime_summaries(const std::vector<std::string>&) const override {
    return {};
  }
  api_types::conversation::ConversationRuntimeSummary runtime_summary_for(std::string_view) const override {
    return {};
  }
  boost::asio::awaitable<std::expected<std::vector<RemoteConversation>, ConversationError>>
  remote_conversations(std::vector<db::ConversationRow>) const override {
    co_return std::vector<RemoteConversation>{};
  }
  boost::asio::awaitable<std::expected<std::optional<RemoteConversation>, ConversationError>> remote_get(
      std::string, std::string conversation_id) const override {
    // Counted before the lookup, so a call for an unknown id shows up too.
    ++reads;
    const auto found = views.find(conversation_id);
    if (found == views.end()) co_return std::optional<RemoteConversation>{};
    co_return found->second;
  }
  boost::asio::awaitable<std::expected<conversation::RemoteConversationPage, ConversationError>> remote_list(
      std::string, std::optional<db::RemoteConversationCursor>, std::int32_t) const override {
    co_return conversation::RemoteConversationPage{};
  }
  boost::asio::awaitable<conversation::RemoteMode> stored_mode(const db::ConversationRow&) const override {
    co_return conversation::RemoteMode::unknown();
  }
  std::optional<db::MessageRow> live_message_row(std::string_view) const override { return std::nullopt; }
  std::vector<conversation::PendingTool> pending_tools(std::string_view) const override { return {}; }
};

class TunnelShown : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::init_database(dir.path / "mirbex-backend.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    // The database can only be put in place once opening it has succeeded, hence the optional. The
    // repository is built from it and so has to come second.
    database.emplace(std::move(*opened));
    rows.emplace(*database);
    ASSERT_TRUE(
        database->execute("INSERT INTO users (id, username, password_hash, created_at, updated_at) "
                          "VALUES ('someone-else', 'someone-else', 'x', 1, 1)"));
  }

  // Stores a conversation and gives the view the service would show of it.
  RemoteConversation store(const std::string& id, const std::string& extra, const std::string& user = kUser,
                           const std::string& type = "mirbex") {
    db::ConversationRow row;
    row.id = id;
    row.user_id = user;
    row.name = "n";
    row.type = type;
    row.extra = extra;
    row.created_at = 1;
    row.updated_at = 1;
    row.status = common::ConversationStatus::Finished;
    // The row goes into the real database first; the view then entered is a copy of it, so the two
    // agree until a test makes them differ.
    auto made = run_to_end(rows->create(row));
    EXPECT_TRUE(made) << made.error().to_string();
    RemoteConversation view;
    view.row = row;
    views.views[id] = std::optional<RemoteConversation>(view);
    // Returned by value: a test can change its copy and enter it again as a newer view while the
    // stored row stays as it was, which is what "c-bound" does.
    return view;
  }

  // Runs the check to its end on the test's own repository, views and told set, so the effects of
  // several calls add up in told.
  tunnel::remote::PortResult<ShownConversation> shown(const std::string& id) {
    return run_to_end(visibility::shown(*rows, views, kUser, told, id));
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // repository goes before its database, and the database before the directory that holds its
  // file.
  common::testing::TempDir dir;
  std::optional<db::Database> database;
  std::optional<db::SqliteConversationRepository> rows;
  Views views;
  ToldSet told;
};

TEST_F(TunnelShown, ShownConversationsAreToldWithTheirScheduledFlag) {
  store("c-plain", "{}");
  store("c-cron", R"({"cron_owned_conversation":true})");
  auto plain = shown("c-plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->view.row.id, "c-plain");
  // The flag follows from the stored extra: absent in "{}", set by cron_owned_conversation. Being
  // scheduled does not hide a conversation.
  EXPECT_FALSE(plain->scheduled);
  auto cron = shown("c-cron");
  ASSERT_TRUE(cron);
  EXPECT_TRUE(cron->scheduled);
  EXPECT_TRUE(told.contains("c-plain"));
  EXPECT_TRUE(told.contains("c-cron"));
}

TEST_F(TunnelShown, HiddenMissingAndFailingConversations) {
  store("c-team", R"({"teamId":"t1","slot_id":"s1","role":"lead"})");
  store("c-other", "{}", "someone-else");
  store("c-channel", "{}");
  // Set with SQL because store() leaves the source alone. The view entered for this id still has
  // the source it started with, so it is the stored row that hides the conversation.
  ASSERT_TRUE(database->execute("UPDATE conversations SET source = 'telegram' WHERE id = 'c-channel'"));
  // Shown on the stored row, hidden on the view (bound to a team since).
  auto later = store("c-bound", "{}");
  later.row.extra = R"({"teamId":"t1","slot_id":"s1","role":"lead"})";
  views.views["c-bound"] = std::optional<RemoteConversation>(later);
  // Gone between the row and the view.
  store("c-gone", "{}");
  // The row exists but the service no longer finds the conversation, as when it is deleted between
  // the two reads.
  views.views["c-gone"] = std::optional<RemoteConversation>();
  store("c-archived", "{}");
  // Two errors with different fates: archived is answered like a conversation that does not exist,
  // while an internal error must stay visible as Internal and not pass for a missing one.
  views.views["c-archived"] = std::unexpected(ConversationError::archived("c-archived", "old"));
  store("c-broken", "{}");
  views.views["c-broken"] = std::unexpected(ConversationError::internal("disk"));

  // The last two ids, "c-missing" and the empty one, were never stored and have no view either;
  // they give the plain answer that the hidden ones must match.
  const std::pair<std::string, PortError> cases[] = {
      {"c-team", PortError::NotFound},    {"c-other", PortError::NotFound},
      {"c-channel", PortError::NotFound}, {"c-bound", PortError::NotFound},
      {"c-gone", PortError::NotFound},    {"c-archived", PortError::NotFound},
      {"c-broken", PortError::Internal},  {"c-missing", PortError::NotFound},
      {"", PortError::NotFound},
  };
  for (const auto& [id, want] : cases) {
    auto answer = shown(id);
    ASSERT_FALSE(answer) << id;
    EXPECT_EQ(answer.error(), want) << id;
    // A refused id must not enter the told set, whatever the reason for the refusal.
    EXPECT_FALSE(told.contains(id)) << id;
  }
}

TEST_F(TunnelShown, RowsHiddenInTheDatabaseAreNeverViewed) {
  // Both conversations have a view that could be given, so a check that went on to the service
  // would raise the counter. That it stays at zero shows that the owner and the type are settled
  // on the row.
  store("c-other", "{}", "someone-else");
  store("c-old-type", "{}", kUser, "gemini");
  EXPECT_EQ(shown("c-other").error(), PortError::NotFound);
  EXPECT_EQ(shown("c-old-type").error(), PortError::NotFound);
  EXPECT_EQ(views.reads, 0);
}

TEST_F(TunnelShown, AFailedRowReadIsMapped) {
  store("c-plain", "{}");
  ASSERT_TRUE(database->execute("DROP TABLE messages"));
  // With the table renamed, reading the row fails instead of finding nothing. The view for
  // "c-plain" is still there, so the Internal below can only stem from the row.
  ASSERT_TRUE(database->execute("ALTER TABLE conversations RENAME TO conversations_gone"));
  // Begun after the setup, so that only the check's own lines are captured.
  common::testing::LogCapture log("mirbex_app::router::tunnel", spdlog::level::debug);
  auto answer = shown("c-plain");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), PortError::Internal);
  // The line names the step that failed, the conversation row, which the phone's bare Internal
  // does not reveal.
  EXPECT_TRUE(log.contains("a conversation call for a device failed what=conversation row error=other"))
      << log.text();
}

}  // namespace
}  // namespace mirbex::app::tunnel_adapters::visibility
