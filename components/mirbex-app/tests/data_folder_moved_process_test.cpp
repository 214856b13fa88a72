// The real server whose data folder an outside job moves while the start's
// background work (the managed tools' preparation) waits for an install
// lock another process holds: what the server makes afterwards goes into
// the folder where it is now, nothing is made again at its old path, the
// log says where it went, and the next start on the new path finds the same
// folder whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/testing/client.hpp"
#include "node_publisher.hpp"

namespace data_folder_moved_process_test {

namespace fs = std::filesystem;
using mirbex::app::testing::Child;
using mirbex::app::testing::port_of;
using namespace std::chrono_literals;

constexpr const char* kToken = "data-folder-moved-test-local-token-0123456789";

std::string key_of(const fs::path& folder) {
  std::ifstream in(folder / "data-key", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every path below `root`, for a failure's message.
std::string listing(const fs::path& root) {
  std::string out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out += it->path().string() + "\n";
  return out;
}

// The next line of the server's output that holds `text`.
std::optional<std::string> line_with(Child& child, const std::string& text) {
  while (auto line = child.read_line_starting("", 120s)) {
    if (line->find(text) != std::string::npos) return line;
  }
  return std::nullopt;
}

// Whether the process `pid` has the file `path` open.
bool holds_open(pid_t pid, const fs::path& path) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link;
    if (fs::read_symlink(it->path(), link) == path) return true;
  }
  return false;
}

TEST(DataFolderMoved, TheServerWritesOnWhereTheFolderIsAndNothingAtItsOldPath) {
  const mirbex::common::testing::TempDir tmp("mirbex-data-moved");
  const fs::path root = fs::canonical(tmp.path);
  mirbex::app::testing::StandInNodePublisher publisher(root / "node-publisher");
  for (const auto* sub : {"home", "tmp", "work", "no-node", "elsewhere"}) fs::create_directories(root / sub);
  const fs::path data = root / "proj" / "data";
  const fs::path moved = root / "elsewhere" / "data";
  // Another process (this test) prepares the managed tools: its install
  // lock is held, and the server's preparation waits for it, after the
  // Node.js it installed first.
  const fs::path tools = fs::path("runtime") / "managed-tools" / "acp";
  fs::create_directories(data / tools);
  fs::permissions(data, fs::perms::owner_all);
  const fs::path lock_path = data / tools / "acp-tool-install.lock";
  mirbex::common::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);

  std::vector<std::string> env = publisher.env();
  for (const std::string& entry : {"MIRBEX_LOCAL_API_TOKEN=" + std::string(kToken),
                                   "HOME=" + (root / "home").string(), "TMPDIR=" + (root / "tmp").string(),
                                   // No Node.js on PATH: the start-up takes the publisher's.
                                   "PATH=" + (root / "no-node").string()})
    env.push_back(entry);
  const std::vector<std::string> args{
      "--local", "--port", "0", "--data-dir", data.string(), "--work-dir", (root / "work").string()};
  std::optional<Child> child;
  child.emplace(args, env, root);
  const auto line = child->read_line_starting("MIRBEX_CORE_LISTENING");
  ASSERT_TRUE(line);
  const auto port = port_of(*line);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1:" + std::to_string(port)}, {"x-mirbex-local-token", kToken}};
  ASSERT_EQ(mirbex::http::testing::send_request(port, "GET", "/health", {}, headers).status, 200);
  const auto key = key_of(data);
  ASSERT_FALSE(key.empty());

  // The server waits at the lock (its file open); the folder is moved away
  // from under it, then the lock is released.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return holds_open(child->pid(), lock_path); }, 180s))
      << child->unread_output();
  fs::rename(data, moved);
  lock.reset();

  // The server says where its data folder went, and its preparation ends.
  const auto told = line_with(*child, "the data folder was moved while the server ran");
  ASSERT_TRUE(told) << child->unread_output();
  EXPECT_NE(told->find("now=" + moved.string()), std::string::npos) << *told;
  ASSERT_TRUE(line_with(*child, "startup: managed runtime background preparation "));

  // It answers, and nothing of it is at the old path: what it made after
  // the move is in the moved folder, with all it had.
  EXPECT_EQ(mirbex::http::testing::send_request(port, "GET", "/health", {}, headers).status, 200);
  EXPECT_FALSE(fs::exists(data)) << listing(data);
  EXPECT_TRUE(fs::exists(moved / tools / ".staging")) << listing(moved);
  EXPECT_TRUE(fs::is_regular_file(moved / "runtime" / "node" / "node-runtime-install.lock"));
  EXPECT_TRUE(fs::is_regular_file(moved / "runtime" / "node" / "node-v24.11.0-linux-x64" / "bin" / "node"));
  EXPECT_TRUE(fs::is_regular_file(moved / "mirbex-backend.db"));

  child->signal(SIGTERM);
  EXPECT_EQ(child->wait_exit(), 0) << child->unread_output();
  EXPECT_FALSE(fs::exists(data)) << listing(data);

  // The next start on where it is now finds the same folder.
  std::vector<std::string> again = args;
  again[4] = moved.string();
  child.emplace(again, env, root);
  ASSERT_TRUE(child->read_line_starting("MIRBEX_CORE_LISTENING"));
  EXPECT_EQ(key_of(moved), key);
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait_exit(), 0) << child->unread_output();
  EXPECT_FALSE(fs::exists(data));
}

}  // namespace data_folder_moved_process_test
