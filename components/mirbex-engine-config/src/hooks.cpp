/*
 * Chooses the hooks that apply to a tool call, runs them as shell commands and reports the
 * outcome. For each one, build_env_vars collects the data of the call, render_hook_command
 * rewrites the ${NAME} placeholders for the shell in use, and run_hook_command starts the child
 * and captures its output. For POSIX shells and PowerShell the command text only refers to a
 * value, which travels in the environment; for other shells the value itself is put into the text
 * after a check of its characters. A hook before the call can block it, while one after the call
 * only adds lines to the result.
 */
#include "mirbex/engine_config/hooks.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <spdlog/spdlog.h>
#include <wctype.h>

#include <nlohmann/json.hpp>

#include "log.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/engine_config/glob.hpp"

namespace mirbex::engine_config {

MIRBEX_RECORD(HookDef, MIRBEX_FIELD(name), MIRBEX_FIELD(tool_match).default_value(),
              MIRBEX_FIELD(file_match).default_value(), MIRBEX_FIELD(command),
              MIRBEX_FIELD(timeout_ms).default_value(HookDef{}.timeout_ms));
MIRBEX_RECORD(HooksConfig, MIRBEX_FIELD(pre_tool_use).default_value(),
              MIRBEX_FIELD(post_tool_use).default_value(), MIRBEX_FIELD(stop).default_value());

std::string HookError::message() const {
  switch (kind) {
    case Kind::Blocked:
      return fmt::format("Hook '{}' blocked execution: {}", name, text);
    case Kind::ExecutionFailed:
      return fmt::format("Hook execution failed: {}", text);
    case Kind::Timeout:
      return fmt::format("Hook timed out after {}ms", ms);
    // Here name is the placeholder and not the hook. Doubled braces print as single ones, so
    // TOOL_INPUT is shown as ${TOOL_INPUT}.
    case Kind::UnsafeValue:
      return fmt::format(
          "Hook refused: the value of ${{{}}} contains characters that cannot be safely spliced into a cmd "
          "command",
          name);
    case Kind::UnsafeQuoting:
      return "Hook refused: the command uses a placeholder but its quoting could not be analysed safely "
             "(unclosed "
             "quote or substitution)";
  }
  return {};
}

// The name alone decides: a hook whose name target already has is skipped even if its command
// differs. target grows during the loop, so a name repeated within source is added once.
void merge_vec(std::vector<HookDef>& target, const std::vector<HookDef>& source) {
  for (const auto& hook : source) {
    bool present = false;
    for (const auto& t : target) {
      if (t.name == hook.name) {
        present = true;
        break;
      }
    }
    if (!present) target.push_back(hook);
  }
}

// Each event is merged by itself, so one name may appear under several events.
void HookEngine::merge_hooks(const HooksConfig& other) {
  merge_vec(hooks_.pre_tool_use, other.pre_tool_use);
  merge_vec(hooks_.post_tool_use, other.post_tool_use);
  merge_vec(hooks_.stop, other.stop);
}

namespace {

// Whether any valid pattern of the list matches; invalid ones are skipped.
bool any_matches(const std::vector<std::string>& patterns, std::string_view text) {
  // An empty list matches nothing, so matches_tool checks for emptiness first and takes it as no
  // restriction.
  for (const auto& p : patterns) {
    const auto pattern = glob::Pattern::parse(p);
    if (pattern.has_value() && pattern->matches(text)) return true;
  }
  return false;
}

// The pointer leads into input and is valid only while that value lives unchanged. It is null if
// input is not an object, lacks the key or holds something other than a string there.
const std::string* string_member(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return nullptr;
  const auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

bool matches_tool(const HookDef& hook, std::string_view tool_name, const nlohmann::json& tool_input) {
  if (!hook.tool_match.empty() && !any_matches(hook.tool_match, tool_name)) return false;
  if (hook.file_match.empty()) return true;
  const std::string* path = string_member(tool_input, "file_path");
  return path != nullptr && any_matches(hook.file_match, *path);
}

// The keys set here are also the placeholder names a command can use, because placeholder_at
// accepts only keys of this map. If the input has no string "command", ${TOOL_INPUT_COMMAND} is no
// placeholder and stays as written.
HookEnv build_env_vars(std::string_view tool_name, const nlohmann::json& tool_input) {
  HookEnv env;
  env["TOOL_NAME"] = std::string(tool_name);
  env["TOOL_INPUT"] = common::json::to_text(tool_input);
  if (const auto* v = string_member(tool_input, "file_path")) env["TOOL_INPUT_FILE_PATH"] = *v;
  if (const auto* v = string_member(tool_input, "command")) env["TOOL_INPUT_COMMAND"] = *v;
  if (const auto* v = string_member(tool_input, "pattern")) env["TOOL_INPUT_PATTERN"] = *v;
  return env;
}

namespace {

// The placeholder "${NAME}" at `i` whose NAME is a key of `env`: its name
// and length.
std::optional<std::pair<std::string, std::size_t>> placeholder_at(std::string_view command, std::size_t i,
                                                                  const HookEnv& env) {
  // substr stops at the end of the text, so a "$" in last place is compared alone and fails the
  // test.
  if (command.substr(i, 2) != "${") return std::nullopt;
  const std::size_t close = command.find('}', i + 2);
  if (close == std::string_view::npos) return std::nullopt;
  // For "${TOOL_NAME}" at i = 0, close is 11, the name has 9 characters and the length returned is
  // 12.
  std::string name(command.substr(i + 2, close - i - 2));
  // Other expansions, such as "${HOME}" or "${TOOL_NAME:-x}", are left for the shell to handle.
  if (!env.contains(name)) return std::nullopt;
  return std::pair{std::move(name), close + 1 - i};
}

// The quoting state at a point of a POSIX command. Dollar stands for $'...' and Substitution for
// $(...). TopLevel is the bottom of the stack and is not pushed again.
enum class Context : std::uint8_t { TopLevel, Double, Single, Dollar, Substitution, Backquote };

// In these states quotes open and comments can start. A substitution is one of them even when it
// sits inside double quotes.
bool unquoted(Context c) {
  return c == Context::TopLevel || c == Context::Substitution || c == Context::Backquote;
}

// Tells whether a "#" at i starts a comment. It does so only at the start of a word, so the one in
// "a#b" is ordinary text.
bool begins_word(std::string_view command, std::size_t i) {
  if (i == 0) return true;
  switch (command[i - 1]) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\v':
    case '\f':
    case '&':
    case '(':
    case ')':
    case ';':
    case '|':
    case '`':
      return true;
    default:
      return false;
  }
}

// Copies the command while following its quoting, and turns each placeholder into a double-quoted
// reference that the shell expands as one word. The value itself is not written into the text, so
// its quotes and spaces are not parsed when the shell reads the command. The stack holds the open
// quotes and substitutions, innermost last.
std::expected<std::string, HookError> render_posix(std::string_view command, const HookEnv& env) {
  struct Entry {
    Context context;
    int depth;  // open parentheses inside a $( substitution
  };
  std::vector<Entry> stack{{Context::TopLevel, 0}};
  std::string out;
  std::size_t replaced = 0;
  std::size_t i = 0;
  while (i < command.size()) {
    // Refers into the vector, so it must not be used after a push or pop; the next round fetches
    // it again.
    Entry& top = stack.back();
    if (auto ph = placeholder_at(command, i, env)) {
      const std::string ref = "\"${" + ph->first + "}\"";
      switch (top.context) {
        case Context::Double:
          // The double quotes are already open, and another pair would close them and expose the
          // value to word splitting.
          out.append("${" + ph->first + "}");
          break;
        case Context::Single:
          // Ends the single quotes, adds the reference and opens them again: '${TOOL_NAME}'
          // becomes ''"${TOOL_NAME}"''. The text goes on inside single quotes, so the stack stays
          // as it is.
          out.append("'" + ref + "'");
          break;
        case Context::Dollar:
          // Reopens with $' and not a plain quote, so that backslash escapes in the rest of the
          // string keep their meaning.
          out.append("'" + ref + "$'");
          break;
        default:
          out.append(ref);
      }
      ++replaced;
      i += ph->second;
      continue;
    }
    const char c = command[i];
    const char next = i + 1 < command.size() ? command[i + 1] : '\0';
    // Copies the backslash with the character after it, so an escaped quote does not change the
    // state and "\${TOOL_NAME}" is not replaced. Within single quotes a backslash is an ordinary
    // character.
    if (c == '\\' && top.context != Context::Single) {
      out.append(command.substr(i, 2));
      i += 2;
      continue;
    }
    // "$(" opens a command substitution outside single and dollar quotes.
    if ((unquoted(top.context) || top.context == Context::Double) && c == '$' && next == '(') {
      stack.push_back({Context::Substitution, 0});
      out.append("$(");
      i += 2;
      continue;
    }
    if (unquoted(top.context)) {
      // A comment is copied untouched up to its line end. Otherwise the apostrophe in "# don't"
      // would count as an opening quote.
      if (c == '#' && begins_word(command, i)) {
        const std::size_t lf = command.find('\n', i);
        const std::size_t end = lf == std::string_view::npos ? command.size() : lf;
        out.append(command.substr(i, end - i));
        i = end;
        continue;
      }
      if (c == '"') {
        stack.push_back({Context::Double, 0});
      } else if (c == '\'') {
        stack.push_back({Context::Single, 0});
      } else if (c == '$' && next == '\'') {
        stack.push_back({Context::Dollar, 0});
        out.append("$'");
        i += 2;
        continue;
      } else if (c == '`') {
        // The same character opens and closes, so the current state decides which of the two this
        // is.
        if (top.context == Context::Backquote) {
          stack.pop_back();
        } else {
          stack.push_back({Context::Backquote, 0});
        }
      } else if (top.context == Context::Substitution && c == '(') {
        // Counts inner parentheses so that the right one ends the substitution: in "$( (a; b) )"
        // the first ")" brings depth back from 1 to 0 and the second pops the entry.
        ++top.depth;
      } else if (top.context == Context::Substitution && c == ')') {
        if (top.depth == 0) {
          stack.pop_back();
        } else {
          --top.depth;
        }
      }
    } else if (top.context == Context::Double) {
      // An apostrophe is ordinary text here, so "it's" opens nothing.
      if (c == '"') {
        stack.pop_back();
      } else if (c == '`') {
        stack.push_back({Context::Backquote, 0});
      }
    } else if (c == '\'') {  // single- and dollar-quoted
      stack.pop_back();
    }
    out.push_back(c);
    ++i;
  }
  // With a quote or substitution left open, the state assumed for a placeholder may differ from
  // the shell's view, so the command is refused. If nothing was replaced, the text is passed on
  // for the shell to judge.
  if (replaced > 0 && stack.size() != 1) return std::unexpected(HookError::unsafe_quoting());
  return out;
}

// A Unicode letter or digit (classified by the C.UTF-8 locale; ASCII only
// where that locale is missing).
bool letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Created once, on the first character outside ASCII, and kept for the life of the process. The
  // program's own locale is not touched.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8 != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// Accepts letters, digits and the six characters listed below, and refuses a leading "-", which a
// program could take for an option. "src/a.cpp" passes, while "a b", "50%" and "x&y" do not. An
// empty value passes, and broken UTF-8 is refused.
bool safe_for_cmd(std::string_view value) {
  if (!value.empty() && value.front() == '-') return false;
  for (std::size_t i = 0; i < value.size();) {
    const auto step = common::text::decode_utf8(value, i);
    if (!step.ok) return false;
    const char32_t cp = step.code_point;
    const bool punctuation = cp == '-' || cp == '.' || cp == '/' || cp == ':' || cp == '\\' || cp == '_';
    if (!punctuation && !letter_or_digit(cp)) return false;
    i += step.length;
  }
  return true;
}

}  // namespace

std::expected<std::string, HookError> render_hook_command(std::string_view command, const HookEnv& env,
                                                          ShellKind kind) {
  if (kind == ShellKind::Bash || kind == ShellKind::Zsh || kind == ShellKind::Sh)
    return render_posix(command, env);
  std::string out;
  std::size_t i = 0;
  while (i < command.size()) {
    if (auto ph = placeholder_at(command, i, env)) {
      if (kind == ShellKind::PowerShell) {
        // ${TOOL_NAME} becomes ${env:TOOL_NAME}, the PowerShell form for reading an environment
        // variable.
        out.append("${env:" + ph->first + "}");
      } else {
        // at() finds the key because placeholder_at has just checked it. Here the value itself
        // becomes command text, so a single refused value rejects the whole command.
        const std::string& value = env.at(ph->first);
        if (!safe_for_cmd(value)) return std::unexpected(HookError::unsafe_value(ph->first));
        out.append(value);
      }
      i += ph->second;
      continue;
    }
    out.push_back(command[i]);
    ++i;
  }
  return out;
}

// The parameters are taken by value because the coroutine may be suspended after the caller's own
// objects are gone. A command that ran and failed is still a HookOutput, with success false;
// HookError is for a command that was refused, timed out or could not be run.
boost::asio::awaitable<std::expected<HookOutput, HookError>> run_hook_command(std::string command,
                                                                              HookEnv env, std::string cwd,
                                                                              std::uint64_t timeout_ms) {
  const ResolvedShell shell = default_shell();
  auto rendered = render_hook_command(command, env, shell.kind);
  if (!rendered.has_value()) {
    logger()->warn("hook command refused error={}", rendered.error().message());
    co_return std::unexpected(rendered.error());
  }
  logger()->debug("hook executing cwd={} shell_kind={} shell_path={}", cwd, shell_kind_name(shell.kind),
                  shell.path);
  common::ChildCommand child = shell_command_builder(shell, *rendered, false);
  child.cwd = std::move(cwd);
  // Moved only after rendering has used it. The rendered text refers to these variables, so the
  // child needs them.
  child.env = std::move(env);
  child.output_cap = kHookOutputCap;
  // Milliseconds beyond what a duration holds mean no limit.
  std::optional<std::chrono::milliseconds> limit;
  // A larger count would turn negative in the signed cast below. limit stays empty in that case.
  if (timeout_ms <= static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) {
    limit = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
  }
  auto result = co_await common::run_captured(std::move(child), limit);
  if (!result.has_value()) {
    // A stopped turn ends here: its hook neither blocks nor lets the call run.
    if (result.error().kind == common::ChildError::Kind::Cancelled) common::throw_cancelled();
    if (result.error().kind == common::ChildError::Kind::TimedOut)
      co_return std::unexpected(HookError::timeout(timeout_ms));
    co_return std::unexpected(HookError::execution_failed(result.error().message));
  }
  // The child may print bytes that are not UTF-8, so they are converted before being put into
  // messages.
  const std::string out = common::text::utf8_lossy(result->stdout_bytes);
  const std::string err = common::text::utf8_lossy(result->stderr_bytes);
  HookOutput hook_output;
  hook_output.success = result->success();
  // A newline joins the two streams only when both have text; standard output comes first.
  if (err.empty()) {
    hook_output.output = out;
  } else if (out.empty()) {
    hook_output.output = err;
  } else {
    hook_output.output = out + "\n" + err;
  }
  co_return hook_output;
}

namespace {
// Copies of the hooks of `list` that apply to the call, in list order (copies:
// the set may grow by a merge while a run waits).
std::vector<HookDef> applicable_hooks(const std::vector<HookDef>& list, std::string_view tool_name,
                                      const nlohmann::json& tool_input) {
  std::vector<HookDef> out;
  for (const auto& hook : list) {
    if (matches_tool(hook, tool_name, tool_input)) out.push_back(hook);
  }
  return out;
}
}  // namespace

// Runs the hooks one after another in list order and stops at the first that errors or fails, so
// later ones do not run. A failed command becomes Blocked, with its output as the reason. An empty
// result means that no hook objected.
boost::asio::awaitable<std::optional<HookError>> HookEngine::run_pre_tool_use(
    std::string tool_name, nlohmann::json tool_input) const {
  const std::vector<HookDef> applicable = applicable_hooks(hooks_.pre_tool_use, tool_name, tool_input);
  // A copy like the hooks, so nothing after the first co_await reads a member of the engine.
  const std::string cwd = cwd_;
  for (const auto& hook : applicable) {
    auto run =
        co_await run_hook_command(hook.command, build_env_vars(tool_name, tool_input), cwd, hook.timeout_ms);
    if (!run.has_value()) co_return run.error();
    if (!run->success) co_return HookError::blocked(hook.name, run->output);
  }
  co_return std::nullopt;
}

// Runs all applicable hooks, whatever became of the earlier ones, and turns errors into lines
// instead of stopping. A hook "fmt" that prints "done" and a newline gives "[hook:fmt] done"; one
// that prints nothing gives no line. A cancelled run still leaves by the exception thrown in
// run_hook_command.
boost::asio::awaitable<std::vector<std::string>> HookEngine::run_post_tool_use(
    std::string tool_name, nlohmann::json tool_input, std::string tool_output) const {
  const std::vector<HookDef> applicable = applicable_hooks(hooks_.post_tool_use, tool_name, tool_input);
  const std::string cwd = cwd_;
  std::vector<std::string> lines;
  for (const auto& hook : applicable) {
    HookEnv env = build_env_vars(tool_name, tool_input);
    // Set only for this event. In a hook before the call, ${TOOL_OUTPUT} is no known key and is
    // left as written.
    env["TOOL_OUTPUT"] = tool_output;
    auto run = co_await run_hook_command(hook.command, std::move(env), cwd, hook.timeout_ms);
    if (!run.has_value()) {
      lines.push_back("[hook:" + hook.name + "] error: " + run.error().message());
    } else if (!run->output.empty()) {
      lines.push_back("[hook:" + hook.name + "] " + std::string(common::trim_white_space(run->output)));
    }
  }
  co_return lines;
}

}  // namespace mirbex::engine_config
