// The managed ACP bridge tools with a real Node.js 24 and npm: the pinned
// packages installed from the npm registry by the kept lockfiles, prepared
// once by two processes at once, written into a bundle and activated from it,
// started with the managed Node.js and answering the protocol's handshake;
// a tampered lockfile and a broken package refused. Skipped with a message
// when the npm registry cannot be reached.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <sstream>

#include "acp_tool_support.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/unreachable.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/runtime/acp_tool/test_seams.hpp"
#include "mirbex/runtime/node/managed.hpp"
#include "mirbex/runtime/spawn.hpp"

namespace {

namespace fs = std::filesystem;
using namespace acp_test;
using acp::ManagedAcpTool;
using mirbex::common::testing::run_to_end;
using mirbex::common::testing::ScopedEnv;
using mirbex::common::testing::TempDir;
using node_test::last_line;

#define REQUIRE_REAL_NODE(bundle)                    \
  const auto bundle = node_test::real_node_bundle(); \
  if (!bundle) GTEST_SKIP() << node_test::real_node_bundle_missing()

// The npm cache every preparation here shares, kept in the build tree, so
// each package is downloaded once however many tests install it.
fs::path shared_npm_cache() { return fs::path(MIRBEX_TEST_FIXTURE_DIR) / "npm-cache"; }

std::unique_ptr<node_test::Child> start_acp_probe(const fs::path& data, ManagedAcpTool tool,
                                                  const fs::path& bundle, const fs::path& home,
                                                  std::vector<std::string> extra = {},
                                                  std::vector<std::string> extra_env = {}) {
  std::vector<std::string> argv = {MIRBEX_ACP_TOOL_PROBE,
                                   data.string(),
                                   std::string(acp::tool_id(tool)),
                                   "--bundled",
                                   "--lock-poll-ms",
                                   "50",
                                   "--npm-cache",
                                   shared_npm_cache().string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<node_test::Child>(argv, [&] {
    std::vector<std::string> env = {"MIRBEX_BUNDLED_MANAGED_RESOURCES=" + bundle.string(),
                                    "HOME=" + home.string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return env;
  }());
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Starts the prepared tool the way agents are started (a managed Node.js,
// the tool's command), sends the protocol's initialize request and gives the
// first line it answers (empty after 60 s).
std::string handshake(const fs::path& runtime_root, ManagedAcpTool tool) {
  const auto root =
      runtime_root / "managed-tools" / "acp" / acp::tool_id(tool) / acp::pinned_version(tool) / kKey;
  const auto resolved = acp::validate_tool_root(tool, root, nullptr);
  if (!resolved) return "invalid root: " + resolved.error().message;
  const auto node = mirbex::runtime::node_runtime::managed::runtime_from_root(
      runtime_root / "node" / node_test::kFolder, mirbex::runtime::node_runtime::NodeRuntimeSource::Managed);
  if (!node) return "no node: " + node.error().message;
  auto builder = mirbex::runtime::spawn::Builder::from_resolved(resolved->command(*node));
  builder.stdin_mode(mirbex::runtime::spawn::Stdio::Pipe)
      .stdout_mode(mirbex::runtime::spawn::Stdio::Pipe)
      .stderr_mode(mirbex::runtime::spawn::Stdio::Null);
  boost::asio::io_context io;
  auto child = builder.spawn(io.get_executor());
  if (!child) return "spawn: " + child.error().message();
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})"
      "\n";
  if (::write(child->stdin_pipe()->native_handle(), request.data(), request.size()) !=
      static_cast<ssize_t>(request.size()))
    return "write failed";
  const int out = child->stdout_pipe()->native_handle();
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.substr(0, got.find('\n'));  // the child's group is killed with its handle
}

// Two processes sharing a runtime folder ask for Codex ACP at once: one
// installs it from the npm registry, the other waits for the install file
// lock and takes the result. The tool then starts and answers.
TEST(AcpToolReal, TwoProcessesInstallCodexOnceAndItAnswersTheHandshake) {
  REQUIRE_REAL_NODE(bundle);
  TempDir tmp("mirbex-acp-real");
  const fs::path data = tmp.path / "data";
  auto first = start_acp_probe(data, ManagedAcpTool::CodexAcp, *bundle, tmp.path);
  ASSERT_TRUE(first->wait_for_output("preparing managed Codex ACP artifact", std::chrono::seconds(120)))
      << first->output();
  auto second = start_acp_probe(data, ManagedAcpTool::CodexAcp, *bundle, tmp.path);
  EXPECT_TRUE(second->wait_for_output(
      "progress waiting_for_lock - waiting for another process to finish preparing managed Codex ACP"))
      << second->output();
  const int first_status = first->wait();
  const int second_status = second->wait();
  const auto root = data / "runtime" / "managed-tools" / "acp" / "codex-acp" / "2.1.1" / kKey;
  const std::string ok =
      "ok " + (root / "node_modules/@agentclientprotocol/codex-acp/dist/index.js").string();
  if (first_status != 0 && (first->output().find("ENOTFOUND") != std::string::npos ||
                            first->output().find("package registry cannot be reached") != std::string::npos))
    MIRBEX_SKIP_OR_FAIL_UNREACHABLE("the npm registry could not be reached: " + first->output());
  EXPECT_EQ(first_status, 0) << first->output();
  EXPECT_EQ(second_status, 0) << second->output();
  EXPECT_EQ(last_line(first->output()), ok);
  EXPECT_EQ(last_line(second->output()), ok);
  EXPECT_EQ(count_of(first->output() + second->output(), "preparing managed Codex ACP artifact"), 1u);
  EXPECT_TRUE(
      fs::is_regular_file(acp::platform_binary_path(ManagedAcpTool::CodexAcp, root, acp::platform_spec())));
  const auto answer = handshake(data / "runtime", ManagedAcpTool::CodexAcp);
  EXPECT_NE(answer.find(R"("id":1,"result")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("name":"@agentclientprotocol/codex-acp")"), std::string::npos) << answer;
}

// The bundle subcommand's preparation writes Claude ACP into a bundle; a
// server in bundled mode activates that copy without npm and starts it.
TEST(AcpToolReal, ClaudeIsPreparedIntoABundleAndActivatedFromIt) {
  REQUIRE_REAL_NODE(bundle);
  TempDir tmp("mirbex-acp-real");
  ScopedEnv env;
  env.set("XDG_CACHE_HOME", (tmp.path / "cache").string());
  env.set("MIRBEX_BUNDLED_MANAGED_RESOURCES", bundle->string());
  env.set("HOME", tmp.path.string());
  const fs::path out = tmp.path / "out";
  acp::test_seams::set_npm_cache_dir(shared_npm_cache());
  struct CacheSeam {
    ~CacheSeam() { acp::test_seams::set_npm_cache_dir(std::nullopt); }
  } cache_seam;
  {
    BundledMode mode;
    const auto prepared = run_to_end(acp::prepare_managed_acp_tool_to_root(out, ManagedAcpTool::ClaudeAcp,
                                                                           out.parent_path() / "kept-logs"));
    if (!prepared &&
        (prepared.error().message.find("ENOTFOUND") != std::string::npos ||
         prepared.error().message.find("package registry cannot be reached") != std::string::npos))
      MIRBEX_SKIP_OR_FAIL_UNREACHABLE("the npm registry could not be reached: " + prepared.error().message);
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(prepared->root, out / "acp" / "claude-agent-acp" / "0.86.0" / kKey);
  }
  EXPECT_TRUE(fs::is_empty(out / ".staging"));
  EXPECT_EQ(read_file(out / "acp" / "claude-agent-acp" / "0.86.0" / kKey / "package-lock.json"),
            acp::locked_project(ManagedAcpTool::ClaudeAcp)->package_lock);

  // A bundle holding the real Node.js and the prepared tool.
  const fs::path shipped = tmp.path / "shipped";
  fs::create_directories(shipped);
  fs::create_directory_symlink(*bundle / "node", shipped / "node");
  fs::create_directory_symlink(out / "acp", shipped / "acp");
  const fs::path data = tmp.path / "data";
  auto probe = start_acp_probe(data, ManagedAcpTool::ClaudeAcp, shipped, tmp.path);
  EXPECT_EQ(probe->wait(), 0) << probe->output();
  EXPECT_NE(probe->output().find("progress extracting - activating managed Claude ACP artifact from " +
                                 (shipped / "acp" / "claude-agent-acp" / "0.86.0" / kKey).string()),
            std::string::npos)
      << probe->output();
  EXPECT_EQ(probe->output().find("preparing"), std::string::npos) << probe->output();
  // Started with the Node.js that the preparation activated.
  fs::create_directories(data / "runtime" / "node");
  fs::create_directory_symlink(tmp.path / "cache" / "mirbex" / "runtime" / "node" / node_test::kFolder,
                               data / "runtime" / "node" / node_test::kFolder);
  const auto answer = handshake(data / "runtime", ManagedAcpTool::ClaudeAcp);
  EXPECT_NE(answer.find(R"("id":1,"result")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("name":"@agentclientprotocol/claude-agent-acp")"), std::string::npos) << answer;
}

// A lockfile whose integrity hash does not match what the registry serves
// is refused by npm ci; nothing is installed.
TEST(AcpToolReal, ATamperedLockfileIsRefused) {
  REQUIRE_REAL_NODE(bundle);
  TempDir tmp("mirbex-acp-real");
  const fs::path locks = tmp.path / "locks" / "codex-acp";
  const fs::path kept = fs::path(MIRBEX_BRIDGE_LOCKS_DIR) / "codex-acp";
  write_file(locks / "package.json", read_file(kept / "package.json"));
  auto lock = mirbex::Json::parse(read_file(kept / "package-lock.json"));
  auto& packages = lock["packages"];
  // The small "diff" package gets a hash that no file has (the hash of
  // another package would be found under that key in the shared npm cache,
  // which is addressed by hash).
  std::string integrity = packages["node_modules/diff"]["integrity"];
  const auto at = integrity.find('-') + 1;
  integrity[at] = integrity[at] == 'A' ? 'B' : 'A';
  packages["node_modules/diff"]["integrity"] = integrity;
  write_file(locks / "package-lock.json", lock.dump(2));
  const fs::path data = tmp.path / "data";
  // npm's own retries of the refused download (with their back-off) would
  // only make each of the three attempts slower.
  auto probe = start_acp_probe(data, ManagedAcpTool::CodexAcp, *bundle, tmp.path,
                               {"--locks", (tmp.path / "locks").string()}, {"npm_config_fetch_retries=0"});
  EXPECT_EQ(probe->wait(), 1) << probe->output();
  const std::string output = probe->output();
  if (output.find("ENOTFOUND") != std::string::npos ||
      output.find("package registry cannot be reached") != std::string::npos)
    MIRBEX_SKIP_OR_FAIL_UNREACHABLE("the npm registry could not be reached: " + output);
  EXPECT_NE(
      output.find("\nerror install managed ACP local artifact failed with exit code Some(1): npm error code "
                  "EINTEGRITY"),
      std::string::npos)
      << output;
  // A package whose digest is not the lockfile's is the publisher's fault,
  // named as such.
  EXPECT_NE(output.find("progress failed checksum_mismatch install managed ACP local artifact failed"),
            std::string::npos)
      << output;
  EXPECT_EQ(count_of(output, "progress extracting - managed Codex ACP install attempt"), 2u) << output;
  EXPECT_FALSE(fs::exists(data / "runtime" / "managed-tools" / "acp" / "codex-acp"));
}

// With the registry at a loopback port where nothing listens (and no cache
// to install from), the preparation ends after one attempt, without npm's
// retries, named for its cause: no npm output and no path in the message.
TEST(AcpToolReal, AnUnreachableRegistryEndsThePreparationAtOnceAndSaysWhy) {
  REQUIRE_REAL_NODE(bundle);
  TempDir tmp("mirbex-acp-real");
  const fs::path data = tmp.path / "data";
  const std::string registry =
      "npm_config_registry=http://127.0.0.1:" + std::to_string(mirbex::http::testing::closed_port()) + "/";
  auto probe = start_acp_probe(data, ManagedAcpTool::CodexAcp, *bundle, tmp.path,
                               {"--npm-cache", (tmp.path / "empty-npm-cache").string()}, {registry});
  EXPECT_EQ(probe->wait(), 1) << probe->output();
  const std::string output = probe->output();
  const std::string message =
      "install managed ACP local artifact failed: the package registry cannot be reached";
  EXPECT_EQ(last_line(output), "error " + message) << output;
  EXPECT_NE(output.find("\nprogress failed download_failed " + message + "\n"), std::string::npos) << output;
  EXPECT_EQ(count_of(output, "install attempt"), 0u) << output;
  EXPECT_FALSE(fs::exists(data / "runtime" / "managed-tools" / "acp" / "codex-acp"));
}

// A package without the script its bin entry names is installed by npm but
// refused by the checks, with the failure kind "validation_failed".
TEST(AcpToolReal, ABrokenPackageIsRefusedWithItsFailureKind) {
  REQUIRE_REAL_NODE(bundle);
  TempDir tmp("mirbex-acp-real");
  const fs::path package = tmp.path / "broken";
  write_file(
      package / "package.json",
      R"({"name":"@agentclientprotocol/codex-acp","version":"2.1.1","bin":{"codex-acp":"dist/index.js"}})");
  write_file(package / "README.md", "no script\n");
  const fs::path locks = tmp.path / "locks" / "codex-acp";
  const fs::path npm_bin = *bundle / "node" / node_test::kFolder / "bin";
  const std::string npm = "cd '" + tmp.path.string() + "' && PATH='" + npm_bin.string() +
                          ":/usr/bin:/bin' HOME='" + tmp.path.string() + "' npm_config_cache='" +
                          (tmp.path / "npm-cache").string() + "' npm pack ./broken --silent >/dev/null 2>&1";
  ASSERT_EQ(std::system(npm.c_str()), 0);
  const fs::path tarball = tmp.path / "agentclientprotocol-codex-acp-2.1.1.tgz";
  ASSERT_TRUE(fs::exists(tarball));
  write_file(locks / "package.json", "{\n  \"name\": \"mirbex-managed-acp-dev\",\n  \"private\": true\n}");
  const std::string lock = "cd '" + locks.string() + "' && PATH='" + npm_bin.string() +
                           ":/usr/bin:/bin' HOME='" + tmp.path.string() + "' npm_config_cache='" +
                           (tmp.path / "npm-cache").string() +
                           "' npm install --package-lock-only --ignore-scripts --offline --save-exact '" +
                           tarball.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(lock.c_str()), 0);
  // npm writes the tarball's path relative to the project; the preparation
  // runs in another folder.
  for (const char* name : {"package.json", "package-lock.json"}) {
    std::string text = read_file(locks / name);
    for (auto at = text.find("file:../../"); at != std::string::npos; at = text.find("file:../../"))
      text.replace(at, 11, "file:" + tmp.path.string() + "/");
    write_file(locks / name, text);
  }
  const fs::path data = tmp.path / "data";
  auto probe = start_acp_probe(data, ManagedAcpTool::CodexAcp, *bundle, tmp.path,
                               {"--locks", (tmp.path / "locks").string()});
  EXPECT_EQ(probe->wait(), 1) << probe->output();
  const std::string output = probe->output();
  const std::string missing = "resolved managed ACP entrypoint missing: ";
  EXPECT_TRUE(last_line(output).starts_with("error " + missing)) << output;
  EXPECT_NE(output.find("progress failed validation_failed " + missing), std::string::npos) << output;
  EXPECT_EQ(count_of(output, "progress extracting - managed Codex ACP install attempt"), 2u) << output;
  EXPECT_FALSE(fs::exists(data / "runtime" / "managed-tools" / "acp" / "codex-acp"));
}

}  // namespace
