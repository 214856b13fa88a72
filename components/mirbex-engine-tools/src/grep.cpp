/*
 * Searches file contents by running an external program and trimming its output. GrepTool::execute
 * runs rg first and turns to grep only when rg yields no exit status for a reason other than
 * cancellation or too much output. Both runs share the same output cap, and their text goes
 * through first_output_lines, so the line limit holds whichever program answered.
 */
#include "log.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/engine_tools/workspace_tools.hpp"
#include "tool_args.hpp"

namespace mirbex::engine_tools {

namespace {

constexpr std::size_t kGrepMaxLines = 250;
// Per stream: room for 250 lines of 32 KiB each.
constexpr std::size_t kSearchOutputCap = std::size_t{8} << 20;

// The first 250 lines of the output (a carriage return before a line feed
// dropped, no empty last line), joined by line feeds.
std::string first_output_lines(std::string_view text) {
  // "a\r\nb\n" becomes "a\nb". On a last line without a line feed, a carriage return is kept,
  // since it is not part of a line ending there.
  std::string out;
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < text.size() && count < kGrepMaxLines) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (count > 0) out.push_back('\n');
    out.append(line);
    ++count;
    // After a last line without a line feed, this passes the end of the text and so ends the loop.
    start = end + 1;
  }
  return out;
}

// A search stopped at the output cap: its first lines, as far as they were
// read whole (the same first lines a search run to its end gives).
ToolOutput capped_search_output(const common::ChildError& error) {
  const std::string& kept = error.captured.stdout_bytes;
  // The cap can cut the output in the middle of a line, so everything after the last line feed is
  // dropped: "x:1:a\ny:2:b" keeps only "x:1:a". With no line feed at all, not one line is known to
  // be whole, and the search fails.
  const auto last_end = kept.rfind('\n');
  if (last_end == std::string::npos) return ToolOutput::failure("Search stopped: its " + error.message);
  return ToolOutput::success(first_output_lines(common::text::utf8_lossy(kept.substr(0, last_end + 1))));
}

}  // namespace

std::string GrepTool::description() const {
  return args::lines({"Searches file contents using regex patterns (powered by ripgrep).", "",
                      "IMPORTANT: ALWAYS use this Grep tool for content search. NEVER run grep or rg as a "
                      "ExecCommand command.",
                      "", "- Supports full regex syntax (e.g., \"log.*Error\", \"fn\\\\s+\\\\w+\").",
                      "- Use the glob parameter to filter by file pattern (e.g., \"*.rs\").",
                      "- Output is truncated to 250 lines.",
                      "- Set case_insensitive to true for case-insensitive search."});
}

Json GrepTool::input_schema() const {
  return args::object_schema({{"pattern", "string", "The regex pattern to search for"},
                              {"path", "string", "Directory to search in (default: cwd)"},
                              {"glob", "string", "File filter pattern, e.g. \"*.rs\""},
                              {"case_insensitive", "boolean", "Case insensitive search"}},
                             {"pattern"});
}

std::string GrepTool::describe(const Json& input) const {
  return "Grep '" + args::text_or(input, "pattern", "") + "' in " + args::text_or(input, "path", ".");
}

boost::asio::awaitable<ToolOutput> GrepTool::execute(Json input) const {
  const std::string* pattern = args::string_arg(input, "pattern");
  if (pattern == nullptr) co_return ToolOutput::failure(args::missing("pattern"));
  const std::string* path = args::string_arg(input, "path");
  const std::string resolved =
      common::text::utf8_lossy(args::resolve(cwd_, path != nullptr ? *path : std::string(".")).string());
  logger()->debug("GrepTool searching cwd={} resolved_path={} pattern={}", cwd_.string(), resolved, *pattern);
  const std::string* glob = args::string_arg(input, "glob");
  const bool case_insensitive = args::flag_arg(input, "case_insensitive");

  // --no-config keeps a user's ripgrep settings from changing the results, and -n adds line
  // numbers.
  common::ChildCommand rg{rg_program, {"--no-config", "-n"}};
  if (glob != nullptr) {
    rg.args.push_back("--glob");
    rg.args.push_back(*glob);
  }
  if (case_insensitive) rg.args.push_back("-i");
  // -e makes a pattern such as "-v" a pattern and not an option, and "--" does the same for a path
  // that starts with a dash.
  rg.args.insert(rg.args.end(), {"-e", *pattern, "--", resolved});
  rg.output_cap = kSearchOutputCap;
  // A cancelled search ends as cancelled: no fallback, no answer.
  auto rg_result = co_await common::run_captured(std::move(rg), std::nullopt);
  // Cancellation is checked first, because the code further down would otherwise take it for a
  // failed rg and start grep.
  if (!rg_result.has_value() && rg_result.error().kind == common::ChildError::Kind::Cancelled)
    common::throw_cancelled();
  // Too much output means that rg worked, so the lines it gave are used and the search is not
  // repeated with grep.
  if (!rg_result.has_value() && rg_result.error().kind == common::ChildError::Kind::OutputTooLarge)
    co_return capped_search_output(rg_result.error());
  if (rg_result.has_value()) {
    const std::string out = common::text::utf8_lossy(rg_result->stdout_bytes);
    if (rg_result->exit_status == 0) co_return ToolOutput::success(first_output_lines(out));
    // Exit status 1 is how rg reports that nothing matched, so it is a success here; any other
    // non-zero status is an error, even if some output came with it.
    if (rg_result->exit_status == 1) {
      co_return ToolOutput::success(out.empty() ? std::string("No matches found") : first_output_lines(out));
    }
    co_return ToolOutput::failure("rg error: " + common::text::utf8_lossy(rg_result->stderr_bytes));
  }

  // Reached when rg gave no result at all, for instance because it could not be started. -r makes
  // grep descend into folders, as rg does by default.
  common::ChildCommand grep{grep_program, {"-rn"}};
  if (case_insensitive) grep.args.push_back("-i");
  grep.args.insert(grep.args.end(), {"-e", *pattern, "--", resolved});
  grep.output_cap = kSearchOutputCap;
  auto grep_result = co_await common::run_captured(std::move(grep), std::nullopt);
  if (!grep_result.has_value() && grep_result.error().kind == common::ChildError::Kind::Cancelled)
    common::throw_cancelled();
  if (!grep_result.has_value() && grep_result.error().kind == common::ChildError::Kind::OutputTooLarge)
    co_return capped_search_output(grep_result.error());
  if (!grep_result.has_value()) co_return ToolOutput::failure("grep failed: " + grep_result.error().message);
  const std::string out = common::text::utf8_lossy(grep_result->stdout_bytes);
  // Output is looked at before the exit status because grep can print matches and still exit with
  // 2, for instance when one of the files could not be read.
  if (!out.empty()) co_return ToolOutput::success(first_output_lines(out));
  // With no output, 0 and 1 both mean an empty result; other statuses are reported with what grep
  // wrote to stderr.
  if (grep_result->exit_status == 0 || grep_result->exit_status == 1)
    co_return ToolOutput::success("No matches found");
  co_return ToolOutput::failure("grep error: " + common::text::utf8_lossy(grep_result->stderr_bytes));
}

}  // namespace mirbex::engine_tools
