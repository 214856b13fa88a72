#pragma once
// The real mirbex-core executable as a child process, for the process tests
// and the start-up benchmark (both define MIRBEX_CORE_BINARY).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mirbex/common/testing/process.hpp"
#include "mirbex/http/testing/client.hpp"

extern char** environ;

namespace mirbex::app::testing {

using namespace std::chrono_literals;

// A child process with its standard output and error on pipes.
class Child {
 public:
  // `env` entries ("NAME=value", or "NAME" to remove it) change the
  // child's environment from this process's; "+NAME=value" adds the entry
  // even when NAME is there already (a variable given twice). `cwd`: the
  // child's working folder, when not this process's. `program`: what runs,
  // when not mirbex-core.
  explicit Child(std::vector<std::string> args, const std::vector<std::string>& env = {},
                 const std::filesystem::path& cwd = {}, const std::string& program = MIRBEX_CORE_BINARY) {
    int out[2];
    int err[2];
    // Close-on-exec: a program another thread starts meanwhile must not hold
    // the write ends open (the dup2 onto 1 and 2 clears the flag there).
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    if (program == MIRBEX_CORE_BINARY && serves(args)) {
      // A server ends with the test that started it, however the test ends
      // (killed by hand or at its time limit): none is left running.
      args.push_back("--parent-pid");
      args.push_back(std::to_string(::getpid()));
    }
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    // The login shell's PATH is not asked for unless a test sets SHELL: it
    // can take seconds where the profile is heavy.
    std::vector<std::string> changes = {"SHELL"};
    // Nor is Node.js downloaded from its publisher, wherever the machine
    // reaches the internet: a server's start-up preparation is refused at
    // once on a loopback port nothing listens on, unless the test names a
    // publisher (a stand-in) itself.
    if (program == MIRBEX_CORE_BINARY &&
        std::ranges::none_of(env, [](const std::string& e) { return e.starts_with("MIRBEX_NODE_DIST_BASE="); }))
      changes.push_back("MIRBEX_NODE_DIST_BASE=https://127.0.0.1:1");
    changes.insert(changes.end(), env.begin(), env.end());
    for (const auto& change : changes) {
      if (change.starts_with('+')) {
        env_text.push_back(change.substr(1));
        continue;
      }
      const auto name = change.substr(0, change.find('='));
      std::erase_if(env_text, [&](const std::string& e) { return e.starts_with(name + "="); });
      if (change.find('=') != std::string::npos) env_text.push_back(change);
    }
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("posix_spawn of " + program + " failed: " + std::strerror(rc));
    // (Unreaped: its number is its own until wait_exit reaps it, after
    // which the pid may name any process; it is signalled through this.)
    process_ = mirbex::common::testing::FoundProcess::of(pid_);
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      (void)process_.signal(SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
    ::close(err_);
  }

  // The next line of standard output that starts with `prefix`.
  std::optional<std::string> read_line_starting(const std::string& prefix,
                                                std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto nl = out_buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = out_buffer_.substr(0, nl);
        out_buffer_.erase(0, nl + 1);
        if (line.starts_with(prefix)) return line;
        continue;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // What the child has written to its standard output and error that was
  // not read yet, as much as there is now (never waited for): a hung
  // server's last lines, for a failure's message.
  std::string unread_output() {
    std::string all = std::exchange(out_buffer_, {});
    for (const int fd : {out_, err_}) {
      if (fd < 0) continue;
      char buf[4096];
      for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
      }
    }
    constexpr std::size_t kTail = 16384;
    return all.size() > kTail ? "[…]" + all.substr(all.size() - kTail) : all;
  }

  // What is left of standard output, until the child closes it.
  std::string read_all_stdout() { return std::exchange(out_buffer_, {}) + read_to_end(out_); }

  // Everything the child writes on standard error until it closes it.
  std::string read_all_stderr() { return read_to_end(err_); }

  // False once it has ended.
  bool signal(int sig) { return process_.signal(sig); }
  pid_t pid() const { return pid_; }

  // The parent goes away from the other end of standard output.
  void close_stdout() {
    ::close(out_);
    out_ = -1;
  }

  // Fills the pipe of the child's standard output to the brim through a
  // descriptor of our own (the child's stays blocking): from now on nobody
  // reads it, and the child's next write to it would wait for good.
  bool fill_stdout() {
    const std::string path = "/proc/" + std::to_string(pid_) + "/fd/1";
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    const std::string chunk(4096, '.');
    std::size_t total = 0;
    for (ssize_t n; (n = ::write(fd, chunk.data(), chunk.size())) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    return total > 0;
  }

  // The exit status, or -1 when the child did not exit normally in time.
  int wait_exit(std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(5ms);  // the pace of the look, not a synchronisation
    }
  }

 private:
  // Whether `args` start the server (no subcommand, help or version) that
  // does not watch a parent of its own yet.
  static bool serves(const std::vector<std::string>& args) {
    static constexpr std::string_view kOthers[] = {"mcp-bridge", "mcp-guide-stdio", "mcp-team-stdio", "doctor",
                                                   "prepare-managed-resources", "help", "--parent-pid",
                                                   "-h", "--help", "-V", "--version"};
    return std::ranges::none_of(args, [](const std::string& arg) {
      return std::ranges::find(kOthers, std::string_view(arg)) != std::end(kOthers);
    });
  }

  // What `fd` gives until its end (or a minute of silence: a hung child, not
  // a slow one).
  static std::string read_to_end(int fd) {
    std::string all;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      const auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  }

  pid_t pid_ = -1;
  mirbex::common::testing::FoundProcess process_;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string out_buffer_;
};

inline std::filesystem::path temp_path() {
  std::random_device rd;
  return std::filesystem::temp_directory_path() /
         ("mirbex-core-test-" + std::to_string(rd()) + std::to_string(rd()));
}

// The port of a ready line, with or without the local-mode guard field.
inline unsigned short port_of(const std::string& ready_line) {
  std::smatch m;
  static const std::regex shape(
      R"(^MIRBEX_CORE_LISTENING \{(?:"guard":"local-token",)?"host":"127\.0\.0\.1","port":([0-9]+)\}$)");
  if (!std::regex_match(ready_line, m, shape)) return 0;
  return static_cast<unsigned short>(std::stoi(m[1]));
}

inline bool wait_healthy(unsigned short port,
                         const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (mirbex::http::testing::send_request(port, "GET", "/health", {}, headers).status == 200) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(10ms);  // the pace of the look
  }
  return false;
}

// The whole content of a file ("" when it cannot be read).
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The text of every backend log file ("<date>.mirbex-core.log") in `dir`,
// each line the file folded into a count ("(the last line was repeated N
// times)") written out again N times, so that lines can be counted as they
// were logged.
inline std::string backend_log_text(const std::filesystem::path& dir) {
  std::string all;
  if (!std::filesystem::exists(dir)) return all;
  constexpr std::string_view kFold = "\"message\":\"(the last line was repeated ";
  constexpr std::string_view kCount = "\"count\":";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.path().filename().string().ends_with(".mirbex-core.log")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string last;
    for (std::string line; std::getline(in, line);) {
      const auto count_at = line.find(kCount);
      if (!last.empty() && line.find(kFold) != std::string::npos && count_at != std::string::npos) {
        const auto repeats = std::strtoull(line.c_str() + count_at + kCount.size(), nullptr, 10);
        for (unsigned long long i = 0; i < repeats; ++i) all.append(last).push_back('\n');
        continue;
      }
      all.append(line).push_back('\n');
      last = std::move(line);
    }
  }
  return all;
}

}  // namespace mirbex::app::testing
