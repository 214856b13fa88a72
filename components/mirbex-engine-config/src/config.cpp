/*
 * Turns TOML text into a ConfigFile. The record declarations at the top say which keys each
 * section has and which of them take a default when absent. load_config_file reads the bytes,
 * checks that they are UTF-8 and hands them to parse_config_text, which builds a node tree and
 * then maps it onto the records. A failure on that path ends in a default-constructed ConfigFile,
 * so callers receive settings and not an error. The small default_* functions supply values that
 * the merging code compares against as well.
 */
#include "mirbex/engine_config/config.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "log.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/user_dirs.hpp"
#include "toml_tree.hpp"

namespace mirbex::engine_config {

namespace {
// One default-constructed instance per section, so that a key missing from the file gets the same
// value as a section built in code, and the two cannot drift apart.
const DefaultConfig kDefault;
const ToolsConfig kTools;
const SessionConfig kSession;
const PlanConfig kPlan;
const FileCacheConfig kFileCache;
const AuthConfig kAuth;
}  // namespace

// Optional keys stay absent when missing; in the array form every key must be given.
MIRBEX_RECORD(DefaultConfig, MIRBEX_FIELD(provider).default_value(kDefault.provider), MIRBEX_FIELD(model),
              MIRBEX_FIELD(max_tokens).default_value(kDefault.max_tokens), MIRBEX_FIELD(max_turns),
              MIRBEX_FIELD(system_prompt), MIRBEX_FIELD(stream_idle_timeout_secs).omit_when_none());
MIRBEX_RECORD(ProviderConfig, MIRBEX_FIELD(provider), MIRBEX_FIELD(model), MIRBEX_FIELD(api_key),
              MIRBEX_FIELD(base_url), MIRBEX_FIELD(prompt_caching), MIRBEX_FIELD(compat));
MIRBEX_RECORD(ProfileConfig, MIRBEX_FIELD(provider), MIRBEX_FIELD(model), MIRBEX_FIELD(api_key),
              MIRBEX_FIELD(base_url), MIRBEX_FIELD(max_tokens), MIRBEX_FIELD(max_turns),
              MIRBEX_FIELD(extends), MIRBEX_FIELD(mcp_servers), MIRBEX_FIELD(shell), MIRBEX_FIELD(compat));
MIRBEX_RECORD(BedrockConfig, MIRBEX_FIELD(region), MIRBEX_FIELD(access_key_id),
              MIRBEX_FIELD(secret_access_key), MIRBEX_FIELD(session_token), MIRBEX_FIELD(profile));
MIRBEX_RECORD(VertexConfig, MIRBEX_FIELD(project_id), MIRBEX_FIELD(region), MIRBEX_FIELD(credentials_file),
              MIRBEX_FIELD(service_account_json));
// transport is the one key in these records marked required. An entry without it cannot be read,
// and a failed read drops the whole file, so it costs the other settings too.
MIRBEX_RECORD(McpServerConfig, MIRBEX_FIELD(transport).required(), MIRBEX_FIELD(command), MIRBEX_FIELD(args),
              MIRBEX_FIELD(env), MIRBEX_FIELD(url), MIRBEX_FIELD(headers), MIRBEX_FIELD(cwd),
              MIRBEX_FIELD(deferred), MIRBEX_FIELD(startup_timeout_ms));
MIRBEX_RECORD(McpConfig, MIRBEX_FIELD(servers).default_value());
MIRBEX_RECORD(SkillsPermissionConfig, MIRBEX_FIELD(allow).default_value(),
              MIRBEX_FIELD(deny).default_value());
MIRBEX_RECORD(ToolsConfig, MIRBEX_FIELD(auto_approve).default_value(kTools.auto_approve),
              MIRBEX_FIELD(allow_list).default_value(kTools.allow_list),
              MIRBEX_FIELD(skills).default_value());
MIRBEX_RECORD(SessionConfig, MIRBEX_FIELD(enabled).default_value(kSession.enabled),
              MIRBEX_FIELD(directory).default_value(kSession.directory),
              MIRBEX_FIELD(max_sessions).default_value(kSession.max_sessions));
MIRBEX_RECORD(PlanConfig, MIRBEX_FIELD(enabled).default_value(kPlan.enabled),
              MIRBEX_FIELD(plan_directory).default_value(kPlan.plan_directory));
MIRBEX_RECORD(FileCacheConfig, MIRBEX_FIELD(max_entries).default_value(kFileCache.max_entries),
              MIRBEX_FIELD(max_size_bytes).default_value(kFileCache.max_size_bytes),
              MIRBEX_FIELD(enabled).default_value(kFileCache.enabled));
MIRBEX_RECORD(LoggingConfig, MIRBEX_FIELD(enabled), MIRBEX_FIELD(level), MIRBEX_FIELD(dir));
MIRBEX_RECORD(AuthConfig, MIRBEX_FIELD(auth_url).default_value(kAuth.auth_url),
              MIRBEX_FIELD(token_url).default_value(kAuth.token_url),
              MIRBEX_FIELD(client_id).default_value(kAuth.client_id));
// The first key is spelled "default", a C++ keyword, so it is bound by hand to default_. bedrock,
// vertex and auth have no default: their absence stays visible, and merge_config_files relies on
// that to replace them only when the project has them.
MIRBEX_RECORD(ConfigFile, field("default", &Self::default_).default_value(),
              MIRBEX_FIELD(providers).default_value(), MIRBEX_FIELD(profiles).default_value(),
              MIRBEX_FIELD(tools).default_value(), MIRBEX_FIELD(session).default_value(),
              MIRBEX_FIELD(compact).default_value(), MIRBEX_FIELD(plan).default_value(),
              MIRBEX_FIELD(shell).default_value(), MIRBEX_FIELD(file_cache).default_value(),
              MIRBEX_FIELD(hooks).default_value(), MIRBEX_FIELD(bedrock), MIRBEX_FIELD(vertex),
              MIRBEX_FIELD(auth), MIRBEX_FIELD(mcp).default_value(), MIRBEX_FIELD(logging).default_value());

std::string default_provider() { return "anthropic"; }
// merge_config_files compares a project's list with this one to tell whether the project chose its
// own, so a change here also changes which project lists count as unset.
std::vector<std::string> default_allow_list() { return {"Read", "Grep", "Glob"}; }
std::string default_session_dir() { return ".mirbex-cli/sessions"; }
std::string default_plan_directory() { return ".mirbex-cli/plans"; }

namespace {

// The user's configuration folder: XDG_CONFIG_HOME when it is an absolute
// path, else ".config" in the home folder.
std::optional<std::string> user_config_dir() {
  auto folder = common::user_dirs::config_home();
  if (!folder) return std::nullopt;
  return folder->string();
}

// The whole content of a regular file; false for anything that cannot be read.
bool read_file(const std::string& path, std::string& out) {
  // O_CLOEXEC keeps the descriptor out of child processes, such as the shells started for hooks.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The type is checked on the open descriptor, so the file tested is the file read. A directory
  // can be opened read-only and is turned away here.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal may interrupt the read before any data arrives, so it is tried again. Otherwise 0
    // means end of file and success, and a negative result makes the function return false, with
    // the part already read left in out.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> app_config_dir() {
  auto dir = user_config_dir();
  if (!dir.has_value()) return std::nullopt;
  // back() needs a non-empty folder. "/home/u/.config" and "/home/u/.config/" both lead to
  // "/home/u/.config/mirbex".
  if (dir->back() != '/') dir->push_back('/');
  return *dir + "mirbex";
}

std::string global_config_path() {
  const auto dir = app_config_dir();
  // Without a configuration folder this is the relative "mirbex/config.toml", looked up from the
  // current directory.
  return (dir.has_value() ? *dir : std::string("mirbex")) + "/config.toml";
}

// failed is set for a syntax error and for content that does not fit the records. position is
// filled only if the failing stage gave an offset that converts to a line and column.
ParsedConfig parse_config_text(std::string_view text) {
  ParsedConfig out;
  common::record::detail::Node root;
  std::optional<std::size_t> offset;
  // parse returns a value on failure and nothing on success, so this branch is the syntax error.
  if (const auto failure = toml_tree::parse(text, root)) {
    offset = failure->offset;
  } else {
    auto read = common::record::read_node<ConfigFile>(root);
    if (read.has_value()) {
      out.file = std::move(*read);
      return out;
    }
    offset = read.error().offset;
  }
  out.failed = true;
  if (offset.has_value()) {
    if (const auto lc = toml_tree::line_column(text, *offset))
      out.position = TextPosition{lc->line, lc->column};
  }
  return out;
}

ConfigFile load_config_file(const std::string& path) {
  std::string text;
  // A file that is missing, unreadable or not UTF-8 gives the defaults without a log line; only
  // text that fails to parse is reported.
  if (!read_file(path, text) || !common::text::is_valid_utf8(text)) return {};
  ParsedConfig parsed = parse_config_text(text);
  // The move is spelled out because a member of a local variable is not moved implicitly on
  // return.
  if (!parsed.failed) return std::move(parsed.file);
  if (parsed.position.has_value()) {
    logger()->warn("failed to parse config file; check the syntax at this position path={} line={} column={}",
                   path, parsed.position->line, parsed.position->column);
  } else {
    logger()->warn("failed to parse config file; check the syntax at this position path={}", path);
  }
  // Nothing of a file that fails to parse is kept, not even the sections before the error.
  return {};
}

}  // namespace mirbex::engine_config
