// The conversation repository at scale: 10,000 conversations of one user and
// 100,000 messages in one of them. First and last pages of the conversation
// list (keyset), of a conversation's messages (numbered pages, and the keyset
// pages paired devices read), and a message search, each awaited through the
// repository as a caller would. Compare first and last pages within one run.
// Also the write that ends a turn (the reply's row and the conversation's
// end in one transaction), as p50 and p99 from the call to the caller's
// resumption; TMPDIR=/dev/shm takes the disk's sync out of it.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/startup.hpp"
#include "smoke.hpp"

namespace {
namespace fs = std::filesystem;
using mirbex::db::SqliteConversationRepository;

constexpr int kConversations = 10'000;
constexpr int kMessages = 100'000;

const bool kQuiet = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

// One database for the whole program, filled once (no ANALYZE: the server
// never runs it, so the planner works without statistics here too).
struct Fixture {
  fs::path dir;
  std::optional<mirbex::db::Database> db;
  std::unique_ptr<SqliteConversationRepository> repo;
  std::string last_page_cursor;  // the conversation before the last 20

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "mirbex-conv-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto opened = mirbex::db::init_database_staged(dir / "mirbex-backend.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    db.emplace(std::move(*opened));
    auto fill = [](mirbex::db::Connection& c) -> std::expected<void, mirbex::db::DbError> {
      return c.execute_script(
          "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u', 'u', '', 1, "
          "1);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
          "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, updated_at) "
          "SELECT printf('c%05d', i), 'u', 'conversation ' || i, 'acp', '{}', 'finished', i, i FROM n;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
          "INSERT INTO messages (id, conversation_id, type, content, position, status, hidden, created_at) "
          "SELECT printf('m%06d', i), 'c10000', CASE WHEN i % 3 = 0 THEN 'tool_call' ELSE 'text' END, "
          "CASE WHEN i % 1000 = 0 THEN 'a needle in message ' || i ELSE 'message number ' || i END, 'left', "
          "'finish', 0, i FROM n;");
    };
    if (auto done = db->with_transaction(fill); !done) throw std::runtime_error(done.error().to_string());
    repo = std::make_unique<SqliteConversationRepository>(*db);
    last_page_cursor = "c00021";
  }
  ~Fixture() {
    db->close();
    fs::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Awaits `op()` once per iteration on a caller's own io_context.
template <class Op>
boost::asio::awaitable<void> each_iteration(Op op, benchmark::State* state) {
  for (auto _ : *state) {
    auto result = co_await op();
    if (!result) state->SkipWithError(result.error().to_string().c_str());
    benchmark::DoNotOptimize(result);
  }
}

template <class Op>
void drive(benchmark::State& state, Op op) {
  boost::asio::io_context caller;
  boost::asio::co_spawn(caller, each_iteration(std::move(op), &state), boost::asio::detached);
  caller.run();
}

void BM_ConversationListFirstPage(benchmark::State& state) {
  auto* repo = fixture().repo.get();
  drive(state, [repo] { return repo->list_paginated("u", mirbex::db::ConversationFilters{}); });
}
BENCHMARK(BM_ConversationListFirstPage)->Unit(benchmark::kMicrosecond);

void BM_ConversationListLastPage(benchmark::State& state) {
  auto* repo = fixture().repo.get();
  mirbex::db::ConversationFilters filters;
  filters.cursor = fixture().last_page_cursor;
  drive(state, [repo, filters] { return repo->list_paginated("u", filters); });
}
BENCHMARK(BM_ConversationListLastPage)->Unit(benchmark::kMicrosecond);

void BM_MessagesFirstPage(benchmark::State& state) {
  auto* repo = fixture().repo.get();
  drive(state, [repo] { return repo->get_messages("c10000", 1, 50, false); });
}
BENCHMARK(BM_MessagesFirstPage)->Unit(benchmark::kMicrosecond);

void BM_MessagesLastPage(benchmark::State& state) {
  auto* repo = fixture().repo.get();
  drive(state, [repo] { return repo->get_messages("c10000", kMessages / 50, 50, false); });
}
BENCHMARK(BM_MessagesLastPage)->Unit(benchmark::kMicrosecond);

void BM_RemoteMessagesNewestPage(benchmark::State& state) {
  auto* repo = fixture().repo.get();
  drive(state, [repo] { return repo->get_messages_before("c10000", std::nullopt, 50); });
}
BENCHMARK(BM_RemoteMessagesNewestPage)->Unit(benchmark::kMicrosecond);

void BM_RemoteMessagesOldestPage(benchmark::State& state) {
  auto* repo = fixture().repo.get();
  drive(state, [repo] {
    return repo->get_messages_before("c10000", mirbex::db::RemoteMessageCursor{51, "m000051"}, 50);
  });
}
BENCHMARK(BM_RemoteMessagesOldestPage)->Unit(benchmark::kMicrosecond);

void BM_MessageSearch(benchmark::State& state) {
  auto* repo = fixture().repo.get();
  drive(state, [repo] { return repo->search_messages("u", "needle", 1, 20); });
}
BENCHMARK(BM_MessageSearch)->Unit(benchmark::kMillisecond);

// A reply of a few sentences stored with the end of its turn, in the
// conversation with 100,000 messages: what the end of every turn writes.
boost::asio::awaitable<void> end_turns(SqliteConversationRepository* repo, benchmark::State* state,
                                       std::vector<double>* us) {
  std::int64_t n = 0;
  for (auto _ : *state) {
    ++n;
    mirbex::db::MessageRow reply;
    reply.id = "reply-" + std::to_string(n);
    reply.conversation_id = "c10000";
    reply.msg_id = reply.id;
    reply.content = R"({"content":"A reply of a few sentences, as an agent writes at the end of a turn."})";
    reply.position = mirbex::common::MessagePosition::Left;
    reply.status = mirbex::common::MessageStatus::Finish;
    reply.created_at = kMessages + n;
    std::string turn = "turn-" + std::to_string(n);
    std::string outcome = "ok";
    mirbex::db::TurnOrder order{"bench", n};
    // Named arguments: no aggregate made on the spot in the awaiting
    // statement (GCC 12 rule 1, task.hpp).
    std::expected<void, mirbex::db::DbError> done;
    const auto started = std::chrono::steady_clock::now();
    done = co_await repo->finish_turn_with_message(std::move(reply), false, {}, std::move(turn),
                                                   std::move(outcome), kMessages + n, std::move(order));
    us->push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    if (!done) state->SkipWithError(done.error().to_string().c_str());
  }
}

void BM_TurnEndWrite(benchmark::State& state) {
  auto* repo = fixture().repo.get();
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(state.max_iterations));
  boost::asio::io_context caller;
  boost::asio::co_spawn(caller, end_turns(repo, &state, &us), boost::asio::detached);
  caller.run();
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_TurnEndWrite)
    ->Iterations(mirbex::bench::iterations(2000))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
