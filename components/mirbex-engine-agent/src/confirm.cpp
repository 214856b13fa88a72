// The confirmation of tool calls at the terminal and the plan-mode gate.
#include "mirbex/engine_agent/confirm.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "log.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/engine_agent/tool_calls.hpp"
#include "mirbex/engine_tools/tool.hpp"

namespace mirbex::engine_agent {

namespace {

using engine_protocol::ToolCategory;
using engine_types::ContentBlock;
using engine_types::content_block::ToolUse;

class ProcessTerminal final : public ConfirmTerminal {
 public:
  bool write_prompt(std::string_view text) override {
    // The flush on the next line runs even after a short write, and the prompt counts as shown
    // only if both succeed. check_labeled turns a false result into a denial.
    const bool written = std::fwrite(text.data(), 1, text.size(), stderr) == text.size();
    return std::fflush(stderr) == 0 && written;
  }

  std::optional<std::string> read_line() override {
    // Starting from a null pointer and zero capacity makes getline allocate the buffer itself.
    // That buffer is ours to free even when the read fails, so the free below is unconditional.
    char* line = nullptr;
    std::size_t capacity = 0;
    // getline takes the stream's own lock for the whole line.
    const ssize_t length = ::getline(&line, &capacity, stdin);
    std::optional<std::string> result;
    // End of input and read errors give -1 and leave the result empty. A bare Enter still delivers
    // its newline, so it arrives as a one-byte string; check_labeled answers the two cases in
    // opposite ways.
    if (length > 0) result.emplace(line, static_cast<std::size_t>(length));
    std::free(line);
    return result;
  }
};

// The input as the prompt shows it: whole up to 200 bytes, else its first
// 200 characters and "...".
std::string input_preview(const std::string& json_text) {
  constexpr std::size_t kLimit = 200;
  if (json_text.size() <= kLimit) return json_text;
  // The limit is tested in bytes but cut in characters: 150 two-byte characters are 300 bytes, so
  // they come out whole and still get the dots.
  return std::string(common::text::utf8_first_chars(json_text, kLimit)) + "...";
}

// The result carries the id of the refused call, so the refusal can be matched to the call it
// answers.
ContentBlock refusal_block(const ToolUse& call, std::string text) {
  return engine_types::content_block::ToolResult{call.id, std::move(text), true};
}

}  // namespace

std::shared_ptr<ConfirmTerminal> process_terminal() {
  static const auto terminal = std::make_shared<ProcessTerminal>();
  return terminal;
}

ConfirmAnswer ToolConfirmer::check_labeled(std::string_view label, std::string_view tool,
                                           std::string_view input_preview) {
  // Calls approved in advance return here, before a terminal is chosen or anything is printed.
  if (auto_approve_ || is_allowed(tool)) return ConfirmAnswer::Allow;
  const auto terminal = terminal_ ? terminal_ : process_terminal();
  const auto prompt = fmt::format("\n{}[tool] {}({})\nAllow? [y]es / [n]o / [a]lways / [q]uit > ", label,
                                  tool, input_preview);
  // Without a visible question the call must not run on a guess.
  if (!terminal->write_prompt(prompt)) return ConfirmAnswer::Deny;
  const auto line = terminal->read_line();
  if (!line) return ConfirmAnswer::Deny;
  const auto answer = engine_tools::unicode_lower(common::trim_white_space(*line));
  // Enter alone counts as yes, while a missing line was already denied above. The answer is
  // trimmed and lowercased first, so " YES" also passes.
  if (answer == "y" || answer == "yes" || answer.empty()) return ConfirmAnswer::Allow;
  if (answer == "a" || answer == "always") {
    // Only the tool's name is remembered, not its input: after "always" for one call, later calls
    // of that tool pass whatever their arguments are.
    allow(std::string(tool));
    return ConfirmAnswer::Allow;
  }
  if (answer == "q" || answer == "quit") return ConfirmAnswer::Quit;
  // Unrecognised text, such as "yep", denies the call like "n" does.
  return ConfirmAnswer::Deny;
}

// Judges a call by its actual input, not just by the category the tool declares. An unknown tool
// gets Exec, and the null test must come first because the later tests dereference the pointer.
ToolCategory effective_category(const engine_tools::Tool* tool, const nlohmann::json& input,
                                const BatchRules& rules) {
  if (tool == nullptr || tool->runs_commands(input)) return ToolCategory::Exec;
  if (!rules.grants_refused && tool->grants_tools(input)) return ToolCategory::Exec;
  return tool->category();
}

bool allowed_in_plan(const engine_tools::Tool& tool) { return tool.category() == ToolCategory::Info; }

// An empty result means that this gate has no objection. The checks go from the unknown name over
// the tool's declared category to the category for this input, so each refusal text fits its own
// reason.
std::optional<ContentBlock> plan_mode_refusal(const engine_tools::ToolRegistry& registry,
                                              const ContentBlock& block, const BatchRules& rules) {
  const auto* call = std::get_if<ToolUse>(&block);
  if (call == nullptr || !rules.plan_active) return std::nullopt;
  const auto tool = registry.get(call->name);
  std::string text;
  if (!tool) {
    text = fmt::format(
        "{} is not a tool. In plan mode only the read-only tools in your tool list are available; use one of "
        "those.",
        call->name);
  } else if (!allowed_in_plan(*tool)) {
    text = fmt::format(
        "{0} is not available in plan mode: only read-only tools run until the plan is done. Call "
        "ExitPlanMode "
        "first, then use {0}.",
        call->name);
  } else if (effective_category(tool.get(), call->input, rules) == ToolCategory::Info) {
    return std::nullopt;
  } else {
    // Reached by a tool that is Info by declaration but whose input raised the effective category,
    // so the text describes this particular call rather than the tool's name.
    text = fmt::format(
        "{} would run shell commands (embedded in it, or as hooks it installs) or let tools run unasked (its "
        "allowed-tools), which plan mode does not allow. Call ExitPlanMode first, then use it.",
        tool->describe(call->input));
  }
  logger()->info("tool call refused in plan mode tool={}", call->name);
  return refusal_block(*call, std::move(text));
}

GateOutcome confirm_call(const ConfirmerHandle& confirmer, const ContentBlock& block, std::string_view label,
                         const BatchRules& rules) {
  const auto* call = std::get_if<ToolUse>(&block);
  if (call == nullptr) return {};
  // Serialised before the lock is taken, so other waiting calls are not held up by it.
  const std::string json_text = engine_tools::compact_input_text(call->input);
  ConfirmAnswer answer = ConfirmAnswer::Deny;
  {
    // Held from the stop check until the answer is stored, so calls sharing a confirmer ask one at
    // a time. A call that waited here looks for a stop before it puts its own question; checking
    // before the lock would miss a stop raised during the wait.
    std::lock_guard lock(confirmer->mutex);
    if (rules.stopped()) return {GateOutcome::Kind::Stop, std::nullopt};
    answer = confirmer->confirmer.check_labeled(label, call->name, input_preview(json_text));
    if (answer == ConfirmAnswer::Quit && rules.quit_flag)
      rules.quit_flag->store(true, std::memory_order_relaxed);
  }
  switch (answer) {
    case ConfirmAnswer::Quit:
      return {GateOutcome::Kind::Stop, std::nullopt};
    case ConfirmAnswer::Deny:
      return {GateOutcome::Kind::Refuse, refusal_block(*call, "Tool execution denied by user")};
    case ConfirmAnswer::Allow:
      break;
  }
  // A default GateOutcome is the go-ahead, also returned for blocks that are not tool calls.
  return {};
}

}  // namespace mirbex::engine_agent
