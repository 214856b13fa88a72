// The server started as the README starts it: from the folder it runs in,
// its data, work and log folders named relatively. Every folder is taken
// from where it started, and what it hands the programs it starts in other
// folders is absolute: the start-up preparation's npm runs in the tool's
// staging folder and is found there (the programs that record what they
// were given stand in for the Node.js taken from the publisher).

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/testing/client.hpp"
#include "node_publisher.hpp"

namespace relative_folders_process_test {

namespace fs = std::filesystem;
using mirbex::app::testing::Child;
using mirbex::app::testing::file_text;
using mirbex::app::testing::port_of;
using namespace std::chrono_literals;

constexpr const char* kToken = "relative-folders-test-local-token-0123456789";

TEST(RelativeFolders, TheServerTakesItsFoldersFromWhereItStartedAndHandsOnAbsolutePaths) {
  const mirbex::common::testing::TempDir tmp("mirbex-relative-folders");
  const fs::path root = fs::canonical(tmp.path);
  const fs::path record = root / "npm-record";
  mirbex::app::testing::StandInNodePublisher publisher(
      root / "node-publisher", "echo \"$0|$PWD\" >> \"$MIRBEX_TEST_NPM_RECORD\"\necho refused >&2\nexit 1\n");
  fs::create_directories(root / "home");
  fs::create_directories(root / "tmp");
  std::vector<std::string> env = publisher.env();
  for (const std::string& entry :
       {"MIRBEX_LOCAL_API_TOKEN=" + std::string(kToken), "HOME=" + (root / "home").string(),
        "TMPDIR=" + (root / "tmp").string(), "MIRBEX_TEST_NPM_RECORD=" + record.string(),
        // No Node.js on PATH: the start-up takes the publisher's.
        "PATH=" + (root / "no-node").string()})
    env.push_back(entry);
  Child child(
      {"--local", "--port", "0", "--data-dir", "my-data", "--work-dir", "./my-work", "--log-dir", "my-logs"},
      env, root);
  const auto line = child.read_line_starting("MIRBEX_CORE_LISTENING");
  ASSERT_TRUE(line);
  const auto port = port_of(*line);
  ASSERT_NE(port, 0);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1:" + std::to_string(port)}, {"x-mirbex-local-token", kToken}};

  // The work folder the server reports is the absolute one.
  const auto info = mirbex::http::testing::send_request(port, "GET", "/api/system/info", {}, headers);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_NE(info.body.find("\"" + (root / "my-work").string() + "\""), std::string::npos) << info.body;

  // The start-up preparation downloads Node.js into the data folder, then
  // runs its npm in the Codex bridge's staging folder: found there by its
  // absolute path.
  ASSERT_TRUE(mirbex::common::testing::wait_until(
      [&] { return file_text(record).find('\n') != std::string::npos; }, 180s))
      << "npm never ran";
  const std::string run = file_text(record).substr(0, file_text(record).find('\n'));
  const auto bar = run.find('|');
  EXPECT_EQ(run.substr(0, bar),
            (root / "my-data" / "runtime" / "node" / "node-v24.11.0-linux-x64" / "bin" / "npm").string());
  const std::string cwd = run.substr(bar + 1);
  EXPECT_TRUE(cwd.starts_with((root / "my-data" / "runtime").string() + "/") && cwd.ends_with("/project"))
      << cwd;

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_TRUE(fs::is_regular_file(root / "my-data" / "mirbex-backend.db"));
  EXPECT_FALSE(mirbex::app::testing::backend_log_text(root / "my-logs").empty());
}

}  // namespace relative_folders_process_test
