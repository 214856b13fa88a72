#pragma once
// ShellError and the system opener: every launch of a desktop program goes
// through ISystemOpener, whose Linux form DefaultSystemOpener starts the
// program with its arguments one by one (never through a shell):
//
//   open_detached(target)     xdg-open with the file, folder or link
//   start_detached(p, args)   a terminal, found on the login-shell PATH
//   show_item(path)           the file manager's ShowItems over D-Bus (the
//                             item selected), else xdg-open with its folder
//   run_command(p, args)      an editor, found on the login-shell PATH
//   is_tool_available(n)      whether `n` is found on that PATH
//
// xdg-open and a terminal start in a session of their own, their streams on
// /dev/null, and are neither waited for nor killed, by a request or by the
// server's stop: what they run is the user's (a terminal, or an application
// xdg-open keeps in its foreground) for as long as the user keeps it. The
// call returns once the program runs; one that cannot be started is a
// CommandFailed with the reason, and logged. The other launchers (dbus-send,
// an editor) are waited for under kLauncherLimit: one that has not ended by
// then is killed with its process group; an editor that exits non-zero is
// logged and counts as done.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "mirbex/common/error.hpp"

namespace mirbex::shell {

struct ShellError {
  enum class Kind { FileNotFound, DirectoryNotFound, InvalidUrl, ToolNotInstalled, CommandFailed, Refused };
  Kind kind = Kind::CommandFailed;
  std::string text;

  // "file not found: ...", "command failed: ...", ...
  std::string message() const;
  // BAD_REQUEST for the first four, INTERNAL_ERROR for CommandFailed,
  // FORBIDDEN for Refused (an executable or a desktop launcher).
  common::ApiError to_api_error() const;
};

template <class T = void>
using ShellResult = std::expected<T, ShellError>;

// Whether `error` is a Refused ShellError's: answered with its own text (the
// reason), not the plain "Forbidden.".
bool is_opener_refusal(const common::ApiError& error);

inline constexpr std::chrono::seconds kLauncherLimit{30};

class ISystemOpener {
 public:
  virtual ~ISystemOpener() = default;
  virtual boost::asio::awaitable<ShellResult<>> open_detached(std::string target) = 0;
  // Starts `program` with `args` as a desktop application of the user's:
  // detached, answered once it runs.
  virtual boost::asio::awaitable<ShellResult<>> start_detached(std::string program,
                                                               std::vector<std::string> args) = 0;
  virtual boost::asio::awaitable<ShellResult<>> run_command(std::string program,
                                                            std::vector<std::string> args) = 0;
  virtual bool is_tool_available(std::string name) = 0;
  // Reveals an item (a file or a folder, an absolute resolved path).
  virtual boost::asio::awaitable<ShellResult<>> show_item(std::string path) = 0;
};

class DefaultSystemOpener final : public ISystemOpener {
 public:
  explicit DefaultSystemOpener(std::chrono::milliseconds limit = kLauncherLimit) : limit_(limit) {}
  boost::asio::awaitable<ShellResult<>> open_detached(std::string target) override;
  boost::asio::awaitable<ShellResult<>> start_detached(std::string program,
                                                       std::vector<std::string> args) override;
  boost::asio::awaitable<ShellResult<>> run_command(std::string program,
                                                    std::vector<std::string> args) override;
  bool is_tool_available(std::string name) override;
  boost::asio::awaitable<ShellResult<>> show_item(std::string path) override;

 private:
  std::chrono::milliseconds limit_;
};

// "file://" and the path, each byte outside the unreserved set and "/"
// percent-encoded.
std::string file_uri(std::string_view path);

}  // namespace mirbex::shell
