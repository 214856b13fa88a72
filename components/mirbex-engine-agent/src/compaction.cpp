#include "mirbex/engine_agent/compaction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "log.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/engine_agent/commands.hpp"
#include "mirbex/engine_agent/output.hpp"
#include "mirbex/engine_types/compact.hpp"

namespace mirbex::engine_agent {

namespace cb = engine_types::content_block;
namespace ev = engine_types::llm_event;
using engine_types::Message;
using engine_types::Role;

namespace {

constexpr std::string_view compact_system_text =
    "You are a helpful AI assistant tasked with summarizing conversations.";
constexpr std::uint32_t compact_max_tokens = 20000;
constexpr std::uint32_t compact_max_retries = 2;
constexpr std::string_view compact_marker_prefix = "[Conversation compacted]";
constexpr std::string_view truncated_history_text = "[earlier conversation truncated for compaction retry]";

constexpr std::string_view compact_tool_ban =
    "CRITICAL: Respond with TEXT ONLY. Do NOT call any tools.\n"
    "- Do NOT use Read, ExecCommand, Grep, Glob, Edit, Write, or ANY other tool.\n"
    "- You already have all the context you need in the conversation above.\n"
    "- Tool calls will be REJECTED and will waste your only turn — you will fail the task.\n"
    "- Your entire response must be plain text: an <analysis> block followed by a <summary> block.";

constexpr std::string_view compact_task_paragraphs[] = {
    "Your task is to create a detailed summary of the conversation so far, paying close attention to the "
    "user's explicit requests and your previous actions. This summary should be thorough in capturing "
    "technical details, code patterns, and architectural decisions that would be essential for continuing "
    "development work.",
    "Before providing your final summary, wrap your analysis in <analysis> tags to organize your thoughts "
    "and "
    "ensure completeness.",
    "Your summary should include the following sections:",
};

struct CompactSection {
  std::string_view title;
  std::string_view description;
};
constexpr CompactSection compact_sections[] = {
    {"Primary Request and Intent",
     "What has the user asked for? Include ALL explicit requests made during the conversation."},
    {"Key Technical Concepts",
     "Important technical details, patterns, or architectural decisions discussed."},
    {"Files and Code Sections",
     "All files that have been viewed or modified, with brief descriptions of changes."},
    {"Errors and Fixes", "Any errors encountered and how they were resolved."},
    {"Problem Solving Progress", "Current state of each problem — what's solved and what remains."},
    {"All User Messages", "A summary of every non-tool user message, preserving intent and context."},
    {"Pending Tasks", "Any tasks that are not yet complete."},
    {"Current Work", "What was being worked on immediately before this summary."},
    {"Suggested Next Step",
     "The single most logical next action, which MUST be directly in line with the most recent explicit user "
     "request. Quote the user's request verbatim to prevent drift."},
};

constexpr std::string_view compact_answer_format =
    "Format your response exactly as follows:\n\n<analysis>\nYour reasoning about what information is most "
    "important to preserve\n</analysis>\n\n<summary>\nYour detailed, structured summary following the 9 "
    "sections above\n</summary>";

constexpr std::string_view compact_reminder =
    "REMINDER: Do NOT call any tools. Respond with plain text only — an <analysis> block followed by a "
    "<summary> block. Tool calls will be rejected and you will fail the task.";

constexpr std::string_view summary_lead_in =
    "This session is being continued from a previous conversation that ran out of context. The summary below "
    "covers the earlier portion of the conversation.\n\n";

constexpr std::string_view summary_continuation =
    "\n\nContinue the conversation from where it left off without asking the user any further questions. "
    "Resume directly — do not acknowledge the summary, do not recap what was happening, do not preface with "
    "\"I'll continue\" or similar. Pick up the last task as if the break never happened.";

Message compact_user_text(std::string text) {
  return Message{Role::User, {cb::Text{std::move(text)}}, std::nullopt};
}

std::string compact_trimmed(std::string_view text) { return std::string(common::trim_white_space(text)); }

}  // namespace

// ---- the summary prompt and answer ------------------------------------------

std::string build_compact_prompt() {
  std::string task;
  for (auto paragraph : compact_task_paragraphs) {
    task += paragraph;
    task += "\n\n";
  }
  for (std::size_t i = 0; i < std::size(compact_sections); ++i) {
    if (i > 0) task += '\n';
    task += fmt::format("{}. **{}**: {}", i + 1, compact_sections[i].title, compact_sections[i].description);
  }
  std::string out;
  for (std::string_view part :
       {compact_tool_ban, std::string_view(task), compact_answer_format, compact_reminder}) {
    if (!out.empty()) out += "\n\n";
    out += part;
  }
  return out;
}

std::string collapse_blank_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool previous_kept_blank = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const bool blank = common::is_blank(line);
    if (blank && previous_kept_blank) continue;
    previous_kept_blank = blank;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string format_compact_summary(std::string_view raw) {
  constexpr std::string_view analysis_open = "<analysis>";
  constexpr std::string_view analysis_close = "</analysis>";
  constexpr std::string_view summary_open = "<summary>";
  constexpr std::string_view summary_close = "</summary>";

  std::string text(raw);
  const std::size_t a_open = text.find(analysis_open);
  const std::size_t a_close = text.find(analysis_close);
  if (a_open != std::string::npos && a_close != std::string::npos && a_close >= a_open) {
    text.erase(a_open, a_close + analysis_close.size() - a_open);
    text = collapse_blank_lines(text);
  }
  const std::size_t s_open = text.find(summary_open);
  const std::size_t s_close = text.find(summary_close);
  if (s_open != std::string::npos && s_close != std::string::npos &&
      s_close >= s_open + summary_open.size()) {
    const std::string_view inner = common::trim_white_space(
        std::string_view(text).substr(s_open + summary_open.size(), s_close - s_open - summary_open.size()));
    if (!inner.empty()) return "Summary:\n" + std::string(inner);
  }
  return compact_trimmed(collapse_blank_lines(text));
}

std::string build_summary_content(std::string_view summary, bool continuation) {
  std::string out;
  out.reserve(summary_lead_in.size() + summary.size() + summary_continuation.size());
  out += summary_lead_in;
  out += summary;
  if (continuation) out += summary_continuation;
  return out;
}

std::optional<std::vector<Message>> truncate_for_retry(const std::vector<Message>& messages) {
  if (messages.size() <= 1) return std::nullopt;
  const std::size_t drop = std::max<std::size_t>(messages.size() / 5, 1);
  std::vector<Message> out;
  out.reserve(messages.size() - drop + 1);
  if (messages[drop].role != Role::User)
    out.push_back(compact_user_text(std::string(truncated_history_text)));
  out.insert(out.end(), messages.begin() + static_cast<std::ptrdiff_t>(drop), messages.end());
  return out;
}

// ---- the token estimate -----------------------------------------------------

std::uint64_t estimate_tokens_from_messages(const std::vector<Message>& messages) {
  std::uint64_t prose = 0;
  std::uint64_t calls = 0;
  std::string input_text;  // reused: one buffer for every tool input
  for (const auto& message : messages) {
    for (const auto& block : message.content) {
      if (const auto* text = std::get_if<cb::Text>(&block)) {
        prose += text->text.size();
      } else if (const auto* thinking = std::get_if<cb::Thinking>(&block)) {
        prose += thinking->thinking.size();
      } else if (const auto* result = std::get_if<cb::ToolResult>(&block)) {
        prose += result->content.size();
      } else if (const auto* use = std::get_if<cb::ToolUse>(&block)) {
        input_text.clear();
        common::json::write(input_text, use->input);
        calls += use->name.size() + input_text.size();
      }
    }
  }
  return prose / 4 + calls / 3;
}

// ---- errors -----------------------------------------------------------------

std::string CompactError::display() const {
  switch (kind) {
    case Kind::Provider:
      return fmt::format("LLM provider error: {}", provider ? provider->display() : std::string());
    case Kind::PromptTooLong:
      return fmt::format("Prompt too long after {} retries", count);
    case Kind::EmptyResponse:
      return "Empty response from LLM";
    case Kind::Stream:
      return fmt::format("Stream error: {}", message);
    case Kind::CircuitBreaker:
      return fmt::format("Circuit breaker tripped after {} consecutive failures", count);
  }
  return "Empty response from LLM";
}

// ---- the summary request ----------------------------------------------------

boost::asio::awaitable<std::expected<std::string, CompactError>> collect_stream_text(
    engine_providers::EventReceiver events) {
  std::string text;
  while (auto event = co_await events.next()) {
    if (const auto* delta = std::get_if<ev::TextDelta>(&*event)) {
      text += delta->text;
    } else if (std::holds_alternative<ev::Done>(*event)) {
      co_return text;
    } else if (auto* error = std::get_if<ev::Error>(&*event)) {
      co_return std::unexpected(
          CompactError{CompactError::Kind::Stream, std::nullopt, 0, std::move(error->message)});
    }
  }
  co_return std::unexpected(CompactError{CompactError::Kind::EmptyResponse, std::nullopt, 0, {}});
}

namespace {

engine_types::LlmRequest compact_request(const std::string& model, const std::vector<Message>& working) {
  engine_types::LlmRequest request;
  request.model = model;
  request.system = std::string(compact_system_text);
  request.messages = working;
  request.thinking = engine_types::ThinkingSetting::disabled();
  request.max_tokens = compact_max_tokens;
  return request;
}

// One attempt-sequence of the summary request: the summary text or the error.
boost::asio::awaitable<std::expected<std::string, CompactError>> request_compact_summary(
    std::shared_ptr<engine_providers::LlmProvider> provider, std::string model,
    std::vector<Message> working) {
  if (!provider)
    co_return std::unexpected(CompactError{
        CompactError::Kind::Provider, engine_providers::ProviderError::connection("no LLM provider"), 0, {}});
  std::uint32_t retries = 0;
  for (;;) {
    auto request = compact_request(model, working);
    auto events = co_await provider->stream(std::move(request));
    if (events) co_return co_await collect_stream_text(std::move(*events));
    auto& error = events.error();
    if (error.kind != engine_providers::ProviderError::Kind::PromptTooLong)
      co_return std::unexpected(CompactError{CompactError::Kind::Provider, std::move(error), 0, {}});
    if (retries >= compact_max_retries)
      co_return std::unexpected(CompactError{CompactError::Kind::PromptTooLong, std::nullopt, retries, {}});
    ++retries;
    working.pop_back();  // the prompt, added again below
    auto shorter = truncate_for_retry(working);
    if (!shorter)
      co_return std::unexpected(CompactError{CompactError::Kind::PromptTooLong, std::nullopt, retries, {}});
    logger()->warn("compaction prompt too long, retrying on a shorter history retry={} messages={}", retries,
                   shorter->size());
    working = std::move(*shorter);
    working.push_back(compact_user_text(build_compact_prompt()));
  }
}

}  // namespace

boost::asio::awaitable<std::expected<CompactResult, CompactError>> autocompact(
    std::shared_ptr<engine_providers::LlmProvider> provider, std::string model,
    const std::vector<Message>& messages, const engine_config::CompactConfig& compact,
    std::uint64_t last_input_tokens, std::uint32_t& compaction_failures) {
  if (compaction_failures >= compact.max_failures)
    co_return std::unexpected(
        CompactError{CompactError::Kind::CircuitBreaker, std::nullopt, compaction_failures, {}});
  const std::uint64_t pre_compact_tokens = last_input_tokens;
  const std::uint64_t messages_summarized = messages.size();

  std::vector<Message> working;
  working.reserve(messages.size() + 1);
  working.insert(working.end(), messages.begin(), messages.end());
  working.push_back(compact_user_text(build_compact_prompt()));

  auto text = co_await request_compact_summary(std::move(provider), std::move(model), std::move(working));
  if (text && common::is_blank(*text))
    text = std::unexpected(CompactError{CompactError::Kind::EmptyResponse, std::nullopt, 0, {}});
  if (!text) {
    ++compaction_failures;
    co_return std::unexpected(std::move(text.error()));
  }

  const std::string content = build_summary_content(format_compact_summary(*text), true);
  const engine_types::CompactMetadata metadata{engine_types::CompactTrigger::Auto, pre_compact_tokens,
                                               messages_summarized};
  CompactResult result;
  result.messages.push_back(compact_user_text(engine_types::compact_marker_text(metadata)));
  result.messages.push_back(compact_user_text(content));
  result.pre_compact_tokens = pre_compact_tokens;
  result.messages_summarized = messages_summarized;
  compaction_failures = 0;
  co_return result;
}

// ---- /compact -----------------------------------------------------------------

boost::asio::awaitable<std::expected<CommandResult, CommandError>> CompactCommand::execute(
    CommandContext context, std::string) {
  if (context.messages.size() <= 2) {
    context.output.emit_info("Context is already compact");
    co_return CommandResult::Continue;
  }
  context.compaction_failures = 0;
  const std::uint64_t pre_compact_tokens = context.last_input_tokens;
  std::string model(context.model);
  auto result = co_await autocompact(context.provider, std::move(model), context.messages, context.compact,
                                     pre_compact_tokens, context.compaction_failures);
  if (!result) {
    context.output.emit_error(fmt::format("Compact failed: {}", result.error().display()));
    co_return CommandResult::Continue;
  }
  context.messages = std::move(result->messages);
  const engine_types::CompactMetadata metadata{engine_types::CompactTrigger::Manual, pre_compact_tokens,
                                               result->messages_summarized};
  if (!context.messages.empty()) {
    for (auto& block : context.messages.front().content) {
      auto* text = std::get_if<cb::Text>(&block);
      if (text != nullptr && text->text.starts_with(compact_marker_prefix))
        text->text = engine_types::compact_marker_text(metadata);
    }
  }
  context.output.emit_info(fmt::format("Context compacted: {}k → compact ({} messages summarized)",
                                       pre_compact_tokens / 1000, result->messages_summarized));
  co_return CommandResult::Continue;
}

}  // namespace mirbex::engine_agent
