// The real mirbex-core executable: a fatal start-up failure reports its cause
// (the error with its chain) on standard output and in the day's backend
// file beside the one line on standard error; options that make no start-up
// are refused as configuration errors that say which; a secret variable given
// twice leaves no trace in the process's environment.

#include <sys/wait.h>

#include <cstdlib>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace {

using namespace mirbex::app::testing;
namespace fs = std::filesystem;

std::string report_json_text(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// One case per cause: the line on standard error, the exit code, and the
// ERROR "bootstrap boundary failure" with the code, the stage and the cause
// on standard output (readable text) and in the backend file (JSON).
TEST(StartupReport, TheCauseReachesStandardOutputAndTheDailyFile) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto busy = std::to_string(holder.local_endpoint().port());
  const std::string link_reason =
      "it is a symbolic link; the backend never opens a file of its data folder through a link";
  const std::string key_refused =
      "; the backend does not start, because replacing it would make every stored credential unreadable";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // besides --data-dir
    std::vector<std::string> env;
    void (*arrange)(const fs::path& data);
    int exit;
    std::string line;   // <data> stands for the data folder
    std::string code;
    std::string stage;
    std::string error;  // the cause as logged, <data> for the data folder
  };
  const std::vector<Case> cases = {
      {"local token of 31 characters",
       {"--port", "0", "--local"},
       {"MIRBEX_LOCAL_API_TOKEN=" + std::string(31, 'a')},
       nullptr,
       2,
       "BOOTSTRAP_CONFIG_INVALID stage=config.local_token: invalid startup configuration",
       "BOOTSTRAP_CONFIG_INVALID",
       "config.local_token",
       "local mode needs the per-launch token in MIRBEX_LOCAL_API_TOKEN: it has 31 characters; at least 32 are "
       "needed"},
      {"local mode without a token",
       {"--port", "0", "--local"},
       {"MIRBEX_LOCAL_API_TOKEN"},
       nullptr,
       2,
       "BOOTSTRAP_CONFIG_INVALID stage=config.local_token: invalid startup configuration",
       "BOOTSTRAP_CONFIG_INVALID",
       "config.local_token",
       "local mode needs the per-launch token in MIRBEX_LOCAL_API_TOKEN: it is not set or empty"},
      {"port on the bad-port list",
       {"--port", "22"},
       {},
       nullptr,
       2,
       "BOOTSTRAP_CONFIG_INVALID stage=config.port port=22: invalid startup configuration",
       "BOOTSTRAP_CONFIG_INVALID",
       "config.port",
       "port 22 is on the Fetch standard's list of bad ports, which browsers refuse to connect to; choose "
       "another port, or 0 for any free one"},
      {"port in use",
       {"--port", busy},
       {},
       nullptr,
       3,
       "BOOTSTRAP_BIND_FAILED stage=bind.listener address=127.0.0.1_" + busy + ": failed to bind HTTP listener",
       "BOOTSTRAP_BIND_FAILED",
       "bind.listener",
       "Address already in use"},
      {"data key of 33 bytes",
       {"--port", "0"},
       {},
       [](const fs::path& data) {
         fs::create_directories(data);
         std::ofstream(data / "data-key", std::ios::binary) << std::string(33, 'k');
       },
       1,
       "BOOTSTRAP_SERVICE_INIT_FAILED stage=services.init: failed to initialize application services",
       "BOOTSTRAP_SERVICE_INIT_FAILED",
       "services.init",
       "the data key file <data>/data-key is 33 bytes long, not 32; the backend does not start, because replacing "
       "it would make every stored credential unreadable: restore it from a backup; or move it away, and the "
       "next start derives a new one from the current JWT secret."},
      {"data key that is a dangling link",
       {"--port", "0"},
       {},
       [](const fs::path& data) {
         fs::create_directories(data);
         fs::create_symlink(data / "nowhere", data / "data-key");
       },
       1,
       "BOOTSTRAP_SERVICE_INIT_FAILED stage=services.init: failed to initialize application services",
       "BOOTSTRAP_SERVICE_INIT_FAILED",
       "services.init",
       "the data key file <data>/data-key cannot be read: " + link_reason + key_refused},
      {"folder in the database's place",
       {"--port", "0"},
       {},
       [](const fs::path& data) { fs::create_directories(data / "mirbex-backend.db"); },
       1,
       "BOOTSTRAP_DATA_INIT_FAILED stage=database.open databasePath=<data>/mirbex-backend.db: failed to initialize "
       "application data",
       "BOOTSTRAP_DATA_INIT_FAILED",
       "database.open",
       "Database initialization failed: <data>/mirbex-backend.db: it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mirbex::common::testing::TempDir tmp("mirbex-core-report");
    const auto data = tmp.path / "data";
    const auto with_data = [&](std::string text) {
      for (std::size_t at; (at = text.find("<data>")) != std::string::npos;) text.replace(at, 6, data.string());
      return text;
    };
    if (c.arrange) c.arrange(data);
    auto args = c.args;
    args.insert(args.end(), {"--data-dir", data.string()});
    Child child(args, c.env);
    const std::string out = child.read_all_stdout();
    const std::string err = child.read_all_stderr();
    EXPECT_EQ(child.wait_exit(), c.exit) << err;
    EXPECT_EQ(err, with_data(c.line) + "\n");
    const std::string error = with_data(c.error);
    const std::string text_line = " error mirbex_core::bootstrap::error: bootstrap boundary failure code=" + c.code +
                                  " stage=" + c.stage + " error=" + error;
    EXPECT_NE(out.find(text_line), std::string::npos) << out;
    const std::string json_fields = R"({"code":")" + c.code + R"(","error":")" + report_json_text(error);
    const std::string file = backend_log_text(data / "logs");
    const auto at = file.find(json_fields);
    ASSERT_NE(at, std::string::npos) << file;
    const auto end = file.find('\n', at);
    EXPECT_NE(file.substr(at, end - at).find(R"(","message":"bootstrap boundary failure","stage":")" + c.stage +
                                             R"("},"target":"mirbex_core::bootstrap::error"})"),
              std::string::npos)
        << file.substr(at, end - at);
  }
}

// Options that cannot make a start-up end it with exit 2 and a report that
// says which (the log level's directive named), before anything is written:
// no data folder, no log folder.
// A start refused before the login shell has answered ends with its code:
// the shell's answer, arriving as the process ends, must find the process
// still whole (it once did not, and the process died of a signal).
TEST(StartupReport, ARefusedStartEndsWithItsCodeWhileTheShellStillAnswers) {
  // The login shell is one without a profile, so that it answers at once,
  // as the refused start ends: a machine's heavy profile would make every
  // run wait for the shell's time limit instead.
  const mirbex::common::testing::TempDir shell_dir("mirbex-core-report-shell");
  const auto shell = shell_dir.path / "login-shell.sh";
  std::ofstream(shell) << "#!/bin/sh\n[ \"$1\" = -l ] && shift\nexec /bin/sh \"$@\"\n";
  fs::permissions(shell, fs::perms::owner_all);
  // Its output goes nowhere, so nothing slows its end.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    const mirbex::common::testing::TempDir tmp("mirbex-core-report");
    const std::string command = "SHELL='" + shell.string() + "' MIRBEX_LOCAL_API_TOKEN=" + std::string(31, 'a') +
                                " '" + MIRBEX_CORE_BINARY + "' --port 0 --local --data-dir '" +
                                (tmp.path / "data").string() + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 2);
  }
}

TEST(StartupReport, RefusedOptionsSayWhyAndLeaveNothingBehind) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"--log-level", "verbose"},
       "BOOTSTRAP_CONFIG_INVALID stage=config.log_level directive=verbose: invalid startup configuration"},
      {{"--log-level", "info,mirbex_db=loud"},
       "BOOTSTRAP_CONFIG_INVALID stage=config.log_level directive=mirbex_db=loud: invalid startup configuration"},
      {{"--log-level", "mirbex_db=debug"},
       "BOOTSTRAP_CONFIG_INVALID stage=config.log_level directive=mirbex_db=debug: invalid startup configuration"},
      {{"--data-dir", ""}, "BOOTSTRAP_CONFIG_INVALID stage=config.data_dir: invalid startup configuration"},
      {{"--log-dir", ""}, "BOOTSTRAP_CONFIG_INVALID stage=config.log_dir: invalid startup configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const mirbex::common::testing::TempDir tmp("mirbex-core-report");
    std::vector<std::string> args = {"--port", "0"};
    if (c.args.front() != "--data-dir") args.insert(args.end(), {"--data-dir", (tmp.path / "data").string()});
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The current folder is where a relative "logs" would land.
    Child child(args, {}, tmp.path);
    const std::string err = child.read_all_stderr();
    EXPECT_EQ(child.wait_exit(), 2) << err;
    EXPECT_EQ(err, c.line + "\n");
    EXPECT_TRUE(fs::is_empty(tmp.path));
  }
  // A level first, then directives for targets, is accepted.
  const mirbex::common::testing::TempDir tmp("mirbex-core-report");
  Child child({"--port", "0", "--data-dir", (tmp.path / "data").string(), "--log-level", "warn,mirbex_db=debug"});
  ASSERT_TRUE(child.read_line_starting("MIRBEX_CORE_LISTENING").has_value());
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

// A secret variable given twice (two entries of one name in the environment
// block) is taken out whole: no value of it is left for /proc/<pid>/environ
// to show or a child to inherit.
TEST(StartupReport, ASecretGivenTwiceLeavesNoTraceInTheEnvironment) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-report");
  const std::string first = "first-token-0123456789-abcdefghijklmn";
  const std::string second = "second-token-0123456789-abcdefghijklm";
  Child child({"--port", "0", "--data-dir", (tmp.path / "data").string(), "--local"},
              {"MIRBEX_LOCAL_API_TOKEN=" + first, "+MIRBEX_LOCAL_API_TOKEN=" + second, "JWT_SECRET=jwt-one",
               "+JWT_SECRET=jwt-two", "MIRBEX_TUNNEL_ADMIN_TOKEN=" + std::string(40, 'k'),
               "+MIRBEX_TUNNEL_ADMIN_TOKEN=" + std::string(40, 'q')});
  ASSERT_TRUE(child.read_line_starting("MIRBEX_CORE_LISTENING").has_value());
  const std::string environ_block = file_text("/proc/" + std::to_string(child.pid()) + "/environ");
  ASSERT_FALSE(environ_block.empty());
  for (const auto& value : {first, second, std::string("jwt-one"), std::string("jwt-two"), std::string(40, 'k'),
                            std::string(40, 'q')}) {
    EXPECT_EQ(environ_block.find(value), std::string::npos) << value;
  }
  for (const auto* name : {"MIRBEX_LOCAL_API_TOKEN=", "JWT_SECRET=", "MIRBEX_TUNNEL_ADMIN_TOKEN="}) {
    EXPECT_EQ(environ_block.find(name), std::string::npos) << name;
  }
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}
