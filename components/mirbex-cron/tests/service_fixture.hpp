/*
 * Builds the cron service anew for each test and lets the test steer the points where timing or
 * storage would decide the outcome. A timer that comes due calls the lambda made in build(), which
 * passes through run_fixture_tick and a weak pointer to CronService, and from there JobExecutor
 * sends into FakeConversations while events land in EventRecorder. Calling build() again acts as a
 * process restart: scheduler, executor, service and list of sent messages are new, while the
 * database, repositories, runtime state and recorded events stay. Scheduler options must therefore
 * be set before build(), and init() is left to the test.
 */
#pragma once
// The job service over a real database file and data folder, with its timers
// on a real runtime, a recorder of the events it sends, and runs through the
// real executor into stand-in conversations and agents (executor_fakes.hpp).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "executor_fakes.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/cron/service.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/repository/sqlite_cron.hpp"
#include "mirbex/db/startup.hpp"

namespace mirbex::cron::testing {

namespace acron = api_types::cron;

// Broadcasts come from the runtime's threads while the test thread reads, so each access takes the
// mutex. Readers get copies and can walk them while new events arrive.
class EventRecorder final : public realtime::EventBroadcaster {
 public:
  void broadcast(api_types::WebSocketMessage message) override {
    std::lock_guard hold(mutex_);
    messages_.push_back(std::move(message));
  }
  // Keeps the order of arrival, so [0] is the first event of that name and back() the latest. With
  // no match the vector is empty, so a test checks the size before it indexes.
  std::vector<api_types::WebSocketMessage> named(std::string_view name) const {
    std::lock_guard hold(mutex_);
    std::vector<api_types::WebSocketMessage> out;
    for (const auto& m : messages_)
      if (m.name == name) out.push_back(m);
    return out;
  }
  std::vector<api_types::WebSocketMessage> all() const {
    std::lock_guard hold(mutex_);
    return messages_;
  }
  // The recorder outlives build(), so a test clears it to tell the events of the step under test
  // from those of its preparation.
  void clear() {
    std::lock_guard hold(mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<api_types::WebSocketMessage> messages_;
};

// The SQLite repository, whose deletes and batched missed-run writes can be
// made to fail (before anything is written).
class FlakyCronRepository final : public db::ICronRepository {
 public:
  explicit FlakyCronRepository(std::shared_ptr<db::ICronRepository> inner) : inner_(std::move(inner)) {}
  db::DbAwaitable<void> insert(db::CronJobRow job) const override { return inner_->insert(std::move(job)); }
  db::DbAwaitable<void> update(std::string id, db::UpdateCronJobParams changes) const override {
    return inner_->update(std::move(id), std::move(changes));
  }
  db::DbAwaitable<void> write_missed_runs(std::vector<db::MissedRunWrites> batch) const override {
    // Counted before the refusal, so a refused batch shows up in the count just as a stored one
    // does.
    ++missed_batches;
    if (fail_missed_batches) return refuse_void();
    return inner_->write_missed_runs(std::move(batch));
  }
  db::DbAwaitable<void> remove(std::string id) const override {
    // The flag is read when the call is made and the inner repository is not reached, so a refused
    // delete leaves the row as it was.
    if (fail_deletes) return refuse_void();
    return inner_->remove(std::move(id));
  }
  db::DbAwaitable<std::optional<db::CronJobRow>> get_by_id(std::string id) const override {
    return inner_->get_by_id(std::move(id));
  }
  db::DbAwaitable<std::vector<db::CronJobRow>> list_all() const override { return inner_->list_all(); }
  db::DbAwaitable<std::vector<db::CronJobRow>> list_enabled() const override {
    return inner_->list_enabled();
  }
  db::DbAwaitable<std::vector<db::CronJobRow>> list_by_conversation(std::string id) const override {
    return inner_->list_by_conversation(std::move(id));
  }
  db::DbAwaitable<std::uint64_t> count_for_user(std::optional<std::string> user_id) const override {
    return inner_->count_for_user(std::move(user_id));
  }
  db::DbAwaitable<std::uint64_t> delete_by_conversation(std::string id) const override {
    // Shares the flag with remove(), so one switch makes both a single delete and the conversation
    // cascade fail.
    if (fail_deletes) return refuse_count();
    return inner_->delete_by_conversation(std::move(id));
  }
  db::DbAwaitable<void> set_approved_by(std::string id, std::optional<std::string> device) const override {
    return inner_->set_approved_by(std::move(id), std::move(device));
  }
  db::DbAwaitable<std::vector<db::CronJobRow>> list_approved_by(std::string device) const override {
    return inner_->list_approved_by(std::move(device));
  }
  db::DbAwaitable<void> put_run(db::CronRunRow run) const override { return inner_->put_run(std::move(run)); }
  db::DbAwaitable<void> settle_run(std::string id, db::CronRunStep step) const override {
    return inner_->settle_run(std::move(id), step);
  }
  db::DbAwaitable<void> book_run(std::string job_id, db::UpdateCronJobParams outcome,
                                 std::string id) const override {
    return inner_->book_run(std::move(job_id), std::move(outcome), std::move(id));
  }
  db::DbAwaitable<void> remove_run(std::string id) const override {
    return inner_->remove_run(std::move(id));
  }
  db::DbAwaitable<std::vector<db::CronRunRow>> list_runs() const override { return inner_->list_runs(); }

  std::atomic<bool> fail_deletes{false};
  std::atomic<bool> fail_missed_batches{false};
  // Batches of missed runs asked to be written.
  mutable std::atomic<int> missed_batches{0};

 private:
  // Gives the failure back as an error value, not as an exception, which is the way the callers of
  // a repository learn of a failed query.
  static db::DbAwaitable<void> refuse_void() {
    co_return std::unexpected(db::DbError::query("disk I/O error"));
  }
  static db::DbAwaitable<std::uint64_t> refuse_count() {
    co_return std::unexpected(db::DbError::query("disk I/O error"));
  }
  std::shared_ptr<db::ICronRepository> inner_;
};

// Holds the first run the scheduler starts until the test opens it, when the
// test closed it before build().
struct FirstRunGate {
  std::atomic<bool> closed{false};
  // Set by the first tick that meets a closed gate. With the exchange, of two ticks arriving
  // together on different threads just one waits and the other goes on.
  std::atomic<bool> taken{false};
  common::async::Event open;
};

// All arguments are taken by value, because the coroutine can still be suspended after the
// lambda's call has returned and references would dangle by then.
inline boost::asio::awaitable<void> run_fixture_tick(std::weak_ptr<CronService> weak,
                                                     std::shared_ptr<FirstRunGate> gate, std::string id) {
  // The gate is tried before the weak pointer is locked, so a held tick does not keep the service
  // alive. The left side is tested first: with an open gate `taken` stays false.
  if (gate->closed && !gate->taken.exchange(true)) co_await gate->open.wait();
  // If the service has been replaced or dropped meanwhile, the lock yields null and the tick ends
  // without doing anything.
  if (auto service = weak.lock()) co_await service->tick(std::move(id));
}

class CronServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::init_database_staged(tmp.path / "mirbex-backend.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    database.emplace(std::move(*opened));
    // Two users, so that tests can bind conversations to different owners and check who sees a job
    // or is counted for it.
    ASSERT_TRUE(
        database->execute("INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES "
                          "('u1', 'one', '', 1, 1), ('u2', 'two', '', 1, 1)"));
    conversations = std::make_shared<db::SqliteConversationRepository>(*database);
    cron_repo = std::make_shared<FlakyCronRepository>(std::make_shared<db::SqliteCronRepository>(*database));
    runtime_state = conversation::ConversationRuntimeStateService::create();
    agents->workspace = (tmp.path / "agent-workspace").string();
    std::filesystem::create_directories(agents->workspace);
    build(false);
  }
  void TearDown() override {
    // Opens the gate before the scheduler is stopped, so no tick is left waiting on an event that
    // the test did not set.
    first_run->open.set();
    // The scheduler's timer and workers end before their group is stopped
    // (a run under way is cancelled with it, as the group's stop would).
    rt.block_on(scheduler->stop(std::chrono::milliseconds(0)));
    // The runs' background work (mode restores, follow-ups) waits for turn
    // ends that never come in these tests.
    tasks->cancel_all();
    rt.block_on(tasks->shutdown(std::chrono::seconds(60)));
  }

  // What a test gives the executor and the service beyond the fixture's own.
  using Extras = std::function<void(JobExecutorContext&, CronServiceDeps&)>;

  void build(bool local, const Extras& extras = {}) {
    // The old scheduler's timer and workers live in the same task group as the new one's. Without
    // this stop they would go on beside them and could fire the same jobs twice.
    if (scheduler) rt.block_on(scheduler->stop(std::chrono::milliseconds(0)));
    // The scheduler needs its callback before the service exists, and the service needs the
    // scheduler. The slot is filled last, and being weak it makes no ownership cycle between the
    // two.
    auto slot = std::make_shared<std::weak_ptr<CronService>>();
    auto run_tick = [slot, gate = first_run](std::string id) {
      return run_fixture_tick(*slot, gate, std::move(id));
    };
    scheduler = std::make_shared<CronScheduler>(tasks, std::move(run_tick), scheduler_options);
    JobExecutorContext context;
    context.workspace_root = tmp.path / "work";
    context.data_dir = data_dir();
    context.event_bus = events;
    context.tasks = tasks;
    context.runs = cron_repo;
    CronServiceDeps deps;
    deps.cron_repo = cron_repo;
    deps.scheduler = scheduler;
    deps.broadcaster = events;
    deps.data_dir = data_dir();
    deps.local_mode = local;
    // Runs after the defaults are filled in and before anything is built from them, so a test's
    // values win. The executor is the exception, as it is assigned to deps further down.
    if (extras) extras(context, deps);
    // A new object per build, so sent() counts just the messages since the last build().
    sending = std::make_shared<FakeConversations>(conversations, runtime_state);
    executor = std::make_shared<JobExecutor>(agents, conversations, sending, std::move(context));
    deps.executor = executor;
    service = std::make_shared<CronService>(std::move(deps));
    *slot = service;
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return rt.block_on(std::move(work));
  }

  std::filesystem::path data_dir() const { return tmp.path / "data"; }

  // An ASSERT that fails in here leaves this helper, not the test that called it. The status
  // Finished means the conversation has no turn open to begin with.
  void add_conversation(const std::string& id, const std::string& user = "u1",
                        const std::string& extra = "{}") {
    db::ConversationRow row;
    row.id = id;
    row.user_id = user;
    row.name = "conversation " + id;
    row.type = "acp";
    row.extra = extra;
    row.status = common::ConversationStatus::Finished;
    row.created_at = 1;
    row.updated_at = 1;
    auto made = run(conversations->create(row));
    ASSERT_TRUE(made) << made.error().to_string();
  }
  std::string extra_of(const std::string& id) {
    auto row = run(conversations->get(id));
    // The outer check is for a failed read and the inner one for a missing row. Both give an empty
    // string.
    return row && *row ? (*row)->extra : std::string();
  }

  // A valid request that tests alter in one place. With an empty conversation id the job is bound
  // to no conversation.
  static acron::CreateCronJobRequest request(acron::CronScheduleDto schedule,
                                             std::string conversation_id = "c1") {
    acron::CreateCronJobRequest r;
    r.name = "job";
    r.schedule = std::move(schedule);
    r.message = "do it";
    r.conversation_id = std::move(conversation_id);
    r.agent_type = "acp";
    r.created_by = "user";
    return r;
  }
  CronJob create(acron::CronScheduleDto schedule, std::string conversation_id = "c1") {
    auto job = run(service->add_job(request(std::move(schedule), std::move(conversation_id))));
    EXPECT_TRUE(job.has_value()) << job.error().to_string();
    // After a refusal the expectation has already failed the test, and an empty job is returned so
    // that error values are not dereferenced.
    return job ? *job : CronJob{};
  }
  std::optional<db::CronJobRow> row_of(const std::string& id) {
    auto row = run(cron_repo->get_by_id(id));
    // A failed read and a missing row both come out as nullopt.
    return row ? *row : std::nullopt;
  }
  std::size_t job_count() {
    auto rows = run(cron_repo->list_all());
    return rows ? rows->size() : 0;
  }

  common::testing::TempDir tmp{"mirbex-cron-service"};
  // Declared before the task group, whose initialiser asks it for an executor. Members are
  // destroyed in reverse, so the group, scheduler and service go before the runtime.
  common::async::Runtime rt{2};
  std::shared_ptr<common::async::TaskGroup> tasks =
      std::make_shared<common::async::TaskGroup>(rt.executor(), "cron-service-test");
  std::optional<db::Database> database;
  std::shared_ptr<db::SqliteConversationRepository> conversations;
  std::shared_ptr<FlakyCronRepository> cron_repo;
  std::shared_ptr<conversation::ConversationRuntimeStateService> runtime_state;
  std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
  std::shared_ptr<FakeTasks> agents = std::make_shared<FakeTasks>();
  std::shared_ptr<FakeConversations> sending;
  // The scheduler's workers and clocks (the real ones unless a test sets
  // them before build()).
  CronScheduler::Options scheduler_options;
  // Shared, because each tick lambda keeps its own reference to the gate.
  std::shared_ptr<FirstRunGate> first_run = std::make_shared<FirstRunGate>();
  std::shared_ptr<CronScheduler> scheduler;
  std::shared_ptr<JobExecutor> executor;
  std::shared_ptr<CronService> service;
};

}  // namespace mirbex::cron::testing
