#pragma once
// A server program of somebody else's, started on a loopback port it is told
// (in its environment or arguments) and ready once its own output says it
// listens there.
//
// A free port is only free when it is picked: on a machine running many tests
// at once another process may bind it before the program does. Waiting for
// the port to accept connections would then take the other process for ours,
// and so would the program's own word alone: a program may say it listens
// although its listen failed. The program is ready once it has said so and
// every listener on the port is one of its process group's. A program that
// finds its port taken (it ends, or another process's listener holds the
// port) is stopped and started again on a fresh one.

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/common/child_process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace mirbex::common::testing {

class ListeningChild {
 public:
  // `command_for` gives the command serving on a port; `ready_text` what the
  // program writes (to standard output or error) once it listens on it.
  // Standard input and output of the command are the child's own concern:
  // both output streams go to a file read here. Empty when no attempt came
  // to listen within the wait (the last attempt's output tells why).
  static std::unique_ptr<ListeningChild> start(
      const std::function<ChildCommand(unsigned short port)>& command_for,
      const std::function<std::string(unsigned short port)>& ready_text, std::string* last_output = nullptr);

  ~ListeningChild();
  ListeningChild(const ListeningChild&) = delete;
  ListeningChild& operator=(const ListeningChild&) = delete;

  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const;
  // What the program has written so far.
  std::string output() const;

 private:
  ListeningChild() = default;
  std::filesystem::path output_path() const { return dir_.path / "output"; }

  boost::asio::io_context io_;
  TempDir dir_{"mirbex-listening-child"};
  unsigned short port_ = 0;
  std::optional<ChildProcess> child_;
};

}  // namespace mirbex::common::testing
