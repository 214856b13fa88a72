// Team messages projected into agent conversations through the application's
// store, on a real database file: one row per message, never twice (also
// when projections of one message race), with the events clients see.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <set>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/startup.hpp"
#include "adapters/team_conversation_adapters.hpp"

namespace mirbex::app {
namespace {

using common::testing::run_to_end;
using team::ProjectedAlreadyProjected;
using team::ProjectedInserted;
using team::ProjectedSkipped;
using team::TeamProjectionAgent;
using team::TeamProjectionRequest;

// Runs team message projection against a real database file and checks three things for each step:
// the outcome returned, the rows stored and the events published. The fixture hands one event
// recorder to both the store and the projection, so whatever either publishes lands in one list,
// in order, and the tests drain that list between steps. Tests with a dedupe key expect the key
// itself as the row's id, while user text gets a fresh id. The racing test puts a gate between the
// projections and the store, so that the duplicates meet at the check-and-insert.
class KeptEvents final : public realtime::EventBroadcaster {
 public:
  void broadcast(api_types::WebSocketMessage message) override {
    // The racing test publishes from the runtime's threads, so appending needs the lock.
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
  }
  std::vector<api_types::WebSocketMessage> take() {
    std::lock_guard lock(mutex_);
    // Swaps in an empty list under the lock, so each call returns just what came since the
    // previous one; an empty result after a repeated projection therefore proves that it published
    // nothing.
    return std::exchange(messages_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<api_types::WebSocketMessage> messages_;
};

class TeamProjection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::init_database(dir.path / "mirbex-backend.db");
    // A fatal failure here makes gtest skip the test body, so no test goes on to use an empty
    // `database` or `projection`.
    ASSERT_TRUE(opened) << opened.error().to_string();
    database.emplace(std::move(*opened));
    // Projection needs its conversation to exist. This is the one row the tests can project into;
    // the failing-store test relies on another id being refused.
    ASSERT_TRUE(
        database->execute("INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) "
                          "VALUES ('conv-s1', 'system_default_user', 'Ann', 'acp', 1, 1)"));
    store = std::make_shared<TeamConversationAdapters>(
        std::make_shared<db::SqliteConversationRepository>(*database), events);
    projection.emplace(store, events, "system_default_user");
  }

  // Builds a visible agent message for conv-s1. The key ends up as both `id` and `msg_id` of the
  // stored row, so tests can look the row up by the key they passed.
  static TeamProjectionRequest agent_message(std::string text, std::optional<std::string> key) {
    TeamProjectionRequest request;
    request.team_id = "t1";
    request.slot_id = "s1";
    request.conversation_id = "conv-s1";
    request.text = std::move(text);
    // The two empty fields show up as explicit nulls, `sender_backend` and
    // `sender_conversation_id`, in the stored content and in the team event.
    request.source = TeamProjectionAgent{"lead", "Lead", std::nullopt, std::nullopt};
    request.dedupe_key = std::move(key);
    request.agent_message_visible = true;
    return request;
  }
  std::int64_t rows() {
    return database
        ->query_scalar<std::int64_t>("SELECT COUNT(*) FROM messages WHERE conversation_id = 'conv-s1'")
        ->value();
  }
  // The column name is joined into the SQL because a bound parameter can't stand for a column; it
  // must come from the test's own literals. The id is bound.
  std::optional<std::string> column(const std::string& name, const std::string& id) {
    auto value = database->query_scalar<std::optional<std::string>>(
        "SELECT " + name + " FROM messages WHERE id = ?", id);
    // Three cases fold into nullopt: the query failed, no row has this id, or the column is NULL.
    return value && *value ? **value : std::nullopt;
  }

  // Declared before `database` so that it is destroyed after it: the directory must outlive the
  // open database file.
  common::testing::TempDir dir;
  std::optional<db::Database> database;
  std::shared_ptr<KeptEvents> events = std::make_shared<KeptEvents>();
  std::shared_ptr<TeamConversationAdapters> store;
  std::optional<team::TeamMessageProjection> projection;
};

TEST_F(TeamProjection, AgentMessageOnceWithBothEvents) {
  auto first = run_to_end(projection->project(agent_message("hi [SYSTEM NOTE: kept]", "mail-1")));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(std::holds_alternative<ProjectedInserted>(*first));
  EXPECT_EQ(std::get<ProjectedInserted>(*first).message_id, "mail-1");
  // The bracketed note stays in an agent's text, whereas the user's text loses such a line.
  EXPECT_EQ(column("content", "mail-1"),
            R"({"content":"hi [SYSTEM NOTE: kept]","sender_backend":null,"sender_conversation_id":null,)"
            R"("sender_name":"Lead","teammate_message":true})");
  EXPECT_EQ(column("position", "mail-1"), "left");
  EXPECT_EQ(column("status", "mail-1"), "finish");
  EXPECT_EQ(column("msg_id", "mail-1"), "mail-1");
  auto published = events->take();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].name, "message.stream");
  EXPECT_EQ(published[0].data["replace"], true);
  EXPECT_EQ(published[0].data["data"]["sender_name"], "Lead");
  EXPECT_EQ(published[1].name, "team.teammateMessage");
  EXPECT_EQ(
      published[1].to_text(),
      R"({"name":"team.teammateMessage","data":{"content":"hi [SYSTEM NOTE: kept]","conversation_id":"conv-s1",)"
      R"("from_name":"Lead","from_slot_id":"lead","msg_id":"mail-1","sender_backend":null,)"
      R"("sender_conversation_id":null,"slot_id":"s1","team_id":"t1","teammate_message":true}})");
  for (const auto& m : published) EXPECT_EQ(m.owner_id, "system_default_user");

  // Same key but different text: the key alone decides, so "hi" is neither stored nor announced.
  auto again = run_to_end(projection->project(agent_message("hi", "mail-1")));
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<ProjectedAlreadyProjected>(*again));
  EXPECT_EQ(std::get<ProjectedAlreadyProjected>(*again).message_id, "mail-1");
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(events->take().empty());
}

// A line holding a system note is dropped together with its line break, so three lines become
// "line one\nline two". Text that is blank throughout is shown as "" but still gets its own row
// and event.
TEST_F(TeamProjection, UserTextIsARightSideRowUnderANewId) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {{"line one\n[SYSTEM NOTE: to lead]\nline two", "line one\nline two"}, {"  \n ", ""}};
  std::set<std::string> ids;
  for (const auto& c : cases) {
    auto request = TeamProjectionRequest::user_visible("t1", "s1", "conv-s1", c.text, {"/f.txt"});
    auto projected = run_to_end(projection->project(std::move(request)));
    ASSERT_TRUE(projected);
    const auto id = std::get<ProjectedInserted>(*projected).message_id;
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
    EXPECT_EQ(column("msg_id", id), id);
    EXPECT_EQ(column("position", id), "right");
    // The exact comparison also proves that the attached file "/f.txt" adds nothing to the stored
    // content.
    EXPECT_EQ(column("content", id), Json({{"content", c.shown}}).dump());
    auto published = events->take();
    ASSERT_EQ(published.size(), 1u);  // no "team.teammateMessage" for the user's text
    EXPECT_EQ(published[0].name, "message.stream");
  }
  EXPECT_EQ(ids.size(), 2u);
}

// A message hidden by policy is a success with the outcome Skipped, while a store that refuses the
// row is an error. Both the keyed and the unkeyed request are tried against the failing store.
TEST_F(TeamProjection, HiddenByPolicyOrFailingStoreWritesAndPublishesNothing) {
  auto hidden = agent_message("x", "mail-2");
  hidden.agent_message_visible = false;
  auto skipped = run_to_end(projection->project(std::move(hidden)));
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(std::holds_alternative<ProjectedSkipped>(*skipped));

  auto elsewhere = agent_message("x", "mail-3");
  elsewhere.conversation_id = "no-such-conversation";
  auto failed = run_to_end(projection->project(std::move(elsewhere)));
  ASSERT_FALSE(failed);
  // The store's failure as a conversation error, reported as an invalid request.
  EXPECT_EQ(failed.error().kind(), team::TeamError::Kind::InvalidRequest);
  EXPECT_TRUE(failed.error().to_string().starts_with("Invalid request: Internal error: Database error: "))
      << failed.error().to_string();
  auto user_text = TeamProjectionRequest::user_visible("t1", "s1", "no-such-conversation", "x", {});
  auto refused = run_to_end(projection->project(std::move(user_text)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), team::TeamError::Kind::InvalidRequest);
  EXPECT_EQ(rows(), 0);
  // Still empty after two refused inserts: no event goes out for a row that was not stored.
  EXPECT_TRUE(events->take().empty());
}

// Calls the store directly, without a projection. Content that parses as JSON is announced as that
// value, so "[1,2]" becomes an array, and other content as a plain string. A row without a
// `msg_id` is announced under its own id, as "r-bare" shows.
TEST_F(TeamProjection, AStoredRowIsAnnouncedAsItIsStored) {
  struct Case {
    std::string id;
    std::optional<std::string> msg_id;
    std::string content;
    Json data;
    std::string announced_as;
  };
  const Case cases[] = {
      {"r-json", "m-json", R"({"content":"hi"})", Json{{"content", "hi"}}, "m-json"},
      {"r-text", "m-text", "plain words", Json("plain words"), "m-text"},
      {"r-bare", std::nullopt, "[1,2]", Json::array({1, 2}), "r-bare"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    db::MessageRow row;
    row.id = c.id;
    row.conversation_id = "conv-s1";
    row.msg_id = c.msg_id;
    row.type = "text";
    row.content = c.content;
    row.hidden = true;
    row.created_at = 5;
    auto stored = run_to_end(store->insert_projected_message(row, std::nullopt));
    ASSERT_TRUE(stored) << stored.error().to_string();
    auto published = events->take();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].name, "message.stream");
    // Compares the whole object, so an extra or missing field fails too. Unset position and status
    // are sent as null, and a hidden row is still announced, with its flag.
    EXPECT_EQ(published[0].data, (Json{{"conversation_id", "conv-s1"},
                                       {"msg_id", c.announced_as},
                                       {"type", "text"},
                                       {"data", c.data},
                                       {"position", nullptr},
                                       {"status", nullptr},
                                       {"hidden", true},
                                       {"replace", true}}));
    // Parsing affects the event only; the column keeps the text it was given.
    EXPECT_EQ(column("content", c.id), c.content);
  }
  EXPECT_EQ(rows(), 3);
}

// The application's store behind a gate: no call of the check-and-insert
// goes on until `expected` of them are waiting, so they all reach the
// database together.
class AllAtOnce final : public team::TeamProjectionMessageStore {
 public:
  // `expected` must not exceed the number of calls that will arrive, or the waiting ones never go
  // on.
  AllAtOnce(std::shared_ptr<team::TeamProjectionMessageStore> inner, int expected)
      : inner_(std::move(inner)), expected_(expected) {}

  std::string mint_message_id() override { return inner_->mint_message_id(); }
  boost::asio::awaitable<team::TeamResult<std::optional<db::MessageRow>>> find_projected_message(
      std::string conversation_id, std::string msg_id, std::string type) override {
    co_return co_await inner_->find_projected_message(std::move(conversation_id), std::move(msg_id),
                                                      std::move(type));
  }
  boost::asio::awaitable<team::TeamResult<void>> insert_projected_message(
      const db::MessageRow& row, std::optional<std::string> owner_id) override {
    co_return co_await inner_->insert_projected_message(row, std::move(owner_id));
  }
  // `row` is a reference held across the wait at the gate, so the caller must keep the row alive
  // until this call completes.
  boost::asio::awaitable<team::TeamResult<std::optional<db::MessageRow>>> insert_projected_message_once(
      const db::MessageRow& row, std::optional<std::string> owner_id) override {
    // `fetch_add` returns the count before the addition, so with ten expected the caller that
    // reads 9 opens the gate.
    if (arrived_.fetch_add(1) + 1 == expected_) gate_.notify_all();
    for (;;) {
      // The epoch is read before the count. Read after it, a last arrival between the check and
      // the wait could notify unseen, and this call would sleep on.
      const auto seen = gate_.epoch();
      if (arrived_.load() >= expected_) break;
      co_await gate_.wait(seen);
    }
    co_return co_await inner_->insert_projected_message_once(row, std::move(owner_id));
  }

 private:
  std::shared_ptr<team::TeamProjectionMessageStore> inner_;
  const int expected_;
  // Never counts down, so the gate stays open once it has opened.
  std::atomic<int> arrived_{0};
  common::async::WaitSet gate_;
};

TEST_F(TeamProjection, TenProjectionsOfOneMessageAtOnceStoreItOnce) {
  constexpr int kProjections = 10;
  auto gated = std::make_shared<AllAtOnce>(store, kProjections);
  // Four threads are enough for ten projections because waiting at the gate suspends the coroutine
  // instead of blocking its thread.
  common::async::Runtime rt{4};
  std::vector<std::future<team::TeamResult<team::ProjectedTeamMessage>>> running;
  for (int i = 0; i < kProjections; ++i) {
    // Everything is passed by value as parameters, which live in the coroutine's frame. Captures
    // would live in the lambda object, which is gone at the end of each loop pass.
    auto project = [](std::shared_ptr<AllAtOnce> gate, std::shared_ptr<KeptEvents> sink,
                      TeamProjectionRequest request)
        -> boost::asio::awaitable<team::TeamResult<team::ProjectedTeamMessage>> {
      // Each run has a projection of its own, so what they share is the store, and the duplicates
      // have to be caught there.
      team::TeamMessageProjection own(gate, sink, "system_default_user");
      co_return co_await own.project(std::move(request));
    };
    running.push_back(boost::asio::co_spawn(
        rt.executor(), project(gated, events, agent_message("once", "mail-9")), boost::asio::use_future));
  }
  int inserted = 0;
  int already = 0;
  for (auto& f : running) {
    auto projected = f.get();
    ASSERT_TRUE(projected) << projected.error().to_string();
    if (std::holds_alternative<ProjectedInserted>(*projected)) ++inserted;
    if (const auto* seen = std::get_if<ProjectedAlreadyProjected>(&*projected)) {
      EXPECT_EQ(seen->message_id, "mail-9");
      ++already;
    }
  }
  EXPECT_EQ(inserted, 1);
  // One inserted and nine already projected account for all ten, leaving no room for a third
  // outcome.
  EXPECT_EQ(already, kProjections - 1);
  EXPECT_EQ(rows(), 1);
  auto published = events->take();
  ASSERT_EQ(published.size(), 2u);  // "message.stream" and "team.teammateMessage", once
  EXPECT_EQ(published[0].name, "message.stream");
  EXPECT_EQ(published[1].name, "team.teammateMessage");
}

// Only non-empty strings count as settings: in "c-partial" the empty `slot_id` and the numeric
// `role` both read as absent, while `teamId` is kept. Extra settings that are an array yield no
// fields, but the conversation and its user are still returned.
TEST_F(TeamProjection, TheTeamOfAConversationIsReadFromItsExtraSettings) {
  struct Case {
    std::string id, extra;
    std::optional<team::TeamConversationBindingLookup> lookup;  // none: unknown conversation
  };
  using Lookup = team::TeamConversationBindingLookup;
  const std::string user = "system_default_user";
  const Case cases[] = {
      {"c-bound", R"({"teamId":"t1","slot_id":"s1","role":"lead","other":1})",
       Lookup{"t1", "s1", "lead", "c-bound", user}},
      {"c-partial", R"({"teamId":"t1","slot_id":"","role":3})", Lookup{"t1", {}, {}, "c-partial", user}},
      {"c-plain", R"({"workspace":"/w"})", Lookup{{}, {}, {}, "c-plain", user}},
      {"c-array", R"([1])", Lookup{{}, {}, {}, "c-array", user}},
      {"c-relayed", R"({})", Lookup{{}, {}, {}, "c-relayed", user, true}},
      {"c-unknown", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // An empty `extra` marks the case whose conversation is never inserted.
    if (!c.extra.empty()) {
      // Only "c-relayed" gets a `channel_chat_id`, which is what turns the last field of its
      // expected lookup true.
      ASSERT_TRUE(database->execute(
          "INSERT INTO conversations (id, user_id, name, type, extra, channel_chat_id, created_at, "
          "updated_at) "
          "VALUES (?, 'system_default_user', 'x', 'acp', ?, ?, 1, 1)",
          c.id, c.extra, c.id == "c-relayed" ? std::optional<std::string>("chat-1") : std::nullopt));
    }
    auto found = run_to_end(store->lookup_team_binding_by_conversation(c.id));
    // An unknown conversation is a successful lookup holding nothing, not an error.
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(*found, c.lookup);
  }
}

}  // namespace
}  // namespace mirbex::app
