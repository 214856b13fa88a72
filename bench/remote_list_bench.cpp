// The conversation list a paired device is given: 1,000 remote-visible
// conversations (engine and ACP, half with an assistant snapshot, a third
// with a recorded last turn, a few held, a few running) read 50 a page
// through the conversation service's views, with their runtime summaries,
// stored modes and hold lookups: one first page, and the walk over all 20
// pages with the cursor.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "mirbex/conversation/remote.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_assistant.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/repository/sqlite_market.hpp"
#include "mirbex/db/startup.hpp"

namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;

// With kPage at 50 this makes exactly 20 full pages, so the walk ends on a full last page, not on
// a short one.
constexpr int kConversations = 1'000;
constexpr std::int32_t kPage = 50;

const bool kQuiet = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

// Holds everything both benchmarks read. The constructor works in dependency order: folder,
// database file in it, service over the database, rows, then running turns. The destructor takes
// it apart the other way round.
struct Fixture {
  fs::path dir;
  std::optional<mirbex::db::Database> db;
  // Shared with the service below, so a turn claimed here shows up in the runtime state the
  // service was given.
  std::shared_ptr<mirbex::conversation::ConversationRuntimeStateService> state =
      mirbex::conversation::ConversationRuntimeStateService::create();
  std::shared_ptr<mirbex::conversation::ConversationService> service;
  std::vector<mirbex::conversation::TurnClaim> claims;

  Fixture() {
    // mkdtemp writes the generated name over the X's in place, so the template has to be a mutable
    // string that outlives the call.
    std::string tmpl = (fs::temp_directory_path() / "mirbex-remote-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto opened = mirbex::db::init_database_staged(dir / "mirbex-backend.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    db.emplace(std::move(*opened));
    service = std::make_shared<mirbex::conversation::ConversationService>(
        mirbex::conversation::ConversationServiceDeps{
            .work_dir = dir.string(),
            .conversation_repo = std::make_shared<mirbex::db::SqliteConversationRepository>(*db),
            .agent_metadata_repo =
                std::make_shared<mirbex::db::SqliteAgentMetadataRepository>(*db, std::nullopt),
            .acp_session_repo = std::make_shared<mirbex::db::SqliteAcpSessionRepository>(*db),
            .runtime_state = state,
            .market_install_repo = std::make_shared<mirbex::db::SqliteMarketInstallRepository>(*db)});
    // Runs once the database is open and before the fill, whose snapshot and hold rows refer to
    // this assistant by "def" and "helper".
    store_assistant();
    // All rows go in through one transaction instead of a commit per row. The first failing
    // statement returns its error from here, and the constructor then throws, so no benchmark runs
    // on a partly filled database.
    auto fill = [](mirbex::db::Connection& c) -> std::expected<void, mirbex::db::DbError> {
      auto users = c.execute_script(
          "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u', 'u', '', 1, "
          "1);");
      if (!users) return users;
      for (int i = 0; i < kConversations; ++i) {
        // Ids run from c1000 to c1999, all of one width, so text order and number order agree.
        // updated_at is the same number as in the id, so no two rows tie on it.
        const std::string id = "c" + std::to_string(1000 + i);
        // Odd rows are "acp" and even rows "mirbex", so the snapshots below, added for even rows,
        // all belong to "mirbex" conversations.
        const bool acp = i % 2 == 1;
        auto row = c.execute(
            "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, updated_at) "
            "VALUES (?, 'u', ?, ?, ?, 'finished', 1, ?)",
            id, "conversation " + id, std::string(acp ? "acp" : "mirbex"),
            std::string(R"({"session_mode":"default","workspace":"/w"})"), std::int64_t{1000 + i});
        if (!row) return std::unexpected(std::move(row.error()));
        // Rows 0, 3, ... 999: 334 conversations have a recorded last turn, the others keep the
        // columns' defaults.
        if (i % 3 == 0) {
          auto last = c.execute(
              "UPDATE conversations SET last_turn_id = ?, last_turn_outcome = 'ok', last_turn_ended_at = ? "
              "WHERE id = ?",
              "turn_" + id, std::int64_t{5000 + i}, id);
          if (!last) return std::unexpected(std::move(last.error()));
        }
        if (i % 2 == 0) {
          auto snapshot = c.execute(
              "INSERT INTO conversation_assistant_snapshots (conversation_id, assistant_definition_id, "
              "assistant_key, assistant_source, assistant_name, assistant_avatar_type, agent_backend, "
              "rules_content, default_model_mode, default_permission_mode, default_skills_mode, "
              "resolved_skill_ids, resolved_disabled_builtin_skill_ids, default_mcps_mode, resolved_mcp_ids, "
              "created_at, updated_at) VALUES (?, 'def', 'helper', 'user', 'Helper', 'none', 'mirbex', '', "
              "'auto', 'auto', 'auto', '[]', '[]', 'auto', '[]', 1, 1)",
              id);
          if (!snapshot) return std::unexpected(std::move(snapshot.error()));
        }
        // Rows 0, 50, ... 950: 20 held conversations. Multiples of 50 are even, so each of them
        // also has a snapshot with the same assistant key.
        if (i % 50 == 0) {
          auto hold = c.execute(
              "INSERT INTO market_conversation_holds (conversation_id, assistant_key, item_id, version, "
              "reason, "
              "held_at) VALUES (?, 'helper', 'item', '1', 'revoked', 1)",
              id);
          if (!hold) return std::unexpected(std::move(hold.error()));
        }
      }
      return {};
    };
    if (auto done = db->with_transaction(fill); !done) throw std::runtime_error(done.error().to_string());
    // Claims rows 0, 40, ... 960, at most 25 running turns. Every 200th row is both held and
    // running, for example c1200. The claims are moved into the fixture so that they last beyond
    // this loop.
    for (int i = 0; i < kConversations; i += 40) {
      auto claim = state->try_claim_turn("c" + std::to_string(1000 + i), "turn_run");
      if (claim) claims.push_back(std::move(*claim));
    }
  }
  // The assistant "helper" the snapshots name (definition "def").
  void store_assistant() {
    mirbex::db::UpsertAssistantDefinitionParams p;
    p.definition_id = "def";
    p.assistant_key = "helper";
    p.source = "user";
    p.owner_type = "user";
    p.name = "Helper";
    p.name_i18n = "{}";
    p.description_i18n = "{}";
    p.avatar_type = "none";
    p.agent_backend = "mirbex";
    p.rule_resource_type = "none";
    p.recommended_prompts = "[]";
    p.recommended_prompts_i18n = "{}";
    p.default_model_mode = "auto";
    p.default_permission_mode = "auto";
    p.default_skills_mode = "auto";
    p.default_skill_ids = "[]";
    p.custom_skill_names = "[]";
    p.default_disabled_builtin_skill_ids = "[]";
    p.default_mcps_mode = "auto";
    p.default_mcp_ids = "[]";
    bool stored = false;
    // A private context turns the asynchronous upsert into a blocking call: run() returns only
    // when the coroutine has ended, so the references it captured stay valid throughout.
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          stored = (co_await mirbex::db::SqliteAssistantDefinitionRepository(*db).upsert(p)).has_value();
        },
        asio::detached);
    // The detached token discards an exception from the coroutine. `stored` then stays false, as
    // it does for a returned error, and the check below reports both.
    ctx.run();
    if (!stored) throw std::runtime_error("the assistant could not be stored");
  }
  ~Fixture() {
    // The claims go first, while the runtime state still exists; the database is closed before the
    // folder holding its file is deleted.
    claims.clear();
    db->close();
    fs::remove_all(dir);
  }
};

// Built on the first call and kept until the program exits, so both benchmarks and their repeated
// runs read the same rows.
Fixture& fixture() {
  static Fixture f;
  return f;
}

asio::awaitable<void> each_iteration(bool walk_all, benchmark::State* state) {
  // Fetched ahead of the loop: the timer starts when the loop begins, so filling the database is
  // not part of the figure.
  auto& service = *fixture().service;
  for (auto _ : *state) {
    // An empty cursor asks for the first page, so each iteration starts again from the top.
    std::optional<mirbex::db::RemoteConversationCursor> cursor;
    std::size_t views = 0;
    for (;;) {
      auto page = co_await service.remote_list("u", cursor, kPage);
      if (!page) {
        // Leaving the loop early is allowed only after the state has been marked as skipped.
        state->SkipWithError(page.error().debug_text().c_str());
        co_return;
      }
      views += page->items.size();
      // The test for an empty page also protects back() below, which needs at least one item.
      if (!walk_all || !page->has_more || page->items.empty()) break;
      const auto& last = page->items.back().row;
      // The next page continues from the last row seen, named by time and id together: row c1950
      // gives the pair 1950 and "c1950".
      cursor = mirbex::db::RemoteConversationCursor{last.updated_at, last.id};
    }
    benchmark::DoNotOptimize(views);
    state->counters["views"] = static_cast<double>(views);
  }
}

void list(benchmark::State& state, bool walk_all) {
  asio::io_context caller;
  asio::co_spawn(caller, each_iteration(walk_all, &state), asio::detached);
  // Blocks until the coroutine is done, which keeps the pointer to `state` valid for as long as it
  // is used.
  caller.run();
}

void BM_DeviceListFirstPageOf50(benchmark::State& state) { list(state, false); }
BENCHMARK(BM_DeviceListFirstPageOf50)->Unit(benchmark::kMillisecond);

// The time is for a whole walk of 20 requests, not for one page; "views" should read 1000 here and
// 50 for the first page.
void BM_DeviceListAll1000By50(benchmark::State& state) { list(state, true); }
BENCHMARK(BM_DeviceListAll1000By50)->Unit(benchmark::kMillisecond);

}  // namespace
