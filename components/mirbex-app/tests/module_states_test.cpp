// The module state build and the router assembly: their logged steps, the
// event bridge and the chat plugin restore they start.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/cron/service.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/http/typed_route.hpp"
#include "mirbex/team/guide/server.hpp"
#include "router/create_router.hpp"
#include "router/event_bridge.hpp"
#include "router/modules/channel/plugin_restore.hpp"
#include "services/app_services.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mirbex::common::async::Runtime;
using mirbex::common::testing::LogCapture;
using mirbex::common::testing::wait_until;
using namespace mirbex;
using namespace mirbex::app;

namespace module_states_test {

// The `elapsed_ms` values of the lines, in order.
std::vector<std::uint64_t> elapsed_values(const std::vector<std::string>& lines) {
  static const std::regex field("elapsed_ms=([0-9]+)");
  std::vector<std::uint64_t> values;
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, field)) values.push_back(std::stoull(m[1]));
  }
  return values;
}

std::vector<std::string> without_fields(const std::vector<std::string>& lines) {
  static const std::regex fields(" elapsed_ms=[0-9]+");
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(std::regex_replace(line, fields, ""));
  return out;
}

// A service container over a fresh data folder, as the start-up builds it.
class Container {
 public:
  explicit Container(Runtime& rt) : rt_(rt) {
    const auto data = folder_.path / "data";
    std::filesystem::create_directories(data);
    auto db = db::init_database_staged(data / "mirbex-backend.db");
    EXPECT_TRUE(db.has_value());
    AppConfig config;
    config.data_dir = data;
    config.work_dir = data;
    auto built = rt.block_on(AppServices::from_config(config, std::move(*db)));
    EXPECT_TRUE(built.has_value());
    services_ = std::move(*built);
  }
  ~Container() { rt_.block_on(services_->stop()); }
  const std::shared_ptr<AppServices>& operator->() const { return services_; }
  const std::shared_ptr<AppServices>& get() const { return services_; }

 private:
  Runtime& rt_;
  common::testing::TempDir folder_{"mirbex-module-states"};
  std::shared_ptr<AppServices> services_;
};

TEST(ModuleStates, TheBuildLogsItsStepsAndElevenPhasesInOrder) {
  Runtime rt(1);
  Container services(rt);
  LogCapture log({"mirbex_app::router::state"});
  auto built = rt.block_on(build_module_states(*services.get()));
  ASSERT_TRUE(built.has_value());
  // Every conversation service carries out the scheduled-job commands of its
  // replies, through one port.
  const auto port = services->conversation_service()->current_cron_service();
  EXPECT_NE(port, nullptr);
  for (const auto& sending :
       {services->channel_conversation_service(), services->cron_conversation_service()})
    EXPECT_EQ(sending->current_cron_service(), port);

  std::vector<std::string> expected = {
      "startup: module state build started",
      "startup: backend binary path resolved",
      "startup: module states bundle started",
  };
  for (const char* phase : {"system", "conversation", "remote_agent", "agent", "token_usage",
                            "connection_test", "file", "mcp", "team", "channel", "office", "shell"}) {
    expected.push_back(std::string("startup: module state phase started phase=") + phase);
    expected.push_back(std::string("startup: module state phase completed phase=") + phase);
    if (std::string_view(phase) == "team") {
      // The extension registry's start-up load, built without phase lines.
      expected.push_back("startup: extension states built");
      expected.push_back("startup: extension registry initialized");
    }
  }
  expected.push_back("startup: module state build completed");
  const auto lines = log.lines();
  // The lines the start-up is known by come in this order; a module added
  // later may log lines of its own between them.
  const auto logged = without_fields(lines);
  auto next = logged.begin();
  for (const auto& line : expected) {
    next = std::find(next, logged.end(), line);
    ASSERT_NE(next, logged.end()) << "missing or out of order: " << line << "\n" << log.text();
  }
  EXPECT_EQ(logged.front(), expected.front());
  EXPECT_EQ(logged.back(), expected.back());
  const auto elapsed = elapsed_values(lines);
  EXPECT_EQ(elapsed.size(), lines.size() - 1);  // all but the first line
  EXPECT_TRUE(std::is_sorted(elapsed.begin(), elapsed.end()));
  // The modules written so far, by name, in table order: the assistants
  // (built before the phases, without lines of their own), the system
  // routes, conversation, the remote agents, the agent catalogue, the token
  // usage ledger, the Bedrock connection test, the files, the MCP servers, the extensions, the skills, the
  // guide status and the logos.
  const auto names = built->states.stops->names();
  EXPECT_EQ(names.size(), built->states.modules.size());
  auto at = names.begin();
  for (const char* name :
       {"assistant", "system", "conversation", "remote_agent", "agent", "token_usage", "connection_test",
        "file", "mcp", "extension", "skills", "guide_status", "assets"}) {
    at = std::find(at, names.end(), name);
    EXPECT_NE(at, names.end()) << name;
  }
  rt.block_on(built->states.stops->stop_all(rt.executor(), StopCause::Graceful));
}

// What a module of a test table saw and did.
struct ModuleJournal {
  std::vector<std::string> entries;
  std::shared_ptr<const std::filesystem::path> backend_binary;
  std::vector<common::async::TaskHandle> loops;
};
ModuleJournal* module_journal = nullptr;

struct ProbeState {
  std::string name;
};

asio::awaitable<http::Result<http::Response>> probe_answer(ProbeState state, http::RouteContext&) {
  co_return http::Response::text(200, state.name);
}

ProbeState build_probe(const ModuleContext& context) {
  module_journal->entries.push_back("build probe");
  module_journal->backend_binary = context.backend_binary();
  return {"probe"};
}

void mount_probe(ModuleRoutes& routes, ProbeState state) {
  module_journal->entries.push_back("mount probe");
  routes.protected_group(std::move(state)).get("/api/probe", probe_answer);
}

std::expected<ProbeState, RouterBuildError> build_open(const ModuleContext&) {
  module_journal->entries.push_back("build open");
  return ProbeState{"open"};
}

void mount_open(ModuleRoutes& routes, ProbeState state) {
  module_journal->entries.push_back("mount open");
  routes.open_group(std::move(state)).get("/api/open", probe_answer);
}

std::expected<ProbeState, RouterBuildError> build_failing(const ModuleContext&) {
  module_journal->entries.push_back("build failing");
  return std::unexpected(RouterBuildError("router.file_watch", "failed to initialize file watch service")
                             .with_source("no inotify"));
}

std::unique_ptr<Module> probe_module() { return make_module(build_probe, mount_probe); }
std::unique_ptr<Module> open_module() { return make_module(build_open, mount_open); }
std::unique_ptr<Module> failing_module() { return make_module(build_failing, mount_probe); }

// The contract over a table of its own: every module is built in table order
// before any is mounted; each sees the container's settings; a module's
// groups come with the authentication layer or without it as it asks.
TEST(ModuleStates, ModulesOfTheTableAreBuiltInOrderThenMounted) {
  Runtime rt(2);
  Container services(rt);
  ModuleJournal seen;
  module_journal = &seen;
  const ModuleLine table[] = {{"first", probe_module}, {"planned", nullptr}, {"", open_module}};
  LogCapture log({"mirbex_app::router::state"});
  auto built = rt.block_on(build_module_states(*services.get(), table));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(without_fields(log.lines()), (std::vector<std::string>{
                                             "startup: module state build started",
                                             "startup: backend binary path resolved",
                                             "startup: module states bundle started",
                                             "startup: module state phase started phase=first",
                                             "startup: module state phase completed phase=first",
                                             "startup: module state phase started phase=planned",
                                             "startup: module state phase completed phase=planned",
                                             "startup: module state build completed",
                                         }));
  ASSERT_TRUE(seen.backend_binary);
  EXPECT_TRUE(seen.backend_binary->is_absolute());
  EXPECT_TRUE(std::filesystem::exists(*seen.backend_binary));

  RouteTreeParts parts;
  parts.layers.authentication = [] {
    return [](http::Request& request, http::Next next) -> asio::awaitable<http::Response> {
      if (request.headers.get("authorization") != "Bearer good") co_return http::Response::empty(401);
      co_return co_await next(request);
    };
  };
  auto router = assemble_route_tree(parts, std::move(built->states));
  EXPECT_EQ(seen.entries,
            (std::vector<std::string>{"build probe", "build open", "mount probe", "mount open"}));
  auto call = [&](std::string path, bool credentials) {
    http::Request request;
    request.method = http::Method::Get;
    request.method_name = "GET";
    request.target = request.path = std::move(path);
    if (credentials) request.headers.add("authorization", "Bearer good");
    return rt.block_on(router->handle(request));
  };
  EXPECT_EQ(call("/api/probe", false).status, 401);
  EXPECT_EQ(call("/api/probe", true).body, "probe");
  EXPECT_EQ(call("/api/open", false).body, "open");
  module_journal = nullptr;
}

// A build that fails ends the state build with its error after its phase's
// completed line; no module after it is built.
TEST(ModuleStates, AFailingBuildStopsTheTable) {
  Runtime rt(1);
  Container services(rt);
  ModuleJournal seen;
  module_journal = &seen;
  const ModuleLine table[] = {{"first", probe_module}, {"file", failing_module}, {"mcp", probe_module}};
  LogCapture log({"mirbex_app::router::state"});
  auto built = rt.block_on(build_module_states(*services.get(), table));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().to_string(), "router.file_watch: failed to initialize file watch service");
  EXPECT_EQ(built.error().source, "no inotify");
  EXPECT_EQ(seen.entries, (std::vector<std::string>{"build probe", "build failing"}));
  const auto lines = without_fields(log.lines());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "startup: module state phase completed phase=file");
  module_journal = nullptr;
}

// One case of a test table on the module road: the lines, what their builds
// journal, and the start-up's error (none: it succeeds).
struct RoadCase {
  const char* name;
  std::vector<ModuleLine> table;
  std::vector<std::string> entries;
  std::optional<std::string> error;
};

// Builds the case's table and checks its journal and outcome; on success,
// `built` runs before the modules stop.
void expect_road_case(Runtime& rt, const AppServices& services, const RoadCase& c,
                      const std::function<void()>& built_check = {}) {
  SCOPED_TRACE(c.name);
  ModuleJournal seen;
  module_journal = &seen;
  auto built = rt.block_on(build_module_states(services, c.table));
  EXPECT_EQ(seen.entries, c.entries);
  if (c.error) {
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().to_string(), *c.error);
  } else {
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    if (built_check) built_check();
    rt.block_on(built->states.stops->stop_all(rt.executor(), StopCause::Graceful));
  }
  module_journal = nullptr;
}

// A service an earlier line of a test table waits for, and a later line
// builds.
struct LateProbe {
  std::string made_by;
};
std::shared_ptr<common::Late<LateProbe>> late_probe;

std::expected<ProbeState, RouterBuildError> build_waiting(const ModuleContext& context) {
  module_journal->entries.push_back("build " + context.module_name());
  auto asked = context.later("keeper", late_probe);
  if (!asked) return std::unexpected(std::move(asked.error()));
  return ProbeState{"waiting"};
}

std::expected<ProbeState, RouterBuildError> build_keeping(const ModuleContext& context) {
  module_journal->entries.push_back("build " + context.module_name());
  auto kept = context.fulfil(std::make_shared<LateProbe>(LateProbe{context.module_name()}));
  if (!kept) return std::unexpected(std::move(kept.error()));
  return ProbeState{"keeping"};
}

std::unique_ptr<Module> waiting_module() { return make_module(build_waiting, mount_probe); }
std::unique_ptr<Module> keeping_module() { return make_module(build_keeping, mount_probe); }

// Builds each case's table with a fresh promise of the probe; a case that
// succeeds has it kept by the line "keeper".
void expect_promise_cases(Runtime& rt, const AppServices& services, const std::vector<RoadCase>& cases) {
  for (const auto& c : cases) {
    late_probe = std::make_shared<common::Late<LateProbe>>();
    const auto promise = late_probe;
    expect_road_case(rt, services, c, [&promise] {
      ASSERT_NE(promise->get(), nullptr);
      EXPECT_EQ(promise->get()->made_by, "keeper");
    });
    late_probe = nullptr;
  }
}

// A line waits for a promise that the later line it names keeps; a promise
// left empty, kept by another line or twice, or asked for twice ends the
// start-up with the error naming the lines.
TEST(ModuleRoad, ALaterLineKeepsThePromiseOfAnEarlierOneOrTheStartUpFails) {
  Runtime rt(1);
  Container services(rt);
  const std::string type = "module_states_test::LateProbe";
  const std::vector<RoadCase> cases = {
      {"kept",
       {{"", waiting_module, "waiter"}, {"planned", nullptr}, {"", keeping_module, "keeper"}},
       {"build waiter", "build keeper"},
       std::nullopt},
      {"left empty",
       {{"", waiting_module, "waiter"}, {"", probe_module, "keeper"}, {"", probe_module, "after"}},
       {"build waiter", "build probe", "build probe"},
       "router.module_road: module waiter waits for " + type +
           " from module keeper, which did not fulfil it"},
      {"the keeper's line is missing",
       {{"", waiting_module, "waiter"}},
       {"build waiter"},
       "router.module_road: module waiter waits for " + type +
           " from module keeper, which did not fulfil it"},
      {"kept before it was asked for",
       {{"", keeping_module, "keeper"}, {"", waiting_module, "waiter"}},
       {"build keeper"},
       "router.module_road: module keeper fulfils " + type + ", which no module before it waits for"},
      {"kept by another line",
       {{"", waiting_module, "waiter"}, {"", keeping_module, "stranger"}},
       {"build waiter", "build stranger"},
       "router.module_road: module stranger fulfils " + type +
           ", which module waiter waits for from module keeper"},
      {"kept twice",
       {{"", waiting_module, "waiter"}, {"", keeping_module, "keeper"}, {"", keeping_module, "keeper"}},
       {"build waiter", "build keeper", "build keeper"},
       "router.module_road: module keeper fulfils " + type + " a second time"},
      {"asked for twice",
       {{"", waiting_module, "waiter"}, {"", waiting_module, "again"}},
       {"build waiter", "build again"},
       "router.module_road: module again waits for " + type +
           " from module keeper, which module waiter waits "
           "for already"},
  };
  expect_promise_cases(rt, *services.get(), cases);
}

// Lines that each wait with a promise of their own for the probe, from the
// line "keeper" (and one that names another keeper, "bridge").
std::vector<std::shared_ptr<common::Late<LateProbe>>> joined_probes;

std::expected<void, RouterBuildError> join_probe(const ModuleContext& context, std::string_view keeper) {
  module_journal->entries.push_back("wait " + context.module_name());
  joined_probes.push_back(std::make_shared<common::Late<LateProbe>>());
  return context.later(keeper, joined_probes.back());
}

std::expected<ProbeState, RouterBuildError> build_joining(const ModuleContext& context) {
  if (auto asked = join_probe(context, "keeper"); !asked) return std::unexpected(std::move(asked.error()));
  return ProbeState{"joining"};
}
std::expected<ProbeState, RouterBuildError> build_joining_bridge(const ModuleContext& context) {
  if (auto asked = join_probe(context, "bridge"); !asked) return std::unexpected(std::move(asked.error()));
  return ProbeState{"joining"};
}
std::expected<void, RouterBuildError> ask_joining(const ModuleContext& context) {
  return join_probe(context, "keeper");
}

std::unique_ptr<Module> joining_module() { return make_module(build_joining, mount_probe); }
std::unique_ptr<Module> joining_bridge_module() { return make_module(build_joining_bridge, mount_probe); }
std::unique_ptr<Module> asking_joining_module() { return make_module(build_probe, mount_probe, {}, ask_joining); }

// Any number of lines wait for one keeper's probe, each with its own
// promise: its one value keeps them all (a line that waits once it is kept
// has it at once, an ask step and a build wait side by side); a line that
// names another keeper for it, or a keeper that leaves it empty, ends the
// start-up naming the lines.
TEST(ModuleRoad, AnyNumberOfLinesWaitForOnePromise) {
  Runtime rt(1);
  Container services(rt);
  const std::string type = "module_states_test::LateProbe";
  const std::vector<RoadCase> cases = {
      {"two builds before the keeper",
       {{"", joining_module, "cron"}, {"", joining_module, "echo"}, {"", keeping_module, "keeper"}},
       {"wait cron", "wait echo", "build keeper"},
       std::nullopt},
      {"one before the keeper, one after it",
       {{"", joining_module, "cron"}, {"", keeping_module, "keeper"}, {"", joining_module, "echo"}},
       {"wait cron", "build keeper", "wait echo"},
       std::nullopt},
      {"an ask step and a build",
       {{"", keeping_module, "keeper"}, {"", asking_joining_module, "asker"}, {"", joining_module, "echo"}},
       {"wait asker", "build keeper", "build probe", "wait echo"},
       std::nullopt},
      {"three lines",
       {{"", joining_module, "a"}, {"", joining_module, "b"}, {"", joining_module, "c"}, {"", keeping_module, "keeper"}},
       {"wait a", "wait b", "wait c", "build keeper"},
       std::nullopt},
      {"another keeper named",
       {{"", joining_module, "cron"}, {"", joining_bridge_module, "echo"}, {"", keeping_module, "keeper"}},
       {"wait cron", "wait echo"},
       "router.module_road: module echo waits for " + type +
           " from module bridge, which module cron waits for from module keeper"},
      {"left empty",
       {{"", joining_module, "cron"}, {"", joining_module, "echo"}, {"", probe_module, "keeper"}},
       {"wait cron", "wait echo", "build probe"},
       "router.module_road: module cron waits for " + type + " from module keeper, which did not fulfil it"},
  };
  for (const auto& c : cases) {
    joined_probes.clear();
    expect_road_case(rt, *services.get(), c, [] {
      ASSERT_GE(joined_probes.size(), 2U);
      for (const auto& promise : joined_probes) {
        ASSERT_NE(promise->get(), nullptr);
        EXPECT_EQ(promise->get()->made_by, "keeper");
        EXPECT_EQ(promise->get(), joined_probes.front()->get());
      }
    });
  }
  joined_probes.clear();
}

// A line whose ask step waits for the probe from the line "keeper", wherever
// that line stands in the table, as the lines of the container's services do.
std::expected<void, RouterBuildError> ask_probe(const ModuleContext& context) {
  module_journal->entries.push_back("ask " + context.module_name());
  return context.later("keeper", late_probe);
}

std::unique_ptr<Module> asking_module() { return make_module(build_probe, mount_probe, {}, ask_probe); }

// Every line asks before the first build: the keeper of such a promise may
// come before the line that asks for it or after it; left empty, the
// start-up fails naming both lines; a promise asked for twice fails it
// before any line is built.
TEST(ModuleRoad, WhatALineAsksForBeforeTheBuildsAnyLineMayKeep) {
  Runtime rt(1);
  Container services(rt);
  const std::string type = "module_states_test::LateProbe";
  const std::string empty =
      "router.module_road: module asker waits for " + type + " from module keeper, which did not fulfil it";
  const std::vector<RoadCase> cases = {
      {"kept by an earlier line",
       {{"", keeping_module, "keeper"}, {"planned", nullptr}, {"", asking_module, "asker"}},
       {"ask asker", "build keeper", "build probe"},
       std::nullopt},
      {"kept by a later line",
       {{"", asking_module, "asker"}, {"", keeping_module, "keeper"}},
       {"ask asker", "build probe", "build keeper"},
       std::nullopt},
      {"left empty",
       {{"", asking_module, "asker"}, {"", probe_module, "keeper"}},
       {"ask asker", "build probe", "build probe"},
       empty},
      {"kept by another line",
       {{"", keeping_module, "stranger"}, {"", asking_module, "asker"}, {"", probe_module, "keeper"}},
       {"ask asker", "build stranger"},
       "router.module_road: module stranger fulfils " + type +
           ", which module asker waits for from module keeper"},
      {"the keeper's line is missing",
       {{"", probe_module, "first"}, {"", asking_module, "asker"}},
       {"ask asker", "build probe", "build probe"},
       empty},
      {"asked for twice",
       {{"", keeping_module, "keeper"}, {"", asking_module, "asker"}, {"", asking_module, "again"}},
       {"ask asker", "ask again"},
       "router.module_road: module again waits for " + type +
           " from module keeper, which module asker waits for already"},
  };
  expect_promise_cases(rt, *services.get(), cases);
}

// In the server's table every promise is kept by the line it names: with
// that line left out (a line without a factory), the start-up fails naming
// both lines. The conversation services wait for the cron line, which comes
// before theirs; with the cron line the channel line goes too, whose chat
// delivery only the cron line waits for.
TEST(ModuleRoad, EveryPromiseOfTheServerTableIsKeptByTheLineItNames) {
  Runtime rt(1);
  struct Case {
    std::vector<std::string_view> left_out;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"cron", "channel"},
       "router.module_road: module conversation waits for mirbex::conversation::ICronService from module "
       "cron, "
       "which did not fulfil it"},
      {{"team"},
       "router.module_road: module guide_status waits for mirbex::team::guide::GuideServices from module "
       "team, "
       "which did not fulfil it"},
      {{"channel"},
       "router.module_road: module cron waits for mirbex::conversation::ChannelTurnDelivery from module "
       "channel, "
       "which did not fulfil it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left_out.front());
    Container services(rt);
    std::vector<ModuleLine> table(module_table().begin(), module_table().end());
    for (auto& line : table) {
      if (std::find(c.left_out.begin(), c.left_out.end(), line.module_name()) != c.left_out.end())
        line.make = nullptr;
    }
    auto built = rt.block_on(build_module_states(*services.get(), table));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().to_string(), c.error);
  }
  // The whole table keeps them all.
  Container services(rt);
  auto built = rt.block_on(build_module_states(*services.get()));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  const auto guide = services->guide_services()->get();
  ASSERT_NE(guide, nullptr);
  EXPECT_NE(guide->team.lock(), nullptr);
  EXPECT_NE(guide->assistants.lock(), nullptr);
  EXPECT_NE(services->conversation_service()->current_cron_service(), nullptr);
  rt.block_on(built->states.stops->stop_all(rt.executor(), StopCause::Graceful));
}

// A line of the chat delivery's own, waiting for it beside the cron line.
std::shared_ptr<common::Late<conversation::ChannelTurnDelivery>> second_delivery;
std::expected<ProbeState, RouterBuildError> build_second_delivery(const ModuleContext& context) {
  if (auto asked = context.later("channel", second_delivery); !asked)
    return std::unexpected(std::move(asked.error()));
  return ProbeState{"echo"};
}
std::unique_ptr<Module> second_delivery_module() { return make_module(build_second_delivery, mount_probe); }

// In the server's table a second line may wait for the chat delivery beside
// the cron line: both get the channel line's bridge.
TEST(ModuleRoad, ASecondLineWaitsForTheChatDeliveryBesideTheCronLine) {
  Runtime rt(1);
  Container services(rt);
  second_delivery = std::make_shared<common::Late<conversation::ChannelTurnDelivery>>();
  std::vector<ModuleLine> table(module_table().begin(), module_table().end());
  const auto channel = std::find_if(table.begin(), table.end(),
                                    [](const ModuleLine& line) { return line.module_name() == "channel"; });
  ASSERT_NE(channel, table.end());
  table.insert(channel, ModuleLine{"", second_delivery_module, "echo"});
  auto built = rt.block_on(build_module_states(*services.get(), table));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  ASSERT_NE(second_delivery->get(), nullptr);
  EXPECT_EQ(second_delivery->get(), services->cron_service()->chat_delivery()->get());
  rt.block_on(built->states.stops->stop_all(rt.executor(), StopCause::Graceful));
  second_delivery = nullptr;
}

// In the server's table the scheduled jobs' chat delivery is the channel
// line's bridge.
TEST(ModuleRoad, TheChannelLineKeepsTheScheduledJobsPromiseOfTheChatDelivery) {
  Runtime rt(1);
  Container services(rt);
  EXPECT_FALSE(services->cron_service()->chat_delivery()->fulfilled());
  auto built = rt.block_on(build_module_states(*services.get()));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  EXPECT_NE(services->cron_service()->chat_delivery()->get(), nullptr);
  EXPECT_EQ(services->cron_service()->executor()->channel_delivery(),
            services->cron_service()->chat_delivery()->get());
  rt.block_on(built->states.stops->stop_all(rt.executor(), StopCause::Graceful));
}

asio::awaitable<void> sleep_for_an_hour() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

// A module whose build starts a loop in its own group.
ProbeState build_looping(const ModuleContext& context) {
  module_journal->entries.push_back("build looping " + context.tasks().name());
  module_journal->loops.push_back(context.tasks().spawn(sleep_for_an_hour(), "probe-loop"));
  return {"looping"};
}

asio::awaitable<void> stop_journaled(const ModuleContext& context, StopCause cause) {
  // The loop still runs while the module's own stop does.
  module_journal->entries.push_back("stop " + context.tasks().name() +
                                    " running=" + std::to_string(context.tasks().running()) +
                                    (cause == StopCause::Graceful ? " graceful" : " handler failed"));
  co_return;
}

asio::awaitable<void> stop_never(const ModuleContext& context, StopCause) {
  module_journal->entries.push_back("stop " + context.tasks().name() + " begun");
  co_await sleep_for_an_hour();
}

std::unique_ptr<Module> looping_module() {
  return make_module(build_looping, mount_probe, ModuleStop{stop_journaled});
}
std::unique_ptr<Module> stuck_module() {
  return make_module(build_looping, mount_probe, ModuleStop{stop_never, 50ms});
}

// Modules stop last built first, each its own stop and then its group; a
// stop that overruns its limit is logged by module and cut short, and the
// next module still stops; the order is logged; a second run does nothing.
TEST(ModuleStops, RunInReverseTableOrderEachStopThenItsGroup) {
  Runtime rt(2);
  Container services(rt);
  ModuleJournal seen;
  module_journal = &seen;
  const ModuleLine table[] = {
      {"first", looping_module}, {"planned", nullptr}, {"", stuck_module, "stuck"}, {"", looping_module}};
  auto built = rt.block_on(build_module_states(*services.get(), table));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->states.stops->names(), (std::vector<std::string>{"first", "stuck", "module"}));
  seen.entries.clear();
  LogCapture log({"mirbex_app::services", "mirbex_common::task"});
  const auto start = std::chrono::steady_clock::now();
  rt.block_on(built->states.stops->stop_all(rt.executor(), StopCause::SignalHandlerFailed));
  // The stuck stop and the loops would run an hour: ending within minutes
  // (wide enough for a loaded machine) shows they were cut short; the log
  // lines below say by what.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(5));
  EXPECT_EQ(seen.entries,
            (std::vector<std::string>{"stop module running=1 handler failed", "stop stuck begun",
                                      "stop first running=1 handler failed"}));
  for (const auto& loop : seen.loops) EXPECT_EQ(loop.outcome(), common::async::TaskOutcome::Cancelled);
  std::vector<std::string> begun;
  for (const auto& line : log.lines()) {
    if (line.starts_with("shutdown: stopping ")) begun.push_back(line);
  }
  EXPECT_EQ(begun,
            (std::vector<std::string>{"shutdown: stopping module=module", "shutdown: stopping module=stuck",
                                      "shutdown: stopping module=first"}));
  EXPECT_TRUE(log.contains("module stop did not end in time module=stuck limit_ms=50")) << log.text();
  EXPECT_FALSE(log.contains("did not stop in time")) << log.text();

  seen.entries.clear();
  rt.block_on(built->states.stops->stop_all(rt.executor(), StopCause::Graceful));
  EXPECT_TRUE(seen.entries.empty());
  EXPECT_TRUE(built->states.stops->names().empty());
  module_journal = nullptr;
}

// A build that fails stops the modules built before it (and what its own
// build started) before the error is handed back.
TEST(ModuleStops, AFailingBuildStopsWhatWasBuiltBeforeIt) {
  Runtime rt(2);
  Container services(rt);
  ModuleJournal seen;
  module_journal = &seen;
  const ModuleLine table[] = {{"first", looping_module}, {"file", failing_module}, {"mcp", looping_module}};
  auto built = rt.block_on(build_module_states(*services.get(), table));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(seen.entries, (std::vector<std::string>{"build looping first", "build failing",
                                                    "stop first running=1 graceful"}));
  ASSERT_EQ(seen.loops.size(), 1u);
  EXPECT_EQ(seen.loops[0].outcome(), common::async::TaskOutcome::Cancelled);
  module_journal = nullptr;
}

TEST(ModuleStates, APhaseHandsBackItsResultErrorsIncluded) {
  LogCapture log({"mirbex_app::router::state"});
  const auto start = BuildClock::now();
  auto failed = build_module_state_phase(start, "file", [] {
    return std::expected<int, RouterBuildError>(
        std::unexpected(RouterBuildError("router.file_watch", "failed to initialize file watch service")
                            .with_source("first")
                            .with_source("inotify limit reached")));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "router.file_watch: failed to initialize file watch service");
  EXPECT_EQ(failed.error().source, "inotify limit reached");  // the last cause only
  EXPECT_EQ(RouterBuildError("router.file_watch", "failed to initialize file watch service").to_string(),
            failed.error().to_string());
  EXPECT_EQ(without_fields(log.lines()),
            (std::vector<std::string>{"startup: module state phase started phase=file",
                                      "startup: module state phase completed phase=file"}));
  EXPECT_EQ(build_module_state_phase(start, "x", [] { return 7; }), 7);
}

TEST(RouterAssembly, LogsItsStepsAndServesTheTree) {
  Runtime rt(1);
  Container services(rt);
  LogCapture log({"mirbex_app::router::routes"});
  auto router = rt.block_on(create_router(services.get()));
  ASSERT_TRUE(router.has_value());
  // The channel line starts the chat bridge and schedules the restore in
  // its build.
  auto lines = without_fields(log.lines());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "startup: router assembly started",
                       "startup: guide MCP service injected",
                       "startup: chat conversation bridge started",
                       "startup: channel plugin restore scheduled",
                       "startup: module states built",
                       "startup: route tree build started",
                       "startup: route tree build with states started",
                       "startup: route groups built",
                       "startup: route tree build with states completed",
                       "startup: router assembly completed",
                   }));
  for (const char* path : {"/health", "/ws", "/api/system/guide-mcp", "/api/auth/status",
                           "/api/channel/plugins", "/api/channel/weixin/login"}) {
    EXPECT_EQ(router->router->match(http::Method::Get, path).outcome(), http::RouteContext::Outcome::Matched)
        << path;
  }
  ASSERT_TRUE(router->modules);
  rt.block_on(router->modules->stop_all(rt.executor(), StopCause::Graceful));
}

// Collects what the bridge hands over.
class RecordingClients final : public WsClientBroadcaster {
 public:
  void broadcast_all(const api_types::WebSocketMessage& message) override {
    std::lock_guard lock(mutex_);
    names_.push_back(message.name);
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

api_types::WebSocketMessage event_named(std::string name) {
  api_types::WebSocketMessage message;
  message.name = std::move(name);
  return message;
}

TEST(EventBridge, ForwardsInOrderReportsWhatItSkippedAndEndsWithTheBus) {
  Runtime rt(1);
  LogCapture log({"mirbex_app::router::routes"}, spdlog::level::warn);
  auto bus = std::make_shared<realtime::BroadcastEventBus>(4);
  auto clients = std::make_shared<RecordingClients>();
  // Subscribed before anything is published, but not yet running: the
  // first six events overrun its room of four.
  auto receiver = bus->subscribe();
  for (int i = 0; i < 6; ++i) bus->broadcast(event_named("e" + std::to_string(i)));
  auto task =
      common::async::spawn(rt.executor(), forward_events_to_ws(std::move(receiver), clients), "bridge");
  ASSERT_TRUE(wait_until([&] { return clients->names().size() == 4; }));
  bus->broadcast(event_named("e6"));
  ASSERT_TRUE(wait_until([&] { return clients->names().size() == 5; }));
  EXPECT_EQ(clients->names(), (std::vector<std::string>{"e2", "e3", "e4", "e5", "e6"}));
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{"event bus to WebSocket bridge fell behind, events skipped skipped=2"}));

  bus.reset();  // the last publishing handle
  ASSERT_TRUE(wait_until([&] { return task.done(); }));
  EXPECT_EQ(task.outcome(), common::async::TaskOutcome::Completed);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(EventBridge, DeliversEachEventOnThePublishersThreadInOrderUntilCancelled) {
  Runtime rt(1);
  auto bus = std::make_shared<realtime::BroadcastEventBus>(4);
  auto clients = std::make_shared<RecordingClients>();
  auto task = common::async::spawn(rt.executor(), deliver_events_to_ws(bus, clients), "bridge");
  LogCapture log({"mirbex_realtime"}, spdlog::level::warn);
  // More than the bus holds, with no receiver of the bus: each is with the
  // clients when its publish returns, nothing is skipped and nothing is
  // reported lost.
  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "e" + std::to_string(i);
    bus->broadcast(event_named(name));
    expected.push_back(name);
    EXPECT_EQ(clients->names(), expected);
  }
  EXPECT_TRUE(log.lines().empty());

  task.cancel();
  ASSERT_TRUE(wait_until([&] { return task.done(); }));
  EXPECT_EQ(task.outcome(), common::async::TaskOutcome::Cancelled);
  bus->broadcast(event_named("after"));
  EXPECT_EQ(clients->names(), expected);
}

// A chat channel manager whose restore ends as told.
class ScriptedRestorer final : public ChannelPluginRestorer {
 public:
  enum class Ends { Ok, Fails, Never };
  explicit ScriptedRestorer(Ends ends) : ends_(ends) {}

  asio::awaitable<std::expected<void, std::string>> restore_plugins() override {
    started = true;
    if (ends_ == Ends::Ok) co_return std::expected<void, std::string>();
    if (ends_ == Ends::Fails) co_return std::unexpected(std::string("Database error: disk I/O error"));
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);  // ends only when cancelled
    co_return std::expected<void, std::string>();
  }

  std::atomic<bool> started{false};

 private:
  Ends ends_;
};

TEST(ChannelRestore, FailuresAndOverrunsAreDegradedStartsNothingMore) {
  struct Case {
    ScriptedRestorer::Ends ends;
    std::vector<std::string> lines;
  };
  const std::string prefix =
      "failed to restore channel plugins code=BOOTSTRAP_DEGRADED_CHANNEL_RESTORE stage=channel.restore "
      "error=";
  const std::vector<Case> cases = {
      {ScriptedRestorer::Ends::Ok, {}},
      {ScriptedRestorer::Ends::Fails, {prefix + "Database error: disk I/O error"}},
      {ScriptedRestorer::Ends::Never, {prefix + "the restore did not finish within 50 ms; stopped"}},
  };
  Runtime rt(1);
  for (const auto& c : cases) {
    LogCapture log({"mirbex_app::router::routes"}, spdlog::level::warn);
    auto restorer = std::make_shared<ScriptedRestorer>(c.ends);
    rt.block_on(restore_channel_plugins(restorer, 50ms));
    EXPECT_TRUE(restorer->started);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

}  // namespace module_states_test
