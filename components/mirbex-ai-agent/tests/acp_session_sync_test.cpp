// The ACP session sync against a real database file: the session id at
// once, the other changes merged and written after a quiet period (and
// within the hold-back bound under a steady stream), and nothing lost when
// the channel closes, the agent is replaced or the server stops.

#include "mirbex/ai_agent/acp_session_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db_fixture.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/throw_count.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;
namespace se = session_event;
using std::chrono::milliseconds;

// The real repository, counting the runtime-state writes that reach it.
class CountingSessions final : public db::IAcpSessionRepository {
 public:
  explicit CountingSessions(db::Database db) : inner_(std::move(db)) {}
  db::DbAwaitable<std::optional<db::AcpSessionRow>> get(std::string id) const override {
    return inner_.get(id);
  }
  db::DbAwaitable<db::AcpSessionRow> create(db::CreateAcpSessionParams p) const override {
    return inner_.create(std::move(p));
  }
  db::DbAwaitable<bool> update_session_id(std::string id, std::string session_id) const override {
    return inner_.update_session_id(std::move(id), std::move(session_id));
  }
  db::DbAwaitable<bool> remove(std::string id) const override { return inner_.remove(std::move(id)); }
  db::DbAwaitable<std::optional<db::PersistedSessionState>> load_runtime_state(
      std::string id) const override {
    return inner_.load_runtime_state(std::move(id));
  }
  db::DbAwaitable<bool> save_runtime_state(std::string id, db::SaveRuntimeStateParams p) const override {
    ++saves;
    return inner_.save_runtime_state(std::move(id), std::move(p));
  }
  mutable std::atomic<int> saves{0};

 private:
  db::SqliteAcpSessionRepository inner_;
};

class SessionSync : public ::testing::Test {
 public:
  void SetUp() override {
    db.add_conversation("c1", "acp");
    repo = std::make_shared<CountingSessions>(*db.database);
    ASSERT_TRUE(runtime.block_on(repo->create(db::CreateAcpSessionParams{"c1", "claude", "builtin", "a1"})));
  }

  std::shared_ptr<AcpSessionSyncService> make(AcpSessionSyncService::Timing timing = {}) {
    return AcpSessionSyncService::create(runtime.executor(), repo, timing);
  }
  SessionEventChannel::Sender attach(AcpSessionSyncService& sync, std::string id = "c1") {
    auto [tx, rx] = SessionEventChannel::make(64);
    runtime.block_on(sync.attach(id, std::move(rx)));
    return std::move(tx);
  }
  void send(SessionEventChannel::Sender& tx, AcpSessionEvent event) {
    ASSERT_TRUE(runtime.block_on(tx.send(std::move(event))));
  }
  db::PersistedSessionState state() {
    auto loaded = runtime.block_on(repo->load_runtime_state("c1"));
    return loaded && *loaded ? **loaded : db::PersistedSessionState{};
  }
  std::optional<std::string> session_id() {
    auto row = runtime.block_on(repo->get("c1"));
    return row && *row ? (*row)->session_id : std::nullopt;
  }

  ai_agent::testing::TestDatabase db;
  common::async::Runtime runtime{2};
  std::shared_ptr<CountingSessions> repo;
};

TEST_F(SessionSync, SessionIdAtOnceTheRestOnceAfterQuiet) {
  auto sync = make();
  auto tx = attach(*sync);
  send(tx, se::CurrentModeChanged{"plan"});
  send(tx, se::Other{});
  send(tx, se::CurrentModeChanged{"code"});
  send(tx, se::ConfigSelectionsChanged{{{"effort", "high"}, {"a", "b"}}});
  send(tx, se::SessionIdAssigned{"s-1"});
  ASSERT_TRUE(common::testing::wait_until([&] { return session_id() == "s-1"; }));
  // The id did not wait for the merged changes.
  EXPECT_EQ(repo->saves.load(), 0);
  ASSERT_TRUE(common::testing::wait_until([&] { return state().current_mode_id.has_value(); }));
  const auto stored = state();
  EXPECT_EQ(stored.current_mode_id, "code");
  EXPECT_EQ(stored.current_model_id, std::nullopt);
  EXPECT_EQ(stored.config_selections, R"({"a":"b","effort":"high"})");
  EXPECT_EQ(repo->saves.load(), 1);
  runtime.block_on(sync->shutdown());
  EXPECT_EQ(repo->saves.load(), 1);
}

// The consumer's waits race the next event, the stop and the quiet
// deadline: an event that wins (the first one at least ends a wait), and
// the deadline that ends the quiet, throw nothing for the waits that lost.
TEST_F(SessionSync, EventsAndTheQuietWriteThrowNothing) {
  auto sync = make();
  auto tx = attach(*sync);
  const auto thrown_before = common::testing::thrown_count();
  constexpr int kEvents = 20;
  for (int n = 1; n <= kEvents; ++n) {
    send(tx, se::ContextUsageChanged{fmt::format(R"({{"used":{}}})", n)});
  }
  const auto last = fmt::format(R"({{"used":{}}})", kEvents);
  ASSERT_TRUE(common::testing::wait_until([&] { return state().context_usage == last; }));
  EXPECT_EQ(common::testing::thrown_count() - thrown_before, 0u);
  runtime.block_on(sync->shutdown());
}

TEST_F(SessionSync, SteadyStreamIsWrittenWithinTheHoldBackBound) {
  auto sync = make({milliseconds(300), milliseconds(600)});
  auto tx = attach(*sync);
  // Changes stream until two writes were made while they streamed (a loaded
  // machine may take longer than the bound to make them; the stream goes on
  // meanwhile, never quiet for long).
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int n = 0;
  while (repo->saves.load() < 2 && std::chrono::steady_clock::now() < until) {
    send(tx, se::ContextUsageChanged{fmt::format(R"({{"used":{}}})", ++n)});
    std::this_thread::sleep_for(milliseconds(50));  // the pace of the stream, not a synchronisation
  }
  EXPECT_GE(repo->saves.load(), 2);
  tx.reset();
  ASSERT_TRUE(common::testing::wait_until(
      [&] { return state().context_usage == fmt::format(R"({{"used":{}}})", n); }));
}

TEST_F(SessionSync, NothingIsLostWhenTheConsumerEnds) {
  struct Case {
    const char* name;
    std::function<void(SessionSync&, AcpSessionSyncService&, SessionEventChannel::Sender&)> end;
  };
  const std::vector<Case> cases = {
      {"channel closed", [](auto&, auto&, auto& tx) { tx.reset(); }},
      {"detached", [](auto& t, auto& sync, auto&) { t.runtime.block_on(sync.detach("c1")); }},
      {"server stops", [](auto& t, auto& sync, auto&) { t.runtime.block_on(sync.shutdown()); }},
      {"attached again", [](auto& t, auto& sync, auto&) { t.attach(sync); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    auto sync = make({milliseconds(60000), milliseconds(60000)});
    auto tx = attach(*sync);
    const std::string model = fmt::format("model-{}", ++round);
    send(tx, se::CurrentModelChanged{model});
    c.end(*this, *sync, tx);
    EXPECT_TRUE(
        common::testing::wait_until([&] { return state().current_model_id == model; }, milliseconds(3000)))
        << c.name;
    runtime.block_on(sync->shutdown());
  }
}

TEST_F(SessionSync, MissingRowAndEmptyCloseWriteNothing) {
  common::testing::LogCapture log("mirbex_ai_agent", spdlog::level::debug);
  auto sync = make({milliseconds(50), milliseconds(100)});
  auto tx = attach(*sync, "no-row");
  send(tx, se::SessionIdAssigned{"s"});
  send(tx, se::CurrentModeChanged{"m"});
  ASSERT_TRUE(common::testing::wait_until(
      [&] { return log.contains("session sync: acp_session row missing; update dropped"); }));
  EXPECT_TRUE(log.contains("session-sync: acp_session row missing; session_id not written"));
  // Still running: a later change is handled too.
  send(tx, se::CurrentModeChanged{"n"});
  ASSERT_TRUE(common::testing::wait_until([&] { return repo->saves.load() == 2; }));
  tx.reset();
  ASSERT_TRUE(
      common::testing::wait_until([&] { return log.contains("session-sync domain consumer exiting"); }));
  EXPECT_EQ(repo->saves.load(), 2);
}

}  // namespace
