// The worker task manager: one build per conversation shared by its
// waiters, retried after a failure, never leaving a removed slot's agent
// running; idle collection and the idle scanner; the delete hooks against
// real engine agents and their session files.

#include "mirbex/ai_agent/task_manager.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <sstream>

#include "engine_agent_harness.hpp"
#include "mirbex/ai_agent/idle_scanner.hpp"
#include "mirbex/ai_agent/testing/acp_task_stand_in.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/timestamp.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;
using ai_agent::testing::ScriptedReply;
using common::ConversationStatus;
using common::testing::wait_until;
using AskResult = std::optional<std::expected<AgentInstance, AgentError>>;

// An ACP agent as far as the manager sees one.
class FakeAcpAgent final : public mirbex::ai_agent::testing::AcpTaskStandIn {
 public:
  explicit FakeAcpAgent(std::string id) : runtime_(std::move(id), "/w", kAcpEventCapacity) {}
  boost::asio::awaitable<std::expected<void, AgentSendError>> send_message(SendMessageData) override {
    co_return std::expected<void, AgentSendError>{};
  }
  // Read by the scanner's threads while the test sets it, hence the atomic underneath.
  std::int64_t last_activity_at() const override { return last_activity.load(); }
  // Only records the reason and reports success; the status stays as the test set it.
  std::expected<void, AgentError> kill(std::optional<AgentKillReason> reason) override {
    kills.push_back(reason);
    return {};
  }
  boost::asio::awaitable<std::expected<void, AgentError>> cancel() override {
    co_return std::expected<void, AgentError>{};
  }
  std::optional<ConversationStatus> status() const override { return status_value; }
  EventReceiver subscribe() const override { return runtime_.subscribe(); }
  EventReceiver subscribe_lossless() const override { return runtime_.subscribe_lossless(); }
  common::AgentType agent_type() const override { return common::AgentType::Acp; }
  const std::string& conversation_id() const override { return runtime_.conversation_id(); }
  const std::string& workspace() const override { return runtime_.workspace(); }
  // Records into the same list as kill(), so a test that finds one entry knows the agent was ended
  // exactly once, by whichever of the two the manager used.
  boost::asio::awaitable<void> stop(std::optional<AgentKillReason> reason) override {
    kills.push_back(reason);
    co_return;
  }
  bool always_allowed() const override { return false; }
  std::vector<common::Confirmation> get_confirmations() const override { return {}; }
  std::optional<Json> confirmation_args(std::string_view) const override { return std::nullopt; }
  boost::asio::awaitable<std::expected<void, AgentError>> confirm(std::string, Json, bool) override {
    co_return std::expected<void, AgentError>{};
  }
  boost::asio::awaitable<AgentModeResponse> get_mode() override {
    co_return AgentModeResponse{"default", false};
  }
  boost::asio::awaitable<bool> mode_is_known() override { co_return false; }
  boost::asio::awaitable<std::optional<ModelInfoPayload>> get_model() override { co_return std::nullopt; }
  boost::asio::awaitable<std::optional<Json>> get_usage() override { co_return std::nullopt; }
  boost::asio::awaitable<std::vector<SlashCommandItem>> get_slash_commands() override {
    co_return std::vector<SlashCommandItem>{};
  }
  bool supports_side_question() const override { return false; }

  // One entry for each kill or stop, in order; an empty optional is an ending for which no reason
  // was given.
  std::vector<std::optional<AgentKillReason>> kills;
  std::optional<ConversationStatus> status_value;
  // Starts at the current time, so a freshly built agent is not idle until a test moves this back.
  std::atomic<std::int64_t> last_activity{common::now_ms()};

 private:
  AgentRuntime runtime_;
};

// The returned optional is always filled, so callers dereference it once and then look at the
// expected inside. Instance and question are taken by value and live in the coroutine's frame,
// which lets callers pass temporaries.
boost::asio::awaitable<std::optional<std::expected<SideQuestionResponse, AgentError>>> ask_side_question(
    AgentInstance instance, std::string question) {
  std::expected<SideQuestionResponse, AgentError> answer = std::unexpected(AgentError::internal("not run"));
  answer = co_await instance.handle_side_question(std::move(question));
  co_return answer;
}

// The id put in here is what the test factories read back from the options to name or look up the
// agent, so it has to match the id given to get_or_build_task.
BuildTaskOptions options_for(std::string id) {
  BuildTaskOptions options{
      MirbexSessionBuildContext{}, {id, "u1", std::nullopt}, {"/w", "", false}, {}, {}, {}};
  return options;
}

// A factory whose builds wait for a gate and can be told to fail.
struct ScriptedFactory {
  // Counts builds begun, not finished: it goes up before the gate, so a test that sees 1 with the
  // gate closed knows a build is in flight.
  std::atomic<int> calls{0};
  // Read after the gate, so a test can still decide the outcome while the build is waiting.
  std::atomic<bool> fail{false};
  // Once set it stays open, and later builds on the same factory pass straight through.
  std::shared_ptr<common::async::Event> gate = std::make_shared<common::async::Event>();
  // Successful builds in the order they finished. Holding the agents here lets a test inspect one
  // the manager has already dropped.
  std::vector<std::shared_ptr<FakeAcpAgent>> built;
  std::mutex mutex;

  // The returned function keeps a pointer to this object, which therefore has to outlive the
  // builds started through it.
  AgentFactory factory() {
    // The lambda is not a coroutine itself. It hands the pointer to a static one as an argument,
    // so the coroutine's frame owns its copy and does not depend on the lambda still existing when
    // it resumes.
    return [this](BuildTaskOptions options) { return build(this, std::move(options)); };
  }
  static boost::asio::awaitable<std::expected<AgentInstance, AgentError>> build(ScriptedFactory* self,
                                                                                BuildTaskOptions options) {
    ++self->calls;
    co_await self->gate->wait();
    // A failing build leaves no entry in built, so built.size() can be smaller than calls.
    if (self->fail) co_return std::unexpected(AgentError::internal("spawn failed"));
    auto agent = std::make_shared<FakeAcpAgent>(options.conversation.conversation_id);
    {
      // Builds may finish on different runtime threads; the lock covers just the push and is
      // released before the coroutine returns.
      std::lock_guard lock(self->mutex);
      self->built.push_back(agent);
    }
    co_return AgentInstance(AgentInstance::Acp(agent));
  }
};

class TaskManager : public ::testing::Test {
 protected:
  common::async::Runtime runtime{2};
  ScriptedFactory scripted;
  // Uses the runtime and the factory declared above it, so the order of these members matters.
  std::shared_ptr<WorkerTaskManagerImpl> manager =
      WorkerTaskManagerImpl::create(runtime.executor(), scripted.factory());

  // The result of one get_or_build_task, started on a strand of its own.
  struct Ask {
    std::future<AskResult> future;
    // Blocks until the ask is answered. The future gives its value once, so call this once for
    // each Ask.
    std::expected<AgentInstance, AgentError> get() { return std::move(*future.get()); }
  };
  // Each ask gets a separate strand, so several of them can reach the manager at the same time
  // instead of being run one after another.
  Ask ask(std::string id) {
    return Ask{boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), get(manager, id),
                                     boost::asio::use_future)};
  }
  // Holds its own reference to the manager, so a pending ask keeps it alive even if the test puts
  // another manager in the fixture.
  static boost::asio::awaitable<AskResult> get(std::shared_ptr<WorkerTaskManagerImpl> manager,
                                               std::string id) {
    auto options = options_for(id);
    std::expected<AgentInstance, AgentError> got = std::unexpected(AgentError::internal("not run"));
    got = co_await manager->get_or_build_task(id, std::move(options));
    co_return AskResult(std::move(got));
  }
};

TEST_F(TaskManager, ConcurrentAsksBuildOnce) {
  std::vector<Ask> asks;
  for (int i = 0; i < 5; ++i) asks.push_back(ask("c1"));
  // With the gate closed the build cannot end. Some of the five asks may not have reached the
  // manager yet, which does not matter: whether they join the build or find it finished, the count
  // has to stay at 1.
  ASSERT_TRUE(wait_until([&] { return scripted.calls.load() == 1; }));
  EXPECT_FALSE(manager->get_task("c1"));  // not while it builds
  EXPECT_EQ(manager->active_count(), 0u);
  scripted.gate->set();
  std::vector<AgentInstance> got;
  for (auto& a : asks) {
    auto r = a.get();
    ASSERT_TRUE(r);
    got.push_back(*r);
  }
  EXPECT_EQ(scripted.calls.load(), 1);
  // Compares the addresses of the agents: the callers share one object, not equal copies.
  for (const auto& g : got) EXPECT_EQ(g.acp()->get(), got[0].acp()->get());
  EXPECT_EQ(manager->active_count(), 1u);
  // Built is final, whatever its status; the options are not used again.
  scripted.built[0]->status_value = ConversationStatus::Finished;
  // The gate is still open, so a second build would succeed unnoticed; the address here and the
  // count below are what rule it out.
  EXPECT_EQ(ask("c1").get()->acp()->get(), got[0].acp()->get());
  EXPECT_EQ(scripted.calls.load(), 1);
}

TEST_F(TaskManager, FailedBuildIsRetriedByTheNextCaller) {
  scripted.fail = true;
  // Either of the two asks may be the one that starts the build. Both end in failure, so the
  // checks hold for both orders.
  auto first = ask("c1");
  auto second = ask("c1");
  ASSERT_TRUE(wait_until([&] { return scripted.calls.load() == 1; }));
  // Opens the gate for good: the waiter's own attempt, and the later successful one, do not stop
  // at it.
  scripted.gate->set();
  auto failed = first.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string().find("spawn failed") != std::string::npos, true);
  // The waiter built anew (and failed again); nothing was kept.
  EXPECT_FALSE(second.get());
  // One build for each of the two asks: the waiter did not simply take over the first failure.
  EXPECT_EQ(scripted.calls.load(), 2);
  EXPECT_FALSE(manager->get_task("c1"));
  EXPECT_EQ(manager->active_count(), 0u);
  scripted.fail = false;
  EXPECT_TRUE(ask("c1").get());
  // Two failed builds and the one that succeeded.
  EXPECT_EQ(scripted.calls.load(), 3);
}

// A kill or a deletion while the agent is being built: the agent the build
// produces is stopped and handed to nobody.
TEST_F(TaskManager, RemovalDuringABuildLeavesNoAgentRunning) {
  // The runtime is passed along because the deletion hook is a coroutine and has to be run to its
  // end, while kill and clear are plain calls.
  const std::vector<
      std::pair<const char*, std::function<void(WorkerTaskManagerImpl&, common::async::Runtime&)>>>
      removals = {
          {"kill", [](auto& m, auto&) { ASSERT_TRUE(m.kill("c1", std::nullopt)); }},
          {"delete", [](auto& m, auto& rt) { rt.block_on(m.on_conversation_deleted("c1")); }},
          {"clear", [](auto& m, auto&) { m.clear(); }},
      };
  for (const auto& [name, remove] : removals) {
    // Each pass needs a factory with a closed gate and a count of zero, since an opened gate stays
    // open.
    ScriptedFactory local;
    manager = WorkerTaskManagerImpl::create(runtime.executor(), local.factory());
    auto pending = ask("c1");
    ASSERT_TRUE(wait_until([&] { return local.calls.load() == 1; })) << name;
    // The order is the point of the test: the removal comes while the build waits at the gate, and
    // the gate opens only afterwards. The other way round, an agent already built would be
    // removed.
    remove(*manager, runtime);
    local.gate->set();
    EXPECT_FALSE(pending.get()) << name;
    // The build was not cut short: it ran on and produced an agent, which then had to be ended.
    // The size is asserted first because the next line indexes the vector.
    ASSERT_EQ(local.built.size(), 1u) << name;
    EXPECT_EQ(local.built[0]->kills.size(), 1u) << name;
    EXPECT_FALSE(manager->get_task("c1")) << name;
    // The next ask builds a fresh agent.
    EXPECT_TRUE(ask("c1").get()) << name;
    // The discarded build plus the fresh one.
    EXPECT_EQ(local.calls.load(), 2) << name;
  }
}

TEST_F(TaskManager, KillOfAnUnknownConversationIsQuiet) {
  // Capturing starts before the calls, so a line logged by either of them would be seen.
  common::testing::LogCapture log("mirbex_ai_agent");
  EXPECT_TRUE(manager->kill("nobody", AgentKillReason::IdleTimeout));
  // This call returns nothing; that it comes back at all for an unknown id is what is checked,
  // together with the silence of the log.
  runtime.block_on(manager->kill_and_wait("nobody", std::nullopt));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(TaskManager, IdleCollectionAndScanner) {
  // Opened beforehand, so the builds below go through without waiting.
  scripted.gate->set();
  struct Case {
    const char* id;
    std::optional<ConversationStatus> status;
    std::int64_t idle_ms;
    bool collected;
  };
  // Against a limit of 5'000 ms, only an agent that is finished and 10'000 ms idle is due. One
  // finished 1'000 ms ago is too recent, a running one is spared at 100'000 ms, and so is one that
  // has no status yet.
  const std::vector<Case> cases = {
      {"finished-old", ConversationStatus::Finished, 10'000, true},
      {"finished-recently", ConversationStatus::Finished, 1'000, false},
      {"running-old", ConversationStatus::Running, 100'000, false},
      {"never-ran", std::nullopt, 100'000, false},
  };
  const auto now = common::now_ms();
  for (const auto& c : cases) {
    ASSERT_TRUE(ask(c.id).get());
    // The asks are made one at a time and each is waited for, so the last agent built belongs to
    // this case.
    auto agent = scripted.built.back();
    agent->status_value = c.status;
    agent->last_activity = now - c.idle_ms;
  }
  // Collecting only lists the ids; the agent is still there for the scanner below to end.
  auto idle = manager->collect_idle(5'000);
  EXPECT_EQ(idle, std::vector<std::string>{"finished-old"});

  common::testing::LogCapture log("mirbex_ai_agent");
  auto shutdown = std::make_shared<common::async::Event>();
  // The same five seconds as the direct call above, with scans 20 ms apart so that the test need
  // not wait long.
  auto scanner = start_idle_scanner(runtime.executor(), manager, shutdown, std::chrono::seconds(5),
                                    std::chrono::milliseconds(20));
  ASSERT_TRUE(wait_until([&] { return !manager->get_task("finished-old"); }));
  // A wait of its own, because the conversation can be gone from the manager before the agent's
  // stop has been recorded.
  ASSERT_TRUE(wait_until([&] { return scripted.built[0]->kills.size() == 1; }));
  EXPECT_EQ(scripted.built[0]->kills[0], AgentKillReason::IdleTimeout);
  // Idle for far longer than the limit, yet kept because it is running.
  EXPECT_TRUE(manager->get_task("running-old"));
  shutdown->set();
  // A value means that the scanner ended within the limit.
  EXPECT_TRUE(runtime.block_on(scanner.join_for(std::chrono::seconds(60))).has_value());
  EXPECT_TRUE(log.contains("Idle scanner received shutdown signal"));
  EXPECT_TRUE(log.contains("Idle scanner stopped"));
}

// A manager whose one idle agent's stop is held until the test releases
// it; the stop's end (run through, or cancelled) is recorded.
class HeldStops final : public IWorkerTaskManager {
 public:
  std::optional<AgentInstance> get_task(std::string_view) const override { return std::nullopt; }
  boost::asio::awaitable<std::expected<AgentInstance, AgentError>> get_or_build_task(
      std::string, BuildTaskOptions) override {
    co_return std::unexpected(AgentError::internal("no agents here"));
  }
  std::expected<void, AgentError> kill(std::string_view, std::optional<AgentKillReason>) override {
    return {};
  }
  boost::asio::awaitable<void> kill_and_wait(std::string, std::optional<AgentKillReason>) override {
    // Its destructor runs however the coroutine ends, at its last line or through cancellation, so
    // the end of the stop is recorded in both cases.
    struct Ended {
      HeldStops& stops;
      ~Ended() {
        const auto* scanner = stops.scanner.load();
        // Asks at the very moment the stop ends whether the scanner was already done, which would
        // mean it had not waited.
        if (scanner != nullptr && scanner->done()) stops.ended_after_the_scanner = true;
        // Set last, so a test that sees it true can rely on ended_after_the_scanner being final.
        stops.frame_ended = true;
      }
    } ended{*this};
    // Tells the test that the scanner has started the stop, which now hangs on the release event.
    entered = true;
    co_await release->wait();
    // Reached only when the wait returns normally; a cancelled stop leaves this false.
    ran_through = true;
  }
  void clear() override {}
  std::size_t active_count() const override { return 1; }
  std::vector<std::string> collect_idle(std::int64_t) const override {
    // exchange returns the old value: the first scan gets the one id, later scans get nothing, so
    // only one stop is started.
    if (collected.exchange(true)) return {};
    return {"idle"};
  }

  std::shared_ptr<common::async::Event> release = std::make_shared<common::async::Event>();
  std::atomic<bool> entered{false};
  std::atomic<bool> ran_through{false};
  std::atomic<bool> frame_ended{false};
  // The scanner that started the stop, and whether it had ended before the
  // stop did.
  std::atomic<const common::async::TaskHandle*> scanner{nullptr};
  std::atomic<bool> ended_after_the_scanner{false};
  // Mutable because collect_idle is const in the interface but has to remember that it has
  // answered.
  mutable std::atomic<bool> collected{false};
};

// The scanner's end awaits the agent stops it started: one still running is
// waited for within the limit (and runs through), one that outlasts the
// limit is cancelled, and in both cases the stop has ended before the
// scanner has.
TEST(IdleScanner, ItsEndAwaitsTheStopsItStarted) {
  struct Case {
    const char* name;
    // Ten minutes is well beyond the 60 seconds the test waits for the scanner, so only the
    // release can end that stop in time; zero leaves a held stop no time at all.
    std::chrono::milliseconds stops_limit;
    bool released;  // the stop is let go once the scanner waits for it
  };
  const std::vector<Case> cases = {
      {"released-within-the-limit", std::chrono::minutes(10), true},
      {"outlasting-the-limit", std::chrono::milliseconds(0), false},
  };
  for (const auto& c : cases) {
    common::async::Runtime runtime{2};
    auto manager = std::make_shared<HeldStops>();
    common::testing::LogCapture log("mirbex_ai_agent");
    auto shutdown = std::make_shared<common::async::Event>();
    // With an hour between scans, the stop comes from the scan made at the start.
    auto scanner = start_idle_scanner(runtime.executor(), manager, shutdown, std::chrono::seconds(5),
                                      std::chrono::hours(1), c.stops_limit);
    // The stop may already be running when this is stored, but it cannot end yet: neither the
    // release nor the shutdown has been given.
    manager->scanner = &scanner;
    ASSERT_TRUE(wait_until([&] { return manager->entered.load(); })) << c.name;
    shutdown->set();
    // Released any earlier, the stop could be over before the scanner had to wait for it, and the
    // case would show nothing.
    ASSERT_TRUE(wait_until([&] { return log.contains("Idle scanner waiting for its agent stops"); }))
        << c.name;
    if (c.released) manager->release->set();
    EXPECT_TRUE(runtime.block_on(scanner.join_for(std::chrono::seconds(60))).has_value()) << c.name;
    EXPECT_TRUE(manager->frame_ended) << c.name << ": the scanner ended before the stop it started";
    EXPECT_FALSE(manager->ended_after_the_scanner) << c.name;
    // Tells the two endings apart: the released stop ran to its last line, the other was cancelled
    // before it.
    EXPECT_EQ(manager->ran_through.load(), c.released) << c.name;
    // The message checked on the next line is also the beginning of this one, so finding it proves
    // a proper end only if this longer one is absent.
    EXPECT_EQ(log.contains("Idle scanner stopped with agent stops still running"), false) << c.name;
    EXPECT_TRUE(log.contains("Idle scanner stopped")) << c.name;
  }
}

// Reduces the outcome to success or failure; tests that need the agent fetch it from the manager
// afterwards.
boost::asio::awaitable<bool> build_task(std::shared_ptr<WorkerTaskManagerImpl> manager, std::string id,
                                        BuildTaskOptions options) {
  std::expected<AgentInstance, AgentError> got = std::unexpected(AgentError::internal("not run"));
  got = co_await manager->get_or_build_task(id, std::move(options));
  co_return got.has_value();
}

// Deleting a conversation stops its engine agent and then removes its
// session files; the other conversation keeps its files and its agent.
TEST(TaskManagerDelete, EngineSessionRemovedOnlyAfterItsAgentStopped) {
  ai_agent::testing::EngineAgentHarness h;
  h.llm.set_fallback(ScriptedReply::text_reply("ok"));
  std::map<std::string, std::shared_ptr<MirbexAgentManager>> agents;
  auto factory =
      [&](BuildTaskOptions options) -> boost::asio::awaitable<std::expected<AgentInstance, AgentError>> {
    // The agents are made beforehand by the harness and only looked up here, so the map must hold
    // an id before the manager is asked for it.
    co_return AgentInstance(AgentInstance::Mirbex(agents.at(options.conversation.conversation_id)));
  };
  AgentFactory shared_factory = factory;
  auto manager = WorkerTaskManagerImpl::create(h.runtime.executor(), shared_factory, h.sessions());
  for (const char* id : {"keep", "gone"}) {
    agents[id] = h.build(id);
    // A completed turn first, so that both conversations have session files before one of them is
    // deleted.
    ASSERT_TRUE(h.run_turn(agents[id], "hello"));
    auto options = options_for(id);
    ASSERT_TRUE(h.runtime.block_on(build_task(manager, id, std::move(options))));
  }
  // A turn still running on the deleted conversation when it is deleted.
  agents["gone"]->approvals()->set_mode(engine_protocol::commands::SessionMode::Yolo);
  // Yolo mode lets the command start without a confirmation, and the sleep keeps the turn open
  // long enough for the deletion to meet it.
  h.llm.push(ScriptedReply::tools({{"s1", "ExecCommand", {{"cmd", "sleep 30"}}}}));
  auto turn = h.start_turn(agents["gone"], "sleep");
  // Without this wait the deletion could come before the turn had begun.
  ASSERT_TRUE(wait_until([&] { return agents["gone"]->status() == ConversationStatus::Running; }));

  // The hooks run in this order: the first takes the agent away, the second deals with the session
  // files. The removals are then waited for, so the directory is in its final state when it is
  // checked.
  h.runtime.block_on(manager->on_conversation_deleted("gone"));
  EXPECT_FALSE(manager->get_task("gone"));
  h.runtime.block_on(manager->after_conversation_deleted("gone"));
  h.runtime.block_on(manager->wait_for_session_removals());
  EXPECT_EQ(turn.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The map still holds the agent, so its status can be read after the manager has let go of it.
  EXPECT_EQ(agents["gone"]->status(), ConversationStatus::Finished);
  EXPECT_EQ(session_ids(h.sessions()).value(), std::set<std::string>{"keep"});
  EXPECT_TRUE(manager->get_task("keep"));
  engine_agent::SessionManager store(h.sessions(), 1000);
  // The remaining session must not just be listed but still load.
  EXPECT_TRUE(store.load("keep"));
}

// A descriptor that turns readable when process `pid` has ended.
int open_pid(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// poll gives 1 when the descriptor is readable, 0 on a timeout and -1 on an error, so the last two
// both count as not ended.
bool ended_within(int pidfd, int limit_ms) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, limit_ms) == 1;
}
// Reads the parent's pid from the process's stat line. The command name stands in parentheses and
// may itself contain spaces or parentheses, so parsing starts after the last one: for "42 (a) b) S
// 7" it skips ") ", reads the state S and returns 7. Gives 0 if the line cannot be read.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}
// Gives 0 when the file is missing or does not begin with a number, which the callers check for.
pid_t pid_in(const std::filesystem::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// A built-in engine agent idle after its turn for longer than the idle time
// keeps everything it holds: the same agent answers the next turn, with its
// "always" grants and what its tools have read (an Edit of a file read
// before the pause is done, an allowed command and MCP tool are not asked
// again). Only its MCP server's process (and its reaper) ends; the next
// call of the server's tool starts it again. An agent in a turn is kept
// whole, and so is one idle for no longer than the idle time; ACP
// collection never lists an engine agent.
TEST(TaskManagerIdle, IdleEngineAgentKeepsWhatItHoldsAndEndsOnlyItsHelpers) {
  ai_agent::testing::EngineAgentHarness h;
  h.llm.set_fallback(ScriptedReply::text_reply("ok"));
  const auto pid_file = h.data.path / "mcp-pid";
  engine_config::McpServerConfig server;
  server.command = "python3";
  server.args = std::vector<std::string>{MIRBEX_MCP_FAKE_SERVER, "normal", pid_file.string()};
  server.startup_timeout_ms = 20000;
  h.mcp_servers["srv"] = server;
  const auto notes = (h.workspace.path / "notes.txt").string();
  std::ofstream(notes) << "draft one\n";

  std::mutex mutex;
  std::deque<std::shared_ptr<MirbexAgentManager>> ready;
  auto factory = [&](BuildTaskOptions) -> boost::asio::awaitable<std::expected<AgentInstance, AgentError>> {
    // Hands out the prepared agents in order, whatever id is asked for. Each build needs one
    // queued before it, since taking the front of an empty deque is undefined.
    std::lock_guard lock(mutex);
    auto agent = std::move(ready.front());
    ready.pop_front();
    co_return AgentInstance(AgentInstance::Mirbex(std::move(agent)));
  };
  AgentFactory shared_factory = factory;
  auto manager = WorkerTaskManagerImpl::create(h.runtime.executor(), shared_factory, h.sessions());
  std::atomic<std::int64_t> now{common::now_ms()};
  // The manager reads the time from this variable, so the test can pass five minutes without
  // waiting for them.
  manager->set_clock([&] { return now.load(); });
  // For conversations already built only: the task is dereferenced without a check.
  auto agent_of = [&](const char* id) { return *manager->get_task(id)->mirbex(); };

  ready.push_back(h.build("idle"));
  const pid_t mcp = pid_in(pid_file);
  ASSERT_GT(mcp, 0);
  const pid_t reaper = parent_of(mcp);
  // 0 would mean that the parent could not be read, and 1 that the server had been left to init
  // and has no reaper of its own.
  ASSERT_GT(reaper, 1);
  // Opened while both processes are alive. A descriptor stays tied to its process, whereas a bare
  // pid could later belong to another one.
  const int mcp_fd = open_pid(mcp);
  const int reaper_fd = open_pid(reaper);
  ASSERT_GE(mcp_fd, 0);
  ASSERT_GE(reaper_fd, 0);
  ASSERT_TRUE(h.runtime.block_on(build_task(manager, "idle", options_for("idle"))));
  const auto idle = agent_of("idle");
  // Subscribed before the first turn, so the permission requests of both turns are counted.
  ai_agent::testing::EventLog log(h.runtime, idle->subscribe());

  // Turn 1: the file is read; the command and the MCP tool are allowed "always".
  h.llm.push(ScriptedReply::tools({{"r1", "Read", {{"file_path", notes}}}}));
  h.llm.push(ScriptedReply::tools({{"x1", "ExecCommand", {{"cmd", "echo one"}}}}));
  h.llm.push(ScriptedReply::tools({{"m1", "echo", {{"turn", 1}}}}));
  h.llm.push(ScriptedReply::text_reply("read and ran"));
  auto first = h.start_turn(idle, "read the notes");
  // Two confirmations for three tool calls: the Read goes through unasked.
  for (const char* call : {"x1", "m1"}) {
    ASSERT_TRUE(wait_until([&] { return idle->get_confirmations().size() == 1; })) << call;
    ASSERT_EQ(idle->get_confirmations()[0].call_id, call);
    idle->confirm(call, Json{{"value", "proceed_always"}}, true);
  }
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_TRUE(first.get());
  EXPECT_EQ(idle->approvals()->auto_approved_categories(), (std::vector<std::string>{"exec", "mcp"}));

  ready.push_back(h.build("busy"));
  ASSERT_TRUE(h.runtime.block_on(build_task(manager, "busy", options_for("busy"))));
  auto busy = agent_of("busy");
  busy->approvals()->set_mode(engine_protocol::commands::SessionMode::Yolo);
  h.llm.push(ScriptedReply::tools({{"s1", "ExecCommand", {{"cmd", "sleep 30"}}}}));
  auto turn = h.start_turn(busy, "sleep");
  // The scan below has to find this agent in the middle of its turn.
  ASSERT_TRUE(wait_until([&] { return busy->status() == ConversationStatus::Running; }));
  // Taken after the finished turn; the idle times below are measured from this value to the
  // millisecond.
  const auto last = idle->last_activity_at();

  // Idle for exactly the idle time: kept whole.
  now = last + 300'000;
  EXPECT_TRUE(manager->collect_idle_engines(300'000).empty());
  now = last + 300'001;
  // One millisecond over the limit is enough. The clock moved for the busy agent too, but its turn
  // keeps it off the list.
  EXPECT_EQ(manager->collect_idle_engines(300'000), std::vector<std::string>{"idle"});
  EXPECT_TRUE(manager->collect_idle(300'000).empty());
  {
    common::testing::LogCapture scan_log("mirbex_ai_agent");
    common::async::TaskGroup stops(h.runtime.executor(), "test-idle-stops");
    // The work it starts runs in the group and may go on after the call returns, so its effects
    // are waited for.
    scan_and_cleanup(stops, manager, 300'000);
    EXPECT_TRUE(ended_within(mcp_fd, 60'000));
    EXPECT_TRUE(ended_within(reaper_fd, 60'000));
    ASSERT_TRUE(wait_until([&] { return scan_log.contains("Idle scan: released idle engine helpers"); }));
  }
  ::close(mcp_fd);
  ::close(reaper_fd);
  // Still the same object, not one rebuilt under the same id.
  EXPECT_EQ(manager->get_task("idle")->mirbex()->get(), idle.get());
  EXPECT_EQ(idle->status(), ConversationStatus::Finished);
  EXPECT_EQ(busy->status(), ConversationStatus::Running);

  // Turn 2, on the same agent: the Edit is asked once and done; the command
  // and the MCP tool (its server started again) are not asked.
  std::filesystem::remove(pid_file);
  // Changes "draft one" to "draft two". The file was read only in the first turn, so the edit
  // depends on the agent still knowing that.
  h.llm.push(ScriptedReply::tools(
      {{"e1", "Edit", {{"file_path", notes}, {"old_string", "one"}, {"new_string", "two"}}}}));
  h.llm.push(ScriptedReply::tools({{"x2", "ExecCommand", {{"cmd", "echo again"}}}}));
  h.llm.push(ScriptedReply::tools({{"m2", "echo", {{"turn", 2}}}}));
  h.llm.push(ScriptedReply::text_reply("edited"));
  auto second = h.start_turn(idle, "edit the notes");
  ASSERT_TRUE(wait_until([&] { return idle->get_confirmations().size() == 1; }));
  ASSERT_EQ(idle->get_confirmations()[0].call_id, "e1");
  // Approves this one edit and grants nothing for later.
  idle->confirm("e1", Json{{"value", "proceed_once"}}, false);
  // Nobody answers another confirmation from here on, so the turn can end only if the command and
  // the MCP tool do not ask.
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_TRUE(second.get());
  // The command and the MCP tool in the first turn and the edit in the second.
  EXPECT_EQ(log.count("acp_permission"), 3u);
  std::stringstream edited;
  edited << std::ifstream(notes).rdbuf();
  EXPECT_EQ(edited.str(), "draft two\n");
  // The file was deleted before this turn, so a pid found in it was written by a newly started
  // server.
  const pid_t restarted = pid_in(pid_file);
  EXPECT_GT(restarted, 0);
  EXPECT_NE(restarted, mcp);
  // The last request carries the results of this turn's tools, and so shows what the model was
  // told about each call.
  const auto sent = h.llm.requests().back().body.dump();
  EXPECT_EQ(sent.find("You must Read"), std::string::npos) << sent;
  EXPECT_NE(sent.find("again"), std::string::npos) << sent;
  // The quotes are escaped because the tool's JSON text sits inside a string of the dumped
  // request.
  EXPECT_NE(sent.find(R"({\"turn\": 2})"), std::string::npos) << sent;

  // Ends the sleeping turn, so the test need not sit out the 30 seconds.
  h.runtime.block_on(manager->kill_and_wait("busy", std::nullopt));
  EXPECT_EQ(turn.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace

namespace {

TEST(AgentInstanceAcp, ApprovalsAndSideQuestions) {
  common::async::Runtime runtime(1);
  auto fake = std::make_shared<FakeAcpAgent>("c");
  AgentInstance instance{AgentInstance::Acp(fake)};
  // An ACP agent takes no grants through this interface: the call reports false, no category is
  // listed and nothing counts as approved.
  EXPECT_FALSE(instance.grant_always("edit"));
  EXPECT_TRUE(instance.always_categories().empty());
  EXPECT_FALSE(instance.check_approval("info"));
  EXPECT_EQ(instance.agent_type(), common::AgentType::Acp);
  auto blank = *runtime.block_on(ask_side_question(instance, " \n\t"));
  ASSERT_FALSE(blank);
  // The fake does not support side questions at all, yet a blank one comes back as a bad request,
  // so the text is checked before the support.
  EXPECT_EQ(blank.error().kind(), AgentError::Kind::BadRequest);
  EXPECT_EQ(blank.error().message(), "question must not be empty");
  auto unsupported = *runtime.block_on(ask_side_question(instance, "why?"));
  // Missing support is a successful answer with its own status, not an error.
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(unsupported->status, "unsupported");
}

TEST(EngineModes, ModeInForceAndDefaultSettings) {
  using engine_protocol::commands::SessionMode;
  // Names match exactly, including case and the underscore; other text, even an empty one, falls
  // back to the default mode.
  const std::vector<std::pair<const char*, SessionMode>> cases = {
      {"yolo", SessionMode::Yolo},    {"auto_edit", SessionMode::AutoEdit},
      {"YOLO", SessionMode::Default}, {"auto-edit", SessionMode::Default},
      {"", SessionMode::Default},     {"plan", SessionMode::Default},
  };
  for (const auto& [name, mode] : cases) EXPECT_EQ(mode_in_force(name), mode) << name;

  // Unreadable settings still let the engine run turns.
  EXPECT_EQ(default_mirbex_build_extra(Json::object()).max_turns, kDefaultMaxTurns);
  EXPECT_EQ(default_mirbex_build_extra(Json{{"created_by", "remote"}}).created_by, "remote");
  // The value is compared with its case: "Remote" is not taken for "remote" and leaves the field
  // empty.
  EXPECT_EQ(default_mirbex_build_extra(Json{{"created_by", "Remote"}}).created_by, std::nullopt);
  // Settings that are not even a JSON object give defaults instead of a failure.
  EXPECT_EQ(default_mirbex_build_extra(Json("garbage")).created_by, std::nullopt);
}

}  // namespace
