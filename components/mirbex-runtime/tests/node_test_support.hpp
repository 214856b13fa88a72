#pragma once
// Support of the managed Node.js runtime's tests: fake Node.js folders made of
// shell scripts, archives, an HTTPS front with a test CA before a scripted
// loopback server, and a child process whose output is read as it comes.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/common/testing/node_fixture.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/testing/tls_front.hpp"

namespace node_test {

namespace fs = std::filesystem;

inline const std::string kFolder = "node-v24.11.0-linux-x64";

inline void write_file(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A script that prints `out` for "--version" (or runs `body` when given).
inline std::string version_script(const std::string& out, const std::string& body = "") {
  return "#!/bin/sh\n" + (body.empty() ? "echo '" + out + "'\n" : body + "\n");
}

struct FakeNode {
  std::string node = "v24.11.0";
  std::string npm = "11.6.1";
  std::string npx = "11.6.1";
  bool with_npx = true;
  std::string node_body;  // replaces the node script's body when set
};

// A Node.js folder whose programs are shell scripts.
inline void make_fake_node(const fs::path& root, const FakeNode& fake = {}) {
  write_file(root / "bin" / "node", version_script(fake.node, fake.node_body), fs::perms(0755));
  write_file(root / "bin" / "npm", version_script(fake.npm), fs::perms(0755));
  if (fake.with_npx) write_file(root / "bin" / "npx", version_script(fake.npx), fs::perms(0755));
}

struct ArchiveEntry {
  std::string name;
  std::string content;
  unsigned mode = 0644;
  std::string symlink;
  std::string hardlink;
};

// A tar.gz (or zip) archive in memory.
inline std::string make_archive(const std::vector<ArchiveEntry>& entries, bool zip = false) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  std::string out(16 << 20, '\0');
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (!e.symlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.symlink.c_str());
      archive_entry_set_perm(entry, 0777);
    } else if (!e.hardlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.hardlink.c_str());
      archive_entry_set_perm(entry, e.mode);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (e.symlink.empty() && e.hardlink.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// The archive of a fake Node.js release under its folder name.
inline std::string fake_node_archive(const std::string& folder, const FakeNode& fake = {}) {
  std::vector<ArchiveEntry> entries = {
      {folder + "/bin/node", version_script(fake.node, fake.node_body), 0755},
      {folder + "/bin/npm", version_script(fake.npm), 0755},
  };
  if (fake.with_npx) entries.push_back({folder + "/bin/npx", version_script(fake.npx), 0755});
  return make_archive(entries);
}

// A CA for 127.0.0.1 and an HTTPS front before a plain loopback port.
using TestCa = mirbex::http::testing::TestCa;
using TlsFront = mirbex::http::testing::TlsFront;

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline std::string last_line(const std::string& text) {
  auto lines = lines_of(text);
  return lines.empty() ? "" : lines.back();
}

// A real Node.js 24 for Linux, laid out by set-up: <bundle>/node/<folder>.
// None when set-up could not install it (real_node_bundle_missing() says so).
inline std::optional<fs::path> real_node_bundle() {
  return mirbex::common::testing::installed_node_fixture(MIRBEX_NODE_FIXTURE_DIR);
}
inline std::string real_node_bundle_missing() {
  return mirbex::common::testing::node_fixture_missing(MIRBEX_NODE_FIXTURE_DIR);
}

// A child process with its standard output read as it comes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // `extra_env` entries ("NAME=value") replace inherited ones of that name.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const auto name = entry.substr(0, entry.find('=') + 1);
      const bool replaced = std::any_of(extra_env.begin(), extra_env.end(),
                                        [&](const std::string& x) { return x.starts_with(name); });
      if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& e : extra_env) env_text.push_back(e);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    // (Unreaped until wait(): its number is its own; signalled through this.)
    process_ = mirbex::common::testing::FoundProcess::of(pid_);
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard hold(mutex_);
        output_.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
  }
  ~Child() {
    if (!reaped_) {
      (void)process_.signal(SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  // False once it has ended.
  bool signal(int sig) const { return process_.signal(sig); }
  std::string output() const {
    std::lock_guard hold(mutex_);
    return output_;
  }
  bool wait_for_output(const std::string& needle,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return mirbex::common::testing::wait_until([&] { return output().find(needle) != std::string::npos; },
                                               limit);
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  mirbex::common::testing::FoundProcess process_;
  bool reaped_ = false;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string output_;
};

}  // namespace node_test
