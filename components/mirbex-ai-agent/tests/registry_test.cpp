// The agent catalogue over a real database file: lenient row decoding,
// availability probing against a search path of fixture executables, the
// authentication overlay and the handshake reports.

#include "mirbex/ai_agent/registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>

#include "db_fixture.hpp"
#include "mirbex/ai_agent/manager/acp/config_catalog.hpp"
#include "mirbex/common/search_path.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/runtime/acp_tool/types.hpp"
#include "mirbex/runtime/node/managed.hpp"

namespace mirbex::ai_agent {
namespace {

namespace asio = boost::asio;
namespace ad = api_types::agent_discovery;
using common::testing::LogCapture;

// Names the logger that the LogCapture objects below are given, so the log counts and texts the
// tests expect all depend on it.
constexpr const char* kRegistryLog = "mirbex_ai_agent::registry";

// A folder of executables standing in for what the user has installed; the
// search path is this folder only.
class PathFixture {
 public:
  // The body runs after both members are built, and since `dir` is declared before `env`, the
  // folder exists before PATH names it and `env` is destroyed first, while the folder is still
  // there.
  PathFixture() { env.set("PATH", dir.path.string()); }
  // Returns the full path of the new file, which tests compare with what a probe resolves. The
  // unnamed stream closes at the end of its own statement, so the script is completely written
  // before chmod gives it its execute bits.
  std::string add(const std::string& name) {
    auto path = dir.path / name;
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  common::testing::TempDir dir{"mirbex-path"};
  common::testing::ScopedEnv env;
};

// Runs `work` on `io` until it ends, leaving the catalogue's consumer waiting.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> work) {
  // The future carries the result out of the coroutine. An exception thrown by `work` is kept in
  // it too, and get() throws it again in the test.
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  // Stepping the context, rather than calling run(), lets this return as soon as `work` is done.
  // The consumer still waiting on `io` would keep run() from ending. Each step lasts at most 20
  // ms, so the future is looked at again even when no handler was ready.
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    io.run_one_for(std::chrono::milliseconds(20));
  return future.get();
}

// Polls `done` while `io` runs, for at most a minute (a failure bound).
template <class F>
bool run_until(asio::io_context& io, F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // `done` is tested before the deadline and before any handler runs. A condition that already
  // holds therefore returns true without running `io` at all, which callers must bear in mind when
  // they expect pending work to have had its turn.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The id doubles as the name. It is copied into `id` first and moved into `name` after, an order
// that must stay, since the move leaves the parameter unspecified. Backend and binary names are
// left for the caller to fill in.
AgentMetadata entry(std::string id, ad::AgentSource source, std::optional<std::string> command) {
  AgentMetadata e;
  e.id = id;
  e.name = std::move(id);
  e.agent_source = source;
  e.enabled = true;
  e.command = std::move(command);
  return e;
}

// Flattens both outcomes into one string, so that a table of cases can hold a success and a
// failure in the same column: "resolved " and the value, or the text of the reason.
std::string display(const std::expected<std::string, UnavailableReason>& probed) {
  return probed ? "resolved " + *probed : probed.error().to_string();
}

// Several cases fail more than one check on purpose, and the expected text shows which one is
// reported. With command `absent` and bridge `nobridge`, both are missing and the bridge is named,
// so the bridge must be looked at before the command.
TEST(AgentProbe, ReasonsFollowTheFirstFailingCheck) {
  PathFixture path;
  const std::string present = path.add("present");
  const std::string bridge = path.add("bridge");
  const std::string existing = path.add("tool.sh");

  struct Case {
    const char* name;
    AgentMetadata entry;
    std::string expected;
  };
  // Takes the entry by value and returns the changed copy, so each row of the table is built in
  // one expression and no case affects another.
  auto with = [](AgentMetadata e, auto change) {
    change(e);
    return e;
  };
  auto custom = [](std::optional<std::string> command) {
    return entry("a", ad::AgentSource::Custom, std::move(command));
  };
  const std::vector<Case> cases = {
      {"disabled whatever its command", with(custom("present"), [](auto& e) { e.enabled = false; }),
       "row disabled by user"},
      {"disabled internal agent",
       with(entry("m", ad::AgentSource::Internal, std::nullopt), [](auto& e) { e.enabled = false; }),
       "row disabled by user"},
      {"no command", custom(std::nullopt), "no spawn command configured"},
      {"empty command", custom(""), "no spawn command configured"},
      {"command on the path", custom("present"), "resolved " + present},
      {"command missing", custom("absent"), "spawn command `absent` not on $PATH"},
      {"bridge missing wins over command missing",
       with(custom("absent"), [](auto& e) { e.agent_source_info.bridge_binary = "nobridge"; }),
       "bridge binary `nobridge` not on $PATH"},
      {"bridge present, command missing",
       with(custom("absent"), [](auto& e) { e.agent_source_info.bridge_binary = "bridge"; }),
       "spawn command `absent` not on $PATH"},
      {"primary missing",
       with(custom("present"), [](auto& e) { e.agent_source_info.binary_name = "agentbin"; }),
       "primary binary `agentbin` not on $PATH"},
      {"bridge equal to the command is the command",
       with(custom("absent"), [](auto& e) { e.agent_source_info.bridge_binary = "absent"; }),
       "spawn command `absent` not on $PATH"},
      {"primary equal to the bridge is not probed again",
       with(custom("absent"),
            [](auto& e) {
              // Both names are the same missing file. The expected text says "bridge binary" and
              // not "primary binary", so the bridge's own check has to be the one that answers.
              e.agent_source_info.bridge_binary = "nobridge";
              e.agent_source_info.binary_name = "nobridge";
            }),
       "bridge binary `nobridge` not on $PATH"},
      {"explicit path that exists", custom(existing), "resolved " + existing},
      {"explicit path that does not exist", custom(path.dir.path.string() + "/gone"),
       fmt::format("spawn command `{}/gone` not on $PATH", path.dir.path.string())},
      {"custom claude goes by its command", with(custom("absent"), [](auto& e) { e.backend = "claude"; }),
       "spawn command `absent` not on $PATH"},
      {"bridge path checked with a slash",
       with(custom("present"), [&](auto& e) { e.agent_source_info.bridge_binary = bridge; }),
       "resolved " + present},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the case name is
  // streamed in to tell which one it was.
  for (const auto& c : cases) EXPECT_EQ(display(probe_resolved_command(c.entry)), c.expected) << c.name;
}

TEST(AgentProbe, ManagedToolsAndNodeToolsNeedNoSearch) {
  PathFixture path;
  // Support depends on the platform the test runs on, so it is asked for at run time and decides
  // which expectations apply.
  const bool node = runtime::node_runtime::managed::probe_support().supported;
  const bool claude_tool = runtime::acp_tool_runtime::probe_managed_acp_tool_supported(
                               runtime::acp_tool_runtime::ManagedAcpTool::ClaudeAcp)
                               .supported;
  // The builtin entry carries a command that appears in none of the expected results: what counts
  // for it is its primary binary on the path and the managed tool.
  auto claude = entry("claude", ad::AgentSource::Builtin, "ignored-command");
  claude.backend = "claude";
  claude.agent_source_info.binary_name = "claude";
  auto npx = entry("n", ad::AgentSource::Custom, "npx");
  // Without support for either runtime, only the wording of the reason is checked. GTEST_SKIP then
  // returns from the test, so the lines after this block can rely on both being supported.
  if (!node || !claude_tool) {
    EXPECT_NE(probe_resolved_command(claude).error().to_string().find("managed `"), std::string::npos);
    GTEST_SKIP() << "the managed runtimes are not supported on this platform";
  }
  EXPECT_EQ(display(probe_resolved_command(claude)), "primary binary `claude` not on $PATH");
  // Adding the primary binary is the only change between the two probes, so it alone turns the
  // failure into a success. The resolved value is then the managed tool's name, not the path of
  // the file just added.
  path.add("claude");
  EXPECT_EQ(display(probe_resolved_command(claude)), "resolved claude-agent-acp");
  EXPECT_EQ(display(probe_resolved_command(npx)), "resolved npx");  // nothing named npx on the path
}

TEST(AgentProbe, SummaryShowsTwelveIdsThenTheRestCounted) {
  std::vector<std::string> ids;
  for (int i = 0; i < 15; ++i) ids.push_back(fmt::format("a{}", i));
  EXPECT_EQ(summarize_unavailable_ids(ids), "a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, … (+3 more)");
  // Exactly twelve ids is the boundary: all are shown and no tail is added. The fifteen above gave
  // 15 - 12 = 3 for the count in the tail.
  ids.resize(12);
  EXPECT_EQ(summarize_unavailable_ids(ids), "a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11");
  EXPECT_EQ(summarize_unavailable_ids({}), "");
}

// The order of the members matters. They are destroyed in reverse, so `io` goes first and destroys
// whatever coroutines are still pending on it while the repository, the database and the PATH
// folder are still alive. Registries use the executor of `io`, so keep them local to the test
// body, where they end before the fixture does.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from an empty table, so the totals and list sizes that tests expect count only the
    // rows they insert themselves.
    db.exec("DELETE FROM agent_metadata");
    repo = std::make_shared<db::SqliteAgentMetadataRepository>(*db.database, std::nullopt);
  }
  // `values` fills the first eleven columns in the order listed, from `id` to `sort_order`; both
  // timestamps are set to 1. The text goes into the statement as it is, so strings need their own
  // single quotes and an absent value is a bare NULL.
  void add_row(std::string_view values) {
    db.exec(fmt::format(
        "INSERT INTO agent_metadata (id, name, agent_type, agent_source, backend, command, enabled, args, "
        "behavior_policy, agent_capabilities, sort_order, created_at, updated_at) VALUES ({}, 1, 1)",
        values));
  }
  // The registry comes back without its rows: a test inserts what it needs first and then calls
  // hydrate(). By default the enrichment has no steps set.
  std::shared_ptr<AgentRegistry> make(HandshakeEnrichment enrichment = {}) {
    return AgentRegistry::create(io.get_executor(), repo, std::move(enrichment));
  }
  std::vector<AgentMetadata> list(const AgentRegistry& registry) { return run_on(io, registry.list_all()); }

  PathFixture path;
  testing::TestDatabase db;
  std::shared_ptr<db::SqliteAgentMetadataRepository> repo;
  asio::io_context io;
};

// The handshake consumer is the registry's own task: it does not keep the
// registry, whose end cancels it, even while a catalogue port is still held.
TEST_F(CatalogueTest, TheRegistrysEndEndsItsHandshakeConsumer) {
  auto registry = make();
  auto port = registry->sender();
  io.poll();  // the consumer waits for reports
  const std::weak_ptr<AgentRegistry> weak = registry;
  // Drops the only strong reference the test holds, while `port` stays alive. The poll that
  // follows lets the cancelled consumer finish, so an expired weak pointer shows that neither of
  // them was keeping the registry.
  registry.reset();
  io.poll();
  EXPECT_TRUE(weak.expired());
}

TEST_F(CatalogueTest, SeededRowsDecodeLenientlyAndProbe) {
  path.add("gemini");
  add_row("'gem', 'Gemini', 'acp', 'builtin', 'gemini', 'gemini', 1, '[\"--acp\"]', NULL, NULL, 2");
  add_row("'eng', 'Engine', 'tolvrs', 'internal', 'mirbex', NULL, 1, NULL, NULL, NULL, 1");
  // Two columns of this row fail to decode: `not json` for args, and `null`, which is valid JSON
  // but no policy. They account for the two warnings counted below. The row itself is kept, with
  // empty args and a default policy, and the SQL NULLs of the other rows raise no warning.
  add_row("'bad', 'Bad args', 'acp', 'custom', NULL, 'nothere', 1, 'not json', 'null', '{\"mcp\":{}}', 3");
  add_row("'odd', 'Odd', 'acp', 'somewhere', NULL, 'gemini', 1, NULL, NULL, NULL, 4");
  add_row("'typ', 'Odd type', 'robot', 'custom', NULL, 'gemini', 1, NULL, NULL, NULL, 5");

  LogCapture log(kRegistryLog, spdlog::level::debug);
  auto registry = make();
  ASSERT_TRUE(run_on(io, registry->hydrate()));

  auto all = list(*registry);
  ASSERT_EQ(all.size(), 3u);  // the unknown source and type are left out
  // The rows were inserted as gem, eng, bad with sort orders 2, 1, 3, so the expected order comes
  // from the sort column and not from insertion.
  EXPECT_EQ(all[0].id, "eng");
  EXPECT_EQ(all[0].agent_type, common::AgentType::Mirbex);
  EXPECT_TRUE(all[0].available);
  EXPECT_EQ(all[1].id, "gem");
  EXPECT_TRUE(all[1].available);
  EXPECT_EQ(all[1].resolved_path, (path.dir.path / "gemini").string());
  EXPECT_EQ(all[1].args, std::vector<std::string>{"--acp"});
  EXPECT_TRUE(all[1].team_capable);
  EXPECT_EQ(all[2].id, "bad");
  EXPECT_FALSE(all[2].available);
  EXPECT_TRUE(all[2].args.empty());
  EXPECT_EQ(all[2].behavior_policy, ad::BehaviorPolicy{});
  EXPECT_TRUE(all[2].team_capable);  // from the capabilities' "mcp" key
  EXPECT_EQ(all[2].auth_failed, false);

  EXPECT_EQ(log.count("agent_metadata: failed to decode JSON column"), 2) << log.text();
  EXPECT_TRUE(log.contains("field=args")) << log.text();
  EXPECT_TRUE(log.contains("field=behavior_policy")) << log.text();
  EXPECT_EQ(log.count("agent unavailable"), 1);
  EXPECT_TRUE(log.contains("reason=spawn command `nothere` not on $PATH")) << log.text();
  EXPECT_TRUE(log.contains("AgentRegistry hydrated total=3 available=2 unavailable=1 unavailable_ids=bad"))
      << log.text();
}

// At start-up the login shell's PATH may still be being learnt: the
// catalogue loads without waiting for it and is probed once it is known.
TEST_F(CatalogueTest, PendingSearchPathIsWaitedForOffTheLoad) {
  // The deferred search path is not tied to any object of this test, so it has to be put back
  // explicitly. Doing it in a destructor covers a failed ASSERT too, which returns from the test
  // early.
  struct Reset {
    ~Reset() { common::testing_seam::reset_search_path(); }
  } reset;
  path.add("gemini");
  add_row("'gem', 'Gemini', 'acp', 'builtin', 'gemini', 'gemini', 1, NULL, NULL, NULL, 2");
  add_row("'eng', 'Engine', 'tolvrs', 'internal', 'mirbex', NULL, 1, NULL, NULL, NULL, 1");
  // Nothing is published until after hydrate(), and the deadline is five minutes off. A load that
  // waited for the path would overrun the one-minute bound checked below, so the wide gap keeps a
  // slow machine from failing the test.
  common::defer_search_path(std::chrono::steady_clock::now() + std::chrono::minutes(5));

  LogCapture log(kRegistryLog, spdlog::level::info);
  auto registry = make();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_on(io, registry->hydrate()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
  // Until the path is known, the entry counts as not available, yet no "agent unavailable" line is
  // logged for it. The internal agent has no command to search for and is available at once.
  EXPECT_FALSE(registry->get("gem")->available);
  EXPECT_FALSE(registry->get("gem")->resolved_path);
  EXPECT_TRUE(registry->get("eng")->available);
  EXPECT_EQ(log.count("agent unavailable"), 0) << log.text();

  // The test does not run `io` between publishing and the reads below, so the new availability has
  // to show without any help from the context.
  common::publish_search_path(path.dir.path.string());
  EXPECT_TRUE(registry->get("gem")->available);
  EXPECT_EQ(registry->get("gem")->resolved_path, (path.dir.path / "gemini").string());
  EXPECT_TRUE(log.contains("AgentRegistry refresh_availability complete total=2 available=2")) << log.text();
}

// The start-up's catalogue is probed once its first answer is out (the
// gate), or by the first reader that comes before, and only once.
TEST_F(CatalogueTest, ProbeAfterGateRunsOnceAtTheGateOrTheFirstReader) {
  path.add("gemini");
  add_row("'gem', 'Gemini', 'acp', 'builtin', 'gemini', 'gemini', 1, NULL, NULL, NULL, 2");
  add_row("'eng', 'Engine', 'tolvrs', 'internal', 'mirbex', NULL, 1, NULL, NULL, NULL, 1");
  // The timer never expires by itself, so cancelling it is what opens the gate. as_tuple delivers
  // the cancellation as a value instead of an exception, which lets the coroutine end normally. It
  // holds the timer by reference, so the timer must outlive it.
  auto held = [](asio::steady_timer& timer) -> asio::awaitable<void> {
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  constexpr std::string_view kProbed = "AgentRegistry refresh_availability complete total=2 available=2";
  for (const bool reader_first : {false, true}) {
    SCOPED_TRACE(reader_first ? "a reader first" : "the gate first");
    asio::steady_timer gate(io, asio::steady_timer::time_point::max());
    LogCapture log(kRegistryLog, spdlog::level::info);
    auto registry = make();
    ASSERT_TRUE(run_on(io, registry->hydrate(held(gate))));
    // Hydration has already returned with the gate still closed. Running everything that is ready
    // gives a probe that came too early the chance to show in the log before the count of zero is
    // checked.
    io.poll();
    EXPECT_TRUE(log.contains("availability is probed once the start-up has answered")) << log.text();
    EXPECT_EQ(log.count(kProbed), 0) << log.text();
    // This read happens with the gate still closed, so the probe it causes has to be complete by
    // the time get() returns.
    if (reader_first) {
      EXPECT_TRUE(registry->get("gem")->available);
      EXPECT_EQ(log.count(kProbed), 1) << log.text();
    }
    gate.cancel();
    EXPECT_TRUE(run_until(io, [&] { return log.count(kProbed) > 0; }));
    EXPECT_EQ(log.count(kProbed), 1) << log.text();
    EXPECT_TRUE(registry->get("gem")->available);
    EXPECT_EQ(registry->get("gem")->resolved_path, (path.dir.path / "gemini").string());
    run_on(io, registry->stop(std::chrono::minutes(1)));
    // Counted again because, with a reader first, the condition of run_until held from the start
    // and the context was not run there. A second probe caused by the gate could appear only while
    // stop() was running it.
    EXPECT_EQ(log.count(kProbed), 1) << log.text();
  }
}

TEST_F(CatalogueTest, BadFreeJsonColumnIsDroppedWithItsWarning) {
  // Written out in full because add_row does not cover these two JSON columns. One value is valid
  // and the other is cut short, so the test can tell dropping a column from dropping the row.
  db.exec(
      "INSERT INTO agent_metadata (id, name, agent_type, agent_source, command, name_i18n, available_modes, "
      "created_at, updated_at) VALUES ('x', 'X', 'acp', 'custom', 'nothere', '{\"en\":\"X\"}', '{broken', 1, "
      "1)");
  LogCapture log(kRegistryLog, spdlog::level::warn);
  auto registry = make();
  ASSERT_TRUE(run_on(io, registry->hydrate()));
  auto x = registry->get("x");
  ASSERT_TRUE(x);
  EXPECT_FALSE(x->handshake.available_modes);
  EXPECT_EQ(x->name_i18n, Json({{"en", "X"}}));
  EXPECT_EQ(log.count("agent_metadata: failed to parse JSON"), 1) << log.text();
  EXPECT_TRUE(log.contains("field=available_modes")) << log.text();
}

TEST_F(CatalogueTest, RefreshAndRehydrateFollowTheMachineAndTheTable) {
  // Both rows name the same missing tool, so the first reason in the snapshot is the same
  // whichever row comes first.
  add_row("'late', 'Late', 'acp', 'custom', NULL, 'later-tool', 1, NULL, NULL, NULL, 1");
  add_row("'gone', 'Gone', 'acp', 'custom', NULL, 'later-tool', 1, NULL, NULL, NULL, 2");
  auto registry = make();
  ASSERT_TRUE(run_on(io, registry->hydrate()));
  EXPECT_FALSE(registry->get("late")->available);
  auto reasons = registry->diagnostic_snapshot();
  ASSERT_EQ(reasons.size(), 2u);
  ASSERT_TRUE(reasons[0].second);
  EXPECT_EQ(reasons[0].second->to_client(), AgentUnavailableReason(ad::ReasonCommandMissing{"later-tool"}));

  const std::string installed = path.add("later-tool");
  // The tool was added after hydration, so a new probe is needed to find it. The table is not read
  // here; picking up the deleted row below takes invalidate_and_rehydrate().
  registry->refresh_availability();
  EXPECT_TRUE(registry->get("late")->available);
  EXPECT_EQ(registry->get("late")->resolved_path, installed);
  EXPECT_FALSE(registry->diagnostic_snapshot()[0].second);

  db.exec("DELETE FROM agent_metadata WHERE id = 'gone'");
  ASSERT_TRUE(run_on(io, registry->invalidate_and_rehydrate()));
  EXPECT_FALSE(registry->get("gone"));
  EXPECT_TRUE(registry->get("late"));
}

TEST_F(CatalogueTest, ListOrdersBySortOrderThenNameAndReadsAuthAfresh) {
  add_row("'b', 'beta', 'acp', 'custom', NULL, 'x', 1, NULL, NULL, NULL, 5");
  add_row("'a2', 'alpha2', 'acp', 'custom', NULL, 'x', 1, NULL, NULL, NULL, 5");
  add_row("'a', 'alpha', 'acp', 'custom', NULL, 'x', 1, NULL, NULL, NULL, 5");
  add_row("'z', 'zed', 'acp', 'custom', NULL, 'x', 1, NULL, NULL, NULL, -1");
  auto registry = make();
  ASSERT_TRUE(run_on(io, registry->hydrate()));
  // Changed directly in the table after hydration, so the cached entry still says false and a true
  // in the list can only come from a fresh read.
  db.exec("UPDATE agent_metadata SET auth_failed_at = 7 WHERE id = 'b'");
  auto all = list(*registry);
  std::vector<std::string> names;
  for (const auto& e : all) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"zed", "alpha", "alpha2", "beta"}));
  EXPECT_EQ(all[3].auth_failed, true);
  EXPECT_EQ(registry->get("b")->auth_failed, false);  // the cached entry is not touched

  // The table cannot be read: the list still answers, with the cached flags.
  LogCapture log(kRegistryLog, spdlog::level::warn);
  // Renaming the table makes the next read of it fail while the entries in memory stay intact.
  db.exec("ALTER TABLE agent_metadata RENAME TO agent_metadata_away");
  all = list(*registry);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].auth_failed, false);
  EXPECT_TRUE(log.contains("auth state overlay skipped: agent_metadata read failed")) << log.text();
  db.exec("ALTER TABLE agent_metadata_away RENAME TO agent_metadata");
}

TEST_F(CatalogueTest, EmptyTableGivesEmptyCatalogue) {
  // No rows is a success and not an error: the summary is still logged, with zero counts and
  // nothing after `unavailable_ids=`.
  LogCapture log(kRegistryLog);
  auto registry = make();
  ASSERT_TRUE(run_on(io, registry->hydrate()));
  EXPECT_TRUE(list(*registry).empty());
  EXPECT_TRUE(log.contains("AgentRegistry hydrated total=0 available=0 unavailable=0 unavailable_ids="))
      << log.text();
}

TEST_F(CatalogueTest, HandshakeReportsUpdateOnlyWhatTheyCarry) {
  path.add("tool");
  add_row("'acp1', 'One', 'acp', 'custom', NULL, 'tool', 1, NULL, NULL, '{\"old\":true}', 1");
  db.exec("UPDATE agent_metadata SET config_options = '[{\"id\":\"stored\"}]' WHERE id = 'acp1'");
  std::vector<std::optional<Json>> stored_seen;
  HandshakeEnrichment enrichment;
  enrichment.merge_config_option_values = [&](const std::optional<Json>& stored, const Json& reported) {
    stored_seen.push_back(stored);
    return std::optional<Json>(Json::array({stored.value_or(Json::array()), reported}));
  };
  // Sets the modes only when config options are present, so a report without them must leave that
  // column NULL.
  enrichment.enrich_handshake_with_config_option_catalog = [](AgentHandshake h) {
    if (h.config_options) h.available_modes = Json{{"derived", true}};
    return h;
  };
  auto registry = make(std::move(enrichment));
  ASSERT_TRUE(run_on(io, registry->hydrate()));
  auto sender = registry->sender();

  AgentHandshake commands;
  commands.available_commands = Json::array({Json{{"name", "init"}}});
  sender.send_partial("acp1", commands);
  // Sending only queues the report, so the test waits until the cached entry shows it before
  // reading the row back.
  ASSERT_TRUE(run_until(io, [&] { return registry->get("acp1")->handshake.available_commands.has_value(); }));
  auto row = run_on(io, repo->get("acp1"));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->available_commands, R"([{"name":"init"}])");
  EXPECT_EQ((*row)->agent_capabilities, R"({"old":true})");
  EXPECT_EQ((*row)->available_modes, std::nullopt);
  EXPECT_TRUE(stored_seen.empty());  // no config options reported: the catalogue is not read
  EXPECT_TRUE(registry->get("acp1")->available);

  AgentHandshake options;
  options.config_options = Json::array({Json{{"id", "new"}}});
  sender.send_partial("acp1", options);
  // The report itself carries no modes. Waiting for them therefore also proves that the enrichment
  // step ran.
  ASSERT_TRUE(run_until(io, [&] { return registry->get("acp1")->handshake.available_modes.has_value(); }));
  ASSERT_EQ(stored_seen.size(), 1u);
  EXPECT_EQ(stored_seen[0], Json::array({Json{{"id", "stored"}}}));
  row = run_on(io, repo->get("acp1"));
  // The merge received [{"id":"stored"}] and [{"id":"new"}] and wrapped them in an outer array,
  // hence the nested lists.
  EXPECT_EQ((*row)->config_options, R"([[{"id":"stored"}],[{"id":"new"}]])");
  EXPECT_EQ((*row)->available_modes, R"({"derived":true})");

  // An unknown agent changes nothing and logs nothing.
  LogCapture log(kRegistryLog, spdlog::level::debug);
  sender.send_partial("nobody", commands);
  // Authentication outcomes: a change is logged once, a repeat is silent.
  sender.send(CatalogSyncMessage{CatalogSyncMessage::AuthOutcome{"acp1", true}});
  sender.send(CatalogSyncMessage{CatalogSyncMessage::AuthOutcome{"acp1", true}});
  sender.send(CatalogSyncMessage{CatalogSyncMessage::AuthOutcome{"acp1", false}});
  // Three outcomes give two lines: true changes the initial false, the second true changes
  // nothing, and false changes it back. Since the last message causes the second line, the ones
  // queued before it, the unknown agent's included, have been handled by then.
  ASSERT_TRUE(run_until(io, [&] { return log.count("agent auth state changed") == 2; })) << log.text();
  EXPECT_TRUE(log.contains("agent auth state changed agent_id=acp1 failed=true")) << log.text();
  EXPECT_TRUE(log.contains("agent auth state changed agent_id=acp1 failed=false")) << log.text();
  EXPECT_FALSE(log.contains("apply_handshake failed")) << log.text();
  EXPECT_EQ(run_on(io, repo->get("nobody"))->has_value(), false);
}

// With the ACP manager's steps, as the server wires them: a reported option
// list is merged into the stored one (kept in the report's shape), and the
// mode and model lists the merged options imply are stored beside it.
TEST_F(CatalogueTest, ReportedConfigOptionsAreMergedAndEnrichedBeforeStoring) {
  path.add("tool");
  add_row("'acp1', 'One', 'acp', 'custom', NULL, 'tool', 1, NULL, NULL, NULL, 1");
  // Stored earlier with snake-case keys.
  db.exec(
      "UPDATE agent_metadata SET config_options = '[{\"id\":\"mode\",\"name\":\"Mode\",\"type\":\"select\","
      "\"category\":\"mode\",\"current_value\":\"ask\",\"options\":[{\"value\":\"ask\",\"name\":\"Ask\"},"
      "{\"value\":\"plan\",\"name\":\"Plan\"}]}]' WHERE id = 'acp1'");
  auto registry = make(manager::acp::handshake_enrichment());
  ASSERT_TRUE(run_on(io, registry->hydrate()));
  auto sender = registry->sender();

  const Json model_option = common::json::parse(R"({"id":"model","name":"Model","type":"select",
      "category":"model","currentValue":"m2","options":[{"value":"m1","name":"Model one"},
      {"value":"m2","name":"Model two"}]})")
                                .value();
  AgentHandshake report;
  // The reported list sits inside an object beside another key. Both the wrapping and `extra` have
  // to survive the merge with a stored value that is a bare array.
  report.config_options = Json{{"configOptions", Json::array({model_option})}, {"extra", 1}};
  sender.send_partial("acp1", report);
  ASSERT_TRUE(run_until(io, [&] { return registry->get("acp1")->handshake.available_models.has_value(); }));
  auto row = run_on(io, repo->get("acp1"));
  ASSERT_TRUE(row && *row);
  // Compares parsed values instead of text, so key order and spacing do not matter. A NULL column
  // becomes a null Json and fails the comparison rather than being dereferenced.
  auto stored = [&](const std::optional<std::string>& text) {
    return text ? common::json::parse(*text).value() : Json();
  };
  // The option stored earlier, but with `currentValue` in place of `current_value`: the merged
  // list is expected to use the report's key style throughout, with the stored option ahead of the
  // reported one.
  const Json mode_option = common::json::parse(R"({"id":"mode","name":"Mode","type":"select",
      "category":"mode","currentValue":"ask","options":[{"value":"ask","name":"Ask"},
      {"value":"plan","name":"Plan"}]})")
                               .value();
  EXPECT_EQ(stored((*row)->config_options),
            (Json{{"configOptions", Json::array({mode_option, model_option})}, {"extra", 1}}));
  EXPECT_EQ(stored((*row)->available_modes), common::json::parse(R"({"current_mode_id":"ask",
      "available_modes":[{"id":"ask","name":"Ask"},{"id":"plan","name":"Plan"}]})")
                                                 .value());
  // The current label is looked up from the options: the current value `m2` matches the option
  // named "Model two".
  EXPECT_EQ(stored((*row)->available_models), common::json::parse(R"({"current_model_id":"m2",
      "current_model_label":"Model two","available_models":[{"id":"m1","label":"Model one"},
      {"id":"m2","label":"Model two"}]})")
                                                  .value());

  // A report whose value holds no option list is stored as reported.
  AgentHandshake odd;
  odd.config_options = Json{{"note", "no list"}};
  sender.send_partial("acp1", odd);
  // Waits for the exact value, because a mere presence check would already be satisfied by the
  // previous report.
  ASSERT_TRUE(run_until(io, [&] {
    return registry->get("acp1")->handshake.config_options == Json{{"note", "no list"}};
  }));
  row = run_on(io, repo->get("acp1"));
  EXPECT_EQ(stored((*row)->config_options), (Json{{"note", "no list"}}));
}

TEST_F(CatalogueTest, DatabaseFailureOfAReportIsLoggedWithTheAgent) {
  add_row("'acp1', 'One', 'acp', 'custom', NULL, 'tool', 1, NULL, NULL, NULL, 1");
  auto registry = make();
  ASSERT_TRUE(run_on(io, registry->hydrate()));
  LogCapture log(kRegistryLog, spdlog::level::warn);
  // Done after hydration, so the entry is cached and the write of the report is what fails.
  db.exec("ALTER TABLE agent_metadata RENAME TO agent_metadata_away");
  AgentHandshake commands;
  // An empty array is still a value that was reported, so there is something to write. Left unset,
  // the field would count as not carried.
  commands.available_commands = Json::array();
  registry->sender().send_partial("acp1", commands);
  ASSERT_TRUE(run_until(io, [&] { return log.contains("Catalog sync: apply_handshake failed"); }))
      << log.text();
  EXPECT_TRUE(log.contains("agent_metadata_id=acp1 error=")) << log.text();
  EXPECT_TRUE(log.contains("apply_handshake: ")) << log.text();
  // The failed write must not reach memory either, or the catalogue would show commands that the
  // table does not hold.
  EXPECT_FALSE(registry->get("acp1")->handshake.available_commands);
  db.exec("ALTER TABLE agent_metadata_away RENAME TO agent_metadata");
}

TEST(CatalogSender, FullOrClosedChannelDropsWithoutWaiting) {
  // Room for two messages and no consumer, so the third send finds the channel full. The test
  // keeps the receiving end to look at what was queued.
  auto [tx, rx] = protocol::Channel<CatalogSyncMessage>::make(2);
  CatalogSender sender(tx);
  LogCapture log(kRegistryLog, spdlog::level::debug);
  for (int i = 0; i < 3; ++i)
    sender.send(CatalogSyncMessage{CatalogSyncMessage::AuthOutcome{fmt::format("a{}", i), true}});
  // The newest message is the one dropped: a0 and a1 stay queued and a2 is lost, so the first one
  // received below is a0.
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(log.count("Catalog sync channel full; dropping handshake update"), 1);
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<CatalogSyncMessage::AuthOutcome>(first->value).agent_id, "a0");
  { auto gone = std::move(rx); }
  // The receiver was moved into the local of the block above and ended with it. One of the two
  // places had been freed by try_recv, so this message is dropped because the channel is closed,
  // not because it is full, and the log line tells the two apart.
  sender.send_partial("a9", AgentHandshake{});
  EXPECT_EQ(log.count("Catalog sync channel closed; consumer already shut down"), 1);
}

}  // namespace
}  // namespace mirbex::ai_agent
