// The ACP agent manager over the real ACP agent CLIs from the npm registry,
// each run offline inside a network namespace that has only the loopback,
// against the loopback stand-in for its model service: a new session and
// its resumption by a second manager after a server restart, mode and model
// switches, a permission question answered each way, a cancel and a kill in
// the middle of a turn. Skipped with a reason when the agents or Node.js are
// missing or no namespace can be made.
//
// What each agent offers (and so covers): all three advertise their modes
// both as a mode state and as a "mode" config option, and switch them with
// session/set_mode; Codex and Qwen Code also advertise a model state and a
// "model" option: Qwen Code's state lists the option's ids, so its models
// are switched with session/set_model, while Codex's state lists other ids
// (see kManagedAgents), so the option's ids are written to the option;
// Claude advertises its models only as a "model" option next to an "effort"
// (thought level) option, so a model id "model/effort" is written as those
// two options.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "mirbex/ai_agent/manager/acp/agent_manager.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/testing/private_network.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "process_support.hpp"
#include "real_agent_support.hpp"
#include "standin_llm.hpp"

namespace real_manager_tests {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ev = mirbex::ai_agent::protocol::events;
using namespace mirbex;
using namespace mirbex::ai_agent;
using namespace mirbex::ai_agent::manager::acp;
using ev::AgentStreamEventType;
using mirbex::ai_agent::testing::eventually;
using mirbex::ai_agent::testing::RealAgent;
using mirbex::ai_agent::testing::StandinLlm;

// One real agent with what its switches ask and what they must give.
struct ManagedAgent {
  RealAgent agent;
  std::string backend;
  // Asked before the first session, brought onto it when it opens.
  std::string open_mode;
  // Asked of the open session, and the mode id that results.
  std::string switch_mode;
  std::string switched_mode;
  std::optional<std::string> open_model;
  std::string switch_model;
  // The selections the agent must report after the model switch.
  ConfigSelections switched_config;
  // What the next request to the model service names as its model.
  std::string wire_model;
  // A mode in which the agent runs the stand-in's command without asking,
  // as asked and as the agent names it.
  std::string unasked_mode;
  std::string unasked_mode_id;
  // Whether the command then runs.
  bool unasked_runs = true;
};

void PrintTo(const ManagedAgent& agent, std::ostream* out) { *out << agent.agent.name; }

std::string managed_agent_test_name(const ::testing::TestParamInfo<ManagedAgent>& info) {
  return mirbex::ai_agent::testing::real_agent_test_name({info.param.agent, info.index});
}

const RealAgent& real_agent_named(const std::string& name) {
  for (const auto& agent : mirbex::ai_agent::testing::kRealAgents)
    if (agent.name == name) return agent;
  throw std::runtime_error("no real agent " + name);
}

const std::vector<ManagedAgent> kManagedAgents = {
    {.agent = real_agent_named("codex-acp"),
     .backend = "codex",
     .open_mode = "read-only",
     // The generic name the manager turns into Codex's own.
     .switch_mode = "full-access",
     .switched_mode = "agent-full-access",
     // Codex lists its models twice: as a model state whose ids carry the
     // effort ("gpt-6-sol[high]"), the only ids its session/set_model
     // takes (it refuses plain ones with -32603), and as a "model" config
     // option of plain ids, which is what the manager offers and so writes
     // to that option.
     .open_model = "gpt-6-sol",
     .switch_model = "gpt-6-luna",
     .switched_config = {{"model", "gpt-6-luna"}},
     .wire_model = "gpt-6-luna",
     .unasked_mode = "full-access",
     .unasked_mode_id = "agent-full-access",
     // Full access never asks, and so refuses a command that asks for more
     // rights than the sandbox gives, which the stand-in's does.
     .unasked_runs = false},
    // Claude's models come as a "model" and an "effort" option: "sonnet/low"
    // is written as both.
    {.agent = real_agent_named("claude-agent-acp"),
     .backend = "claude",
     .open_mode = "acceptEdits",
     .switch_mode = "plan",
     .switched_mode = "plan",
     .open_model = "opus/high",
     .switch_model = "sonnet/low",
     .switched_config = {{"model", "sonnet"}, {"effort", "low"}},
     .wire_model = "sonnet",
     .unasked_mode = "bypassPermissions",
     .unasked_mode_id = "bypassPermissions"},
    // Qwen Code offers the one model it was started with.
    {.agent = real_agent_named("qwen-code"),
     .backend = "qwen",
     .open_mode = "auto-edit",
     .switch_mode = "plan",
     .switched_mode = "plan",
     .switch_model = "$runtime|openai|standin-model(openai)",
     .switched_config = {{"model", "$runtime|openai|standin-model(openai)"}},
     .wire_model = "standin-model",
     .unasked_mode = "yolo",
     .unasked_mode_id = "yolo"},
};

// What one manager published and recorded, read off as it comes so that
// neither its broadcast nor its session event channel fills up.
struct Recorded {
  EventReceiver events;
  SessionEventChannel::Receiver changes;
  std::vector<ev::AgentStreamEvent> seen;
  std::vector<AcpSessionEvent> recorded_changes;
  bool lagged = false;
  bool stop = false;

  void drain() {
    for (;;) {
      auto next = events.try_recv();
      if (!next) break;
      if (*next)
        seen.push_back(std::move(**next));
      else if (next->error().is_lagged())
        lagged = true;
    }
    for (;;) {
      auto next = changes.try_recv();
      if (!next) break;
      recorded_changes.push_back(std::move(*next));
    }
  }
};

asio::awaitable<void> keep_recording(std::shared_ptr<Recorded> recorded) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    recorded->drain();
    if (recorded->stop) co_return;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

struct Running {
  std::shared_ptr<AcpAgentManager> manager;
  std::shared_ptr<Recorded> recorded;
  common::async::TaskHandle recorder;
};

// A Node.js agent can miss the manager's handshake limit on a small machine
// running other tests; its start is not what is tested here, so a start
// that timed out is tried again (a failed build leaves nothing behind).
constexpr int kRealAgentStartAttempts = 3;

asio::awaitable<Running> start_manager(std::shared_ptr<const AcpSessionParams> params) {
  std::expected<AcpAgentManager::Built, AgentError> built = std::unexpected(AgentError::internal(""));
  for (int attempt = 1; attempt <= kRealAgentStartAttempts; ++attempt) {
    built = co_await AcpAgentManager::build(params, {}, {});
    const auto* acp = built ? nullptr : built.error().acp();
    if (acp == nullptr || acp->kind != protocol::AcpError::Kind::InitTimeout) break;
  }
  if (!built) throw std::runtime_error("build: " + built.error().to_string());
  AcpAgentManager::start_tasks(built->manager, std::move(built->notifications));
  auto recorded = std::make_shared<Recorded>(built->manager->subscribe(), std::move(built->session_events));
  const auto executor = co_await asio::this_coro::executor;
  auto recorder = common::async::spawn(executor, keep_recording(recorded), "real-manager-recorder");
  co_return Running{std::move(built->manager), std::move(recorded), std::move(recorder)};
}

asio::awaitable<void> stop_recording(Running& running) {
  running.recorded->stop = true;
  [[maybe_unused]] common::async::TaskOutcome ended;
  ended = co_await running.recorder.join();
  running.recorded->drain();
}

asio::awaitable<void> stop_manager(Running& running) {
  co_await running.manager->stop(AgentKillReason::ConversationDeleted);
  co_await stop_recording(running);
}

// A turn on its own task, so that the test can act while it runs.
struct Turn {
  common::async::TaskHandle task;
  std::shared_ptr<std::optional<std::expected<void, AgentSendError>>> sent;
};

asio::awaitable<void> send_into(std::shared_ptr<AcpAgentManager> manager, std::string text,
                                std::shared_ptr<std::optional<std::expected<void, AgentSendError>>> out) {
  SendMessageData message{std::move(text), "msg-1", {}, {}, std::nullopt};
  std::expected<void, AgentSendError> sent;
  sent = co_await manager->send_message(std::move(message));
  *out = std::move(sent);
}

asio::awaitable<Turn> start_turn(const Running& running, const char* text) {
  auto out = std::make_shared<std::optional<std::expected<void, AgentSendError>>>();
  const auto executor = co_await asio::this_coro::executor;
  auto task =
      common::async::spawn(executor, send_into(running.manager, std::string(text), out), "real-manager-turn");
  co_return Turn{std::move(task), std::move(out)};
}

// A turn whose model answer has begun to stream and then waits (the
// stand-in's "[[hang]]").
asio::awaitable<Turn> start_hung_turn(const Running& running, const StandinLlm& llm) {
  Turn turn;
  turn = co_await start_turn(running, "Think it over [[hang]]");
  auto hanging = [&llm] { return llm.hangs_started() > 0; };
  bool streaming = false;
  streaming = co_await eventually(hanging, std::chrono::seconds(120));
  EXPECT_TRUE(streaming) << "the model's answer never began";
  co_return turn;
}

// Waits for the turn's end; whether send_message succeeded. What the turn
// published is recorded by then.
asio::awaitable<bool> end_of(const Turn& turn, Recorded& recorded) {
  [[maybe_unused]] common::async::TaskOutcome ended;
  ended = co_await turn.task.join();
  recorded.drain();
  const auto& outcome = *turn.sent;
  co_return outcome.has_value() && outcome.value().has_value();
}

// Runs a whole turn; whether send_message succeeded.
asio::awaitable<bool> run_turn(const Running& running, const char* text) {
  Turn turn;
  turn = co_await start_turn(running, text);
  bool sent = false;
  sent = co_await end_of(turn, *running.recorded);
  co_return sent;
}

std::size_t count_of(const std::vector<ev::AgentStreamEvent>& events, AgentStreamEventType type,
                     std::size_t from = 0) {
  std::size_t n = 0;
  for (std::size_t i = from; i < events.size(); ++i) n += events[i].type() == type ? 1 : 0;
  return n;
}

// The stand-in's three streamed pieces, as the turn's content events.
std::vector<std::string> streamed_pieces(const std::vector<ev::AgentStreamEvent>& events, std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i].type() != AgentStreamEventType::Content) continue;
    const std::string text = events[i].data<AgentStreamEventType::Content>().content;
    if (text == "hello " || text == "from the " || text == "stand-in") out.push_back(text);
  }
  return out;
}

// Where the last turn's Start event is (events before it, such as a
// history the agent replays, belong to no turn).
std::size_t last_start(const std::vector<ev::AgentStreamEvent>& events) {
  for (std::size_t i = events.size(); i-- > 0;)
    if (events[i].type() == AgentStreamEventType::Start) return i;
  return events.size();
}

std::vector<std::string> assigned_ids(const std::vector<AcpSessionEvent>& changes) {
  std::vector<std::string> out;
  for (const auto& change : changes)
    if (const auto* id = std::get_if<session_event::SessionIdAssigned>(&change))
      out.push_back(id->session_id);
  return out;
}

// The bodies of the model requests that carry `text` (the agent sends the
// whole conversation every time).
std::vector<Json> model_requests_with(const StandinLlm& llm, const std::string& text) {
  std::vector<Json> out;
  for (const auto& request : llm.requests())
    if (request.body.find(text) != std::string::npos)
      out.push_back(Json::parse(request.body, nullptr, false));
  return out;
}

// The tools the model requests carrying `text` offered, and the command
// results they carried back (in the Responses form), for a failure's
// message.
std::string offered_tools(const StandinLlm& llm, const std::string& text) {
  std::string out;
  for (const auto& body : model_requests_with(llm, text)) {
    out += "[";
    if (body.contains("tools") && body["tools"].is_array())
      for (const auto& tool : body["tools"]) {
        const Json& named = tool.contains("function") ? tool["function"] : tool;
        out += named.value("name", named.value("type", "?")) + " ";
      }
    out += "] ";
    if (body.contains("input") && body["input"].is_array())
      for (const auto& item : body["input"])
        if (item.value("type", "") == "function_call_output") out += item.dump() + " ";
  }
  return out;
}

// The session state the conversation keeps from what a manager recorded,
// as a later manager is given it after a restart.
PersistedSessionState persisted_from(const std::vector<AcpSessionEvent>& changes) {
  PersistedSessionState persisted;
  for (const auto& change : changes) {
    if (const auto* mode = std::get_if<session_event::CurrentModeChanged>(&change))
      persisted.mode = mode->mode_id;
    if (const auto* model = std::get_if<session_event::CurrentModelChanged>(&change))
      persisted.model = model->model_id;
    if (const auto* config = std::get_if<session_event::ConfigSelectionsChanged>(&change))
      persisted.config_selections = config->selections;
  }
  return persisted;
}

// One agent's folders and its stand-in model service.
struct Place {
  fs::path root;
  fs::path home;
  fs::path work;
  fs::path target;  // the file the stand-in's tool call makes, outside the workspace
  StandinLlm llm;

  explicit Place(fs::path at)
      : root(std::move(at)),
        home(root / "home"),
        work(root / "work"),
        target(root / "outside" / "made-by-the-agent"),
        llm(target.string()) {
    fs::create_directories(home);
    fs::create_directories(work);
    fs::create_directories(target.parent_path());
  }

  std::shared_ptr<AcpSessionParams> params(const ManagedAgent& agent) const {
    auto params = std::make_shared<AcpSessionParams>();
    params->conversation_id = "conv-real";
    params->workspace = work.string();
    params->cwd = work.string();
    params->agent.id = agent.agent.name;
    params->agent.backend = agent.backend;
    params->command = mirbex::ai_agent::testing::real_agent_command(agent.agent, home, llm.base_url(), work);
    params->runtime_root = root / "data";
    return params;
  }
};

// Every test runs again inside a private network, where it does the work:
//   if (!common::testing::in_private_network()) return run_in_private_network();
class RealAgentManager : public ::testing::TestWithParam<ManagedAgent> {
 protected:
  void SetUp() override {
    // The agents' environment starts from the login shell's; a plain shell
    // keeps the machine's own start files (which may wait on the network)
    // out of the run.
    env_.set("SHELL", "/bin/sh");
  }

  void run_in_private_network() {
    if (auto why = mirbex::ai_agent::testing::real_agents_unavailable()) GTEST_SKIP() << *why;
    ASSERT_EQ(mirbex::ai_agent::testing::rerun_this_test_in_private_network(), 0)
        << "the run in the private network";
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return mirbex::ai_agent::testing::run_within(std::move(work), std::chrono::seconds(600));
  }

  common::testing::TempDir tmp_{"mirbex-real-manager"};

 private:
  common::testing::ScopedEnv env_;
};

TEST_P(RealAgentManager, OpensASessionAndResumesItAfterARestart) {
  if (!common::testing::in_private_network()) return run_in_private_network();
  const ManagedAgent& agent = GetParam();
  // Claude can also be resumed through session/new with the old id in its
  // "_meta", as the agent catalogue may ask.
  std::vector<bool> via_meta = {false};
  if (agent.backend == "claude") via_meta.push_back(true);
  for (const bool meta : via_meta) {
    SCOPED_TRACE(meta ? "resumed through session/new" : "resumed through session/load");
    Place place(tmp_.path / (meta ? "meta" : "load"));
    auto params = place.params(agent);
    params->agent.behavior_policy.session_load_via_meta_field = meta;
    run([&]() -> asio::awaitable<void> {
      std::string session_id;
      {
        Running first;
        first = co_await start_manager(params);
        bool sent = false;
        sent = co_await run_turn(first, "First turn: say hello [[stream]]");
        EXPECT_TRUE(sent);
        const auto& seen = first.recorded->seen;
        std::vector<std::string> announced;
        for (const auto& e : seen)
          if (e.type() == AgentStreamEventType::SessionAssigned)
            announced.push_back(e.data<AgentStreamEventType::SessionAssigned>().session_id);
        EXPECT_EQ(announced.size(), 1u);
        if (!announced.empty()) session_id = announced.front();
        EXPECT_FALSE(session_id.empty());
        EXPECT_EQ(streamed_pieces(seen, last_start(seen)),
                  (std::vector<std::string>{"hello ", "from the ", "stand-in"}));
        EXPECT_EQ(count_of(seen, AgentStreamEventType::Finish), 1u);
        EXPECT_EQ(count_of(seen, AgentStreamEventType::Error), 0u);
        if (!seen.empty() && seen.back().type() == AgentStreamEventType::Finish) {
          EXPECT_EQ(seen.back().data<AgentStreamEventType::Finish>().session_id, session_id);
        }
        co_await stop_manager(first);
        EXPECT_EQ(assigned_ids(first.recorded->recorded_changes), std::vector<std::string>{session_id});
        EXPECT_FALSE(first.recorded->lagged);
      }
      // The server restarted: a new manager and a new agent process, given the
      // session id the conversation stored.
      Running second;
      second = co_await start_manager(params);
      co_await second.manager->set_session_id(session_id);
      bool sent = false;
      sent = co_await run_turn(second, "Second turn: say hello again [[stream]]");
      EXPECT_TRUE(sent);
      const auto& seen = second.recorded->seen;
      EXPECT_EQ(count_of(seen, AgentStreamEventType::SessionAssigned), 0u);
      EXPECT_EQ(streamed_pieces(seen, last_start(seen)),
                (std::vector<std::string>{"hello ", "from the ", "stand-in"}));
      EXPECT_EQ(count_of(seen, AgentStreamEventType::Finish), 1u);
      EXPECT_EQ(count_of(seen, AgentStreamEventType::Error), 0u);
      AcpSession session;
      session = co_await second.manager->session_snapshot();
      EXPECT_EQ(session.session_id(), session_id);
      EXPECT_TRUE(session.opened());
      co_await stop_manager(second);
      EXPECT_TRUE(assigned_ids(second.recorded->recorded_changes).empty());
      EXPECT_FALSE(second.recorded->lagged);
      // The agent continued the same conversation: the model saw the first
      // turn again with the second.
      const auto requests = model_requests_with(place.llm, "Second turn: say hello again");
      EXPECT_FALSE(requests.empty());
      bool with_history = false;
      for (const auto& body : requests)
        with_history |= body.dump().find("First turn: say hello") != std::string::npos;
      EXPECT_TRUE(with_history);
    }());
  }
}

TEST_P(RealAgentManager, SwitchesMode) {
  if (!common::testing::in_private_network()) return run_in_private_network();
  const ManagedAgent& agent = GetParam();
  Place place(tmp_.path);
  auto params = place.params(agent);
  params->extra.session_mode = agent.open_mode;
  run([&]() -> asio::awaitable<void> {
    Running running;
    running = co_await start_manager(params);
    AcpAgentManager& manager = *running.manager;
    std::expected<void, AgentError> done;
    done = co_await manager.warmup_session();
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().to_string());
    // What was asked before the session is on the agent once it opened.
    AgentModeResponse mode;
    mode = co_await manager.get_mode();
    EXPECT_TRUE(mode.initialized);
    EXPECT_EQ(mode.mode, agent.open_mode);

    done = co_await manager.set_mode(agent.switch_mode);
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().to_string());
    mode = co_await manager.get_mode();
    EXPECT_EQ(mode.mode, agent.switched_mode);
    AcpSession session;
    session = co_await manager.session_snapshot();
    EXPECT_EQ(session.observed().mode, agent.switched_mode);
    co_await stop_manager(running);
    // Both modes were recorded for the conversation, in order.
    std::vector<std::string> recorded;
    for (const auto& change : running.recorded->recorded_changes)
      if (const auto* changed = std::get_if<session_event::CurrentModeChanged>(&change))
        recorded.push_back(changed->mode_id);
    EXPECT_GE(recorded.size(), 2u);
    if (recorded.size() >= 2) {
      EXPECT_EQ(recorded[recorded.size() - 2], agent.open_mode);
      EXPECT_EQ(recorded.back(), agent.switched_mode);
    }
  }());
}

TEST_P(RealAgentManager, SwitchesModel) {
  const ManagedAgent& agent = GetParam();
  if (!common::testing::in_private_network()) return run_in_private_network();
  Place place(tmp_.path);
  auto params = place.params(agent);
  params->extra.current_model_id = agent.open_model;
  run([&]() -> asio::awaitable<void> {
    Running running;
    running = co_await start_manager(params);
    AcpAgentManager& manager = *running.manager;
    std::expected<void, AgentError> done;
    done = co_await manager.warmup_session();
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().to_string());
    std::optional<ModelInfoPayload> model;
    if (agent.open_model) {
      model = co_await manager.get_model();
      EXPECT_EQ(model ? model->current_model_id : "<none>", *agent.open_model);
    }

    std::expected<Json, AgentError> state = std::unexpected(AgentError::internal(""));
    state = co_await manager.apply_confirmed_model_selection(agent.switch_model);
    EXPECT_TRUE(state.has_value()) << (state ? "" : state.error().to_string());
    if (state) {
      EXPECT_EQ(state->value("currentModelId", ""), agent.switch_model);
    }
    model = co_await manager.get_model();
    EXPECT_EQ(model ? model->current_model_id : "<none>", agent.switch_model);
    AcpSession session;
    session = co_await manager.session_snapshot();
    EXPECT_EQ(session.observed().model, agent.switch_model);
    for (const auto& [id, value] : agent.switched_config) {
      const auto it = session.observed().config.find(id);
      EXPECT_EQ(it == session.observed().config.end() ? "<none>" : it->second, value) << id;
    }

    // The next turn runs on the model switched to.
    bool sent = false;
    sent = co_await run_turn(running, "After the switch: say hello [[stream]]");
    EXPECT_TRUE(sent);
    EXPECT_EQ(count_of(running.recorded->seen, AgentStreamEventType::Finish), 1u);
    co_await stop_manager(running);
    EXPECT_FALSE(running.recorded->lagged);
    std::vector<std::string> models;
    for (const auto& body : model_requests_with(place.llm, "After the switch: say hello"))
      models.push_back(body.value("model", ""));
    EXPECT_TRUE(std::any_of(models.begin(), models.end(), [&](const std::string& m) {
      return m.find(agent.wire_model) != std::string::npos;
    })) << ::testing::PrintToString(models);
  }());
}

TEST_P(RealAgentManager, ModeSurvivesARestart) {
  if (!common::testing::in_private_network()) return run_in_private_network();
  const ManagedAgent& agent = GetParam();
  Place place(tmp_.path);
  const auto params = place.params(agent);
  run([&]() -> asio::awaitable<void> {
    std::string session_id;
    std::vector<AcpSessionEvent> changes;
    {
      Running first;
      first = co_await start_manager(params);
      bool sent = false;
      sent = co_await run_turn(first, "First turn: say hello [[stream]]");
      EXPECT_TRUE(sent);
      std::expected<void, AgentError> done;
      done = co_await first.manager->set_mode(agent.unasked_mode);
      EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().to_string());
      AcpSession session;
      session = co_await first.manager->session_snapshot();
      session_id = session.session_id().value_or("");
      co_await stop_manager(first);
      changes = first.recorded->recorded_changes;
    }
    auto restarted = std::make_shared<AcpSessionParams>(*params);
    restarted->persisted = persisted_from(changes);
    EXPECT_EQ(restarted->persisted->mode, agent.unasked_mode_id);

    Running second;
    second = co_await start_manager(restarted);
    co_await second.manager->set_session_id(session_id);
    auto recorded = second.recorded;
    Turn turn;
    turn = co_await start_turn(second, "Make the file [[tool]]");
    // A question means the agent is not in that mode: it is withdrawn.
    auto ended_or_asked = [recorded = recorded.get(), task = &turn.task] {
      return task->done() || count_of(recorded->seen, AgentStreamEventType::AcpPermission) > 0;
    };
    bool settled = false;
    settled = co_await eventually(ended_or_asked, std::chrono::seconds(120));
    EXPECT_TRUE(settled);
    const bool asked = count_of(recorded->seen, AgentStreamEventType::AcpPermission) > 0;
    if (asked) {
      std::expected<void, AgentError> cancelled;
      cancelled = co_await second.manager->cancel();
    }
    bool sent = false;
    sent = co_await end_of(turn, *recorded);
    EXPECT_FALSE(asked);
    EXPECT_TRUE(sent);
    EXPECT_EQ(fs::exists(place.target), agent.unasked_runs) << offered_tools(place.llm, "Make the file");
    // The command's result went back to the model, which ended the turn.
    bool result_returned = false;
    for (const auto& body : model_requests_with(place.llm, "Make the file")) {
      const std::string text = body.dump();
      for (const char* result : {"function_call_output", "tool_result", "\"role\":\"tool\""})
        result_returned |= text.find(result) != std::string::npos;
    }
    EXPECT_TRUE(result_returned) << offered_tools(place.llm, "Make the file");
    EXPECT_EQ(count_of(recorded->seen, AgentStreamEventType::SessionAssigned), 0u);
    EXPECT_EQ(count_of(recorded->seen, AgentStreamEventType::Finish), 1u);
    AgentModeResponse mode;
    mode = co_await second.manager->get_mode();
    EXPECT_EQ(mode.mode, agent.unasked_mode_id);
    AcpSession session;
    session = co_await second.manager->session_snapshot();
    EXPECT_EQ(session.session_id(), session_id);
    co_await stop_manager(second);
  }());
}

TEST_P(RealAgentManager, PermissionQuestionAnsweredEachWay) {
  if (!common::testing::in_private_network()) return run_in_private_network();
  const ManagedAgent& agent = GetParam();
  struct Answer {
    const char* name;
    ev::AcpPermissionOptionKind kind;
    bool runs;
  };
  const std::vector<Answer> answers = {
      {"allowed", ev::AcpPermissionOptionKind::AllowOnce, true},
      {"rejected", ev::AcpPermissionOptionKind::RejectOnce, false},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.name);
    Place place(tmp_.path / answer.name);
    const auto params = place.params(agent);
    run([&]() -> asio::awaitable<void> {
      Running running;
      running = co_await start_manager(params);
      auto recorded = running.recorded;
      Turn turn;
      turn = co_await start_turn(running, "Make the file [[tool]]");
      auto asked = [recorded = recorded.get()] {
        return count_of(recorded->seen, AgentStreamEventType::AcpPermission) > 0;
      };
      bool was_asked = false;
      was_asked = co_await eventually(asked, std::chrono::seconds(120));
      EXPECT_TRUE(was_asked);
      if (was_asked) {
        std::optional<ev::AcpPermissionRequestData> question;
        for (const auto& e : recorded->seen)
          if (e.type() == AgentStreamEventType::AcpPermission)
            if (const auto* data =
                    std::get_if<ev::AcpPermissionRequestData>(&e.data<AgentStreamEventType::AcpPermission>()))
              question = *data;
        EXPECT_TRUE(question.has_value());
        const auto pending = running.manager->get_confirmations();
        EXPECT_EQ(pending.size(), 1u);
        std::optional<std::string> option;
        if (question) {
          if (!pending.empty()) {
            EXPECT_EQ(pending.front().call_id, question->tool_call.tool_call_id);
          }
          for (const auto& o : question->options)
            if (o.kind == answer.kind && !option) option = o.option_id;
        }
        EXPECT_TRUE(option.has_value());
        if (question && option) {
          const auto confirmed =
              running.manager->confirm_option(question->tool_call.tool_call_id, Json{{"optionId", *option}});
          EXPECT_TRUE(confirmed.has_value()) << (confirmed ? "" : confirmed.error().to_string());
        }
      }
      bool sent = false;
      sent = co_await end_of(turn, *recorded);
      EXPECT_TRUE(sent);
      EXPECT_EQ(count_of(recorded->seen, AgentStreamEventType::AcpPermission), 1u);
      EXPECT_EQ(count_of(recorded->seen, AgentStreamEventType::Finish), 1u);
      EXPECT_EQ(count_of(recorded->seen, AgentStreamEventType::Error), 0u);
      EXPECT_TRUE(running.manager->get_confirmations().empty());
      EXPECT_EQ(fs::exists(place.target), answer.runs);
      co_await stop_manager(running);
      EXPECT_FALSE(recorded->lagged);
    }());
  }
}

TEST_P(RealAgentManager, CancelMidTurnFinishesItOnce) {
  if (!common::testing::in_private_network()) return run_in_private_network();
  const ManagedAgent& agent = GetParam();
  Place place(tmp_.path);
  const auto params = place.params(agent);
  run([&]() -> asio::awaitable<void> {
    Running running;
    running = co_await start_manager(params);
    auto recorded = running.recorded;
    Turn turn;
    turn = co_await start_hung_turn(running, place.llm);
    std::expected<void, AgentError> cancelled;
    cancelled = co_await running.manager->cancel();
    EXPECT_TRUE(cancelled.has_value());
    bool sent = false;
    sent = co_await end_of(turn, *recorded);
    EXPECT_TRUE(sent);
    EXPECT_EQ(count_of(recorded->seen, AgentStreamEventType::Finish), 1u);
    EXPECT_EQ(count_of(recorded->seen, AgentStreamEventType::Error), 0u);
    AcpSession session;
    session = co_await running.manager->session_snapshot();
    EXPECT_TRUE(session.close_reason() &&
                session.close_reason()->kind == protocol::CloseReason::Kind::Cancelled);
    // The agent let go of the model's answer, and its session goes on.
    auto dropped = [&place] { return place.llm.hangs_dropped() > 0; };
    bool let_go = false;
    let_go = co_await eventually(dropped, std::chrono::seconds(60));
    EXPECT_TRUE(let_go);
    sent = co_await run_turn(running, "After the cancel: say hello [[stream]]");
    EXPECT_TRUE(sent);
    const auto& seen = recorded->seen;
    EXPECT_EQ(streamed_pieces(seen, last_start(seen)),
              (std::vector<std::string>{"hello ", "from the ", "stand-in"}));
    EXPECT_EQ(count_of(seen, AgentStreamEventType::Finish), 2u);
    co_await stop_manager(running);
    EXPECT_FALSE(recorded->lagged);
  }());
}

TEST_P(RealAgentManager, KillMidTurnEndsItAndTheProcessGroup) {
  if (!common::testing::in_private_network()) return run_in_private_network();
  const ManagedAgent& agent = GetParam();
  Place place(tmp_.path);
  const auto params = place.params(agent);
  run([&]() -> asio::awaitable<void> {
    Running running;
    running = co_await start_manager(params);
    auto recorded = running.recorded;
    const auto group = static_cast<pid_t>(running.manager->pid());
    Turn turn;
    turn = co_await start_hung_turn(running, place.llm);
    EXPECT_FALSE(mirbex::ai_agent::testing::living_group_members(group).empty());

    const auto killed_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(running.manager->kill(AgentKillReason::IdleTimeout).has_value());
    bool gone = false;
    gone = co_await mirbex::ai_agent::testing::group_emptied(group, std::chrono::seconds(60));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_at);
    RecordProperty("kill_to_empty_group_ms", std::to_string(took.count()));
    EXPECT_TRUE(gone) << "still running after " << took.count() << " ms: "
                      << ::testing::PrintToString(mirbex::ai_agent::testing::living_group_members(group));

    // The turn's own outcome is whatever the closed connection gave; its
    // one terminal event is the kill's.
    [[maybe_unused]] bool sent = false;
    sent = co_await end_of(turn, *recorded);
    EXPECT_EQ(count_of(recorded->seen, AgentStreamEventType::Finish), 0u);
    EXPECT_EQ(count_of(recorded->seen, AgentStreamEventType::Error), 1u);
    for (const auto& e : recorded->seen) {
      if (e.type() == AgentStreamEventType::Error) {
        EXPECT_EQ(e.data<AgentStreamEventType::Error>().message, "Agent killed: idle timeout");
      }
    }
    // A second kill sends nothing more.
    const std::size_t before = recorded->seen.size();
    EXPECT_TRUE(running.manager->kill(AgentKillReason::IdleTimeout).has_value());
    co_await stop_recording(running);
    EXPECT_EQ(count_of(recorded->seen, AgentStreamEventType::Error, before), 0u);
    EXPECT_EQ(count_of(recorded->seen, AgentStreamEventType::Finish, before), 0u);
  }());
}

INSTANTIATE_TEST_SUITE_P(NpmAgents, RealAgentManager, ::testing::ValuesIn(kManagedAgents),
                         managed_agent_test_name);

}  // namespace real_manager_tests
