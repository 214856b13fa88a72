// The doctor as support runs it from a shell: the whole report, word for
// word with the test's folders masked, on a fresh data folder and on one a
// server has used (a CLI put on PATH, an ACP agent of the user's, a built-in
// switched off), while that server runs and after it has stopped. The
// server keeps serving while the doctor reads its folder, and the report
// is the same whether it runs or not.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "conversation_e2e.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace subcommand_road_doctor_tests {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;
using mirbex::app::testing::Child;

struct Report {
  int status = -1;
  std::string out;
  std::string err;
};

// Every occurrence of `from` in `text` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The environment of a shell of the test's own: a home, caches and a PATH
// of its folders and the system's, nothing of the runner's bundle.
std::vector<std::string> shell_env(const fs::path& root) {
  return {"HOME=" + (root / "home").string(), "XDG_CACHE_HOME=" + (root / "cache").string(),
          "PATH=" + (root / "bin").string() + ":/usr/bin:/bin", "MIRBEX_BUNDLED_MANAGED_RESOURCES",
          "MIRBEX_BUN_PATH"};
}

Report run_doctor(const fs::path& root, const fs::path& data) {
  Child child({"--data-dir", data.string(), "doctor"}, shell_env(root));
  Report report;
  report.out = child.read_all_stdout();
  report.err = child.read_all_stderr();
  report.status = child.wait_exit(60s);
  return report;
}

const std::string kBanner = "ZareDo backend doctor \xe2\x80\x94 agent CLI detection self-check\n";
const std::string kSupported = "managed node runtime supported (linux-x64)";

// The head of the report up to the agents, for PATH "<ROOT>/bin:/usr/bin:/bin".
std::string environment_part(const fs::path& root) {
  const std::string path = (root / "bin").string() + ":/usr/bin:/bin";
  const std::string tools = "<ROOT>/server/data/runtime/managed-tools/acp/";
  return kBanner + "  data-dir       : <ROOT>/server/data\n  PATH segments  : 3\n  PATH length    : " +
         std::to_string(path.size()) +
         "\n"
         "  node runtime   :\n"
         "    node             managed    " +
         kSupported +
         "\n"
         "    npm              managed    " +
         kSupported +
         "\n"
         "    npx              managed    " +
         kSupported +
         "\n"
         "  managed acp    :\n"
         "    codex-acp        managed    not installed (expected under " +
         tools +
         "codex-acp/2.1.1/linux-x64)\n"
         "    claude-agent-acp managed    not installed (expected under " +
         tools + "claude-agent-acp/0.86.0/linux-x64)\n\n";
}

const std::string kTableHead =
    "ID                               BACKEND    SOURCE         STATUS     REASON / RESOLVED\n" +
    std::string(110, '-') + "\n";

const std::string kTip =
    "\n"
    "Tip: rows marked `missing` could not resolve their CLI on $PATH from this shell.\n"
    "     If a CLI is installed but missing here, the Electron app may inherit a different PATH "
    "\xe2\x80\x94\n"
    "     reproduce by launching the app from this same shell or check launchctl/setenv setup.\n";

// The seeded catalogue's rows after the engine's and Claude's, as a fresh
// folder shows them with none of their CLIs on PATH; `codex` and `gemini`
// are the rows of those two.
std::string seeded_rows(const std::string& codex, const std::string& gemini) {
  return codex + gemini +
         "eb895030                         auggie     Builtin        missing    `auggie` not on $PATH\n"
         "8b20fd41                         codebuddy  Builtin        missing    CLI `codebuddy` not on "
         "$PATH\n"
         "3cd9d436                         copilot    Builtin        missing    `copilot` not on $PATH\n"
         "a0dfb1ec                         cursor     Builtin        missing    `cursor-agent` not on $PATH\n"
         "da386544                         droid      Builtin        missing    `droid` not on $PATH\n"
         "600c6601                         goose      Builtin        missing    `goose` not on $PATH\n"
         "55f3ed1c                         hermes     Builtin        missing    `hermes` not on $PATH\n"
         "e241c49c                         kimi       Builtin        missing    `kimi` not on $PATH\n"
         "e044000d                         kiro       Builtin        missing    `kiro-cli-chat` not on "
         "$PATH\n"
         "53861a53                         opencode   Builtin        missing    `opencode` not on $PATH\n"
         "1e4afc51                         qoder      Builtin        missing    `qodercli` not on $PATH\n"
         "26a946ed                         qwen       Builtin        missing    `qwen` not on $PATH\n"
         "346b0041                         snow       Builtin        missing    `snow` not on $PATH\n"
         "65d0f5b2                         vibe       Builtin        missing    `vibe-acp` not on $PATH\n"
         "b7e8a9c4                         openclaw   Builtin        missing    `openclaw` not on $PATH\n"
         "f9f61666                         -          Builtin        missing    `openclaw` not on $PATH\n"
         "fb1083a5                         -          Builtin        missing    `nanobot` not on $PATH\n";
}

const std::string kEngine =
    "632f31d2                         -          Internal       available  <internal>\n";
const std::string kClaude =
    "2d23ff1c                         claude     Builtin        missing    CLI `claude` not on $PATH\n";
const std::string kCodexMissing =
    "8e1acf31                         codex      Builtin        missing    CLI `codex` not on $PATH\n";
const std::string kGeminiMissing =
    "cc126dd5                         gemini     Builtin        missing    `gemini` not on $PATH\n";

void write_script(const fs::path& path) {
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  fs::permissions(path, fs::perms::owner_all);
}

TEST(SubcommandRoadDoctor, TheWholeReportOnAFreshAndAUsedFolderWithAndWithoutTheServer) {
  const mirbex::common::testing::TempDir tmp("mirbex-doctor-road");
  const fs::path& root = tmp.path;
  fs::create_directories(root / "bin");
  fs::create_directories(root / "home");
  const fs::path data = root / "server" / "data";
  auto mask = [&](const std::string& text) { return replaced(text, root.string(), "<ROOT>"); };

  // Fresh: the doctor makes and migrates the database, and the seeded
  // catalogue has only the engine available.
  const auto fresh = run_doctor(root, data);
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.err, "");
  EXPECT_EQ(mask(fresh.out), environment_part(root) +
                                 "Agents in catalog: 21  available: 1  unavailable: 20\n\n" + kTableHead +
                                 kEngine + kClaude + seeded_rows(kCodexMissing, kGeminiMissing) + kTip);

  // Used: a server runs on the folder; the user adds an agent of their own
  // and switches Gemini off; a Codex CLI appears on PATH.
  CoreServer server{root / "server", shell_env(root)};
  ASSERT_NO_FATAL_FAILURE(server.start());
  write_script(root / "bin" / "codex");
  const Json agent = {
      {"name", "Mine"},
      {"command", "/usr/bin/python3"},
      {"args", Json::array({MIRBEX_E2E_FIXTURES "/deaf_acp_agent.py", (root / "deaf.pid").string()})},
      {"env", Json::array()}};
  const auto made = server.send(RequestBuilder::post("/api/agents/custom").json(agent.dump()));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string custom_id = json_of(made.body)["data"].value("id", "");
  ASSERT_FALSE(custom_id.empty()) << made.body;
  const auto off =
      server.send(RequestBuilder::patch("/api/agents/cc126dd5/enabled").json(R"({"enabled":false})"));
  ASSERT_EQ(off.status, 200) << off.body;

  // The agent of the user's sorts after the engine; its id is its own.
  // Codex, its CLI found, launches through its managed bridge tool, which
  // is fetched when first used.
  std::string mine = custom_id;
  mine.resize(std::max<std::size_t>(mine.size(), 32), ' ');
  mine += " -          Custom         available  /usr/bin/python3\n";
  const std::string used =
      environment_part(root) + "Agents in catalog: 22  available: 3  unavailable: 19\n\n" + kTableHead +
      kEngine + mine + kClaude +
      seeded_rows(
          "8e1acf31                         codex      Builtin        available  codex-acp: not installed "
          "(expected under <ROOT>/server/data/runtime/managed-tools/acp/codex-acp/2.1.1/linux-x64)\n",
          "cc126dd5                         gemini     Builtin        missing    disabled by user\n") +
      kTip;

  const auto beside = run_doctor(root, data);
  ASSERT_EQ(beside.status, 0) << beside.err;
  EXPECT_EQ(beside.err, "");
  EXPECT_EQ(mask(beside.out), used);
  // The doctor took no lock and changed nothing the server serves.
  const auto listed = server.send(RequestBuilder::get("/api/agents"));
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find(custom_id), std::string::npos);

  server.stop();
  const auto after = run_doctor(root, data);
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(mask(after.out), used);
}

// Run from another folder, the doctor reads the data folder it is given,
// before or after its name, as the server would take it, and makes nothing
// in the folder it runs in; without one it takes the server's default,
// "data" in that folder. A folder named relatively is the one in the folder
// it runs in, shown and used absolute (the managed tools' rows included).
TEST(SubcommandRoadDoctor, TheDataFolderIsTheServersWhereverItRuns) {
  const mirbex::common::testing::TempDir tmp("mirbex-doctor-data");
  const fs::path& root = tmp.path;
  fs::create_directories(root / "bin");
  fs::create_directories(root / "home");
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path data = root / "server" / "data";
  struct Case {
    std::vector<std::string> args;
    fs::path expected;
  };
  const Case cases[] = {
      {{"--data-dir", data.string(), "doctor"}, data},
      {{"doctor", "--data-dir", data.string()}, data},
      {{"doctor"}, elsewhere / "data"},
      {{"--data-dir", "my-data", "doctor"}, elsewhere / "my-data"},
      {{"doctor", "--data-dir", "./nested/../my-data"}, elsewhere / "nested" / ".." / "my-data"},
  };
  for (const auto& c : cases) {
    fs::remove_all(data);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere / "nested");
    Child child(c.args, shell_env(root), elsewhere);
    const std::string out = child.read_all_stdout();
    const std::string err = child.read_all_stderr();
    ASSERT_EQ(child.wait_exit(60s), 0) << err;
    EXPECT_NE(out.find("  data-dir       : " + c.expected.string() + "\n"), std::string::npos) << out;
    EXPECT_NE(
        out.find("    codex-acp        managed    not installed (expected under " +
                 (c.expected / "runtime" / "managed-tools" / "acp" / "codex-acp" / "2.1.1" / "linux-x64")
                     .string() +
                 ")\n"),
        std::string::npos)
        << out;
    EXPECT_TRUE(fs::is_regular_file(c.expected / "mirbex-backend.db")) << c.args.back();
    std::vector<fs::path> made;
    for (const auto& entry : fs::directory_iterator(elsewhere)) {
      if (entry.path().filename() != "nested") made.push_back(entry.path());
    }
    const fs::path in_elsewhere = elsewhere / c.expected.filename();
    EXPECT_EQ(made, c.expected == data ? std::vector<fs::path>{} : std::vector<fs::path>{in_elsewhere});
  }
}

}  // namespace subcommand_road_doctor_tests
