// The doctor: its report text, and the subcommand as support runs it from a
// shell, on a fresh and a used data folder, beside a running server, and on a
// database that cannot be opened.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "commands/cmd_doctor.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace mirbex::app {
namespace {

namespace fs = std::filesystem;
namespace discovery = api_types::agent_discovery;
using testing::Child;
using namespace std::chrono_literals;

ai_agent::AgentMetadata agent(std::string id, std::optional<std::string> backend,
                              discovery::AgentSource source, bool available,
                              std::optional<std::string> resolved = std::nullopt) {
  ai_agent::AgentMetadata a;
  a.id = std::move(id);
  a.name = a.id;
  a.backend = std::move(backend);
  a.agent_source = source;
  a.available = available;
  a.resolved_path = std::move(resolved);
  return a;
}

ai_agent::UnavailableReason why(discovery::AgentUnavailableReason value) { return {std::move(value)}; }

TEST(DoctorText, TheTableHasItsWidthsItsReasonsAndTheTipWhenAnAgentIsMissing) {
  using S = discovery::AgentSource;
  const std::vector<DoctorAgentRow> rows = {
      {agent("engine", std::nullopt, S::Internal, true), std::nullopt},
      {agent("claude", "claude", S::Builtin, true, "/usr/bin/claude"), std::nullopt},
      {agent("an-identifier-longer-than-thirty-two", "qwen", S::Extension, false),
       why(discovery::ReasonDisabled{})},
      {agent("seed", "x", S::Builtin, false), why(discovery::ReasonNoCommand{})},
      {agent("bridge", "codex", S::Builtin, false), why(discovery::ReasonBridgeMissing{"codex-acp"})},
      {agent("primary", "codex", S::Builtin, false), why(discovery::ReasonPrimaryMissing{"codex"})},
      {agent("custom", std::nullopt, S::Custom, false), why(discovery::ReasonCommandMissing{"my-agent"})},
      {agent("managed", "claude", S::Builtin, false),
       why(discovery::ReasonManagedRuntimeUnavailable{"node", "unsupported platform"})},
      {agent("lost", "goose", S::Builtin, false), std::nullopt},
  };
  const std::string expected =
      "Agents in catalog: 9  available: 2  unavailable: 7\n"
      "\n"
      "ID                               BACKEND    SOURCE         STATUS     REASON / RESOLVED\n" +
      std::string(110, '-') +
      "\n"
      "engine                           -          Internal       available  <internal>\n"
      "claude                           claude     Builtin        available  /usr/bin/claude\n"
      "an-identifier-longer-than-thirty-two qwen       Extension      missing    disabled by user\n"
      "seed                             x          Builtin        missing    no spawn command configured "
      "(seed "
      "data bug)\n"
      "bridge                           codex      Builtin        missing    bridge `codex-acp` not on "
      "$PATH\n"
      "primary                          codex      Builtin        missing    CLI `codex` not on $PATH\n"
      "custom                           -          Custom         missing    `my-agent` not on $PATH\n"
      "managed                          claude     Builtin        missing    managed `node` unavailable: "
      "unsupported platform\n"
      "lost                             goose      Builtin        missing    unavailable (no reason recorded "
      "\xe2\x80\x94 registry bug)\n"
      "\n"
      "Tip: rows marked `missing` could not resolve their CLI on $PATH from this shell.\n"
      "     If a CLI is installed but missing here, the Electron app may inherit a different PATH "
      "\xe2\x80\x94\n"
      "     reproduce by launching the app from this same shell or check launchctl/setenv setup.\n";
  EXPECT_EQ(doctor_snapshot_text(rows), expected);
}

TEST(DoctorText, NoTipWhenEveryAgentIsAvailableAndAnEmptyCatalogue) {
  const std::string head =
      "\nID                               BACKEND    SOURCE         STATUS     REASON / RESOLVED\n" +
      std::string(110, '-') + "\n";
  EXPECT_EQ(doctor_snapshot_text({}), "Agents in catalog: 0  available: 0  unavailable: 0\n" + head);
  EXPECT_EQ(doctor_snapshot_text(
                {{agent("e", std::nullopt, discovery::AgentSource::Internal, true), std::nullopt}}),
            "Agents in catalog: 1  available: 1  unavailable: 0\n" + head +
                "e                                -          Internal       available  <internal>\n");
}

TEST(DoctorText, TheEnvironmentCountsPathSegmentsAndPrintsRuntimeRows) {
  struct Case {
    std::string path;
    std::size_t segments;
  };
  const Case cases[] = {{"", 1}, {"/bin", 1}, {"/bin:/usr/bin", 2}, {"a::b:", 4}, {":", 2}};
  for (const auto& c : cases) {
    const std::string text = doctor_environment_text(c.path, "data", {}, {});
    EXPECT_EQ(text,
              "ZareDo backend doctor \xe2\x80\x94 agent CLI detection self-check\n"
              "  data-dir       : data\n"
              "  PATH segments  : " +
                  std::to_string(c.segments) + "\n  PATH length    : " + std::to_string(c.path.size()) +
                  "\n\n")
        << c.path;
  }
  // A folder from the command line is shown by its start.
  const std::string long_folder = "/" + std::string(100'000, 'd');
  EXPECT_EQ(doctor_environment_text("", long_folder, {}, {}),
            "ZareDo backend doctor \xe2\x80\x94 agent CLI detection self-check\n"
            "  data-dir       : " +
                long_folder.substr(0, 512) +
                "...\n"
                "  PATH segments  : 1\n  PATH length    : 0\n\n");
  const std::vector<runtime::node_runtime::DoctorRow> node = {{"node", "bundled", "/b/node"}};
  const std::vector<runtime::node_runtime::DoctorRow> acp = {
      {"claude-agent-acp-with-a-long-name", "managed", "not installed"}};
  EXPECT_EQ(doctor_environment_text("/x", "/d", node, acp),
            "ZareDo backend doctor \xe2\x80\x94 agent CLI detection self-check\n"
            "  data-dir       : /d\n"
            "  PATH segments  : 1\n"
            "  PATH length    : 2\n"
            "  node runtime   :\n"
            "    node             bundled    /b/node\n"
            "  managed acp    :\n"
            "    claude-agent-acp-with-a-long-name managed    not installed\n"
            "\n");
  EXPECT_EQ(doctor_environment_text("/x", "/d", {}, acp).find("node runtime"), std::string::npos);
}

struct DoctorRun {
  int status = -1;
  std::string out;
  std::string err;
};

DoctorRun run_doctor_child(const fs::path& data, const std::string& path, std::vector<std::string> env = {}) {
  env.push_back("PATH=" + path);
  Child child({"--data-dir", data.string(), "doctor"}, env);
  DoctorRun run;
  run.out = child.read_all_stdout();
  run.err = child.read_all_stderr();
  run.status = child.wait_exit(60s);
  return run;
}

std::string row_of(const std::string& out, const std::string& backend) {
  std::size_t at = 0;
  while ((at = out.find('\n', at)) != std::string::npos) {
    ++at;
    const auto end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    if (line.size() > 33 && line.substr(33, backend.size() + 1) == backend + " ") return line;
  }
  return {};
}

// A fresh folder gets its database made and the seeded catalogue; a CLI put
// on PATH shows as available with where it was found; the doctor runs beside
// a server that holds the data folder; the folder's data key stays as it is.
TEST(DoctorProcess, FreshAndUsedFoldersBesideARunningServer) {
  const mirbex::common::testing::TempDir tmp("mirbex-doctor");
  const auto data = tmp.path / "data";
  const auto bin = tmp.path / "bin";
  fs::create_directories(bin);
  const std::string path = bin.string() + ":/usr/bin:/bin";

  auto fresh = run_doctor_child(data, path);
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.err, "");
  // PATH as the server would enrich it: what the test gave comes first.
  EXPECT_TRUE(
      fresh.out.starts_with("ZareDo backend doctor \xe2\x80\x94 agent CLI detection self-check\n"
                            "  data-dir       : " +
                            data.string() + "\n  PATH segments  : "))
      << fresh.out;
  EXPECT_TRUE(fs::exists(data / "mirbex-backend.db"));
  EXPECT_NE(fresh.out.find("\nAgents in catalog: "), std::string::npos) << fresh.out;
  EXPECT_NE(row_of(fresh.out, "codex").find("missing    CLI `codex` not on $PATH"), std::string::npos)
      << fresh.out;
  EXPECT_NE(fresh.out.find("\nTip: rows marked `missing`"), std::string::npos);

  // Used: a server runs on the folder (and holds its lock) while the doctor
  // looks, and a codex CLI is now on PATH.
  Child server({"--port", "0", "--data-dir", data.string()});
  ASSERT_TRUE(server.read_line_starting("MIRBEX_CORE_LISTENING").has_value());
  {
    std::ofstream(bin / "codex") << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin / "codex", fs::perms::owner_all);
  }
  auto used = run_doctor_child(data, path);
  ASSERT_EQ(used.status, 0) << used.err;
  const auto codex = row_of(used.out, "codex");
  EXPECT_NE(codex.find("available  "), std::string::npos) << used.out;
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(60s), 0);
}

// A database that cannot be opened fails after the environment, and the
// line before the report says what is wrong, each problem in its own words:
// a link as the database, as its write-ahead log or as the legacy database,
// a folder in the database's place, and (not as root, who passes every
// permission check) a folder the user may not enter.
TEST(DoctorProcess, ADatabaseThatCannotBeOpenedSaysWhyAfterTheEnvironment) {
  struct Case {
    const char* what;
    std::string detail;  // after "doctor stage="
  };
  const mirbex::common::testing::TempDir tmp("mirbex-doctor");
  const auto victim = tmp.path / "victim.db";
  std::ofstream(victim) << "";
  std::vector<Case> cases = {
      {"linked database",
       "database.open detail: Database initialization failed: @/mirbex-backend.db: it is a "
       "symbolic link; the backend never opens a file of its data folder through a link"},
      {"linked wal",
       "database.open detail: Database initialization failed: @/mirbex-backend.db-wal: it is a "
       "symbolic link; the backend never opens a file of its data folder through a link"},
      {"linked legacy database",
       "database.legacy_copy detail: Database initialization failed: Failed to copy legacy database: "
       "@/zaredo.db: it is a symbolic link; the backend never opens a file of its data folder through a "
       "link"},
      {"a folder in the database's place", "database.open detail: "},
  };
  if (::geteuid() != 0)
    cases.push_back({"no permission",
                     "database.open detail: Database initialization failed: "
                     "@/mirbex-backend.db: Permission denied"});
  std::set<std::string> details;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto data = tmp.path / (std::string("data-") + std::to_string(details.size()));
    fs::create_directories(data);
    const std::string what = c.what;
    if (what == "linked database") fs::create_symlink(victim, data / "mirbex-backend.db");
    if (what == "linked wal") fs::create_symlink(victim, data / "mirbex-backend.db-wal");
    if (what == "linked legacy database") fs::create_symlink(victim, data / "zaredo.db");
    if (what == "a folder in the database's place")
      fs::create_directories(data / "mirbex-backend.db" / "in-the-way");
    if (what == "no permission") fs::permissions(data, fs::perms::none);
    auto run = run_doctor_child(data, "/usr/bin:/bin");
    if (what == "no permission") fs::permissions(data, fs::perms::owner_all);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.starts_with("ZareDo backend doctor")) << run.out;
    EXPECT_EQ(run.out.find("Agents in catalog"), std::string::npos) << run.out;
    std::string expected = "doctor stage=" + c.detail;
    for (auto at = expected.find('@'); at != std::string::npos; at = expected.find('@'))
      expected.replace(at, 1, data.string());
    const auto line_end = run.err.find('\n');
    ASSERT_NE(line_end, std::string::npos) << run.err;
    const std::string detail = run.err.substr(0, line_end);
    EXPECT_TRUE(detail.starts_with(expected)) << detail;
    EXPECT_EQ(
        run.err.substr(line_end + 1),
        "CLI_DOCTOR_DATABASE_FAILED subcommand=doctor: doctor failed to open the application database\n");
    EXPECT_TRUE(details.insert(detail).second) << "told apart from the others: " << detail;
    EXPECT_EQ(fs::file_size(victim), 0u);
  }
}

// An available agent that launches through a managed ACP tool shows that
// tool's launch, where it is or is expected, not only the tool's name.
TEST(DoctorText, AnAgentOnAManagedToolShowsTheToolsLaunch) {
  using S = discovery::AgentSource;
  const auto launches =
      managed_launches({{"codex-acp", "managed", "/r/codex-acp/2.1.1/linux-x64/dist/index.js"},
                        {"claude-agent-acp", "managed", "not installed (expected under /r/c)"}});
  const std::string text =
      doctor_snapshot_text({{agent("codex", "codex", S::Builtin, true, "codex-acp"), std::nullopt},
                            {agent("claude", "claude", S::Builtin, true, "claude-agent-acp"), std::nullopt},
                            {agent("mine", std::nullopt, S::Custom, true, "/usr/bin/python3"), std::nullopt}},
                           launches);
  EXPECT_NE(text.find("available  codex-acp: /r/codex-acp/2.1.1/linux-x64/dist/index.js\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("available  claude-agent-acp: not installed (expected under /r/c)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("available  /usr/bin/python3\n"), std::string::npos) << text;
}

// An agent whose command is "node" runs the managed Node.js: the doctor
// shows that program's path once it is installed, and what a first use
// downloads before, never the bare command.
TEST(DoctorText, AnAgentOnNodeShowsTheManagedRuntimeThatRunsIt) {
  using S = discovery::AgentSource;
  const std::vector<DoctorAgentRow> rows = {
      {agent("mine", std::nullopt, S::Custom, true, "node"), std::nullopt}};
  const auto installed =
      node_launches({{"node", "managed", "/d/runtime/node/node-v24.11.0-linux-x64/bin/node"},
                     {"npm", "managed", "/d/runtime/node/node-v24.11.0-linux-x64/bin/npm"}});
  auto text = doctor_snapshot_text(rows, installed);
  EXPECT_NE(text.find("available  /d/runtime/node/node-v24.11.0-linux-x64/bin/node\n"), std::string::npos)
      << text;
  const auto not_yet = node_launches({{"node", "managed", "managed node runtime supported (linux-x64)"}});
  text = doctor_snapshot_text(rows, not_yet);
  EXPECT_NE(text.find("available  node: managed node runtime supported (linux-x64)\n"), std::string::npos)
      << text;
}

// A file in the database's place that is not a SQLite database is moved
// aside by the start-up's recovery, and the doctor says so with where it
// went; the report goes on with the new database.
TEST(DoctorProcess, ADatabaseMovedAsideIsSaid) {
  const mirbex::common::testing::TempDir tmp("mirbex-doctor");
  const auto data = tmp.path / "data";
  fs::create_directories(data);
  std::ofstream(data / "mirbex-backend.db") << std::string(4096, 'x');
  auto run = run_doctor_child(data, "/usr/bin:/bin");
  ASSERT_EQ(run.status, 0) << run.err;
  std::string backup;
  for (const auto& entry : fs::directory_iterator(data)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("mirbex-backend.db.backup.") && !name.ends_with("-wal") && !name.ends_with("-shm"))
      backup = name;
  }
  ASSERT_FALSE(backup.empty());
  EXPECT_NE(run.out.find("\nDatabase: " + (data / "mirbex-backend.db").string() +
                         " could not be used as a SQLite database; it was moved aside to " +
                         (data / backup).string() + " and a new, empty one was made.\n\nAgents in catalog: "),
            std::string::npos)
      << run.out;
}

// A Node.js publisher address that every install refuses (plain http, in
// either variable) is said to be refused, and why, in the runtime rows; an
// https one is the supported download.
TEST(DoctorProcess, ARefusedNodeJsAddressIsSaidWithWhy) {
  const mirbex::common::testing::TempDir tmp("mirbex-doctor");
  struct Case {
    std::string variable, value, detail;
  };
  const std::string refused = "managed node runtime download refused: ";
  const std::string why = " (only https addresses are used; set an https address or unset it)";
  const Case cases[] = {
      {"MIRBEX_NODE_DIST_BASE", "http://127.0.0.1:9",
       refused + "MIRBEX_NODE_DIST_BASE is not an https address: http://127.0.0.1:9" + why},
      {"MIRBEX_NODE_MIRROR_BASE", "ftp://mirror.example/node",
       refused + "MIRBEX_NODE_MIRROR_BASE is not an https address: ftp://mirror.example/node" + why},
      {"MIRBEX_NODE_DIST_BASE", "https://127.0.0.1:9", "managed node runtime supported (linux-x64)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    auto run = run_doctor_child(tmp.path / ("data-" + std::to_string(n++)), "/usr/bin:/bin",
                                {c.variable + "=" + c.value});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string tool : {"node", "npm", "npx"}) {
      std::string row = "    " + tool;
      row.resize(4 + 16, ' ');
      EXPECT_NE(run.out.find("\n" + row + " managed    " + c.detail + "\n"), std::string::npos) << run.out;
    }
  }
}

// A catalogue that cannot be read fails the doctor with its cause on the
// line before the report (here a column the catalogue's rows need is gone).
TEST(DoctorProcess, ACatalogueThatCannotBeReadSaysWhy) {
  const mirbex::common::testing::TempDir tmp("mirbex-doctor");
  const auto data = tmp.path / "data";
  ASSERT_EQ(run_doctor_child(data, "/usr/bin:/bin").status, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data / "mirbex-backend.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "ALTER TABLE agent_metadata DROP COLUMN description", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  auto run = run_doctor_child(data, "/usr/bin:/bin");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with("ZareDo backend doctor")) << run.out;
  EXPECT_EQ(run.out.find("Agents in catalog"), std::string::npos) << run.out;
  const std::string detail = "doctor stage=registry.hydrate detail: Internal error: load agent_metadata: ";
  EXPECT_TRUE(run.err.starts_with(detail)) << run.err;
  EXPECT_NE(run.err.find("description"), std::string::npos) << run.err;
  EXPECT_TRUE(
      run.err.ends_with("\nCLI_DOCTOR_REGISTRY_HYDRATE_FAILED subcommand=doctor: doctor failed to hydrate "
                        "the agent registry\n"))
      << run.err;
}

}  // namespace
}  // namespace mirbex::app
