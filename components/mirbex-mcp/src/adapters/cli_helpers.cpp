/*
 * Runs agent command-line programs, cleans and parses what they print, and reads and writes their
 * configuration files. Output passes from run_checked through run_cli as valid UTF-8 to the
 * parsers, which strip terminal colours before they look at a line. Command lines and process
 * messages quoted in errors go through redact, so callers must hand over the secrets they put into
 * the arguments. File work runs through run_blocking, and its failures come back as text that the
 * read_tool_file and write_tool_file wrappers turn into McpError.
 */
#include "mirbex/mcp/adapters/cli_helpers.hpp"

#include <algorithm>
#include <cstdlib>

#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/secret_mask.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/db/repository/target_masks.hpp"
#include "mirbex/runtime/resolver.hpp"
#include "mirbex/runtime/spawn.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp::adapters {

namespace cli_run {

// Each secret, and its form inside a JSON string, replaced by its mask.
// Values shorter than four bytes are left: they cannot be told from text.
std::string redact(std::string text, const Secrets& secrets) {
  std::vector<std::string> forms;
  for (const auto& secret : secrets) {
    if (secret.size() < 4) continue;
    forms.push_back(secret);
    // A secret inside a JSON argument appears escaped, so that form is searched for too. The value
    // ab"cd is written as "ab\"cd"; without the outer quotes this is ab\"cd, which differs from
    // the value and is added as a second form.
    std::string quoted;
    common::json::write_string(quoted, secret);
    quoted = quoted.substr(1, quoted.size() - 2);
    if (quoted != secret) forms.push_back(std::move(quoted));
  }
  // Longest first: if one secret is part of another, replacing the short one first would break up
  // the long one, and the rest of it would stay readable.
  std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& form : forms) {
    const std::string mask = common::mask_secret(form);
    // The search goes on behind the inserted mask, so a mask that contains the form itself cannot
    // make the loop endless.
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + mask.size()))
      text.replace(at, form.size(), mask);
  }
  return text;
}

// Masks in two passes: first the secrets that can be recognised in the arguments alone, then the
// values the caller knows to be secret, wherever they stand in the line.
std::string command_line(const std::string& program, const std::vector<std::string>& args,
                         const Secrets& secrets) {
  std::string line = program;
  for (const auto& arg : db::mask_args(args)) {
    line += ' ';
    line += arg;
  }
  return redact(std::move(line), secrets);
}

// The child runs in its own process group with empty input, killed with its
// group at the limit or once a stream passes kCliOutputLimit; a cancelled
// caller has it killed too and ends as cancelled, never timed out.
asio::awaitable<McpResult<common::ChildOutput>> run_checked(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::milliseconds limit,
                                                            const Secrets& secrets) {
  // `program`, `args` and `secrets` are references that are still read after the wait, so the
  // caller has to await this at once and keep them alive. run_cli and run_cli_strict do so by
  // owning their copies.
  auto builder = runtime::spawn::Builder::clean_cli(program);
  builder.args(args).output_cap(kCliOutputLimit);
  std::expected<runtime::spawn::Output, runtime::spawn::Error> run = std::unexpected(runtime::spawn::Error{});
  run = co_await builder.output_within(limit);
  if (run) co_return std::move(*run);
  switch (run.error().kind) {
    case runtime::spawn::Error::Kind::Cancelled:
      common::throw_cancelled();
    // The limit is given in whole seconds, cut off: 1500 ms would read "1s".
    case runtime::spawn::Error::Kind::TimedOut:
      co_return std::unexpected(agent_operation(
          "`" + command_line(program, args, secrets) + "` timed out after " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s"));
    case runtime::spawn::Error::Kind::OutputTooLarge:
      co_return std::unexpected(agent_operation("`" + command_line(program, args, secrets) +
                                                "` printed more than " +
                                                std::to_string(kCliOutputLimit >> 20) + " MiB"));
    case runtime::spawn::Error::Kind::Spawn:
    case runtime::spawn::Error::Kind::Wait:
      break;
  }
  // Reached for Spawn and Wait errors. Only the program is named, not its arguments, but the
  // system's message may still quote a secret and is masked.
  co_return std::unexpected(
      agent_operation("`" + program + "` failed to start: " + redact(run.error().message, secrets)));
}

}  // namespace cli_run

// Collects what redact must hide for a transport: every environment or header value, the secret
// parts of the arguments, and the URL if masking would change it. Values are not judged here, so
// harmless ones are included; redact drops the very short ones.
Secrets secrets_of(const McpServerTransport& transport) {
  Secrets out;
  for (const auto& [name, value] : secret_map(transport)) out.push_back(value);
  if (const auto* stdio = std::get_if<McpStdio>(&transport)) {
    // A slot marks where the secret begins in its argument, and it runs to the end: offset 6 in
    // "--key=abcd" gives "abcd".
    for (const auto& slot : db::arg_slots(stdio->args))
      out.push_back(stdio->args[slot.index].substr(slot.offset));
  } else if (const std::string* url = transport_url(transport)) {
    // Whatever the mask hides of the URL: compare the two forms piece by piece.
    const std::string masked = db::mask_url(*url);
    // The URL goes in as a whole, so this entry matches only where a text quotes it in full.
    if (masked != *url) out.push_back(*url);
  }
  return out;
}

// The exit status is not checked: a program that ends with an error still gives a result with both
// streams, and the caller judges by the text. Only a run that could not start, timed out or
// printed too much is an error.
asio::awaitable<McpResult<CliOutput>> run_cli(std::string program, std::vector<std::string> args,
                                              std::chrono::milliseconds limit, Secrets secrets) {
  McpResult<common::ChildOutput> run;
  run = co_await cli_run::run_checked(program, args, limit, secrets);
  if (!run) co_return std::unexpected(std::move(run.error()));
  co_return CliOutput{common::text::utf8_lossy(run->stdout_bytes), common::text::utf8_lossy(run->stderr_bytes)};
}

// Unlike run_cli, anything but exit status 0 is an error, and only standard output is returned.
asio::awaitable<McpResult<std::string>> run_cli_strict(std::string program, std::vector<std::string> args,
                                                       std::chrono::milliseconds limit, Secrets secrets) {
  McpResult<common::ChildOutput> run;
  run = co_await cli_run::run_checked(program, args, limit, secrets);
  if (!run) co_return std::unexpected(std::move(run.error()));
  std::string out = common::text::utf8_lossy(run->stdout_bytes);
  // A child ended by a signal has no exit status. An empty optional does not equal 0, so that case
  // goes on to the error below.
  if (run->exit_status == 0) co_return out;
  std::string status = run->exit_status ? "exit status: " + std::to_string(*run->exit_status)
                                        : "signal: " + std::to_string(run->signal.value_or(0));
  std::string err = common::text::utf8_lossy(run->stderr_bytes);
  // The error quotes standard error, or standard output when the former is empty, since some
  // programs print their complaint there.
  co_return std::unexpected(agent_operation("`" + cli_run::command_line(program, args, secrets) +
                                            "` exited with " + status + ": " +
                                            cli_run::redact(err.empty() ? out : err, secrets)));
}

// Removes escape sequences that start with ESC and "[", up to and including their final letter,
// "@" or "~": "\x1b[32mok\x1b[0m" becomes "ok". A sequence that never ends swallows the rest of
// the text.
std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\x1b') {
      out += text[i++];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size()) {
        const char c = text[i++];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '@' || c == '~') break;
      }
      continue;
    }
    // Only the escape byte is dropped; what follows it is kept as text.
    ++i;  // a lone escape
  }
  return out;
}

namespace status_text {

// Characters that may stand before the words of a status: ASCII punctuation, bullets, ticks,
// crosses and white space. They are compared as code points, since the ticks and crosses take
// several bytes.
bool is_marker(char32_t c) {
  switch (c) {
    case U' ':
    case U'!':
    case U'*':
    case U'-':
    case U':':
    case U'[':
    case U']':
    case U'\u2022':
    case U'\u2713':
    case U'\u2714':
    case U'\u2717':
    case U'\u2718':
      return true;
    default:
      return common::is_white_space(c);
  }
}

}  // namespace status_text

// Strips markers from the front only, so "- ✓ Connected" becomes "Connected" while "Failed -
// retry" keeps its dash. A status made of markers alone becomes empty.
std::string normalize_detection_status(std::string_view text) {
  std::string_view rest = common::trim_white_space(text);
  while (!rest.empty()) {
    const auto step = common::text::decode_utf8(rest, 0);
    // Bytes that do not decode end the stripping and stay in the status.
    if (!step.ok || !status_text::is_marker(step.code_point)) break;
    rest.remove_prefix(step.length);
  }
  return std::string(common::trim_white_space(rest));
}

// The lines are views into `text`, so the caller must keep that text alive while it uses them;
// this is why the parsers hold the result of strip_ansi in a local. Empty lines inside the text
// are kept, but a final newline adds none: "a\n" gives one line.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(common::trim_white_space(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// `or_not_found` lets a caller count a server that was not there as removed. The search ignores
// ASCII case and matches anywhere in the output.
bool reports_removal(std::string_view output, bool or_not_found) {
  const std::string lower = common::text::ascii_lower(output);
  return lower.find("removed") != std::string::npos ||
         (or_not_found && lower.find("not found") != std::string::npos);
}

// Reads lines such as "✓ files: npx pkg (stdio) - Connected": a mark, the name up to the first
// colon, the target, the kind in parentheses and the status. A line that lacks one of these
// separators, a name or a known kind is skipped without failing the rest.
std::vector<DetectedServer> parse_standard_list_output(std::string_view output) {
  static constexpr std::string_view kConnected = "\u2713";
  static constexpr std::string_view kFailed = "\u2717";
  static constexpr std::string_view kOff = "\u25cb";  // disabled, e.g. in a folder the tool does not trust
  // Colour codes can stand before the mark, so they must be gone before the starts_with tests.
  const std::string text = strip_ansi(output);
  std::vector<DetectedServer> servers;
  for (std::string_view line : trimmed_lines(text)) {
    // Each of the three marks takes three bytes in UTF-8, so a shorter line cannot begin with one.
    if (line.size() < 3) continue;
    if (line.starts_with(kConnected)) {
      line.remove_prefix(kConnected.size());
    } else if (line.starts_with(kFailed)) {
      line.remove_prefix(kFailed.size());
    } else if (line.starts_with(kOff)) {
      line.remove_prefix(kOff.size());
    } else {
      continue;
    }
    line = common::trim_white_space(line);
    // The last " - " begins the status, so a dash within the command stays in the target.
    const auto dash = line.rfind(" - ");
    if (dash == std::string_view::npos) continue;
    std::string status = normalize_detection_status(line.substr(dash + 3));
    const std::string_view head = line.substr(0, dash);
    const auto colon = head.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = common::trim_white_space(head.substr(0, colon));
    if (name.empty()) continue;
    const std::string_view tail = common::trim_white_space(head.substr(colon + 1));
    // The last parentheses hold the kind, so "run (a) (stdio)" keeps "run (a)" as its target.
    const auto open = tail.rfind('(');
    const auto close = tail.rfind(')');
    // Without the order check, a ")" before the "(" would make the length below wrap around.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    const std::string_view kind = common::trim_white_space(tail.substr(open + 1, close - open - 1));
    const std::string target(common::trim_white_space(tail.substr(0, open)));
    DetectedServer server;
    server.name = std::string(name);
    if (kind == "sse") {
      server.transport = McpSse{target, {}};
    } else if (kind == "http" || kind == "streamable_http") {
      server.transport = McpHttp{target, {}};
    } else if (kind == "stdio") {
      server.transport = McpStdio{target, {}, {}};
    } else {
      continue;
    }
    // The words decide, not the mark: a line with a tick but another status is not marked enabled,
    // and its status text is kept instead.
    if (status.size() == 9 && common::text::ascii_lower(status) == "connected") {
      server.enabled = true;
    } else {
      server.status = std::move(status);
    }
    servers.push_back(std::move(server));
  }
  return servers;
}

std::vector<DetectedServer> parse_standard_listing(const CliOutput& output) {
  auto servers = parse_standard_list_output(output.stdout_text);
  // Standard error is only a fallback for when standard output held no server line. The two are
  // never merged, so a server printed on both is not listed twice.
  if (servers.empty()) servers = parse_standard_list_output(output.stderr_text);
  return servers;
}

// With the flag "-e", the variable A=1 becomes the two arguments "-e" and "A=1". The pairs come in
// key order, and values need no quoting because each is an argument of its own.
std::vector<std::string> build_env_args(const std::map<std::string, std::string>& env,
                                        std::string_view flag) {
  std::vector<std::string> out;
  for (const auto& [key, value] : env) {
    out.emplace_back(flag);
    out.push_back(key + "=" + value);
  }
  return out;
}

// A missing file is a success without a value, distinct from an empty file, which gives an empty
// string. Every other failure is an error text without the path; read_tool_file adds it.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_config_file(
    std::filesystem::path path) {
  std::expected<std::optional<std::string>, std::string> result;
  auto work = [&] {
    auto read = common::read_private_file(path, kConfigFileLimit);
    if (read) {
      result = std::optional<std::string>(std::move(*read));
    } else if (read.error().not_found()) {
      result = std::optional<std::string>();
    } else if (read.error().kind == common::PrivateFileError::Kind::System && read.error().error == EFBIG) {
      result = std::unexpected("the file is larger than " + std::to_string(kConfigFileLimit >> 20) + " MiB");
    } else {
      result = std::unexpected(read.error().reason());
    }
  };
  // `work` refers to this coroutine's `path` and `result`, so it has to be awaited here, before
  // they go away.
  co_await common::async::run_blocking(work);
  co_return result;
}

// The flag in the error tells a failure to create the directory (true) from a failure to write the
// file (false), so that write_tool_file can word them differently. `result` starts out as success
// and is replaced only on failure.
asio::awaitable<std::expected<void, ConfigWriteError>> write_config_file(std::filesystem::path path,
                                                                         std::string text) {
  std::expected<void, ConfigWriteError> result;
  auto work = [&] {
    // A bare file name has no parent, so there is no directory to create.
    if (path.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) {
        result = std::unexpected(ConfigWriteError{true, ec.message()});
        return;
      }
    }
    auto written = common::replace_private_file(path, text);
    if (!written) result = std::unexpected(ConfigWriteError{false, written.error().reason()});
  };
  co_await common::async::run_blocking(work);
  co_return result;
}

asio::awaitable<McpResult<std::optional<std::string>>> read_tool_file(std::filesystem::path path) {
  std::expected<std::optional<std::string>, std::string> text;
  // The path is copied rather than moved, because the error below still names it.
  text = co_await read_config_file(path);
  if (!text)
    co_return std::unexpected(agent_operation("failed to read " + path.string() + ": " + text.error()));
  co_return std::move(*text);
}

asio::awaitable<McpResult<void>> write_tool_file(std::filesystem::path path, std::string text) {
  std::expected<void, ConfigWriteError> written;
  written = co_await write_config_file(path, std::move(text));
  if (written) co_return McpResult<void>{};
  if (written.error().creating_dir)
    co_return std::unexpected(agent_operation("failed to create dir: " + written.error().reason));
  co_return std::unexpected(
      agent_operation("failed to write " + path.string() + ": " + written.error().reason));
}

// A missing key, or a value that is not an object, gives an empty map, so callers cannot tell
// these from an empty object. Members that are not strings are dropped.
std::map<std::string, std::string> string_members(const Json& object, std::string_view key) {
  std::map<std::string, std::string> out;
  if (!object.is_object()) return out;
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_object()) return out;
  for (const auto& [name, value] : it->items())
    if (value.is_string()) out[name] = value.get<std::string>();
  return out;
}

McpError not_installed(std::string_view executable) {
  return McpError::AgentCliNotInstalled(std::string(executable));
}

McpError agent_operation(std::string text) { return McpError::AgentOperation(std::move(text)); }

// Installed means that the name resolves to a path; the program is not started.
bool command_installed(std::string_view executable) {
  return runtime::resolver::resolve_command_path(executable).has_value();
}

std::string pretty_json(const Json& value) {
  return common::json::indent_compact(common::json::to_text(value));
}

}  // namespace mirbex::mcp::adapters
