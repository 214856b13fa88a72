#pragma once
// mirbex-core run as an MCP subcommand, with its standard input, output and
// error on pipes of the test, and helpers that speak one JSON-RPC line at a
// time to it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/process.hpp"

extern char** environ;

namespace mirbex::app::testing {

class McpChild {
 public:
  // `env`: the whole environment of the child ("NAME=value").
  McpChild(std::string subcommand, std::vector<std::string> env, std::string program = MIRBEX_CORE_BINARY) {
    int in[2];
    int out[2];
    int err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> args = {program, std::move(subcommand)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("spawn failed");
  }
  ~McpChild() {
    close_stdin();
    if (!exited_) {
      // (Unreaped: its number is its own.)
      (void)mirbex::common::testing::FoundProcess::of(pid_).signal(SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  McpChild(const McpChild&) = delete;
  McpChild& operator=(const McpChild&) = delete;

  void write(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t w = ::write(in_, bytes.data() + sent, bytes.size() - sent);
      if (w <= 0) return;
      sent += static_cast<std::size_t>(w);
    }
  }
  void send(const Json& message) { write(common::json::to_text(message) + "\n"); }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of standard output, or none at its end or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string text = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return text;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t r = ::read(out_, chunk, sizeof chunk);
      if (r <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(r));
    }
  }
  // The next message on standard output, parsed.
  Json message(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto text = line(limit);
    if (!text) return Json();
    auto parsed = common::json::parse(*text);
    return parsed ? *parsed : Json(*text);
  }
  // The answer to a request (sent here with `id`).
  Json request(int id, std::string method, Json params = Json::object()) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = std::move(method);
    message["params"] = std::move(params);
    send(message);
    return this->message();
  }
  // What is left of standard error, until the child closes it.
  std::string read_stderr() {
    std::string text;
    char chunk[4096];
    for (;;) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      const ssize_t r = ::read(err_, chunk, sizeof chunk);
      if (r <= 0) break;
      text.append(chunk, static_cast<std::size_t>(r));
    }
    return text;
  }
  // The exit status, or -1 when it did not exit normally within `limit`.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(2000);
    }
    return -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

}  // namespace mirbex::app::testing
