#pragma once
// A running team assembled in-process over the application's real services,
// as the session start assembles one: a database file, the conversation
// service and its worker task manager, slot conversations provisioned through
// the application's adapter, the turn and projection adapters, and one event
// loop per slot. The turn port is the application's, behind a counter of its
// calls, so tests can see how often a loop tried a turn.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapters/team_conversation_adapters.hpp"
#include "mcp_test_support.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/conversation/context/skill_resolver.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/repository/sqlite_team.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/team/service.hpp"
#include "services/app_services.hpp"

namespace mirbex::app::testing {

inline constexpr const char* kRealTeamOwner = "system_default_user";

// The application's turn port, counting the calls of each slot.
class CountedTurns final : public team::AgentTurnExecutionPort {
 public:
  explicit CountedTurns(std::shared_ptr<team::AgentTurnExecutionPort> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<std::expected<team::AgentTurnOutcome, team::AgentTurnExecutionError>> run_agent_turn(
      team::AgentTurnRequest request) override {
    {
      std::lock_guard lock(mutex_);
      slots_.push_back(request.slot_id);
      prompts_.push_back(request.prompt);
    }
    co_return co_await inner_->run_agent_turn(std::move(request));
  }

  std::size_t calls_for(const std::string& slot_id) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(slots_.begin(), slots_.end(), slot_id));
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }
  // The prompts handed to the port for the slot, in order.
  std::vector<std::string> prompts_for(const std::string& slot_id) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i] == slot_id) out.push_back(prompts_[i]);
    return out;
  }

 private:
  std::shared_ptr<team::AgentTurnExecutionPort> inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> slots_;
  std::vector<std::string> prompts_;
};

// The outcomes of the "turn.completed" events of a conversation received so
// far, in order.
inline std::vector<std::string> turn_outcomes(realtime::BroadcastEventBus::Receiver& received,
                                              const std::string& conversation_id) {
  std::vector<std::string> outcomes;
  while (auto got = received.try_recv()) {
    if (*got && (*got)->name == "turn.completed" &&
        (*got)->data.value("conversation_id", "") == conversation_id)
      outcomes.push_back((*got)->data.value("outcome", ""));
  }
  return outcomes;
}

class RealTeam {
 public:
  RealTeam() = default;
  RealTeam(const RealTeam&) = delete;
  RealTeam& operator=(const RealTeam&) = delete;
  // Stops as the server stops, on the running runtime, before anything goes
  // while the runtime's threads still run: the sessions' loops and their
  // background work, then the slot turns still running (cancelled while the
  // conversation service is up), then what waits in the services' task
  // group (the job scheduler's workers among them).
  ~RealTeam() {
    if (service) {
      const auto sessions = session;
      rt.block_on(service->stop_all_sessions());
      if (sessions && sessions->loops()) (void)rt.block_on(sessions->loops()->join(std::chrono::seconds(60)));
      if (sessions && sessions->tasks())
        (void)rt.block_on(sessions->tasks()->shutdown(std::chrono::seconds(60)));
      if (service->tasks()) (void)rt.block_on(service->tasks()->shutdown(std::chrono::seconds(60)));
    }
    if (turns) (void)rt.block_on(turns->shutdown(std::chrono::seconds(60)));
    if (services) (void)rt.block_on(services->tasks().shutdown(std::chrono::seconds(60)));
  }

  // The database and the services; `model_base_url` is the stand-in model
  // service of the built-in engine's provider (none: no provider).
  void open(const std::optional<std::string>& model_base_url) {
    auto opened = db::init_database_staged(dir.path / "mirbex-backend.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    database.emplace(std::move(*opened));
    AppConfig config;
    config.data_dir = dir.path;
    config.work_dir = dir.path;  // the conversations' workspaces go below it
    auto built = rt.block_on(AppServices::from_config(config, *database));
    ASSERT_TRUE(built) << built.error();
    services = *built;
    providers = std::make_shared<db::SqliteProviderRepository>(*database, services->data_key());
    if (model_base_url) {
      db::CreateProviderParams params;
      params.platform = "anthropic";
      params.name = "stand-in";
      params.base_url = *model_base_url;
      params.api_key_encrypted = *common::encrypt_string("stand-in-key", services->data_key());
      params.models = R"(["stand-in-model"])";
      ASSERT_TRUE(rt.block_on(providers->create(params)));
    }
    std::shared_ptr<conversation::ConversationService> conversations = services->conversation_service();
    if (conversation_skills) conversations = conversations_with(conversation_skills);
    provisioning = std::make_shared<TeamConversationProvisioning>(
        conversations, services->conversation_repo(), conversations->acp_session_repo());
    store = std::make_shared<TeamConversationAdapters>(services->conversation_repo(), services->event_bus());
    turns = std::make_shared<TeamConversationTurns>(conversations, services->task_manager(), rt.executor());
    counted = std::make_shared<CountedTurns>(turns);
    teams = std::make_shared<db::SqliteTeamRepository>(*database);
    std::shared_ptr<team::TeamConversationProvisioningPort> port = provisioning;
    if (provisioning_over) port = provisioning_over(port);
    service = team::TeamSessionService::create({.teams = teams,
                                                .providers = providers,
                                                .provisioning = port,
                                                .projection_store = store,
                                                .events = services->event_bus(),
                                                .turn_execution = counted,
                                                .turn_cancellation = turns,
                                                .backend_executable = services->executable_path(),
                                                .worker_tasks = services->task_manager(),
                                                .executor = rt.executor()});
  }

  // A slot with a new conversation provisioned as spawning provisions one.
  team::TeamAgent provision(const std::string& name, team::TeammateRole role,
                            const std::string& backend = "mirbex") {
    team::NewAgentProvisioning input{kRealTeamOwner,   team_id,      name,         backend,
                                     "stand-in-model", std::nullopt, std::nullopt, role};
    auto agent = rt.block_on(service->provisioner().provision_new_agent(input));
    EXPECT_TRUE(agent) << agent.error().to_string();
    return agent ? agent->agent : team::TeamAgent{};
  }

  // The session of `agents` with one loop per slot (none when `spawn_loops`
  // is false).
  void start(std::vector<team::TeamAgent> team_agents, bool spawn_loops = true) {
    agents = std::move(team_agents);
    team::Team team;
    team.id = team_id;
    team.name = "Alpha";
    team.agents = agents;
    const auto& events = services->event_bus();
    mailbox = std::make_shared<team::Mailbox>(teams);
    auto board = std::make_shared<team::TaskBoard>(teams);
    scheduler =
        std::make_shared<team::TeammateManager>(team_id, agents, mailbox, board, events, kRealTeamOwner);
    runs = std::make_shared<team::TeamRunManager>(team_id, scheduler->emitter());
    team::TeamSession::Parts parts{.team = team,
                                   .user_id = kRealTeamOwner,
                                   .slot_tokens = std::make_shared<team::SlotTokens>(),
                                   .mailbox = mailbox,
                                   .task_board = board,
                                   .scheduler = scheduler,
                                   .run_manager = runs,
                                   .loops = std::make_shared<team::EventLoopRegistry>(rt.executor(), team_id),
                                   .events = events,
                                   .turn_execution = counted,
                                   .turn_cancellation = turns,
                                   .projection_store = store,
                                   .service = service,
                                   .loop_clock = loop_clock};
    session = std::make_shared<team::TeamSession>(std::move(parts));
    ASSERT_TRUE(service->register_session(session));
    if (spawn_loops) service->spawn_event_loops(session, agents);
  }

  // The session of `team_agents` started as the team service starts one,
  // its row stored first: the endpoint bound, every slot given its settings
  // and its agent warmed up (the lead's kept), one loop per slot.
  void start_session(std::vector<team::TeamAgent> team_agents) {
    agents = std::move(team_agents);
    ASSERT_NO_FATAL_FAILURE(store_row());
    auto started = rt.block_on(service->ensure_session_inner(team_id, true));
    ASSERT_TRUE(started) << started.error().to_string();
    session = service->find_session(team_id);
    ASSERT_NE(session, nullptr);
    mailbox = session->mailbox();
    scheduler = session->scheduler();
    runs = session->run_manager();
  }

  // A run opened as a user's message to `target` opens one, held open by a
  // wake nobody claims so that the agents' team tools have a run to act in.
  // The run is accepted as a delivery, so a loop that finds nothing to do
  // cannot settle it before the held wake is in.
  void hold_run_open(const team::TeamAgent& target) {
    auto ack = rt.block_on(runs->accept_user_delivery(target.slot_id, target.role, true));
    ASSERT_TRUE(ack) << ack.error().to_string();
    auto held = rt.block_on(
        runs->record_pending_wake("nobody", team::TeammateRole::Teammate, team::TeamWakeSource::UserMessage));
    rt.block_on(runs->end_delivery(ack->team_run_id));
    ASSERT_TRUE(held) << held.error().to_string();
  }

  // A connection to the session's team endpoint, initialized as the slot's
  // agent initializes one (with the slot's token).
  std::unique_ptr<team::testing::McpTestClient> connect_as(const team::TeamAgent& agent) {
    auto client = std::make_unique<team::testing::McpTestClient>(session->mcp()->port());
    const auto reply = client->initialize(1, agent.slot_id, session->slot_tokens()->issue(agent.slot_id));
    EXPECT_TRUE(reply.contains("result")) << common::json::to_text(reply);
    return client;
  }

  // The user writes to a slot: the run opens (or is joined), the message is
  // stored and its target woken, as the team routes do it.
  void user_writes(const team::TeamAgent& to, const std::string& text) {
    auto ack = rt.block_on(runs->accept_user_delivery(to.slot_id, to.role, true));
    ASSERT_TRUE(ack);
    ASSERT_TRUE(rt.block_on(
        mailbox->write(team_id, to.slot_id, "user", team::MailboxMessageType::Message, text, std::nullopt)));
    ASSERT_TRUE(
        rt.block_on(session->wake_for_queued_user_message(to.slot_id, team::TeamWakeSource::UserMessage)));
    rt.block_on(runs->end_delivery(ack->team_run_id));
  }
  // One agent writes to another and wakes it, as the send-message tool does.
  void agent_writes(const team::TeamAgent& from, const team::TeamAgent& to, const std::string& text) {
    ASSERT_TRUE(rt.block_on(mailbox->write(team_id, to.slot_id, from.slot_id,
                                           team::MailboxMessageType::Message, text, std::nullopt)));
    auto woken = rt.block_on(
        service->wake_agent_for_team_work(team_id, to.slot_id, team::TeamWakeSource::McpSendMessage));
    ASSERT_TRUE(woken) << woken.error().to_string();
  }

  // The team's row for its agents, owned by the team's user, as creation
  // stores it (the owner checks of the service read it).
  void store_row() {
    db::TeamRow row;
    row.id = team_id;
    row.user_id = kRealTeamOwner;
    row.name = "Alpha";
    row.workspace_mode = "shared";
    row.agents = team::write_agents(agents);
    row.agents_version = "1.0.1";
    ASSERT_TRUE(rt.block_on(teams->create_team(row)));
  }
  // The "session_mode" a conversation stores ("unset", "no conversation").
  std::string stored_session_mode(const std::string& conversation_id) {
    auto found = rt.block_on(services->conversation_repo()->get(conversation_id));
    if (!found || !*found) return "no conversation";
    return Json::parse((*found)->extra).value("session_mode", "unset");
  }

  bool run_open() { return rt.block_on(runs->active_run_id()).has_value(); }
  std::vector<team::MailboxMessage> unread(const std::string& slot_id) {
    return rt.block_on(mailbox->peek_unread(team_id, slot_id)).value_or(std::vector<team::MailboxMessage>{});
  }
  // Every mailbox row of the team.
  std::size_t mailbox_rows() {
    auto counted_rows =
        database->query_scalar<std::int64_t>("SELECT COUNT(*) FROM mailbox WHERE team_id = ?", team_id);
    return counted_rows && *counted_rows ? static_cast<std::size_t>(**counted_rows) : 0;
  }
  // The stored messages of a conversation, oldest first.
  std::vector<db::MessageRow> messages_of(const std::string& conversation_id) {
    auto page = rt.block_on(services->conversation_repo()->get_messages(conversation_id, 1, 200, false));
    return page ? page->items : std::vector<db::MessageRow>{};
  }

  // Stops the session as its stop does; the names of the loops still running
  // 10 s later.
  std::vector<std::string> stop() {
    rt.block_on(service->stop_session_unchecked(team_id));
    return rt.block_on(session->loops()->join(std::chrono::seconds(60)));
  }
  // Waits for the background work of the session and of the service (an
  // attach, a removal after a shutdown approval).
  void drain() {
    rt.block_on(session->tasks()->shutdown(std::chrono::seconds(60)));
    rt.block_on(service->tasks()->shutdown(std::chrono::seconds(60)));
  }

  // The team's own conversation service over the application's handles,
  // with `skills` as its skill resolver.
  std::shared_ptr<conversation::ConversationService> conversations_with(
      std::shared_ptr<conversation::SkillResolver> skills) const {
    conversation::ConversationServiceDeps deps;
    deps.work_dir = dir.path.string();
    deps.broadcaster = services->event_bus();
    deps.skill_resolver = std::move(skills);
    deps.task_manager = services->task_manager();
    deps.conversation_repo = services->conversation_repo();
    deps.agent_metadata_repo =
        std::make_shared<db::SqliteAgentMetadataRepository>(*database, services->data_key());
    deps.acp_session_repo = services->conversation_service()->acp_session_repo();
    deps.runtime_state = services->runtime_state();
    return std::make_shared<conversation::ConversationService>(std::move(deps));
  }

  std::string team_id = "t1";
  // When set before open(): the team's conversations are made by a
  // conversation service of their own with this skill resolver (a stand-in
  // that holds a creation, say), not by the application's.
  std::shared_ptr<conversation::SkillResolver> conversation_skills;
  // When set before open(): the port the team provisions its slots through,
  // made over the application's adapter (a stand-in that holds a creation
  // once it has answered, say).
  std::function<std::shared_ptr<team::TeamConversationProvisioningPort>(
      std::shared_ptr<team::TeamConversationProvisioningPort>)>
      provisioning_over;
  common::testing::TempDir dir;
  common::async::Runtime rt{3};
  std::optional<db::Database> database;
  std::shared_ptr<AppServices> services;
  std::shared_ptr<db::SqliteProviderRepository> providers;
  std::shared_ptr<TeamConversationProvisioning> provisioning;
  std::shared_ptr<TeamConversationAdapters> store;
  std::shared_ptr<TeamConversationTurns> turns;
  std::shared_ptr<CountedTurns> counted;
  std::shared_ptr<db::SqliteTeamRepository> teams;
  std::shared_ptr<team::TeamSessionService> service;
  std::vector<team::TeamAgent> agents;
  std::shared_ptr<team::Mailbox> mailbox;
  std::shared_ptr<team::TeammateManager> scheduler;
  std::shared_ptr<team::TeamRunManager> runs;
  std::shared_ptr<team::TeamSession> session;
  // What the loops of start() pause on (none: the real clock).
  std::shared_ptr<common::async::Clock> loop_clock;
};

}  // namespace mirbex::app::testing
