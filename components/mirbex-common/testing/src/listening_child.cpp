/*
 * Starts a server program on a free loopback port and hands it back only once it really listens
 * there. Each attempt picks a port, has the caller build the command for it, and runs that through
 * a shell that sends both output streams to a log file. The log is then polled for the ready text,
 * and the port's listener must belong to the child's process group. The destructor kills that
 * group.
 */
#include "mirbex/common/testing/listening_child.hpp"

#include <fstream>
#include <iterator>

#include "mirbex/common/loopback_listener.hpp"
#include "mirbex/common/testing/loopback.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace mirbex::common::testing {

namespace {

constexpr int kAttempts = 5;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::unique_ptr<ListeningChild> ListeningChild::start(
    const std::function<ChildCommand(unsigned short port)>& command_for,
    const std::function<std::string(unsigned short port)>& ready_text, std::string* last_output) {
  std::unique_ptr<ListeningChild> out(new ListeningChild());
  const auto log = out->output_path();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    out->child_.reset();
    out->port_ = free_loopback_port();
    ChildCommand command = command_for(out->port_);
    // The shell only points both streams at the file and becomes the program.
    ChildCommand wrapped = command;
    wrapped.program = "/bin/sh";
    // sh takes the first word after the script as $0 (the log) and the rest as "$@", so paths and
    // arguments need no quoting. exec keeps the pid, which is the group looked up below.
    wrapped.args = {"-c", "out=$0; exec \"$@\" >\"$out\" 2>&1", log.string(), command.program};
    wrapped.args.insert(wrapped.args.end(), command.args.begin(), command.args.end());
    wrapped.stdout_mode = ChildStdio::Null;
    wrapped.stderr_mode = ChildStdio::Null;
    // An earlier attempt's log may already hold the ready text.
    std::filesystem::remove(log);
    auto child = ChildProcess::spawn(out->io_.get_executor(), wrapped);
    if (!child.has_value()) break;
    out->child_.emplace(std::move(*child));
    const std::string ready = ready_text(out->port_);
    const pid_t group = out->child_->pid();
    bool listening = false;
    bool lost = false;
    wait_until([&] {
      if (out->child_->has_exited()) return lost = true;
      if (read_file(log).find(ready) == std::string::npos) return false;
      if (group_owns_loopback_listener(group, out->port_)) return listening = true;
      // Said, yet another process's listener holds the port: its own listen
      // failed, whatever it says.
      return lost = !loopback_listeners(out->port_).empty();
    });
    if (listening) return out;
    // Overwritten by each failed attempt, so the caller gets the last one's output; a failed spawn
    // leaves it untouched.
    if (last_output != nullptr) *last_output = read_file(log);
    if (!lost) break;  // neither listening nor ended within the wait
  }
  return nullptr;
}

ListeningChild::~ListeningChild() {
  if (child_.has_value()) child_->kill_group();
}

std::string ListeningChild::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string ListeningChild::output() const { return read_file(output_path()); }

}  // namespace mirbex::common::testing
