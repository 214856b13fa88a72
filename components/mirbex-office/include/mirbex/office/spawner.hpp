#pragma once
// The process side of live previews: ProcessSpawner finds, installs, probes
// and starts the office tool `quarnix`; ProcessHandle is one running watch
// process. The watch manager only ever goes through these two, so tests can
// put their own in.
//
// DefaultProcessSpawner finds the tool through the runtime's quarnix
// resolution, installs the pinned build through its installer, and probes
// the tool ("--version", then "watch --help") before every start: a tool
// without watch mode counts as missing. A watch process runs
// `quarnix watch <file> --port <port>` in a process group of its own;
// killing its handle kills the group, and a listener counts as the
// process's when it is open in a member of that group.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mirbex/common/child_process.hpp"
#include "mirbex/office/error.hpp"

namespace mirbex::office {

class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // Kills the process's group and releases it; never waits for a lock (a
  // handle that another caller inspects at this moment is left alone).
  virtual void kill() = 0;
  // Whether the process still runs; false while another caller holds the
  // handle, and after kill.
  virtual bool is_alive() = 0;
  // Whether what takes connections to 127.0.0.1:port is this process's (or
  // one it started): false when nothing listens there, when another program
  // does too, while another caller holds the handle, and after kill. May
  // block briefly (it reads the system's process and socket tables).
  virtual bool owns_listener(std::uint16_t port) = 0;
};

class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<ProcessHandle>, OfficeError>> spawn_quarnix(
      std::string file_path, std::uint16_t port, DocType kind) = 0;
  virtual boost::asio::awaitable<std::expected<void, OfficeError>> install_quarnix() = 0;
  virtual boost::asio::awaitable<bool> is_quarnix_installed() = 0;
  virtual boost::asio::awaitable<std::expected<void, OfficeError>> check_update(DocType kind) = 0;
};

// One watch process, started by DefaultProcessSpawner.
class ChildProcessHandle final : public ProcessHandle {
 public:
  explicit ChildProcessHandle(common::ChildProcess child);
  ~ChildProcessHandle() override;
  void kill() override;
  bool is_alive() override;
  bool owns_listener(std::uint16_t port) override;

 private:
  std::mutex mutex_;
  std::optional<common::ChildProcess> child_;
  int pid_ = 0;
  common::UniqueFd program_;  // a pidfd of the child (ChildProcess::pidfd)
};

// The time limit of each probe of the tool ("--version", "watch --help").
inline constexpr std::chrono::seconds kProbeLimit{10};

class DefaultProcessSpawner final : public ProcessSpawner {
 public:
  boost::asio::awaitable<std::expected<std::unique_ptr<ProcessHandle>, OfficeError>> spawn_quarnix(
      std::string file_path, std::uint16_t port, DocType kind) override;
  boost::asio::awaitable<std::expected<void, OfficeError>> install_quarnix() override;
  boost::asio::awaitable<bool> is_quarnix_installed() override;
  boost::asio::awaitable<std::expected<void, OfficeError>> check_update(DocType kind) override;
};

// Whether the tool at `executable` answers "--version" and "watch --help"
// with exit status 0, each within kProbeLimit.
boost::asio::awaitable<bool> quarnix_supports_watch(std::filesystem::path executable);

}  // namespace mirbex::office
