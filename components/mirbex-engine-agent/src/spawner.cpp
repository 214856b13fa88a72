/*
 * Runs sub-agents side by side for one tool call and joins their answers into a single text.
 * SpawnTool checks the whole task list first, then spawn_parallel starts one coroutine per task,
 * each with its own copy of the spawner, and gathers outcomes over a channel as they finish. Each
 * sub-agent gets an engine of its own but works under the approval of the tool call that spawned
 * it, and is refused without one. A quit by the user or a cancelled call stops those still running
 * before the call ends. Failures of single sub-agents come back as error results beside their
 * siblings' answers.
 */
#include "mirbex/engine_agent/spawner.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <filesystem>

#include "log.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/engine_agent/agent_engine.hpp"
#include "mirbex/engine_agent/output.hpp"
#include "mirbex/engine_agent/sub_agent_tools.hpp"
#include "mirbex/engine_providers/provider.hpp"

namespace asio = boost::asio;

namespace mirbex::engine_agent {

using engine_types::StopReason;
using engine_types::SubAgentConfig;
using engine_types::SubAgentResult;

namespace {

// Shared by the whole process and atomic, so sub-agents started from different threads or calls
// still get different numbers.
std::atomic<std::uint64_t> next_sub_agent{1};

// Characters that could break an approval card's layout or hide text.
bool card_unsafe(char32_t c) {
  // Square brackets are in the set because sub_agent_tag puts the name between brackets: a name
  // holding "]" could otherwise seem to end the label early.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '[' || c == ']' || c == 0xAD || c == 0x61C ||
         c == 0x180E || (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

// A result for a sub-agent that gave none of its own. It is marked as an error, so format_results
// shows it as ERROR and counts it as failed.
SubAgentResult spawner_made_result(std::string name, std::string output) {
  SubAgentResult result;
  result.name = std::move(name);
  result.output = std::move(output);
  result.is_error = true;
  return result;
}

const char* const kSubAgentRefusedText =
    "Sub-agent refused: it was not spawned from a task's tool call, so it has no approval channel to ask "
    "before using tools.";

// What one sub-agent task hands back: its result, or the text of the failure
// that ended it.
struct SubAgentOutcome {
  // The task's place in the list handed to spawn_parallel. Outcomes arrive in the order the tasks
  // finish, so this is what puts a result back in its place.
  std::size_t index = 0;
  // Empty when the task ended by an exception; `failure` then holds its text.
  std::optional<SubAgentResult> result;
  std::string failure;
};
using SubAgentChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, SubAgentOutcome)>;

// Everything is taken by value, so the coroutine's frame owns what it uses and does not depend on
// the caller's copies. An exception is turned into text, so one failed sub-agent still reports in
// and the receiver's count of outcomes comes out right.
asio::awaitable<void> sub_agent_task(std::shared_ptr<SubAgentChannel> channel, std::size_t index,
                                     AgentSpawner spawner, SubAgentConfig order,
                                     std::optional<ParentApproval> parent) {
  SubAgentOutcome outcome;
  outcome.index = index;
  try {
    outcome.result =
        co_await AgentSpawner::spawn_one_under(std::move(spawner), std::move(order), std::move(parent));
  } catch (const std::exception& e) {
    outcome.failure = e.what();
  }
  // The channel has room for more outcomes than there are tasks and each task sends once, so this
  // does not find it full, even when nobody is receiving any longer.
  channel->try_send(boost::system::error_code{}, std::move(outcome));
}

// How long the sub-agents still running when a call ends (a sibling's
// quit, the call cancelled) get to end once cancelled.
constexpr std::chrono::seconds kSubAgentStopLimit{5};

// The input's "tasks" member when it is an array.
const Json* spawn_tasks_array(const Json& input) {
  // The pointer borrows from `input`, which must outlive it.
  if (!input.is_object()) return nullptr;
  const auto it = input.find("tasks");
  return it != input.end() && it->is_array() ? &*it : nullptr;
}

std::string_view sub_agent_status(const SubAgentResult& result) {
  // An error outranks the stop reason. A result cut short by a limit is not an error, but is
  // labelled so the reader knows the text may be incomplete.
  if (result.is_error) return "ERROR";
  if (result.stop_reason == StopReason::MaxTurns) return "TRUNCATED \u2014 turn limit reached";
  if (result.stop_reason == StopReason::MaxTokens) return "TRUNCATED \u2014 output budget reached";
  return "OK";
}

}  // namespace

namespace spawner {

// Takes a new number on each call, so two sub-agents of the same name still differ in their
// prefix. The first one, named "docs", gets "sub-1-" and the label "[sub-agent docs] ".
SubAgentTag sub_agent_tag(std::string_view name) {
  const std::uint64_t n = next_sub_agent.fetch_add(1);
  return SubAgentTag{fmt::format("sub-{}-", n), fmt::format("[sub-agent {}] ", card_safe_name(name))};
}

std::string card_safe_name(std::string_view name) {
  // Unsafe characters become spaces, and white space runs one space.
  std::string joined;
  // A space is owed rather than written at once: it is added only before a later visible character
  // and only after an earlier one. So "[a]  b" becomes "a b": "[" owes a space that is dropped as
  // nothing precedes "a", and "]" with the two blanks becomes one space.
  bool pending_space = false;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto step = common::text::decode_utf8(name, pos);
    // At least one byte is consumed each round, or a decode of length 0 would keep the loop from
    // ending.
    const std::size_t length = step.length == 0 ? 1 : step.length;
    const char32_t c = step.code_point;
    if (card_unsafe(c) || common::is_white_space(c)) {
      pending_space = true;
    } else {
      if (pending_space && !joined.empty()) joined += ' ';
      pending_space = false;
      if (step.ok) {
        joined.append(name.substr(pos, length));
      } else {
        // Bytes that do not decode are replaced rather than copied, so the result stays valid
        // UTF-8.
        common::text::append_utf8(joined, common::text::kReplacementCharacter);
      }
    }
    pos += length;
  }
  // Trimmed after the cut, since the cut may fall right behind a space. A name with nothing
  // visible left becomes "?", so callers never get an empty string.
  const std::string_view trimmed = common::trim_white_space(common::text::utf8_prefix(joined, 40));
  if (trimmed.empty()) return "?";
  return std::string(trimmed);
}

// Without a scope, or with none current in it, there is no approval to inherit, and run_sub_agent
// refuses the sub-agent.
std::optional<ParentApproval> parent_approval(const std::shared_ptr<ApprovalScope>& scope) {
  if (!scope) return std::nullopt;
  return scope->current();
}

engine_tools::ToolOutput format_results(const std::vector<SubAgentResult>& results) {
  std::string content;
  // Starts true and stays so only while each result is an error: one success among five makes the
  // whole output a success, with the failures still marked in their headings. An empty list would
  // give an empty error output; SpawnTool turns such a call away before it gets here.
  bool all_failed = true;
  for (const auto& result : results) {
    if (!content.empty()) content += "\n\n---\n\n";
    content += fmt::format("## {} [{}]\n{}\n[turns: {} | tokens: {} in / {} out]", result.name,
                           sub_agent_status(result), result.output, result.turns, result.usage.input_tokens,
                           result.usage.output_tokens);
    all_failed = all_failed && result.is_error;
  }
  return engine_tools::ToolOutput{std::move(content), all_failed};
}

}  // namespace spawner

AgentSpawner::AgentSpawner(engine_config::Config config_in, std::string cwd_in,
                           std::shared_ptr<engine_providers::LlmProvider> provider_in,
                           std::shared_ptr<ApprovalScope> scope)
    : config(std::move(config_in)),
      cwd(std::move(cwd_in)),
      provider(std::move(provider_in)),
      approval_scope(std::move(scope)) {}

// The config is cloned, so a sub-agent's changes to it stay its own, while the provider and the
// approval scope are shared.
AgentSpawner AgentSpawner::clone_for_spawn() const {
  return AgentSpawner(config.clone(), cwd, provider, approval_scope);
}

asio::awaitable<std::vector<SubAgentResult>> AgentSpawner::spawn_parallel(
    std::vector<SubAgentConfig> configs) const {
  // Looked up once, before anything starts, so all sub-agents of the call get the same approval
  // and the quit flag watched below is the one belonging to it.
  const std::optional<ParentApproval> parent = spawner::parent_approval(approval_scope);
  const SharedFlag quit_flag = parent ? parent->quit_flag : nullptr;
  // The names are copied now because the orders are moved into the tasks, and results made up at
  // the end still need them.
  std::vector<std::string> names;
  names.reserve(configs.size());
  for (const auto& order : configs) names.push_back(order.name);

  const auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<SubAgentChannel>(executor, configs.size() + 1);
  // One slot per order; a slot still empty at the end means that no result was received for that
  // sub-agent.
  std::vector<std::optional<SubAgentResult>> results(configs.size());
  std::optional<std::string> last_failure;
  {
    common::async::TaskGroup tasks(executor, "sub-agents");
    for (std::size_t i = 0; i < configs.size(); ++i) {
      tasks.spawn(sub_agent_task(channel, i, clone_for_spawn(), std::move(configs[i]), parent),
                  fmt::format("sub-agent {}", i));
    }
    // The sub-agents still running when the call ends are ended and waited
    // for (within a limit), also when the call itself is cancelled.
    std::exception_ptr cut;
    try {
      // Counts outcomes, not positions: the third one received may belong to the first order.
      for (std::size_t done = 0; done < names.size(); ++done) {
        auto [ec, outcome] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
        // An error ends the gathering but not the call: the tasks must still be stopped, and the
        // cancellation state read below decides whether to throw.
        if (ec) break;
        if (outcome.result.has_value() && outcome.index < results.size()) {
          results[outcome.index] = std::move(outcome.result);
        } else {
          last_failure = std::move(outcome.failure);
        }
        // The flag is looked at after each outcome, so a quit takes effect once the sub-agent it
        // happened in has ended. Outcomes not yet received by then are given up.
        if (quit_flag && quit_flag->load()) {
          logger()->info("the user quit inside a sub-agent; stopping its siblings");
          break;
        }
      }
    } catch (...) {
      // Kept for later because a coroutine cannot co_await inside a catch block, and the tasks
      // have to be waited for before the exception goes on.
      cut = std::current_exception();
    }
    // A cancelled call (its wait for the next outcome given up, or thrown
    // out of) would have the wait for the sub-agents given up at once too:
    // the cancellation is set aside for that wait and passed on after it.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cut || cancelled != asio::cancellation_type::none) co_await asio::this_coro::reset_cancellation_state();
    (void)co_await tasks.shutdown(kSubAgentStopLimit);
    // The stored exception goes first, as it tells more than the plain operation_aborted thrown
    // for a cancellation that raised none.
    if (cut) std::rethrow_exception(cut);
    if (cancelled != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
  const bool quit = quit_flag && quit_flag->load();
  std::vector<SubAgentResult> final_results;
  final_results.reserve(results.size());
  // Results follow the order of the configs, whatever order they finished in, and there is one for
  // each. With three orders and a quit after only the second reported, the list is "stopped", the
  // second's result, "stopped".
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].has_value()) {
      final_results.push_back(std::move(*results[i]));
    } else if (quit) {
      final_results.push_back(spawner_made_result(names[i], "Sub-agent stopped: the user quit"));
    } else {
      final_results.push_back(spawner_made_result(
          names[i], fmt::format("Task join error: {}", last_failure.value_or("unknown"))));
    }
  }
  co_return final_results;
}

// Builds the sub-agent's config from a clone of the spawner's: the turn limit always comes from
// the order, while the output budget and system prompt change only if the order sets them.
asio::awaitable<SubAgentResult> AgentSpawner::spawn_one_under(AgentSpawner spawner, SubAgentConfig order,
                                                              std::optional<ParentApproval> parent) {
  engine_config::Config config = spawner.config.clone();
  config.max_turns = order.max_turns;
  if (order.max_tokens.has_value()) config.max_tokens = *order.max_tokens;
  if (order.system_prompt.has_value()) config.system_prompt = order.system_prompt;
  // Sessions are turned off in the clone alone; the spawner's own config keeps its setting.
  config.session.enabled = false;
  logger()->info("sub-agent spawned with workspace cwd cwd={}", spawner.cwd);
  engine_tools::ToolRegistry tools = build_tool_registry({}, spawner.cwd);
  co_return co_await run_sub_agent(std::move(spawner), std::move(config), std::move(tools), std::move(order),
                                   std::move(parent), std::nullopt);
}

asio::awaitable<SubAgentResult> AgentSpawner::run_sub_agent(
    AgentSpawner spawner, engine_config::Config config, engine_tools::ToolRegistry tools,
    SubAgentConfig order, std::optional<ParentApproval> parent, std::optional<std::string> effort) {
  // Checked before an engine is built, so a refused sub-agent makes no provider call. The refusal
  // is a result, not an exception, so its siblings go on.
  if (!parent.has_value()) {
    logger()->warn(
        "sub-agent refused: spawned outside any task's tool call, so there is no approval channel");
    co_return spawner_made_result(std::move(order.name), kSubAgentRefusedText);
  }
  logger()->info("sub-agent takes over its parent's approval has_approval_manager={}",
                 parent->approval_manager != nullptr);
  AgentEngine engine = AgentEngine::new_with_provider(
      spawner.provider, std::move(config), std::move(tools), std::make_shared<NullSink>(),
      std::filesystem::path(spawner.cwd), {.effort = std::move(effort)});
  // Taken out before `parent` is moved into the engine on the next line; run needs it after that.
  std::string msg_id = std::exchange(parent->msg_id, std::string());
  // Must come before run, so that the first tool call already goes through the parent's approval.
  // The tag is made while `order.name` is still intact, as both ways out below move it.
  engine.inherit_approval(std::move(*parent), spawner::sub_agent_tag(order.name));
  auto outcome = co_await engine.run(std::move(order.prompt), std::move(msg_id));
  // A failed run becomes an error result with the reason as its output; turns and usage are not
  // filled in.
  if (!outcome.has_value())
    co_return spawner_made_result(std::move(order.name),
                                  fmt::format("Sub-agent error: {}", outcome.error().display()));
  SubAgentResult result;
  result.name = std::move(order.name);
  result.output = std::move(outcome->text);
  result.usage = outcome->usage;
  result.turns = outcome->turns;
  result.is_error = false;
  result.stop_reason = outcome->stop_reason;
  co_return result;
}

std::string SpawnTool::description() const {
  return "Spawn one or more sub-agents to handle tasks in parallel. Each sub-agent has its own conversation "
         "context and tool access.\n\n- Maximum 5 sub-agents per call.\n- Each sub-agent runs up to 200 "
         "conversation turns with the same output budget as you have.\n- Use for independent, parallelizable "
         "tasks (e.g., searching different modules, running separate analyses).\n- Do NOT use for tasks that "
         "need shared state or sequential coordination.";
}

Json SpawnTool::input_schema() const {
  Json item_properties = Json::object();
  item_properties["name"] = Json{{"type", "string"}, {"description", "Short descriptive name for the task"}};
  item_properties["prompt"] =
      Json{{"type", "string"}, {"description", "The task description / prompt for the sub-agent"}};
  Json items = Json::object();
  items["type"] = "object";
  items["properties"] = std::move(item_properties);
  // Both members are required here just as execute demands them; the limit on the number of tasks
  // is not part of the schema but checked in execute.
  items["required"] = Json::array({"name", "prompt"});
  Json tasks = Json::object();
  tasks["type"] = "array";
  tasks["description"] = "List of tasks for sub-agents to execute in parallel";
  tasks["items"] = std::move(items);
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json{{"tasks", std::move(tasks)}};
  schema["required"] = Json::array({"tasks"});
  return schema;
}

asio::awaitable<engine_tools::ToolOutput> SpawnTool::execute(Json input) const {
  using engine_tools::ToolOutput;
  const Json* tasks = spawn_tasks_array(input);
  if (tasks == nullptr) co_return ToolOutput::failure("Missing or invalid 'tasks' array");
  std::vector<SubAgentConfig> orders;
  orders.reserve(tasks->size());
  // The first malformed task fails the whole call. Nothing has been started at this point, so
  // there is no half-done work to stop.
  for (const auto& task : *tasks) {
    const auto name = task.is_object() ? task.find("name") : task.end();
    if (!task.is_object() || name == task.end() || !name->is_string())
      co_return ToolOutput::failure("Each task must have a 'name' string");
    const auto prompt = task.find("prompt");
    if (prompt == task.end() || !prompt->is_string())
      co_return ToolOutput::failure("Each task must have a 'prompt' string");
    SubAgentConfig order;
    order.name = name->get<std::string>();
    order.prompt = prompt->get<std::string>();
    // Only the turn limit is set here. The input offers no way to choose it, nor an output budget
    // or a system prompt.
    order.max_turns = spawner::kSubAgentMaxTurns;
    orders.push_back(std::move(order));
  }
  if (orders.empty()) co_return ToolOutput::failure("No tasks provided");
  // Too many tasks are refused as a whole rather than cut to the limit, so no task is dropped
  // silently.
  if (orders.size() > spawner::kMaxSubAgents)
    co_return ToolOutput::failure(
        fmt::format("Too many sub-agents: {} (max {})", orders.size(), spawner::kMaxSubAgents));
  auto results = co_await spawner_->spawn_parallel(std::move(orders));
  co_return spawner::format_results(results);
}

// Unlike execute it accepts malformed tasks, showing "?" for a missing name. Names go through
// card_safe_name before they are shown.
std::string SpawnTool::describe(const Json& input) const {
  const Json* tasks = spawn_tasks_array(input);
  if (tasks == nullptr) return "Spawn: sub-agent";
  const std::size_t n = tasks->size();
  std::string names;
  // At most three names are listed and the rest counted: five tasks a to e give "Spawn 5
  // sub-agents: a, b, c, +2 more".
  for (std::size_t i = 0; i < n && i < 3; ++i) {
    const Json& task = (*tasks)[i];
    const auto name = task.is_object() ? task.find("name") : task.end();
    if (!names.empty()) names += ", ";
    names += (task.is_object() && name != task.end() && name->is_string())
                 ? spawner::card_safe_name(name->get<std::string>())
                 : std::string("?");
  }
  if (n > 3) names += fmt::format(", +{} more", n - 3);
  return fmt::format("Spawn {} sub-agent{}: {}", n, n == 1 ? "" : "s", names);
}

}  // namespace mirbex::engine_agent
