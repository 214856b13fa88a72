#include "mirbex/engine_agent/spawner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "offline_provider.hpp"

namespace mirbex::engine_agent {
namespace {

using common::testing::LogCapture;
using common::testing::run_to_end;
using engine_types::StopReason;
using engine_types::SubAgentResult;

std::uint64_t spawner_test_tag_number() {
  const SubAgentTag tag = spawner::sub_agent_tag("probe");
  return std::stoull(tag.call_id_prefix.substr(4));
}

Json spawner_test_tasks(std::size_t n) {
  Json tasks = Json::array();
  for (std::size_t i = 0; i < n; ++i)
    tasks.push_back(Json{{"name", fmt::format("t{}", i)}, {"prompt", "go"}});
  return Json{{"tasks", tasks}};
}

// A provider whose requests wait until they are cancelled or released; it
// counts the requests under way.
class HoldingProvider final : public engine_providers::LlmProvider {
 public:
  boost::asio::awaitable<std::expected<engine_providers::EventReceiver, engine_providers::ProviderError>>
  stream(engine_types::LlmRequest) override {
    struct Under {
      std::atomic<int>& n;
      explicit Under(std::atomic<int>& count) : n(count) { ++n; }
      ~Under() { --n; }
    };
    const Under under(running);
    const auto executor = co_await boost::asio::this_coro::executor;
    auto held = std::make_shared<boost::asio::steady_timer>(executor, std::chrono::hours(24));
    holds.push_back(held);
    co_await held->async_wait(boost::asio::use_awaitable);
    co_return std::unexpected(engine_providers::ProviderError::connection("held"));
  }
  void release() {
    for (const auto& held : holds) held->cancel();
  }
  std::atomic<int> running{0};
  std::vector<std::shared_ptr<boost::asio::steady_timer>> holds;
};

struct SpawnFixture {
  common::testing::TempDir dir;
  std::shared_ptr<testing::OfflineProvider> provider = std::make_shared<testing::OfflineProvider>();
  std::shared_ptr<ApprovalScope> scope = std::make_shared<ApprovalScope>();
  std::shared_ptr<const AgentSpawner> spawner =
      std::make_shared<const AgentSpawner>(engine_config::Config{}, dir.path.string(), provider, scope);
  SpawnTool tool{spawner};

  ParentApproval record() const {
    return ParentApproval{std::make_shared<LockedConfirmer>(ToolConfirmer(false, {})),
                          {"Read"},
                          nullptr,
                          nullptr,
                          "msg-1",
                          std::make_shared<std::atomic<bool>>(false),
                          false};
  }
};

TEST(SpawnToolTest, InputIsCheckedBeforeAnySubAgentStarts) {
  SpawnFixture fixture;
  Json third_without_prompt = spawner_test_tasks(7);
  third_without_prompt["tasks"][2].erase("prompt");
  Json second_without_name = spawner_test_tasks(2);
  second_without_name["tasks"][1]["name"] = 5;
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "Missing or invalid 'tasks' array"},
      {Json{{"tasks", "x"}}, "Missing or invalid 'tasks' array"},
      {Json::array(), "Missing or invalid 'tasks' array"},
      {Json{{"tasks", Json::array({1})}}, "Each task must have a 'name' string"},
      {second_without_name, "Each task must have a 'name' string"},
      {third_without_prompt, "Each task must have a 'prompt' string"},
      {Json{{"tasks", Json::array()}}, "No tasks provided"},
      {spawner_test_tasks(6), "Too many sub-agents: 6 (max 5)"},
  };
  fixture.scope->enter(fixture.record());
  const std::uint64_t before = spawner_test_tag_number();
  for (const auto& [input, text] : cases) {
    const auto out = run_to_end(fixture.tool.execute(input));
    EXPECT_TRUE(out.is_error) << input.dump();
    EXPECT_EQ(out.content, text) << input.dump();
  }
  EXPECT_EQ(fixture.provider->requests.load(), 0);
  EXPECT_EQ(spawner_test_tag_number(), before + 1);  // no sub-agent took a number
}

TEST(SpawnToolTest, OutsideABatchEverySubAgentIsRefused) {
  SpawnFixture fixture;
  LogCapture log("mirbex_engine_agent", spdlog::level::info);
  const std::uint64_t before = spawner_test_tag_number();
  const auto out = run_to_end(fixture.tool.execute(spawner_test_tasks(2)));
  const std::string refused =
      "Sub-agent refused: it was not spawned from a task's tool call, so it has no approval channel to ask "
      "before using tools.";
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.content, "## t0 [ERROR]\n" + refused +
                             "\n[turns: 0 | tokens: 0 in / 0 out]\n\n---\n\n## t1 [ERROR]\n" + refused +
                             "\n[turns: 0 | tokens: 0 in / 0 out]");
  EXPECT_EQ(
      log.count("sub-agent refused: spawned outside any task's tool call, so there is no approval channel"),
      2);
  EXPECT_EQ(log.count("sub-agent spawned with workspace cwd cwd=" + fixture.dir.path.string()), 2);
  EXPECT_EQ(fixture.provider->requests.load(), 0);
  EXPECT_EQ(spawner_test_tag_number(), before + 1);  // refused sub-agents take no number
}

// Inside a batch each sub-agent takes over the record, takes a number and
// runs its engine; a run that fails becomes that sub-agent's error section.
TEST(SpawnToolTest, FailedRunsBecomeErrorSections) {
  SpawnFixture fixture;
  fixture.scope->enter(fixture.record());
  LogCapture log("mirbex_engine_agent", spdlog::level::info);
  const std::uint64_t before = spawner_test_tag_number();
  const auto results = run_to_end(fixture.spawner->spawn_parallel({
      engine_types::SubAgentConfig{"first", "a", {}, {}, {}, 200},
      engine_types::SubAgentConfig{"second", "b", {}, {}, {}, 200},
      engine_types::SubAgentConfig{"third", "c", {}, {}, {}, 200},
  }));
  ASSERT_EQ(results.size(), 3u);
  const std::vector<std::string> names = {"first", "second", "third"};
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].name, names[i]);
    EXPECT_TRUE(results[i].is_error);
    EXPECT_EQ(results[i].output.rfind("Sub-agent error: ", 0), 0u) << results[i].output;
    EXPECT_EQ(results[i].turns, 0u);
    EXPECT_EQ(results[i].usage, engine_types::TokenUsage{});
    EXPECT_FALSE(results[i].stop_reason.has_value());
  }
  EXPECT_EQ(log.count("sub-agent takes over its parent's approval has_approval_manager=false"), 3);
  EXPECT_EQ(spawner_test_tag_number(), before + 4);  // three sub-agents, then this probe
}

// A quit seen after a sub-agent ends stops collecting: the siblings not yet
// collected are reported as stopped, the finished one keeps its result.
TEST(SpawnToolTest, QuitStopsTheSiblings) {
  SpawnFixture fixture;
  ParentApproval record = fixture.record();
  record.quit_flag->store(true);
  fixture.scope->enter(record);
  LogCapture log("mirbex_engine_agent", spdlog::level::info);
  const auto out = run_to_end(fixture.tool.execute(spawner_test_tasks(3)));
  EXPECT_TRUE(out.is_error);
  const auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = out.content.find(needle); pos != std::string::npos;
         pos = out.content.find(needle, pos + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("Sub-agent stopped: the user quit"), 2u) << out.content;
  EXPECT_EQ(count("Sub-agent error: "), 1u) << out.content;
  EXPECT_EQ(log.count("the user quit inside a sub-agent; stopping its siblings"), 1);
  // Sections keep the task order whatever finished first.
  EXPECT_LT(out.content.find("## t0 ["), out.content.find("## t1 ["));
  EXPECT_LT(out.content.find("## t1 ["), out.content.find("## t2 ["));
}

// A call cancelled while its sub-agents wait on the model ends them, and
// ends only once they have ended: none runs on past the call.
TEST(SpawnToolTest, ACancelledCallEndsOnlyAfterItsSubAgents) {
  common::testing::TempDir dir;
  // Before the provider, whose held requests keep timers of its strands: the
  // context outlives them.
  boost::asio::io_context io;
  auto provider = std::make_shared<HoldingProvider>();
  auto scope = std::make_shared<ApprovalScope>();
  auto spawner = std::make_shared<const AgentSpawner>(engine_config::Config{}, dir.path.string(), provider, scope);
  const SpawnTool tool{spawner};
  SpawnFixture records;
  scope->enter(records.record());
  boost::asio::cancellation_signal cancel;
  bool ended = false;
  int running_at_end = -1;
  boost::asio::co_spawn(io, tool.execute(spawner_test_tasks(2)),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto&&...) {
                          ended = true;
                          running_at_end = provider->running.load();
                          provider->release();
                        }));
  while (provider->running.load() < 2 && io.run_one()) {
  }
  ASSERT_EQ(provider->running.load(), 2);
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(running_at_end, 0);
  EXPECT_EQ(provider->running.load(), 0);
}

TEST(SpawnToolTest, ResultSectionsInTaskOrder) {
  auto result = [](std::string name, bool error, std::optional<StopReason> stop, std::uint64_t in) {
    SubAgentResult r;
    r.name = std::move(name);
    r.output = error ? "bad" : "fine";
    r.is_error = error;
    r.stop_reason = stop;
    r.turns = error ? 0 : 3;
    r.usage.input_tokens = in;
    r.usage.output_tokens = in / 2;
    r.usage.cache_read_tokens = 99;
    return r;
  };
  const auto mixed = spawner::format_results(
      {result("a", false, StopReason::EndTurn, 10), result("b", true, std::nullopt, 0),
       result("c", false, StopReason::MaxTurns, 20), result("d", false, StopReason::MaxTokens, 40),
       result("e", false, std::nullopt, 2)});
  EXPECT_FALSE(mixed.is_error);
  EXPECT_EQ(
      mixed.content,
      "## a [OK]\nfine\n[turns: 3 | tokens: 10 in / 5 out]\n\n---\n\n"
      "## b [ERROR]\nbad\n[turns: 0 | tokens: 0 in / 0 out]\n\n---\n\n"
      "## c [TRUNCATED \u2014 turn limit reached]\nfine\n[turns: 3 | tokens: 20 in / 10 out]\n\n---\n\n"
      "## d [TRUNCATED \u2014 output budget reached]\nfine\n[turns: 3 | tokens: 40 in / 20 out]\n\n---\n\n"
      "## e [OK]\nfine\n[turns: 3 | tokens: 2 in / 1 out]");
  EXPECT_TRUE(spawner::format_results({result("x", true, std::nullopt, 0)}).is_error);
}

TEST(SpawnToolTest, CardSafeNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\n[b]\tc", "a b c"},
      {"\x01\x02\n\t", "?"},
      {"", "?"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {std::string(39, 'y') + " \xc3\xa9", std::string(39, 'y')},
      {"  scan \u200b docs\u202e ", "scan docs"},
      {"caf\xc3\xa9 \xf3\xa0\x80\x81tag", "caf\xc3\xa9 tag"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(spawner::card_safe_name(name), expected) << name;
  const SubAgentTag tag = spawner::sub_agent_tag("a\nb");
  EXPECT_EQ(tag.label, "[sub-agent a b] ");
  EXPECT_EQ(tag.call_id_prefix.rfind("sub-", 0), 0u);
  EXPECT_EQ(tag.call_id_prefix.back(), '-');
}

TEST(SpawnToolTest, DescribeSchemaAndTraits) {
  SpawnFixture fixture;
  const auto& tool = fixture.tool;
  EXPECT_EQ(tool.describe(Json{{"tasks", Json::array({Json{{"name", "scan docs"}}})}}),
            "Spawn 1 sub-agent: scan docs");
  Json five = spawner_test_tasks(5);
  for (std::size_t i = 0; i < 5; ++i) five["tasks"][i]["name"] = std::string(1, static_cast<char>('a' + i));
  EXPECT_EQ(tool.describe(five), "Spawn 5 sub-agents: a, b, c, +2 more");
  EXPECT_EQ(tool.describe(Json{{"tasks", Json::array({1, Json{{"name", "x\ny"}}})}}),
            "Spawn 2 sub-agents: ?, x y");
  EXPECT_EQ(tool.describe(Json::object()), "Spawn: sub-agent");
  EXPECT_EQ(tool.description().size(), 430u);
  const Json schema = tool.input_schema();
  EXPECT_EQ(schema["required"], Json::array({"tasks"}));
  EXPECT_EQ(schema["properties"]["tasks"]["items"]["required"], Json::array({"name", "prompt"}));
  EXPECT_EQ(tool.category(), engine_tools::ToolCategory::Exec);
  EXPECT_TRUE(tool.is_deferred());
  EXPECT_FALSE(tool.is_concurrency_safe(five));
  EXPECT_FALSE(tool.grants_tools(five));
  EXPECT_FALSE(tool.runs_commands(five));
}

TEST(SpawnToolTest, ParentApprovalReadsTheBatchInProgress) {
  auto scope = std::make_shared<ApprovalScope>();
  EXPECT_FALSE(spawner::parent_approval(scope).has_value());
  EXPECT_FALSE(spawner::parent_approval(nullptr).has_value());
  SpawnFixture fixture;
  const ParentApproval record = fixture.record();
  {
    ApprovalScopeGuard guard(scope, record);
    const auto copy = spawner::parent_approval(scope);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->confirmer, record.confirmer);  // the same objects, not copies
    EXPECT_EQ(copy->quit_flag, record.quit_flag);
    EXPECT_EQ(copy->msg_id, "msg-1");
    EXPECT_EQ(copy->granted_tools, std::vector<std::string>{"Read"});
  }
  EXPECT_FALSE(spawner::parent_approval(scope).has_value());
}

}  // namespace
}  // namespace mirbex::engine_agent
