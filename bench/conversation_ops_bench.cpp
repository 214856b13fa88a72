// Browsing a conversation's workspace folder of 50,000 entries (45,000
// files and 5,000 folders) through the conversation service, as the
// workspace route does: the whole listing with its JSON reply text, and a
// name search that keeps a few entries.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/startup.hpp"

namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using mirbex::api_types::acp::WorkspaceBrowseQuery;

// Measures listing one large workspace folder through the conversation service and turning the
// result into reply text. Both benchmarks pass a query to a shared driver, which runs a coroutine
// on its own io_context until it ends. The coroutine works on a single lazily built fixture
// holding the folder on disk, the database and the service, so both benchmarks see the same
// entries. Only the service call and the text conversion are repeated in the timed loop.
constexpr int kEntries = 50'000;

const bool kQuiet = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

// Member order matters: the service is declared after the database its repositories are built on,
// so it is destroyed first.
struct Fixture {
  fs::path dir;
  std::optional<mirbex::db::Database> db;
  std::shared_ptr<mirbex::conversation::ConversationService> service;

  Fixture() {
    // mkdtemp overwrites the trailing X characters in place, so the template has to be a mutable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "mirbex-ops-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    const fs::path ws = dir / "ws" / "big";
    fs::create_directories(ws);
    for (int i = 0; i < kEntries; ++i) {
      // Multiples of ten become folders: 0 gives Folder_0 and 4999 gives file_4999.
      const std::string name = (i % 10 == 0 ? "Folder_" : "file_") + std::to_string(i);
      if (i % 10 == 0)
        fs::create_directory(ws / name);
      else
        std::ofstream(ws / name) << 'x';
    }
    auto opened = mirbex::db::init_database_staged(dir / "mirbex-backend.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    db.emplace(std::move(*opened));
    auto repo = std::make_shared<mirbex::db::SqliteConversationRepository>(*db);
    service = std::make_shared<mirbex::conversation::ConversationService>(
        mirbex::conversation::ConversationServiceDeps{
            .work_dir = dir.string(),
            .conversation_repo = repo,
            .agent_metadata_repo =
                std::make_shared<mirbex::db::SqliteAgentMetadataRepository>(*db, std::nullopt),
            .acp_session_repo = std::make_shared<mirbex::db::SqliteAcpSessionRepository>(*db)});
    // The stored workspace is the parent "ws", so the queries name the listed folder relative to
    // it, as "big".
    const std::string extra =
        mirbex::common::json::to_text(mirbex::Json{{"workspace", (dir / "ws").string()}});
    auto fill = [&extra](mirbex::db::Connection& c) -> std::expected<void, mirbex::db::DbError> {
      auto users = c.execute_script(
          "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u', 'u', '', 1, "
          "1);");
      if (!users) return users;
      auto row = c.execute(
          "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, updated_at) "
          "VALUES ('c', 'u', 'c', 'acp', ?, 'finished', 1, 1)",
          extra);
      if (!row) return std::unexpected(std::move(row.error()));
      return {};
    };
    if (auto done = db->with_transaction(fill); !done) throw std::runtime_error(done.error().to_string());
  }
  // The database file lives inside dir, so the database is closed before the tree is removed.
  ~Fixture() {
    db->close();
    fs::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The first fixture() call comes before the loop, which starts the timer, so creating the 50,000
// entries is not measured. The query is taken by value so that the coroutine frame owns it across
// suspensions.
asio::awaitable<void> each_iteration(WorkspaceBrowseQuery query, benchmark::State* state) {
  auto& service = *fixture().service;
  for (auto _ : *state) {
    auto listed = co_await service.browse_workspace("c", query, std::string("u"));
    if (!listed) {
      state->SkipWithError(listed.error().debug_text().c_str());
      co_return;
    }
    std::string reply = mirbex::common::record::write_text(*listed);
    benchmark::DoNotOptimize(reply);
    // Overwritten on each pass, so the last listing's size is reported.
    state->counters["entries"] = static_cast<double>(listed->size());
  }
}

// co_spawn only queues the coroutine; run() blocks until it has finished, which keeps the pointer
// to state valid throughout.
void browse(benchmark::State& state, WorkspaceBrowseQuery query) {
  asio::io_context caller;
  asio::co_spawn(caller, each_iteration(std::move(query), &state), asio::detached);
  caller.run();
}

void BM_BrowseFolderOf50kEntries(benchmark::State& state) { browse(state, {"big", std::nullopt}); }
BENCHMARK(BM_BrowseFolderOf50kEntries)->Unit(benchmark::kMillisecond);

// The upper-case text fits a created name only if case is ignored: Folder_49990 then contains it,
// while 4999 itself is a file.
void BM_BrowseFolderOf50kEntriesWithSearch(benchmark::State& state) { browse(state, {"big", "FOLDER_4999"}); }
BENCHMARK(BM_BrowseFolderOf50kEntriesWithSearch)->Unit(benchmark::kMillisecond);

}  // namespace
