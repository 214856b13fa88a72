/*
 * Finds shell commands written inside skill text and runs one at a time as a child process.
 * commands_to_run merges the matches of three finders, fenced blocks and two inline forms, into a
 * list sorted by position without overlaps. run_inline_command takes a command string and gives
 * its formatted output or a ShellExecutionError. Text loaded from MCP yields no commands at all.
 */
#include "mirbex/engine_skills/shell.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "log.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/engine_config/shell.hpp"
#include "skill_text.hpp"

namespace mirbex::engine_skills {
namespace {

// The end of the run of white space starting at `pos`.
std::size_t white_space_end(std::string_view s, std::size_t pos) {
  // Steps by whole characters, so white space beyond ASCII counts; an undecodable byte ends the
  // run.
  while (pos < s.size()) {
    const auto step = common::text::decode_utf8(s, pos);
    if (!step.ok || !common::is_white_space(step.code_point)) break;
    pos += step.length;
  }
  return pos;
}

// "```!" then white space holding a line feed, the body, then "```" (one
// line feed before it is not part of the body).
std::vector<ShellMatch> find_blocks(std::string_view text) {
  std::vector<ShellMatch> out;
  std::size_t from = 0;
  while (from < text.size()) {
    const auto open = text.find("```!", from);
    if (open == std::string_view::npos) break;
    const std::size_t ws_begin = open + 4;
    const std::size_t ws_end = white_space_end(text, ws_begin);
    // Takes the last line feed, so blank lines before the body are skipped too. None at all means
    // this isn't a block.
    const auto newline = text.substr(ws_begin, ws_end - ws_begin).rfind('\n');
    // When newline is npos the sum wraps round to ws_begin; that value goes unused, because close
    // is then npos as well.
    const std::size_t body = ws_begin + newline + 1;
    const auto close = newline == std::string_view::npos ? std::string_view::npos : text.find("```", body);
    if (close == std::string_view::npos) {
      // Moves one byte past the failed opening, so a later opening is still found.
      from = open + 1;
      continue;
    }
    std::size_t body_end = close;
    if (body_end > body && text[body_end - 1] == '\n') --body_end;
    // In "```!\nls\n```" the body starts at 5 and the closing fence at 8, giving the command `ls`
    // and the span 0 to 11.
    out.push_back({std::string(text.substr(open, close + 3 - open)),
                   std::string(common::trim_white_space(text.substr(body, body_end - body))), open,
                   close + 3});
    from = close + 3;
  }
  return out;
}

// "!`command`" at `pos`: the end of the match, or none.
std::optional<std::size_t> inline_command_end(std::string_view text, std::size_t pos) {
  // An empty command is no match. The search for the closing backtick doesn't stop at line ends,
  // so a command may cover several lines.
  if (text.substr(pos, 2) != "!`") return std::nullopt;
  const auto close = text.find('`', pos + 2);
  if (close == std::string_view::npos || close == pos + 2) return std::nullopt;
  return close + 1;
}

std::vector<ShellMatch> find_inline_at_line_start(std::string_view text) {
  std::vector<ShellMatch> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (auto end = inline_command_end(text, pos)) {
      // The command leaves out 3 bytes, the opening two and the closing backtick: 5 bytes of
      // "!`ls`" give `ls`.
      out.push_back({std::string(text.substr(pos, *end - pos)),
                     std::string(text.substr(pos + 2, *end - pos - 3)), pos, *end});
      pos = *end;
      // The next match must start a line: skip to after the next line feed
      // unless the match ended right at one.
      if (pos > 0 && text[pos - 1] == '\n') continue;
    }
    const auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Finds commands after a space or tab, which stays outside the span so that replacing the span
// keeps it. After a match the search resumes right at its end, where the next blank may stand.
std::vector<ShellMatch> find_inline_after_blank(std::string_view text) {
  std::vector<ShellMatch> out;
  std::size_t pos = 0;
  while (pos + 1 < text.size()) {
    if (text[pos] == ' ' || text[pos] == '\t') {
      if (auto end = inline_command_end(text, pos + 1)) {
        out.push_back({std::string(text.substr(pos + 1, *end - pos - 1)),
                       std::string(text.substr(pos + 3, *end - pos - 4)), pos + 1, *end});
        pos = *end;
        continue;
      }
    }
    ++pos;
  }
  return out;
}

// Spans are half open, so two that merely touch, such as 0 to 5 and 5 to 9, don't overlap.
bool spans_overlap(const ShellMatch& a, const ShellMatch& b) {
  return !(a.end <= b.start || b.end <= a.start);
}

// At most `limit` bytes, cut at a character boundary, with a note when cut.
std::string cap_output(std::string text) {
  if (text.size() <= kInlineOutputLimit) return text;
  return common::text::truncate_utf8(text, kInlineOutputLimit,
                                     fmt::format("\n[output truncated at {} bytes]", kInlineOutputLimit));
}

}  // namespace

std::string ShellExecutionError::to_string() const {
  return fmt::format("Shell command failed for pattern \"{}\": {}", pattern, message);
}

// Gives spans into `text` in rising order, which lets a caller replace them in one pass.
std::vector<ShellMatch> commands_to_run(std::string_view text, LoadedFrom loaded_from) {
  if (loaded_from == LoadedFrom::Mcp) return {};
  auto blocks = find_blocks(text);
  std::vector<ShellMatch> all = blocks;
  for (auto* finder : {&find_inline_at_line_start, &find_inline_after_blank}) {
    for (auto& m : finder(text)) {
      // Inline syntax inside a block is part of the block's script and must not run a second time
      // on its own.
      const bool in_block =
          std::any_of(blocks.begin(), blocks.end(), [&](const ShellMatch& b) { return spans_overlap(m, b); });
      if (!in_block) all.push_back(std::move(m));
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::vector<ShellMatch> kept;
  std::size_t last_end = 0;
  for (auto& m : all) {
    // The two inline finders can overlap each other; the earlier start wins. In "!`a !`b`" the
    // match from 0 to 6 is kept and the one starting at 4 is dropped.
    if (m.start < last_end) continue;
    last_end = m.end;
    kept.push_back(std::move(m));
  }
  return kept;
}

bool contains_shell_commands(std::string_view text, LoadedFrom loaded_from) {
  return !commands_to_run(text, loaded_from).empty();
}

// Labels stderr even when it stands alone, so a reader can tell it from ordinary output.
std::string format_output(std::string_view out, std::string_view err) {
  if (!out.empty() && !err.empty()) return fmt::format("{}\n[stderr]\n{}", out, err);
  if (!out.empty()) return std::string(out);
  if (!err.empty()) return fmt::format("[stderr]\n{}", err);
  return {};
}

// The one place where an inline command becomes a child process.
boost::asio::awaitable<std::expected<std::string, ShellExecutionError>> run_inline_command(
    std::string command, std::string cwd, std::chrono::milliseconds limit) {
  // The parameters are held by value, so they outlast the wait for the child and `command` is
  // still there for the error texts.
  const auto shell = engine_config::default_shell();
  auto child = engine_config::shell_command_builder(shell, command, false);
  child.cwd = cwd;
  // Takes the variables named by server_secret_variables() out of the child's environment, so a
  // skill's command doesn't inherit them.
  for (const auto name : common::server_secret_variables()) child.env_remove.emplace_back(name);
  logger()->debug("inline shell command starting shell={} cwd={}", shell.path, cwd);
  // A stream is read a little past the part kept, so that one cut at the cap
  // still shows as truncated, the same as a longer one run to its end.
  child.output_cap = kInlineOutputLimit + 4096;
  auto result = co_await common::run_captured(std::move(child), limit);
  common::ChildOutput output;
  if (result) {
    output = std::move(*result);
  } else if (result.error().kind == common::ChildError::Kind::OutputTooLarge) {
    // Too much output isn't a failure: what was captured goes on and is cut by cap_output.
    output = std::move(result.error().captured);
  } else {
    // Cancellation is thrown on rather than returned, so it isn't reported as a failed command.
    if (result.error().kind == common::ChildError::Kind::Cancelled) common::throw_cancelled();
    if (result.error().kind == common::ChildError::Kind::TimedOut) {
      co_return std::unexpected(
          ShellExecutionError{command, fmt::format("timed out after {} ms", limit.count())});
    }
    co_return std::unexpected(ShellExecutionError{command, result.error().message});
  }
  // A failing command that printed something still returns its output as a result, without the
  // exit code; only a silent failure is an error. -1 stands for a missing exit status.
  if (!output.success() && output.stdout_bytes.empty() && output.stderr_bytes.empty()) {
    const int code = output.exit_status.value_or(-1);
    co_return std::unexpected(ShellExecutionError{command, fmt::format("exit code {}", code)});
  }
  // Each stream is capped on its own, and after the UTF-8 conversion, since replacement characters
  // can make the text longer than the raw bytes.
  const auto out = cap_output(common::text::utf8_lossy(output.stdout_bytes));
  const auto err = cap_output(common::text::utf8_lossy(output.stderr_bytes));
  co_return format_output(common::trim_end_white_space(out), common::trim_end_white_space(err));
}

}  // namespace mirbex::engine_skills
