/*
 * Declares the command line with CLI11, parses it, and returns either a filled launch record or an
 * exit status for the caller to end with. Values that need narrowing, conversion or a "was it
 * given" test are parsed into locals first and copied into the record after the parse has
 * succeeded. A help request is answered between those two stages, so it never yields a record.
 * Where no subcommand is named, the record's command stays unset, which async_main takes as a
 * server start.
 */
#include "commands/cli.hpp"

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::app {

std::variant<Cli, int> parse_cli(int argc, const char* const* argv) {
  Cli cli;
  CLI::App app("Mirbex Backend Server", "mirbex-core");
  app.set_version_flag("-V,--version", std::string("mirbex-core ") + version());
  app.set_help_flag("-h,--help", "Print help");
  // At most one subcommand is accepted, so the assignments to cli.command at the end cannot
  // overwrite one another.
  app.require_subcommand(0, 1);

  // Held as an int and bounded to 0..65535 by the option's check, so the later cast to 16 bits
  // loses nothing: 70000 is refused here instead of becoming 4464.
  int port = cli.port;
  std::string data_dir = cli.data_dir.string();
  // Needs 64 bits, as the accepted range runs to 4294967295. The -1 never reaches the record,
  // because the value is copied only when the option was given.
  std::int64_t parent_pid = -1;
  std::string work_dir;
  std::string log_dir;
  std::string log_level;
  std::string mode = "download";
  app.add_option("--host", cli.host, "Host address to listen on")->option_text("HOST");
  app.add_option("--port", port, "Port number to listen on")
      ->option_text("PORT")
      ->check(CLI::Range(0, 65535));
  app.add_option("--data-dir", data_dir, "Data directory for database and file storage")
      ->option_text("DATA_DIR");
  auto* parent_opt =
      app.add_option("--parent-pid", parent_pid,
                     "Parent process ID used to terminate the backend when the desktop app dies")
          ->option_text("PARENT_PID")
          ->check(CLI::Range(std::int64_t{0}, std::int64_t{4294967295}));
  auto* work_opt = app.add_option("--work-dir", work_dir,
                                  "Working directory for conversation workspaces. Falls back to "
                                  "MIRBEX_WORK_DIR env, then to data-dir")
                       ->option_text("WORK_DIR");
  app.add_option("--app-version", cli.app_version,
                 "Host application version used for extension engine compatibility")
      ->option_text("APP_VERSION");
  app.add_flag("--local", cli.local,
               "Run in local embedded mode: no user session, but every request must carry the per-launch "
               "token passed in `MIRBEX_LOCAL_API_TOKEN`");
  auto* log_dir_opt =
      app.add_option("--log-dir", log_dir, "Directory for log files. Defaults to {data-dir}/logs/")
          ->option_text("LOG_DIR");
  auto* log_level_opt =
      app.add_option("--log-level", log_level,
                     "Log level filter (e.g. \"info\", \"debug\", \"info,mirbex_mcp=trace\")")
          ->option_text("LOG_LEVEL");
  app.add_option("--managed-resources-mode", mode, "Managed runtime resource source selection")
      ->option_text("MANAGED_RESOURCES_MODE")
      ->check(CLI::IsMember({"download", "bundled"}));

  auto* bridge = app.add_subcommand(
      "mcp-bridge", "Stdio \u2194 TCP bridge for the team MCP server (spawned by the ACP agent CLI)");
  auto* guide = app.add_subcommand("mcp-guide-stdio",
                                   "MCP stdio server for team-guide tools (spawned by the ACP agent CLI)");
  auto* team =
      app.add_subcommand("mcp-team-stdio", "MCP stdio server for team tools (spawned by the ACP agent CLI)");
  auto* doctor = app.add_subcommand(
      "doctor",
      "Self-check: hydrate the agent registry, probe every CLI on `$PATH`, and print a per-agent "
      "availability "
      "table. Useful when the user reports \"no agent works\" \u2014 running this from the same shell the "
      "app "
      "launched from confirms whether each backend is detectable before involving server logs");
  auto* prepare =
      app.add_subcommand("prepare-managed-resources",
                         "Prepare current-platform managed runtime resources under a bundle output root");
  // The options of the server that these two use (--data-dir,
  // --managed-resources-mode) are taken after their name as well.
  doctor->fallthrough();
  prepare->fallthrough();
  std::string bundle_out;
  // Required only once this subcommand is named; a server start parses without it.
  prepare
      ->add_option(
          "--bundle-out", bundle_out,
          "Bundle output root. Veruriro writes the managed resources under `<bundle-out>/{node,acp}/...` "
          "for packaging")
      ->option_text("BUNDLE_OUT")
      ->required();
  // `help [SUBCOMMAND]` prints the help of the program or of one subcommand.
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::vector<std::string> help_topics;
  help->add_option("subcommand", help_topics, "The subcommand whose help to print");

  // CLI11 derives its help and version signals from ParseError, so their handlers must stand
  // before the general one, or `--help` would end with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints; its own code varies with the kind of error and is dropped
    // in favour of 2.
    app.exit(e);
    return 2;
  }

  if (help->parsed()) {
    // Each name is looked up under the one before it. `help` alone stays at the program, `help
    // doctor` moves to doctor, and `help doctor x` fails with 2 because doctor has no subcommand
    // x.
    const CLI::App* topic = &app;
    for (const auto& name : help_topics) {
      const CLI::App* sub = nullptr;
      try {
        sub = topic->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
      }
      if (sub == nullptr || sub == help) {
        std::fprintf(stderr, "error: unrecognized subcommand '%s'\n", name.c_str());
        return 2;
      }
      topic = sub;
    }
    const std::string name = topic == &app ? "mirbex-core" : topic->get_name();
    std::fputs(topic->get_formatter()->make_help(topic, name, CLI::AppFormatMode::Normal).c_str(), stdout);
    return 0;
  }

  cli.port = static_cast<std::uint16_t>(port);
  cli.data_dir = data_dir;
  // Tests the count, not the value, so an explicit `--parent-pid 0` is still recorded as given.
  if (parent_opt->count() > 0) cli.parent_pid = static_cast<std::uint32_t>(parent_pid);
  if (work_opt->count() > 0) cli.work_dir = std::filesystem::path(work_dir);
  if (log_dir_opt->count() > 0) cli.log_dir = std::filesystem::path(log_dir);
  if (log_level_opt->count() > 0) cli.log_level = log_level;
  // The option's check admits two words only, so whatever is not "bundled" here is "download".
  cli.managed_resources_mode =
      mode == "bundled" ? ManagedResourcesMode::Bundled : ManagedResourcesMode::Download;
  if (bridge->parsed()) cli.command = McpBridgeCommand{};
  if (guide->parsed()) cli.command = McpGuideStdioCommand{};
  if (team->parsed()) cli.command = McpTeamStdioCommand{};
  if (doctor->parsed()) cli.command = DoctorCommand{};
  if (prepare->parsed()) cli.command = PrepareManagedResourcesArgs{bundle_out};
  return cli;
}

}  // namespace mirbex::app
