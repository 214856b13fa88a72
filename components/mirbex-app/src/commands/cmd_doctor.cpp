#include "commands/cmd_doctor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <variant>

#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"
#include "services/data_key.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {

namespace discovery = api_types::agent_discovery;

// A folder from the command line is shown by its start, and a failure's
// detail (which may quote it whole) too.
constexpr std::size_t kShownPathBytes = 512;
constexpr std::size_t kShownDetailBytes = 2048;

constexpr std::string_view kTip =
    "Tip: rows marked `missing` could not resolve their CLI on $PATH from this shell.\n"
    "     If a CLI is installed but missing here, the Electron app may inherit a different PATH "
    "\xe2\x80\x94\n"
    "     reproduce by launching the app from this same shell or check launchctl/setenv setup.\n";

std::string_view source_name(discovery::AgentSource source) {
  switch (source) {
    case discovery::AgentSource::Internal:
      return "Internal";
    case discovery::AgentSource::Builtin:
      return "Builtin";
    case discovery::AgentSource::Extension:
      return "Extension";
    case discovery::AgentSource::Custom:
      return "Custom";
  }
  return "Custom";
}

struct ReasonText {
  std::string operator()(const discovery::ReasonDisabled&) const { return "disabled by user"; }
  std::string operator()(const discovery::ReasonNoCommand&) const {
    return "no spawn command configured (seed data bug)";
  }
  std::string operator()(const discovery::ReasonBridgeMissing& r) const {
    return fmt::format("bridge `{}` not on $PATH", r.bridge);
  }
  std::string operator()(const discovery::ReasonPrimaryMissing& r) const {
    return fmt::format("CLI `{}` not on $PATH", r.binary);
  }
  std::string operator()(const discovery::ReasonCommandMissing& r) const {
    return fmt::format("`{}` not on $PATH", r.command);
  }
  std::string operator()(const discovery::ReasonManagedRuntimeUnavailable& r) const {
    return fmt::format("managed `{}` unavailable: {}", r.resource, r.detail);
  }
};

std::string last_column(const DoctorAgentRow& row, const ManagedLaunches& launches) {
  const auto& [agent, reason] = row;
  if (agent.available) {
    if (!agent.resolved_path) return "<internal>";
    if (auto it = launches.find(*agent.resolved_path); it != launches.end()) return it->second;
    return *agent.resolved_path;
  }
  if (!reason) return "unavailable (no reason recorded \xe2\x80\x94 registry bug)";
  return std::visit(ReasonText{}, reason->value);
}

void append_runtime_rows(std::string& out, std::string_view head,
                         const std::vector<runtime::node_runtime::DoctorRow>& rows) {
  if (rows.empty()) return;
  out += head;
  out += '\n';
  for (const auto& row : rows) out += fmt::format("    {:<16} {:<10} {}\n", row.name, row.source, row.detail);
}

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

namespace {
// A folder by its start (kShownPathBytes).
std::string shown_folder(const std::filesystem::path& path) {
  return common::text::truncate_utf8(common::text::utf8_lossy(path.native()), kShownPathBytes, "...");
}
}  // namespace

std::string doctor_environment_text(const std::string& path_text, const std::filesystem::path& data_dir,
                                    const std::vector<runtime::node_runtime::DoctorRow>& node_rows,
                                    const std::vector<runtime::node_runtime::DoctorRow>& acp_rows) {
  std::size_t segments = 1;
  for (const char c : path_text) segments += c == ':' ? 1 : 0;
  std::string out = "ZareDo backend doctor \xe2\x80\x94 agent CLI detection self-check\n";
  out += fmt::format("  data-dir       : {}\n", shown_folder(data_dir));
  out += fmt::format("  PATH segments  : {}\n", segments);
  out += fmt::format("  PATH length    : {}\n", path_text.size());
  append_runtime_rows(out, "  node runtime   :", node_rows);
  append_runtime_rows(out, "  managed acp    :", acp_rows);
  out += '\n';
  return out;
}

ManagedLaunches managed_launches(const std::vector<runtime::node_runtime::DoctorRow>& acp_rows) {
  ManagedLaunches out;
  for (const auto& row : acp_rows) out[row.name] = fmt::format("{}: {}", row.name, row.detail);
  return out;
}

std::string doctor_snapshot_text(const std::vector<DoctorAgentRow>& rows, const ManagedLaunches& launches) {
  std::size_t available = 0;
  for (const auto& row : rows) available += row.first.available ? 1 : 0;
  std::string out = fmt::format("Agents in catalog: {}  available: {}  unavailable: {}\n\n", rows.size(),
                                available, rows.size() - available);
  out += fmt::format("{:<32} {:<10} {:<14} {:<10} {}\n", "ID", "BACKEND", "SOURCE", "STATUS",
                     "REASON / RESOLVED");
  out += std::string(110, '-');
  out += '\n';
  for (const auto& row : rows) {
    const auto& agent = row.first;
    out += fmt::format("{:<32} {:<10} {:<14} {:<10} {}\n", agent.id, agent.backend.value_or("-"),
                       source_name(agent.agent_source), agent.available ? "available" : "missing",
                       last_column(row, launches));
  }
  if (available < rows.size()) {
    out += '\n';
    out += kTip;
  }
  return out;
}

void print_environment(const std::string& path_text, const std::filesystem::path& data_dir) {
  // Both row sets are taken before anything is printed.
  auto node_rows = runtime::node_runtime::doctor_snapshot();
  auto acp_rows = runtime::acp_tool_runtime::doctor_snapshot();
  write_out(doctor_environment_text(path_text, data_dir, node_rows, acp_rows));
}

void print_snapshot(const std::vector<DoctorAgentRow>& rows, const ManagedLaunches& launches) {
  write_out(doctor_snapshot_text(rows, launches));
}

namespace {

// The backups of the database beside it ("<name>.backup.<stamp>").
std::set<std::string> database_backups(const std::filesystem::path& path) {
  std::set<std::string> out;
  const std::string prefix = path.filename().string() + ".backup.";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.starts_with(prefix) && !name.ends_with("-wal") && !name.ends_with("-shm")) out.insert(name);
  }
  return out;
}

// Why a database file that is there cannot be opened for reading and
// writing (a permission), in the system's words; none when it can, or when
// there is none.
std::optional<std::string> unopenable(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::regular)
    return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  return std::error_code(errno, std::generic_category()).message();
}

}  // namespace

ManagedLaunches node_launches(const std::vector<runtime::node_runtime::DoctorRow>& node_rows) {
  ManagedLaunches out;
  // An agent whose command is "node", "npm" or "npx" runs the managed
  // runtime's program: its path, or what a first use downloads.
  for (const auto& row : node_rows)
    out[row.name] = row.detail.starts_with('/') ? row.detail : fmt::format("{}: {}", row.name, row.detail);
  return out;
}

asio::awaitable<std::expected<int, CliBoundaryError>> run_doctor(std::string path_text,
                                                                 std::filesystem::path data_dir) {
  print_environment(path_text, data_dir);
  const auto path = data_dir / "mirbex-backend.db";
  // What failed, for the detail line: each problem of the folder (a linked
  // database, `-wal` or legacy database, a permission) names itself.
  std::string failure;
  const auto backups_before = database_backups(path);
  auto open = [&path, &failure]() -> std::optional<db::Database> {
    if (auto copied = db::maybe_copy_legacy_database(path); !copied) {
      failure = fmt::format("stage=database.legacy_copy detail: {}", copied.error().to_string());
      return std::nullopt;
    }
    if (auto why = unopenable(path)) {
      failure = fmt::format("stage=database.open detail: Database initialization failed: {}: {}",
                            shown_folder(path), *why);
      return std::nullopt;
    }
    auto database = db::init_database_staged(path);
    if (!database) {
      failure =
          fmt::format("stage={} detail: {}", database.error().stage, database.error().error.to_string());
      return std::nullopt;
    }
    return std::move(*database);
  };
  auto database = co_await common::async::run_blocking(open);
  if (!database) {
    // The causes quote the folder whole: the line holds their start.
    write_err(fmt::format("doctor {}\n", common::text::truncate_utf8(common::text::utf8_lossy(failure),
                                                                     kShownDetailBytes, "...")));
    co_return std::unexpected(CliBoundaryError(CliBoundaryCode::CliDoctorDatabaseFailed, "doctor",
                                               "doctor failed to open the application database"));
  }
  // A file that was not a usable database has been moved aside and a new
  // one made: said, not passed over.
  for (const auto& backup : database_backups(path)) {
    if (!backups_before.contains(backup))
      write_out(
          fmt::format("Database: {} could not be used as a SQLite database; it was moved aside to {} "
                      "and a new, empty one was made.\n\n",
                      shown_folder(path), shown_folder(data_dir / backup)));
  }
  // Read, never created: an absent or unreadable key leaves the repository
  // without one, and the rows it cannot open read as they would then.
  const db::OptionalDataKey key = read_data_key(data_dir);
  const auto executor = co_await asio::this_coro::executor;
  auto registry = ai_agent::AgentRegistry::create(
      executor, std::make_shared<db::SqliteAgentMetadataRepository>(*database, key));
  std::expected<void, ai_agent::AgentError> hydrated;
  hydrated = co_await registry->hydrate();
  std::expected<int, CliBoundaryError> outcome = 0;
  if (!hydrated) {
    // The cause goes beside the report, as the database's does: a catalogue
    // that cannot be read says why ("no such column", a locked file).
    write_err(fmt::format("doctor stage=registry.hydrate detail: {}\n",
                          common::text::utf8_lossy(hydrated.error().to_string())));
    outcome = std::unexpected(CliBoundaryError(CliBoundaryCode::CliDoctorRegistryHydrateFailed, "doctor",
                                               "doctor failed to hydrate the agent registry"));
  } else {
    auto launches = managed_launches(runtime::acp_tool_runtime::doctor_snapshot());
    launches.merge(node_launches(runtime::node_runtime::doctor_snapshot()));
    print_snapshot(registry->diagnostic_snapshot(), launches);
  }
  registry.reset();
  auto close = [&database] { database->close(); };
  co_await common::async::run_blocking(close);
  co_return outcome;
}

}  // namespace mirbex::app
