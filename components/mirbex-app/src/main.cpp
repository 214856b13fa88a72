// The mirbex-core executable.

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdint>
#include <string>

#include "build_info.hpp"
#include "commands/cmd_server.hpp"

int main(int argc, char** argv) {
  // A write to a pipe or socket whose reader is gone fails with EPIPE instead
  // of killing the process: a parent that closes our standard output (or
  // `mirbex-core | grep -m1 MIRBEX_CORE_LISTENING`) must not end the server.
  // Child processes get the default action back when they are started.
  std::signal(SIGPIPE, SIG_IGN);
  mirbex::app::AppConfig config;
  CLI::App cli("Mirbex Backend Server", "mirbex-core");
  cli.set_version_flag("-V,--version", std::string("mirbex-core ") + mirbex::app::version());
  int port = config.port;
  std::string data_dir = config.data_dir.string();
  cli.add_option("--host", config.host, "Host address to listen on")->option_text("HOST");
  cli.add_option("--port", port, "Port number to listen on")
      ->option_text("PORT")
      ->check(CLI::Range(0, 65535));
  cli.add_option("--data-dir", data_dir, "Data directory for database and file storage")
      ->option_text("DATA_DIR");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return cli.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return cli.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    cli.exit(e);
    return 2;
  }
  config.port = static_cast<std::uint16_t>(port);
  config.data_dir = data_dir;
  return mirbex::app::run_server(std::move(config));
}
