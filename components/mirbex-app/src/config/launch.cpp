/*
 * Turns relative paths from the command line and the environment into absolute ones, takes secrets
 * out of the environment and picks the work folder. Both path sources go through absolute_path:
 * one function applies it to the parsed Cli, another to a table of variables. market_environment
 * and resolve_work_dir read the variables as they stand, so they see absolute paths only when the
 * rewrite has run before them. The functions that set or unset variables need a process with one
 * thread, since getenv elsewhere could race with them.
 */
#include "config/launch.hpp"

#include <openssl/crypto.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

// POSIX leaves this declaration to the program; the list ends with a null pointer.
extern char** environ;

namespace mirbex::app {

// The visitor has one overload per alternative of CliCommand, so a new subcommand without a name
// here does not compile. The views point at string literals and stay valid.
std::string_view subcommand_name(const CliCommand& command) {
  struct Names {
    std::string_view operator()(const McpBridgeCommand&) const { return "mcp-bridge"; }
    std::string_view operator()(const McpGuideStdioCommand&) const { return "mcp-guide-stdio"; }
    std::string_view operator()(const McpTeamStdioCommand&) const { return "mcp-team-stdio"; }
    std::string_view operator()(const DoctorCommand&) const { return "doctor"; }
    std::string_view operator()(const PrepareManagedResourcesArgs&) const {
      return "prepare-managed-resources";
    }
  };
  return std::visit(Names{}, command);
}

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  if (path.empty() || path.is_absolute()) return path;
  std::error_code ec;
  const std::filesystem::path joined = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::filesystem::path out;
  // With the current folder /srv, "./a/./b" joins to "/srv/./a/./b" and comes out as "/srv/a/b".
  for (const auto& part : joined) {
    if (part != ".") out /= part;
  }
  // A trailing separator (an empty last part) stays as given.
  if (!joined.filename().empty() || out.filename().empty()) return out;
  return out / "";
}

void make_cli_paths_absolute(Cli& cli) {
  cli.data_dir = absolute_path(cli.data_dir);
  if (cli.work_dir) cli.work_dir = absolute_path(*cli.work_dir);
  if (cli.log_dir) cli.log_dir = absolute_path(*cli.log_dir);
  if (cli.command) {
    if (auto* prepare = std::get_if<PrepareManagedResourcesArgs>(&*cli.command))
      prepare->bundle_out = absolute_path(prepare->bundle_out);
  }
}

namespace {

// How a variable's reader takes its value.
enum class PathValue {
  AsIs,        // the value unchanged
  Trimmed,     // white space around it removed first
  FolderList,  // ":"-separated, each piece a folder (empty pieces kept)
};

struct PathVariable {
  const char* name;
  PathValue kind;
};

// The kind must fit the reader: " /opt/bun" starts with a space and so counts as relative, and
// AsIs would make it "/srv/ /opt/bun" in /srv, while Trimmed gives "/opt/bun".
constexpr PathVariable kPathVariables[] = {
    {"MIRBEX_WORK_DIR", PathValue::AsIs},
    {"MIRBEX_CACHE_DIR", PathValue::AsIs},
    {"MIRBEX_LOG_DIR", PathValue::AsIs},
    {"MIRBEX_MEMORY_DIR", PathValue::AsIs},
    {"TOLVRS_MEMORY_DIR", PathValue::AsIs},
    {"MIRBEX_BUILTIN_SKILLS_PATH", PathValue::AsIs},
    {"MIRBEX_BUILTIN_ASSISTANTS_PATH", PathValue::AsIs},
    {"MIRBEX_BUNDLED_MANAGED_RESOURCES", PathValue::AsIs},
    {"MIRBEX_MARKET_CONFIG", PathValue::AsIs},
    {"MIRBEX_EXTENSION_STATES_FILE", PathValue::Trimmed},
    {"MIRBEX_BUN_PATH", PathValue::Trimmed},
    {"MIRBEX_EXTENSIONS_PATH", PathValue::FolderList},
};

std::string absolute_text(std::string_view text) {
  if (text.empty()) return std::string(text);
  return absolute_path(std::filesystem::path(std::string(text))).string();
}

}  // namespace

void make_path_variables_absolute() {
  for (const auto& variable : kPathVariables) {
    const char* raw = std::getenv(variable.name);
    if (raw == nullptr || *raw == '\0' || !common::text::is_valid_utf8(raw)) continue;
    // A copy, because setenv below may invalidate the pointer that getenv returned.
    const std::string value(raw);
    std::string rewritten;
    switch (variable.kind) {
      case PathValue::AsIs:
        rewritten = absolute_text(value);
        break;
      case PathValue::Trimmed: {
        const std::string_view trimmed = common::trim_white_space(value);
        // A value of white space alone is kept as it is, so the variable is not written.
        rewritten = trimmed.empty() ? value : absolute_text(trimmed);
        break;
      }
      // In /srv, "ext::/opt/x" becomes "/srv/ext::/opt/x": the empty piece stays empty instead of
      // turning into the current folder. The last piece has no colon, and substr with npos then
      // takes all that is left.
      case PathValue::FolderList: {
        std::string_view rest = value;
        for (;;) {
          const auto colon = rest.find(':');
          rewritten += absolute_text(rest.substr(0, colon));
          if (colon == std::string_view::npos) break;
          rewritten += ':';
          rest.remove_prefix(colon + 1);
        }
        break;
      }
    }
    if (rewritten != value) ::setenv(variable.name, rewritten.c_str(), 1);
  }
}

std::optional<std::string> take_env_secret(const char* name) {
  std::optional<std::string> value;
  if (const char* raw = std::getenv(name); raw != nullptr) {
    std::string text(raw);
    if (!text.empty() && common::text::is_valid_utf8(text))
      value = std::move(text);
    else
      OPENSSL_cleanse(text.data(), text.size());
  }
  // The variable may be given more than once; getenv sees the first only.
  // Every occurrence leaves the environment, and its bytes are overwritten:
  // the block the process started with (/proc/<pid>/environ) keeps them
  // after unsetenv.
  const std::string_view wanted(name);
  // Collected before unsetenv, which drops the pointers from `environ` and would leave no way to
  // find the bytes.
  std::vector<char*> occurrences;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The "=" right after the name keeps a longer name out: JWT_SECRET does not match
    // "JWT_SECRET_X=1". The size test comes first so that the index is in range.
    if (text.size() > wanted.size() && text.starts_with(wanted) && text[wanted.size()] == '=')
      occurrences.push_back(*entry);
  }
  ::unsetenv(name);  // removes every occurrence from `environ`
  // Wiped only after unsetenv, which finds entries by their names and could not match a blanked
  // one. The returned value is a separate copy and is not touched.
  for (char* entry : occurrences) OPENSSL_cleanse(entry, std::char_traits<char>::length(entry));
  return value;
}

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0' || !common::text::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

MarketEnvironment market_environment() {
  MarketEnvironment market;
  if (auto path = env_text("MIRBEX_MARKET_CONFIG")) market.config_path = std::filesystem::path(*path);
  market.brand = env_text("MIRBEX_MARKET_BRAND");
  return market;
}

std::filesystem::path resolve_work_dir(const std::optional<std::filesystem::path>& option,
                                       const std::filesystem::path& data_dir) {
  // A given option wins even when its path is empty; the variable is then not looked at.
  if (option) return *option;
  if (auto env = env_text("MIRBEX_WORK_DIR")) return std::filesystem::path(*env);
  return data_dir;
}

}  // namespace mirbex::app
