// The server's preparation of the managed ACP tools, stopped by a signal
// while npm runs, in the real executable: the staging folder in the data
// folder holds nothing half-made for good. A server stopped with SIGTERM
// takes its preparation's staging folder with it; one killed outright
// leaves it, and the next server's preparation removes it before it begins.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bundle_mirrors.hpp"
#include "child_process.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace acp_staging_process_tests {

namespace fs = std::filesystem;
using mirbex::app::testing::Child;
using mirbex::app::testing::bundle_mirrors::read_file;
using mirbex::app::testing::bundle_mirrors::tools_npm;
using mirbex::app::testing::bundle_mirrors::write_file;
using namespace std::chrono_literals;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

// A bundle of stand-in Node.js programs (mode "bundled" takes its runtime
// from there; it holds no tool, so the tools are prepared with npm), a data
// folder, and the npm of tools_npm steered from `ctl`.
struct Server {
  Server() {
    fs::create_directories(ctl);
    const auto bin = bundle / "node" / "node-v24.11.0-linux-x64" / "bin";
    write_file(bin / "node", "#!/bin/sh\necho v24.11.0\n", fs::perms(0755));
    write_file(bin / "npm",
               "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 11.6.1; exit 0; fi\n" + tools_npm(ctl),
               fs::perms(0755));
    write_file(bin / "npx", "#!/bin/sh\necho 11.6.1\n", fs::perms(0755));
  }
  // A running server whose output is read as it comes (nothing it writes
  // can fill a pipe and hold it up).
  struct Running {
    std::unique_ptr<Child> child;
    std::thread out, err;
    int stop(int signal) {
      child->signal(signal);
      const int status = child->wait_exit(60s);
      if (status == -1 && signal != SIGKILL) child->signal(SIGKILL);
      out.join();
      err.join();
      return status;
    }
  };
  Running start() const {
    Running running;
    running.child = make();
    running.out = std::thread([c = running.child.get()] { (void)c->read_all_stdout(); });
    running.err = std::thread([c = running.child.get()] { (void)c->read_all_stderr(); });
    return running;
  }
  std::unique_ptr<Child> make() const {
    return std::make_unique<Child>(
        std::vector<std::string>{"--port", "0", "--data-dir", data.string(), "--managed-resources-mode",
                                 "bundled"},
        std::vector<std::string>{"MIRBEX_BUNDLED_MANAGED_RESOURCES=" + bundle.string(),
                                 "HOME=" + (tmp.path / "home").string(),
                                 "XDG_CACHE_HOME=" + (tmp.path / "cache").string()});
  }
  void release_npm() const {
    const int fd = ::open((ctl / "release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }

  mirbex::common::testing::TempDir tmp{"mirbex-acp-staging"};
  fs::path ctl = tmp.path / "ctl";
  fs::path bundle = tmp.path / "bundle";
  fs::path data = tmp.path / "data";
  fs::path tools = data / "runtime" / "managed-tools" / "acp";
};

TEST(AcpStagingProcess, AServerStoppedWhileNpmRunsKeepsNothingHalfMadeInTheDataFolder) {
  struct Case {
    int signal;
    int exit;
    bool staging_left;  // by the stopped server, for the next one to remove
  };
  const Case cases[] = {{SIGTERM, 0, false}, {SIGKILL, -1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    Server s;
    ASSERT_EQ(::mkfifo((s.ctl / "release").c_str(), 0600), 0);
    write_file(s.ctl / "hold", "");
    {
      auto server = s.start();
      // The start-up preparation reaches Codex ACP's `npm ci`, which waits.
      const bool held =
          mirbex::common::testing::wait_until([&] { return fs::exists(s.ctl / "npm-pid"); }, 120s);
      if (!held) s.release_npm();
      ASSERT_TRUE(held) << "npm was never run";
      EXPECT_EQ(server.stop(c.signal), c.exit);
    }
    const pid_t npm = std::stoi(read_file(s.ctl / "npm-pid"));
    // A server that stops ends npm's job before it removes the staging
    // folder npm writes into, and before it exits; a killed one's npm goes
    // with the job's keeper.
    const bool npm_gone = c.staging_left
                              ? mirbex::common::testing::wait_until(
                                    [&] { return mirbex::common::testing::process_gone(npm); }, 60s)
                              : mirbex::common::testing::process_gone(npm);
    s.release_npm();
    EXPECT_TRUE(npm_gone);
    const auto left = names_in(s.tools / ".staging");
    if (c.staging_left) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(left[0].starts_with("codex-acp-2.1.1-linux-x64-")) << left[0];
    } else {
      EXPECT_EQ(left, std::vector<std::string>{});
    }

    // The next server prepares both tools; what is left in the staging
    // folder once they are ready is nothing.
    fs::remove(s.ctl / "hold");
    auto next = s.start();
    const fs::path last = s.tools / "claude-agent-acp" / "0.86.0" / "linux-x64" / "manifest.json";
    EXPECT_TRUE(mirbex::common::testing::wait_until(
        [&] { return fs::exists(last) && names_in(s.tools / ".staging").empty(); }, 120s))
        << "left: " << names_in(s.tools / ".staging").size();
    EXPECT_TRUE(fs::exists(s.tools / "codex-acp" / "2.1.1" / "linux-x64" / "manifest.json"));
    EXPECT_EQ(next.stop(SIGTERM), 0);
  }
}

// A start removes, in the background, the staging folders that an earlier
// server left in the data folder (a server killed while npm ran), also when
// no tool is prepared again; only those: whatever else lies there stays.
TEST(AcpStagingProcess, AStartRemovesTheStagingAnEarlierServerLeftAndNothingElse) {
  Server s;
  const fs::path codex = s.tools / "codex-acp" / "2.1.1" / "linux-x64" / "manifest.json";
  const fs::path claude = s.tools / "claude-agent-acp" / "0.86.0" / "linux-x64" / "manifest.json";
  {
    auto first = s.start();
    EXPECT_TRUE(mirbex::common::testing::wait_until(
        [&] { return fs::exists(codex) && fs::exists(claude) && names_in(s.tools / ".staging").empty(); },
        120s));
    EXPECT_EQ(first.stop(SIGTERM), 0);
  }
  ASSERT_TRUE(fs::exists(codex) && fs::exists(claude));
  // What killed preparations leave: npm's cache and a half project.
  write_file(s.tools / ".staging" / "codex-acp-2.1.1-linux-x64-1767300000000000000" / "npm-cache" /
                 "_cacache" / "index-v5" / "00",
             "entry");
  write_file(s.tools / ".staging" / "claude-agent-acp-0.86.0-linux-x64-1767300000000000001" / "project" /
                 "node_modules" / "x" / "package.json",
             "{}");
  // Nothing of the server's staging.
  write_file(s.tools / "notes" / "mine.txt", "mine");
  write_file(s.data / "runtime" / ".staging" / "keep.txt", "not the tools'");
  write_file(s.data / "runtime" / "managed-tools" / ".staging" / "keep.txt", "nor this");
  const auto codex_before = read_file(codex);

  auto next = s.start();
  const bool swept = mirbex::common::testing::wait_until(
      [&] { return fs::is_directory(s.tools / ".staging") && names_in(s.tools / ".staging").empty(); }, 120s);
  EXPECT_EQ(next.stop(SIGTERM), 0);
  EXPECT_TRUE(swept) << "left: " << names_in(s.tools / ".staging").size();
  EXPECT_EQ(read_file(s.tools / "notes" / "mine.txt"), "mine");
  EXPECT_EQ(read_file(s.data / "runtime" / ".staging" / "keep.txt"), "not the tools'");
  EXPECT_EQ(read_file(s.data / "runtime" / "managed-tools" / ".staging" / "keep.txt"), "nor this");
  // The prepared tools stay as they were (no preparation ran again).
  EXPECT_EQ(read_file(codex), codex_before);
  EXPECT_TRUE(fs::exists(claude));
}

}  // namespace acp_staging_process_tests
