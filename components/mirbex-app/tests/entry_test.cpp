// The process entry's pieces: the command line, the secrets taken from the
// environment, the report lines, the log filters and the environment values.

#include <gtest/gtest.h>
#include <spdlog/common.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bootstrap/environment.hpp"
#include "bootstrap/log_filter.hpp"
#include "bootstrap/process_report.hpp"
#include "bootstrap/tracing_init.hpp"
#include "commands/cli.hpp"
#include "config/app_config.hpp"
#include "mirbex/common/testing/scoped_env.hpp"

using namespace mirbex::app;

namespace entry_test {

std::variant<Cli, int> parse_args(std::vector<std::string> args) {
  args.insert(args.begin(), "mirbex-core");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return parse_cli(static_cast<int>(argv.size()), argv.data());
}

}  // namespace entry_test

TEST(CommandLine, DefaultsAndValues) {
  auto parsed = entry_test::parse_args({});
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
  const auto& cli = std::get<Cli>(parsed);
  EXPECT_EQ(cli.host, "127.0.0.1");
  EXPECT_EQ(cli.port, 25808);
  EXPECT_EQ(cli.data_dir, "data");
  EXPECT_EQ(cli.app_version, "0.1.49");
  EXPECT_FALSE(cli.parent_pid || cli.work_dir || cli.log_dir || cli.log_level || cli.command || cli.local);
  EXPECT_EQ(cli.managed_resources_mode, ManagedResourcesMode::Download);

  auto full = entry_test::parse_args({"--port=0", "--data-dir", "d", "--parent-pid", "4294967295", "--local",
                                      "--log-level", "info,mirbex_mcp=trace", "--managed-resources-mode",
                                      "bundled", "--work-dir", "w", "doctor"});
  ASSERT_TRUE(std::holds_alternative<Cli>(full));
  const auto& f = std::get<Cli>(full);
  EXPECT_EQ(f.port, 0);
  EXPECT_EQ(f.parent_pid, 4294967295u);
  EXPECT_TRUE(f.local);
  EXPECT_EQ(f.log_level, "info,mirbex_mcp=trace");
  EXPECT_EQ(f.managed_resources_mode, ManagedResourcesMode::Bundled);
  EXPECT_EQ(f.work_dir, std::filesystem::path("w"));
  ASSERT_TRUE(f.command);
  EXPECT_EQ(subcommand_name(*f.command), "doctor");

  auto prepare = entry_test::parse_args({"prepare-managed-resources", "--bundle-out", "out"});
  ASSERT_TRUE(std::holds_alternative<Cli>(prepare));
  EXPECT_EQ(std::get<PrepareManagedResourcesArgs>(*std::get<Cli>(prepare).command).bundle_out, "out");

  // The doctor and the bundle command take the server's data folder (and the
  // resources mode) before or after their name.
  const std::vector<std::vector<std::string>> data_dirs = {
      {"--data-dir", "d", "doctor"},
      {"doctor", "--data-dir", "d"},
      {"prepare-managed-resources", "--data-dir", "d", "--bundle-out", "out"},
      {"prepare-managed-resources", "--bundle-out", "out", "--data-dir=d", "--managed-resources-mode",
       "bundled"},
  };
  for (const auto& args : data_dirs) {
    auto given = entry_test::parse_args(args);
    ASSERT_TRUE(std::holds_alternative<Cli>(given)) << args.front();
    EXPECT_EQ(std::get<Cli>(given).data_dir, "d") << args.front();
    ASSERT_TRUE(std::get<Cli>(given).command) << args.front();
  }
}

TEST(CommandLine, HelpAndVersionExitWithZero) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-V"}, {"help"}, {"help", "doctor"}}) {
    auto parsed = entry_test::parse_args(args);
    ASSERT_TRUE(std::holds_alternative<int>(parsed)) << args.back();
    EXPECT_EQ(std::get<int>(parsed), 0) << args.back();
  }
}

TEST(CommandLine, MalformedLinesExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "65536"},
      {"--port", "-1"},
      {"--managed-resources-mode", "Bundled"},
      {"prepare-managed-resources"},
      {"--log-level"},
      {"--no-such-option"},
      {"--parent-pid", "4294967296"},
      // The server's options go before the subcommand, except where the
      // doctor and the bundle command take them after their name as well.
      {"mcp-bridge", "--data-dir", "x"},
      {"mcp-team-stdio", "--managed-resources-mode", "bundled"},
      {"no-such-subcommand"},
      {"help", "no-such-subcommand"},
  };
  for (const auto& args : cases) {
    auto parsed = entry_test::parse_args(args);
    ASSERT_TRUE(std::holds_alternative<int>(parsed)) << args.front();
    EXPECT_EQ(std::get<int>(parsed), 2) << args.front();
  }
}

TEST(EnvironmentSecrets, TakenAndRemovedInEveryCase) {
  struct Case {
    const char* value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"relay.example:443", "relay.example:443"},
      {"  spaced  ", "  spaced  "},
      {"", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    ::setenv("MIRBEX_TUNNEL_ADMIN_TOKEN", c.value, 1);
    EXPECT_EQ(take_env_secret("MIRBEX_TUNNEL_ADMIN_TOKEN"), c.expected);
    EXPECT_EQ(std::getenv("MIRBEX_TUNNEL_ADMIN_TOKEN"), nullptr);
  }
  EXPECT_EQ(take_env_secret("MIRBEX_TUNNEL_ADMIN_TOKEN"), std::nullopt);
}

TEST(EnvironmentSecrets, WorkFolderFallsBackToTheVariableThenTheDataFolder) {
  ::setenv("MIRBEX_WORK_DIR", "", 1);
  EXPECT_EQ(resolve_work_dir(std::nullopt, "d"), std::filesystem::path("d"));
  ::setenv("MIRBEX_WORK_DIR", "/w", 1);
  EXPECT_EQ(resolve_work_dir(std::nullopt, "d"), std::filesystem::path("/w"));
  EXPECT_EQ(resolve_work_dir(std::filesystem::path("o"), "d"), std::filesystem::path("o"));
  ::unsetenv("MIRBEX_WORK_DIR");
}

// Every folder of the command line and of the environment is absolute once
// the entry has run: a child started in another folder must find it.
TEST(EntryPaths, FoldersOfTheCommandLineAndTheEnvironmentBecomeAbsolute) {
  const std::filesystem::path here = std::filesystem::current_path();
  struct Case {
    std::string given;
    std::filesystem::path expected;
  };
  const std::vector<Case> cases = {
      {"my-data", here / "my-data"},
      {"./my-data", here / "my-data"},
      {"a/./b", here / "a" / "b"},
      // ".." stays: a link before it decides where it leads.
      {"../x", here / ".." / "x"},
      {"my-bundle/", here / "my-bundle" / ""},
      {"/abs/data", "/abs/data"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_path(c.given), c.expected) << c.given;

  auto parsed = entry_test::parse_args({"--data-dir", "my-data", "--work-dir", "w", "--log-dir", "l",
                                        "prepare-managed-resources", "--bundle-out", "my-bundle"});
  auto& cli = std::get<Cli>(parsed);
  make_cli_paths_absolute(cli);
  EXPECT_EQ(cli.data_dir, here / "my-data");
  EXPECT_EQ(cli.work_dir, here / "w");
  EXPECT_EQ(cli.log_dir, here / "l");
  EXPECT_EQ(std::get<PrepareManagedResourcesArgs>(*cli.command).bundle_out, here / "my-bundle");

  mirbex::common::testing::ScopedEnv env;
  struct Variable {
    std::string name, given, expected;
  };
  const std::vector<Variable> variables = {
      {"MIRBEX_WORK_DIR", "work", (here / "work").string()},
      {"MIRBEX_BUNDLED_MANAGED_RESOURCES", "shipped", (here / "shipped").string()},
      {"MIRBEX_BUILTIN_SKILLS_PATH", "/already/absolute", "/already/absolute"},
      {"MIRBEX_BUILTIN_ASSISTANTS_PATH", "assistants", (here / "assistants").string()},
      {"MIRBEX_MARKET_CONFIG", "market.json", (here / "market.json").string()},
      {"MIRBEX_BUN_PATH", "  bin/bun  ", (here / "bin" / "bun").string()},
      {"MIRBEX_EXTENSION_STATES_FILE", "   ", "   "},
      {"MIRBEX_EXTENSIONS_PATH", "ext::/opt/ext:more",
       (here / "ext").string() + "::/opt/ext:" + (here / "more").string()},
  };
  for (const auto& v : variables) env.set(v.name, v.given);
  make_path_variables_absolute();
  for (const auto& v : variables) EXPECT_EQ(std::string(std::getenv(v.name.c_str())), v.expected) << v.name;
}

TEST(EnvironmentSettings, ChatPlatformHostsArePublicUnlessSet) {
  ::unsetenv("MIRBEX_TELEGRAM_API_URL");
  ::setenv("MIRBEX_DISCORD_API_URL", "", 1);
  ::setenv("MIRBEX_SLACK_API_URL", "https://127.0.0.1:8443//", 1);
  const auto hosts = chat_hosts_from_env();
  EXPECT_EQ(hosts.get("telegram_api"), "https://api.telegram.org");
  EXPECT_EQ(hosts.get("discord_api"), "https://discord.com");
  EXPECT_EQ(hosts.get("slack_api"), "https://127.0.0.1:8443");
  ::unsetenv("MIRBEX_DISCORD_API_URL");
  ::unsetenv("MIRBEX_SLACK_API_URL");
}

TEST(FailureReports, LinesAndExitCodes) {
  EXPECT_EQ(BootstrapError(BootstrapErrorKind::DataDirInUse, "data.lock", "m").stderr_line(),
            "BOOTSTRAP_DATA_DIR_IN_USE stage=data.lock: m");
  const auto fields = BootstrapError(BootstrapErrorKind::BindFailed, "bind.listener", "failed")
                          .with_field("v", "a b:c")
                          .with_field("v", "\xc3\xa9")
                          .with_field("eq", "k=v");
  EXPECT_EQ(fields.stderr_line(), "BOOTSTRAP_BIND_FAILED stage=bind.listener v=a_b_c v=_ eq=k=v: failed");

  const auto cli = CliBoundaryError(CliBoundaryCode::McpTcpConnectFailed, "mcp-bridge", "failed to connect")
                       .with_field("host", "127.0.0.1")
                       .with_field("port", "9");
  EXPECT_EQ(cli.stderr_line(),
            "MCP_TCP_CONNECT_FAILED subcommand=mcp-bridge host=127.0.0.1 port=9: failed to connect");
  EXPECT_EQ((MainError{cli}.exit_code()), 3);
  EXPECT_EQ((MainError{InternalError{"boom"}}.exit_code()), 1);
  EXPECT_EQ((MainError{BootstrapError(BootstrapErrorKind::ConfigInvalid, "config.port", "x")}.exit_code()),
            2);
}

TEST(LogFilters, TheThreeSinksSelectTheirTargets) {
  using spdlog::level::debug;
  using spdlog::level::info;
  using spdlog::level::trace;
  using spdlog::level::warn;
  std::vector<std::string> skipped;
  const auto output = LogFilter::parse_lenient(output_filter_text("debug"), &skipped);
  const auto backend = LogFilter::parse_lenient(backend_file_filter_text("debug"), &skipped);
  const auto engine = LogFilter::parse_strict(engine_file_filter_text("debug"));
  ASSERT_TRUE(engine.has_value());
  EXPECT_TRUE(skipped.empty());
  EXPECT_EQ(output.level_for("mirbex_engine_agent"), info);
  EXPECT_EQ(output.level_for("mirbex_db::query"), warn);
  EXPECT_EQ(output.level_for("mirbex_acp::rpc"), info);
  EXPECT_EQ(output.level_for("mirbex_app::services"), debug);
  EXPECT_EQ(backend.level_for("mirbex_engine_tools"), spdlog::level::off);
  EXPECT_EQ(backend.level_for("mirbex_core"), debug);
  EXPECT_EQ(engine->level_for("mirbex_engine_providers"), info);
  EXPECT_EQ(engine->level_for("mirbex_engine_tools::shell"), debug);
  EXPECT_EQ(engine->level_for("mirbex_core"), spdlog::level::off);

  // A later directive of the level text reaches every sink.
  const auto with_target = LogFilter::parse_strict(engine_file_filter_text("info,mirbex_mcp=trace"));
  ASSERT_TRUE(with_target.has_value());
  EXPECT_EQ(with_target->level_for("mirbex_mcp::client"), trace);
  EXPECT_EQ(LogFilter::parse_lenient(backend_file_filter_text("info,mirbex_mcp=trace"), nullptr)
                .level_for("mirbex_mcp"),
            trace);

  // "verbose" is a bare target for the lenient filters, an unreadable level
  // in the engine filter.
  EXPECT_FALSE(LogFilter::parse_strict(engine_file_filter_text("verbose")).has_value());
  skipped.clear();
  const auto lenient = LogFilter::parse_lenient("info,bad=loud,x::y", &skipped);
  EXPECT_EQ(skipped, std::vector<std::string>{"bad=loud"});
  EXPECT_TRUE(lenient.enabled("x::y::z", trace));
  EXPECT_FALSE(lenient.enabled("x::yz", debug));
  EXPECT_TRUE(lenient.enabled("other", info));
}

TEST(EnvironmentValues, OriginsPathSegmentsAndTokens) {
  EXPECT_EQ(parse_local_ui_origins("  http://a , ,  http://b  "),
            (std::vector<std::string>{"http://a", "http://b"}));
  EXPECT_EQ(parse_local_ui_origins("1,2,3,4,5,6,7,8,9,10").size(), 8u);
  const std::string long_piece(201, 'x');
  EXPECT_EQ(parse_local_ui_origins(long_piece + ",ok"), std::vector<std::string>{"ok"});
  EXPECT_EQ(path_segments("/a::b:c"), 4u);
  EXPECT_EQ(path_segments(""), 1u);

  EXPECT_TRUE(LocalToken::create(std::string(32, 'a')));
  EXPECT_TRUE(LocalToken::create(std::string(256, '_')));
  EXPECT_FALSE(LocalToken::create(std::string(31, 'a')));
  EXPECT_FALSE(LocalToken::create(std::string(257, 'a')));
  EXPECT_FALSE(LocalToken::create(std::string(31, 'a') + "."));
  EXPECT_FALSE(AdminToken::create(std::string(31, 'a')));
  EXPECT_FALSE(AdminToken::create(std::string(39, 'a') + "+"));
  EXPECT_TRUE(AdminToken::create(std::string(300, 'a')));

  AppConfig config;
  config.host = "::1";
  EXPECT_EQ(config.socket_addr(), "::1:25808");
}

TEST(LogFiles, FieldsAreTakenFromTheEventText) {
  using mirbex::Json;
  EXPECT_EQ(log_fields("startup: PATH ready path_segments=11 path_len=177"),
            Json::parse(R"({"message":"startup: PATH ready","path_segments":11,"path_len":177})"));
  EXPECT_EQ(log_fields("Server shut down gracefully"),
            Json::parse(R"({"message":"Server shut down gracefully"})"));
  EXPECT_EQ(log_fields("data key file written path=/d/data-key random=true"),
            Json::parse(R"({"message":"data key file written","path":"/d/data-key","random":true})"));
  // A value runs to the next " key=".
  EXPECT_EQ(log_fields("failed code=X error=no such file: a=b c"),
            Json::parse(R"({"message":"failed","code":"X","error":"no such file:","a":"b c"})"));
  EXPECT_EQ(log_fields("x=1"), Json::parse(R"({"message":"x=1"})"));
  EXPECT_EQ(
      mirbex::app::daily_file_name(
          std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + std::chrono::hours(23), "mirbex.log"),
      "2026-12-17.mirbex.log");
}
