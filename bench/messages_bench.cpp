// The message routes at scale, as a client reads them over loopback HTTP with
// one kept-alive connection: the first, the middle and the last page of a
// conversation of 100,000 messages (oldest first, 50 a page), in full and
// compact form, the middle and the last page read newest first, and one
// message. Every 50th message is a tool
// call of 80 KiB, so the compact pages have something to cut. Also the
// conversation list of the same user: 1,000 conversations paged 50 at a time
// with the cursor, first while every row's older extra settings are
// backfilled and stored, then as it reads afterwards. Compare the figures
// within one run.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/conversation/routes.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace {
namespace fs = std::filesystem;

// Used only to work out page numbers. The fill script spells out its own 100000, so the two must
// change together, or the "last" page is no longer the last one of the data.
constexpr int kMessages = 100'000;
// Equal to the spacing of the tool calls (every 50th message), so a full page holds exactly one 80
// KiB message wherever it starts. With another size the pages would differ in weight and their
// times could not be compared.
constexpr int kPageSize = 50;

// The value is never read: it exists so that the lambda runs during static initialisation, before
// any benchmark builds the fixture, and info lines stay out of the output and the timings.
const bool kQuiet = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

// A worker task manager without agents: the message routes never ask it.
class NoTasks final : public mirbex::ai_agent::IWorkerTaskManager {
 public:
  std::optional<mirbex::ai_agent::AgentInstance> get_task(std::string_view) const override { return {}; }
  boost::asio::awaitable<std::expected<mirbex::ai_agent::AgentInstance, mirbex::ai_agent::AgentError>>
  get_or_build_task(std::string, mirbex::ai_agent::BuildTaskOptions) override {
    // An error rather than an empty instance, so a route that did ask for an agent would get a
    // refusal instead of something it might use.
    co_return std::unexpected(mirbex::ai_agent::AgentError::bad_request("no agents here"));
  }
  std::expected<void, mirbex::ai_agent::AgentError> kill(
      std::string_view, std::optional<mirbex::ai_agent::AgentKillReason>) override {
    return {};
  }
  boost::asio::awaitable<void> kill_and_wait(std::string,
                                             std::optional<mirbex::ai_agent::AgentKillReason>) override {
    // Makes the function a coroutine; an awaitable return type needs one even when there is
    // nothing to wait for.
    co_return;
  }
  void clear() override {}
  std::size_t active_count() const override { return 0; }
  std::vector<std::string> collect_idle(std::int64_t) const override { return {}; }
};

// One server over one database for the whole program, filled once.
struct Fixture {
  fs::path dir;
  mirbex::common::async::Runtime rt{2};
  std::optional<mirbex::db::Database> db;
  std::unique_ptr<mirbex::http::Server> server;
  std::unique_ptr<mirbex::http::testing::Connection> client;

  Fixture() {
    // mkdtemp writes the final name over the six X's, so it needs a writable string and not a
    // temporary path.
    std::string tmpl = (fs::temp_directory_path() / "mirbex-messages-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto opened = mirbex::db::init_database_staged(dir / "mirbex-backend.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    db.emplace(std::move(*opened));
    auto fill = [](mirbex::db::Connection& c) -> std::expected<void, mirbex::db::DbError> {
      // One script in one transaction: all rows are committed once. created_at is the message
      // number, so time order and id order agree (m000001 is the oldest). hex() doubles its input:
      // 40,960 zero bytes become 81,920 characters, the 80 KiB of a tool call. With c1 the user
      // owns 1,001 conversations.
      return c.execute_script(
          "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, updated_at) "
          "VALUES ('c1', 'system_default_user', 'long', 'acp', '{}', 'finished', 1, 1);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
          "INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, hidden, "
          "created_at) SELECT printf('m%06d', i), 'c1', 'msg' || i, "
          "CASE WHEN i % 50 = 0 THEN 'tool_call' ELSE 'text' END, "
          "CASE WHEN i % 50 = 0 THEN json_object('output', hex(zeroblob(40960))) "
          "ELSE json_object('content', 'message number ' || i) END, "
          "'left', 'finish', 0, i FROM n;"
          // Older rows: the scheduled job under its legacy key, no skill list.
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
          "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, updated_at) "
          "SELECT printf('k%04d', i), 'system_default_user', 'conversation ' || i, 'mirbex', "
          "json_object('cronJobId', 'job-' || i, 'workspace', '/tmp/w' || i), 'finished', i + 10, i + 10 "
          "FROM n;");
    };
    if (auto done = db->with_transaction(fill); !done) throw std::runtime_error(done.error().to_string());

    // The same instance goes to the service and to the router state below.
    auto tasks = std::make_shared<NoTasks>();
    auto service = std::make_shared<mirbex::conversation::ConversationService>(
        mirbex::conversation::ConversationServiceDeps{
            .work_dir = dir.string(),
            .broadcaster = std::make_shared<mirbex::realtime::BroadcastEventBus>(),
            .task_manager = tasks,
            .conversation_repo = std::make_shared<mirbex::db::SqliteConversationRepository>(*db),
            .agent_metadata_repo =
                std::make_shared<mirbex::db::SqliteAgentMetadataRepository>(*db, std::nullopt),
            .acp_session_repo = std::make_shared<mirbex::db::SqliteAcpSessionRepository>(*db),
            .runtime_state = mirbex::conversation::ConversationRuntimeStateService::create()});
    auto router = std::make_shared<mirbex::http::Router>();
    // The benchmark client sends no credentials, yet its requests have to reach rows owned by
    // 'system_default_user', the owner the fill script writes.
    mirbex::conversation::conversation_routes(
        router->group(mirbex::conversation::ConversationRouterState{service, tasks})
            .layer(mirbex::auth::auth_layer(mirbex::auth::AuthState{nullptr, nullptr, true})));
    router->layer(mirbex::http::error_envelope_layer());
    // Port 0 lets the system pick a free one; the client learns it from local_endpoint() once the
    // server is bound.
    auto bound = mirbex::http::Server::bind(rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!bound) throw std::runtime_error(bound.error().message());
    server = std::move(*bound);
    server->start(router);
    client = std::make_unique<mirbex::http::testing::Connection>(server->local_endpoint().port());
  }
  // The order matters: the kept-alive connection goes first, then the server shuts down on the
  // still living runtime, and only then is the database closed and its folder deleted, when no
  // request can be using them.
  ~Fixture() {
    client.reset();
    rt.block_on(server->shutdown());
    if (db) db->close();
    fs::remove_all(dir);
  }
};

// Built on the first call and shared by every benchmark here, so what one of them stores in the
// database is seen by the later ones.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void get(benchmark::State& state, const std::string& target) {
  // Fetched before the loop, so building the fixture is not part of the measured time.
  auto& client = *fixture().client;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto reply = client.request("GET", target);
    if (reply.status != 200) {
      state.SkipWithError(
          ("status " + std::to_string(reply.status) + ": " + reply.body.substr(0, 200)).c_str());
      // SkipWithError only marks the run as failed; leaving the loop is up to this code.
      break;
    }
    bytes = reply.body.size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

const std::string kList = "/api/conversations/c1/messages?page_size=" + std::to_string(kPageSize);
// Pages count from 1: 100,000 / 50 = 2000, which holds messages 99,951 to 100,000 when read oldest
// first.
const std::string kLast = "&page=" + std::to_string(kMessages / kPageSize);
// 100,000 / 50 / 2 = page 1000, messages 49,951 to 50,000 oldest first.
const std::string kMiddle = "&page=" + std::to_string(kMessages / kPageSize / 2);

void BM_MessagePageFirst(benchmark::State& state) { get(state, kList); }
BENCHMARK(BM_MessagePageFirst)->Unit(benchmark::kMicrosecond);

void BM_MessagePageLast(benchmark::State& state) { get(state, kList + kLast); }
BENCHMARK(BM_MessagePageLast)->Unit(benchmark::kMicrosecond);

void BM_MessagePageMiddle(benchmark::State& state) { get(state, kList + kMiddle); }
BENCHMARK(BM_MessagePageMiddle)->Unit(benchmark::kMicrosecond);

// Page 1000 from the other end: messages 50,050 down to 50,001, the neighbours of the page above.
void BM_MessagePageMiddleNewestFirst(benchmark::State& state) { get(state, kList + kMiddle + "&order=desc"); }
BENCHMARK(BM_MessagePageMiddleNewestFirst)->Unit(benchmark::kMicrosecond);

void BM_MessagePageFirstCompact(benchmark::State& state) { get(state, kList + "&content_mode=compact"); }
BENCHMARK(BM_MessagePageFirstCompact)->Unit(benchmark::kMicrosecond);

void BM_MessagePageLastCompact(benchmark::State& state) {
  get(state, kList + kLast + "&content_mode=compact");
}
BENCHMARK(BM_MessagePageLastCompact)->Unit(benchmark::kMicrosecond);

// Page 2000 counted from the newest message holds the oldest fifty, 50 down to 1.
void BM_MessagePageLastNewestFirst(benchmark::State& state) { get(state, kList + kLast + "&order=desc"); }
BENCHMARK(BM_MessagePageLastNewestFirst)->Unit(benchmark::kMicrosecond);

// Pages through the whole conversation list with the cursor; the number of
// conversations seen.
std::size_t page_all_conversations(benchmark::State& state) {
  auto& client = *fixture().client;
  std::size_t seen = 0;
  std::string cursor;
  for (;;) {
    auto reply = client.request("GET", "/api/conversations?limit=" + std::to_string(kPageSize) +
                                           (cursor.empty() ? "" : "&cursor=" + cursor));
    if (reply.status != 200) {
      state.SkipWithError(("status " + std::to_string(reply.status)).c_str());
      return seen;
    }
    const auto body = mirbex::common::json::parse(reply.body);
    if (!body) {
      state.SkipWithError("unreadable page");
      return seen;
    }
    // A reference into body, which lives for one round of the loop; the cursor is therefore copied
    // out as a string.
    const auto& items = (*body)["data"]["items"];
    seen += items.size();
    // The empty check also guards items.back() below, and ends the walk should a page claim more
    // but bring nothing.
    if (!(*body)["data"]["has_more"].get<bool>() || items.empty()) return seen;
    // The id of the last row is the next cursor. The ids here are letters and digits, so they go
    // into the URL unescaped.
    cursor = items.back()["id"].get<std::string>();
  }
}

void list_all(benchmark::State& state) {
  std::size_t seen = 0;
  for (auto _ : state) seen = page_all_conversations(state);
  state.counters["conversations"] = static_cast<double>(seen);
  // Rounds up: 1,001 conversations give (1001 + 49) / 50 = 21 pages, the last with a single row.
  state.counters["pages"] = static_cast<double>((seen + kPageSize - 1) / kPageSize);
}

// The first walk stores the backfilled settings of every row.
void BM_ConversationListWithBackfill(benchmark::State& state) { list_all(state); }
// Exactly one iteration, since a second walk would find the settings already stored and pull the
// average down.
BENCHMARK(BM_ConversationListWithBackfill)->Unit(benchmark::kMillisecond)->Iterations(1);

// Relies on the walk above having run first; benchmarks run in the order they are registered, so
// keep this one after it.
void BM_ConversationListAfterwards(benchmark::State& state) { list_all(state); }
BENCHMARK(BM_ConversationListAfterwards)->Unit(benchmark::kMillisecond);

// 50,000 is a multiple of 50, so this id is one of the 80 KiB tool calls.
void BM_OneLargeMessage(benchmark::State& state) { get(state, "/api/conversations/c1/messages/m050000"); }
BENCHMARK(BM_OneLargeMessage)->Unit(benchmark::kMicrosecond);

}  // namespace
