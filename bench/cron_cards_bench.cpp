// Confirmation cards of scheduled jobs: the device view of 500 pending
// update cards across 50 conversations (each card reads its job and its
// conversation's remote view), and reading the commands out of a 1 MB reply
// that holds 100 of them, as the stream relay does at a turn's end.
//
//   MIRBEX_BUILD_TYPE=Release scripts/build.sh cron_cards_bench && build-release/bench/cron_cards_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/conversation/approvals.hpp"
#include "mirbex/conversation/interfaces.hpp"
#include "mirbex/conversation/relay/response_middleware.hpp"
#include "mirbex/conversation/remote.hpp"
#include "mirbex/cron/service.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/repository/sqlite_cron.hpp"
#include "mirbex/db/startup.hpp"

namespace {

using namespace mirbex;
namespace fs = std::filesystem;
namespace conv = conversation;

// The scheduler's runs: none is armed here.
boost::asio::awaitable<void> run_no_job(std::string) { co_return; }

constexpr int kConversations = 50;
constexpr int kCards = 500;

// The remote view of a conversation: its row read from the database, in
// the "default" session mode (so every card asks whether it runs unattended).
class RowRemote final : public conv::IRemoteConversationQueries {
 public:
  explicit RowRemote(std::shared_ptr<const db::IConversationRepository> repo) : repo_(std::move(repo)) {}
  // Apart from remote_get, the overrides read nothing and return an empty or unknown value at
  // once, so the cost this class adds to a pass is that of the row reads in remote_get.
  conv::RuntimeSummaryMap runtime_summaries(const std::vector<std::string>&) const override { return {}; }
  api_types::conversation::ConversationRuntimeSummary runtime_summary_for(std::string_view) const override {
    return {};
  }
  boost::asio::awaitable<std::expected<std::vector<conv::RemoteConversation>, conv::ConversationError>>
  remote_conversations(std::vector<db::ConversationRow>) const override {
    co_return std::vector<conv::RemoteConversation>{};
  }
  // The ids come in by value: a coroutine keeps its parameters in its own frame, so they stay
  // valid while it is suspended on the read. The first string has no name because it is not used,
  // and the row is looked up by conversation id alone.
  boost::asio::awaitable<std::expected<std::optional<conv::RemoteConversation>, conv::ConversationError>>
  remote_get(std::string, std::string conversation_id) const override {
    std::expected<std::optional<db::ConversationRow>, db::DbError> row;
    row = co_await repo_->get(std::move(conversation_id));
    // The outer check has to come first, since dereferencing an expected that holds an error is
    // undefined. A failed read and a missing row both end as an empty optional, so the caller
    // never gets a ConversationError from here.
    if (!row || !*row) co_return std::optional<conv::RemoteConversation>();
    conv::RemoteConversation view;
    view.row = std::move(**row);
    view.mode = conv::RemoteMode::live("default");
    co_return view;
  }
  boost::asio::awaitable<std::expected<conv::RemoteConversationPage, conv::ConversationError>> remote_list(
      std::string, std::optional<db::RemoteConversationCursor>, std::int32_t) const override {
    co_return conv::RemoteConversationPage{};
  }
  boost::asio::awaitable<conv::RemoteMode> stored_mode(const db::ConversationRow&) const override {
    co_return conv::RemoteMode::unknown();
  }
  std::optional<db::MessageRow> live_message_row(std::string_view) const override { return std::nullopt; }
  std::vector<conv::PendingTool> pending_tools(std::string_view) const override { return {}; }

 private:
  std::shared_ptr<const db::IConversationRepository> repo_;
};

void BM_PendingCardViewOf500Cards(benchmark::State& state) {
  // The process id in the name keeps two runs at the same time out of each other's database, and
  // the removal below clears what an earlier process with the same id may have left.
  const fs::path root = fs::temp_directory_path() / ("mirbex-cron-cards-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  {
    // The inner block exists for its end: the database, the runtime and the service are all
    // destroyed there, before the directory under them is removed.
    auto opened = db::init_database_staged(root / "mirbex-backend.db");
    if (!opened) std::abort();
    db::Database database = std::move(*opened);
    // The order matters, as jobs name conversations and cards name both. The && chain stops at the
    // first insert that fails.
    const bool stored =
        database.execute(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49) "
            "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, updated_at) "
            "SELECT 'c' || i, 'system_default_user', 'c', 'acp', '{\"backend\":\"claude\"}', 'finished', 1, "
            "1 "
            "FROM n") &&
        database.execute(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
            "INSERT INTO cron_jobs (id, name, enabled, schedule_kind, schedule_value, schedule_tz, "
            "payload_message, execution_mode, conversation_id, agent_type, created_by, created_at, "
            "updated_at) "
            "SELECT 'cron_' || i, 'job ' || i, 1, 'cron', '0 9 * * *', 'Europe/Berlin', 'hello', 'existing', "
            "'c' || (i % 50), 'acp', 'agent', i, i FROM n") &&
        database.execute(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
            "INSERT INTO conversation_artifacts (id, conversation_id, cron_job_id, kind, status, payload, "
            "created_at, updated_at) SELECT 'c' || (i % 50) || ':cron_confirm:' || i, 'c' || (i % 50), "
            "'cron_' || i, 'cron_trigger', 'pending', json_object('confirmation', 'update', 'cron_job_id', "
            "'cron_' || i, 'name', 'renamed ' || i, 'schedule', '30 7 * * 1-5', 'schedule_description', "
            "'weekday mornings', 'message', 'hello', 'permission_mode', NULL, 'schedule_kind', 'cron', "
            "'next_run_at', NULL, 'runs_unattended', json('false')), i, i FROM n");
    if (!stored) {
      std::fprintf(stderr, "cron_cards_bench: could not store the cards\n");
      std::abort();
    }
    // Locals are destroyed in reverse order, so the service, executor and task group declared
    // below go before the runtime, and the database goes last.
    common::async::Runtime rt(2);
    auto tasks = std::make_shared<common::async::TaskGroup>(rt.executor(), "cron-cards-bench");
    auto conversations = std::make_shared<db::SqliteConversationRepository>(database);
    // The view runs no job: the executor has no agents and no sending.
    cron::JobExecutorContext context;
    context.workspace_root = root / "work";
    context.data_dir = root;
    context.tasks = tasks;
    auto executor = std::make_shared<cron::JobExecutor>(nullptr, conversations, nullptr, std::move(context));
    auto remote = std::make_shared<RowRemote>(conversations);
    cron::CronServiceDeps deps;
    deps.cron_repo = std::make_shared<db::SqliteCronRepository>(database);
    // With run_no_job as its callback, the scheduler has no path to the executor, whose agents and
    // sending are null.
    deps.scheduler = std::make_shared<cron::CronScheduler>(tasks, run_no_job);
    deps.executor = std::move(executor);
    deps.data_dir = root;
    deps.remote_conversations = remote;
    auto service = std::make_shared<cron::CronService>(std::move(deps));
    std::size_t listed = 0;
    for (auto _ : state) {
      auto views = rt.block_on(service->pending_cards("system_default_user"));
      if (!views) std::abort();
      listed = views->size();
      benchmark::DoNotOptimize(views);
    }
    state.counters["cards_listed"] = static_cast<double>(listed);
    // Items are cards, not calls: 20 iterations that list 500 cards each count as 10,000. The loop
    // doesn't check the number listed, so look at cards_listed before comparing rates.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(listed));
    // The group is shut down while the runtime that executes its tasks is still alive.
    rt.block_on(tasks->shutdown(std::chrono::seconds(5)));
  }
  fs::remove_all(root);
}
BENCHMARK(BM_PendingCardViewOf500Cards)->Unit(benchmark::kMillisecond);

// A reply of about 1 MB: prose with 100 commands spread through it.
std::string reply_with_commands() {
  std::string reply;
  const std::string prose(10'000, 'x');
  for (int i = 0; i < 100; ++i) {
    reply += prose;
    // Each kind comes up 25 times: creates at 0, 4 up to 96, deletes at 3, 7 up to 99. Creates and
    // updates are blocks with a closing tag, lists and deletes a single tag. The next prose
    // follows a tag without a line break, and the reply ends on a delete.
    switch (i % 4) {
      case 0:
        reply += "[CRON_CREATE]\nname: job " + std::to_string(i) +
                 "\nschedule: 0 9 * * *\nschedule_description: daily\nmessage: hello\n[/CRON_CREATE]";
        break;
      case 1:
        reply += "[CRON_UPDATE:cron_" + std::to_string(i) +
                 "]\nname: n\nschedule: 0 8 * * *\nschedule_description: d\nmessage: m\n[/CRON_UPDATE]";
        break;
      case 2:
        reply += "[CRON_LIST]";
        break;
      default:
        reply += "[CRON_DELETE:cron_" + std::to_string(i) + "]";
    }
  }
  return reply;
}

void BM_ReadCommandsOfA1MbReply(benchmark::State& state) {
  const std::string reply = reply_with_commands();
  std::size_t found = 0;
  for (auto _ : state) {
    // The reply has no think tags, so this step is timed as a pass over the text with nothing to
    // remove.
    auto text = conv::strip_think_tags(reply);
    if (!conv::has_cron_commands(text)) std::abort();
    auto commands = conv::detect_cron_commands(text);
    // Detecting and stripping each start from the same text, so both scans are in the measured
    // time.
    auto stripped = conv::strip_cron_commands(text);
    found = commands.size();
    benchmark::DoNotOptimize(stripped);
  }
  state.counters["commands"] = static_cast<double>(found);
  // The prose alone is 100 times 10,000 bytes; the size of the whole reply is counted, commands
  // included.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
}
BENCHMARK(BM_ReadCommandsOfA1MbReply)->Unit(benchmark::kMillisecond);

}  // namespace
