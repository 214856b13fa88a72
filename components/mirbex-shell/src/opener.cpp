#include "mirbex/shell/opener.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>

#include "blocking_lanes.hpp"
#include "log.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/search_path.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/user_dirs.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/runtime/spawn.hpp"
#include "mirbex/shell/desktop_entry.hpp"
#include "mirbex/shell/desktop_folders.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace mirbex::shell {

namespace {
constexpr std::string_view kRefusalPrefix = "refused: ";
constexpr std::string_view kLauncherMissingPrefix = "launcher not installed: ";
constexpr std::string_view kCommandFailedPrefix = "command failed: ";
constexpr std::string_view kLaunchFailedPrefix = "command failed: application could not be started: ";
}  // namespace

std::string ShellError::message() const {
  switch (kind) {
    case Kind::FileNotFound:
      return "file not found: " + text;
    case Kind::DirectoryNotFound:
      return "directory not found: " + text;
    case Kind::InvalidUrl:
      return "invalid URL: " + text;
    case Kind::ToolNotInstalled:
      return "tool not installed: " + text;
    case Kind::CommandFailed:
      return std::string(kCommandFailedPrefix) + text;
    case Kind::Refused:
      return std::string(kRefusalPrefix) + text;
    case Kind::LauncherMissing:
      return std::string(kLauncherMissingPrefix) + text;
    case Kind::LaunchFailed:
      return std::string(kLaunchFailedPrefix) + text;
    case Kind::NoApplication:
      return text;
  }
  return text;
}

bool is_launcher_missing(const common::ApiError& error) {
  return error.kind() == common::ApiError::Kind::Internal && error.text().starts_with(kLauncherMissingPrefix);
}

bool is_launch_failure(const common::ApiError& error) {
  return error.kind() == common::ApiError::Kind::Internal && error.text().starts_with(kCommandFailedPrefix);
}

bool is_opener_refusal(const common::ApiError& error) {
  return error.kind() == common::ApiError::Kind::Forbidden && error.text().starts_with(kRefusalPrefix);
}

common::ApiError ShellError::to_api_error() const {
  switch (kind) {
    case Kind::CommandFailed:
    case Kind::LauncherMissing:
    case Kind::LaunchFailed:
      return common::ApiError::Internal(message());
    case Kind::Refused:
      return common::ApiError::Forbidden(message());
    default:
      return common::ApiError::BadRequest(message());
  }
}

namespace {

// The home folder as it is now, in its normal form.
std::optional<std::filesystem::path> current_home() {
  auto home = common::user_dirs::home();
  if (home) home = home->lexically_normal();
  return home;
}

// The search path of `program`, for this launch (the home folder as it is
// now): the inherited PATH for a tool of the user's, the system's folders of
// it for everything else.
std::string opener_path(std::string_view program) {
  if (std::ranges::find(kUserTools, program) != std::end(kUserTools))
    return tool_search_path(common::inherited_path());
  return launcher_search_path(common::inherited_path(), current_home());
}

// The PATH a launcher and what it starts are given: the user's program
// folders, then its search path (a tool of the user's keeps its own).
std::string child_path_of(std::string_view program, const std::string& search_path) {
  if (std::ranges::find(kUserTools, program) != std::end(kUserTools)) return search_path;
  return launcher_child_path(search_path, current_home());
}

// A builder of `found` (a resolved program), given `path` as its PATH and
// the desktop's trusted folders, started in `folder` when one is open.
runtime::spawn::Builder desktop_builder(const std::string& found, const std::string& path,
                                        const DesktopFolders& desktop, InFolder folder = {}) {
  auto builder = runtime::spawn::Builder::clean_cli(found);
  builder.env("PATH", path)
      .env("XDG_DATA_DIRS", desktop.data_dirs)
      .env("XDG_CONFIG_DIRS", desktop.config_dirs)
      .env("XDG_DATA_HOME", desktop.data_home)
      .env("XDG_CONFIG_HOME", desktop.config_home);
  if (folder.fd >= 0) builder.current_dir_fd(folder.fd);
  return builder;
}

// The builder of `program` found in its search path, given the child's
// PATH (child_path_of) and the desktop's trusted folders (desktop_folders)
// and started in `folder` when one is open; a program found nowhere is an
// error of its own. It reads the file system: it runs on the blocking pool.
std::expected<runtime::spawn::Builder, std::error_code> launcher_builder(const std::string& program,
                                                                         const DesktopFolders& desktop,
                                                                         InFolder folder = {}) {
  const std::string path = opener_path(program);
  const auto found = find_trusted_executable(program, path);
  if (!found) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return desktop_builder(*found, child_path_of(program, path), desktop, folder);
}
std::expected<runtime::spawn::Builder, std::error_code> launcher_builder(const std::string& program,
                                                                         InFolder folder = {}) {
  return launcher_builder(program, desktop_folders(), folder);
}

// The most of a launcher's standard error kept for its failure text.
constexpr std::size_t kLauncherErrorCap = 4096;

struct LaunchOutcome {
  std::optional<int> exit_status;
  std::optional<int> signal;
  std::string stderr_text;
};

enum class LaunchFailure { Spawn, TimedOut };

struct LaunchError {
  LaunchFailure kind = LaunchFailure::Spawn;
  std::string message;
};

asio::awaitable<void> launcher_exit(common::ChildProcess& child, std::optional<common::ChildExit>& out) {
  try {
    out = co_await child.wait();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

// Reads standard error until its end, keeping the first bytes (the rest is
// read and dropped, so that a chatty launcher never blocks on a full pipe).
asio::awaitable<void> launcher_stderr(asio::posix::stream_descriptor& pipe, std::string& kept) {
  char buffer[1024];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0 && kept.size() < kLauncherErrorCap)
      kept.append(buffer, std::min(n, kLauncherErrorCap - kept.size()));
    if (ec) co_return;
  }
}

// The launcher's exit, its standard error read meanwhile until that pipe
// ends (when it ends first, the exit is waited for alone).
asio::awaitable<void> launcher_ends(common::ChildProcess& child, std::optional<common::ChildExit>& exit,
                                    asio::posix::stream_descriptor* pipe, std::string& kept) {
  if (pipe != nullptr) {
    auto exiting = launcher_exit(child, exit);
    auto reading = launcher_stderr(*pipe, kept);
    (void)co_await common::async::first_to_end(std::move(exiting), std::move(reading));
  }
  if (!exit) co_await launcher_exit(child, exit);
}

// Starts what `builder` names and waits for it to exit within `limit`.
// Its standard error is kept when `keep_stderr`; waiting does not wait for
// the end of that pipe, which a program it started may hold open. Past the
// limit, or when the caller is cancelled, the dropped handle kills the
// launcher's group.
asio::awaitable<std::expected<LaunchOutcome, LaunchError>> run_built(runtime::spawn::Builder builder,
                                                                     std::chrono::milliseconds limit,
                                                                     bool keep_stderr = true) {
  auto executor = co_await asio::this_coro::executor;
  builder.hand_off()
      .stdout_mode(runtime::spawn::Stdio::Null)
      .stderr_mode(keep_stderr ? runtime::spawn::Stdio::Pipe : runtime::spawn::Stdio::Null);
  auto child = builder.spawn(executor);
  if (!child) co_return std::unexpected(LaunchError{LaunchFailure::Spawn, child.error().message()});
  std::optional<common::ChildExit> exit;
  LaunchOutcome outcome;
  auto* pipe = child->stderr_pipe();
  auto ending = launcher_ends(*child, exit, pipe, outcome.stderr_text);
  (void)co_await common::async::within(nullptr, limit, std::move(ending));
  const bool caller_cancelled =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (caller_cancelled) common::throw_cancelled();
  if (!exit) co_return std::unexpected(LaunchError{LaunchFailure::TimedOut, {}});
  // What the launcher wrote just before it exited.
  if (pipe != nullptr && pipe->is_open()) {
    boost::system::error_code ec;
    pipe->non_blocking(true, ec);
    char buffer[1024];
    while (!ec && outcome.stderr_text.size() < kLauncherErrorCap) {
      const std::size_t n = pipe->read_some(asio::buffer(buffer), ec);
      outcome.stderr_text.append(buffer, std::min(n, kLauncherErrorCap - outcome.stderr_text.size()));
    }
  }
  outcome.exit_status = exit->exit_status;
  outcome.signal = exit->signal;
  co_return outcome;
}

// Starts `program` (looked up as launcher_builder does) with `args`, one by
// one, and waits for it as run_built does.
asio::awaitable<std::expected<LaunchOutcome, LaunchError>> launch(std::string program,
                                                                  std::vector<std::string> args,
                                                                  std::chrono::milliseconds limit,
                                                                  InFolder folder = {}) {
  auto make = [&] { return launcher_builder(program, folder); };
  auto builder = co_await detail::in_blocking_lane(make);
  if (!builder) co_return std::unexpected(LaunchError{LaunchFailure::Spawn, builder.error().message()});
  builder->args(args);
  std::expected<LaunchOutcome, LaunchError> ran;
  ran = co_await run_built(std::move(*builder), limit);
  co_return ran;
}

// How a document's application is started, planned from the file system
// (on the blocking pool): through gtk-launch where the desktop has it,
// else by the server from the application's desktop entry.
struct ApplicationLaunch {
  std::optional<runtime::spawn::Builder> builder;  // gtk-launch, or the application's program
  bool gtk_launch = false;
  std::string refused;  // why it cannot start, when it cannot
};

// The colon-separated pieces of `list`, each joined with `name`.
std::vector<fs::path> joined_pieces(std::string_view list, const fs::path& name) {
  std::vector<fs::path> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    const fs::path folder(list.substr(start, end - start));
    if (folder.is_absolute()) out.push_back(folder / name);
    start = end + 1;
  }
  return out;
}

// Where a program of an entry would be, had the trust rule kept the folder:
// the user's program folders, then the inherited PATH's; the path itself
// when it names one.
std::vector<fs::path> program_places(const std::string& program) {
  if (program.find('/') != std::string::npos) return {fs::path(program)};
  std::vector<fs::path> out;
  if (const auto home = current_home(); home && home->is_absolute())
    for (const char* below : kUserProgramFolders) out.push_back(*home / below / program);
  for (auto& place : joined_pieces(common::inherited_path(), program)) out.push_back(std::move(place));
  return out;
}

// Where the entry `id` would be, had the trust rule kept the folder: the
// "applications" folder of the user's data folder, then of the desktop's
// data folders as the environment names them.
std::vector<fs::path> entry_places(const std::string& id) {
  std::vector<fs::path> out;
  if (const auto data_home = common::user_dirs::data_home(current_home()))
    out.push_back(*data_home / "applications" / id);
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  const std::string_view list = dirs != nullptr && *dirs != '\0' ? dirs : kDefaultDataDirs;
  for (auto& place : joined_pieces(list, fs::path("applications") / id)) out.push_back(std::move(place));
  return out;
}

// The command line of the desktop entry `id` for `path`, its program
// resolved in `child_path` (the PATH the application is given, a terminal
// in `search_path`, where launchers are); the reason when it cannot start. `own` when the server starts it
// itself (a program meant for a terminal then runs in the desktop's terminal).
std::expected<std::pair<std::vector<std::string>, std::string>, std::string> entry_command(
    const std::string& id, const std::string& path, const DesktopFolders& desktop,
    const std::string& search_path, const std::string& child_path, bool own) {
  const auto location = find_desktop_entry(id, desktop);
  if (!location)
    return std::unexpected("its desktop entry is not installed" + left_out_note(entry_places(id)));
  const auto text = read_trusted_file(*location, kMaxDesktopFileBytes);
  if (!text) return std::unexpected(std::string("its desktop entry cannot be read"));
  auto entry = parse_desktop_entry(*text);
  if (!entry) return std::unexpected("its desktop entry is not valid: " + entry.error());
  if (entry->type != "Application")
    return std::unexpected(std::string("its desktop entry is no application"));
  // One that the session bus starts needs no program of its own through
  // gtk-launch.
  if (!own && entry->dbus_activatable && entry->exec.empty())
    return std::pair{std::vector<std::string>{}, std::string()};
  if (!entry->try_exec.empty() && !find_trusted_program(entry->try_exec, child_path))
    return std::unexpected("its program " + entry->try_exec + " is not installed" +
                           left_out_note(program_places(entry->try_exec)));
  auto argv = exec_arguments(*entry, path, location->string());
  if (!argv) return std::unexpected("its desktop entry is not valid: " + argv.error());
  const auto program = find_trusted_program(argv->front(), child_path);
  if (!program)
    return std::unexpected("its program " + argv->front() + " is not installed" +
                           left_out_note(program_places(argv->front())));
  argv->front() = *program;
  if (own && entry->terminal) {
    // A launcher of the system's: looked up where launchers are.
    const auto terminal = find_trusted_executable("x-terminal-emulator", search_path);
    if (!terminal)
      return std::unexpected(std::string("it runs in a terminal, and x-terminal-emulator is not installed"));
    argv->insert(argv->begin(), {*terminal, "-e"});
  }
  std::string folder;
  if (fs::path(entry->path).is_absolute()) folder = entry->path;
  return std::pair{std::move(*argv), std::move(folder)};
}

ApplicationLaunch plan_application(const std::string& id, const std::string& path) {
  ApplicationLaunch plan;
  const auto desktop = desktop_folders();
  const std::string search = opener_path("gtk-launch");
  const std::string child_path = child_path_of("gtk-launch", search);
  const auto gtk_launch = find_trusted_executable("gtk-launch", search);
  plan.gtk_launch = gtk_launch.has_value();
  auto command = entry_command(id, path, desktop, search, child_path, !plan.gtk_launch);
  if (!command) {
    plan.refused = std::move(command.error());
    return plan;
  }
  if (gtk_launch) {
    plan.builder = desktop_builder(*gtk_launch, child_path, desktop);
    plan.builder->args({id, path});
    return plan;
  }
  auto& [argv, folder] = *command;
  plan.builder = desktop_builder(argv.front(), child_path, desktop);
  plan.builder->args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  if (!folder.empty()) plan.builder->current_dir(folder);
  return plan;
}

std::string limit_text(std::chrono::milliseconds limit) {
  return "did not finish within " + std::to_string(limit.count() / 1000) + " s";
}

}  // namespace

asio::awaitable<ShellResult<>> DefaultSystemOpener::open_detached(std::string target, InFolder folder) {
  // xdg-open may run what it opens in the foreground (a terminal, an
  // editor).
  std::vector<std::string> args{std::move(target)};
  ShellResult<> started;
  started = co_await start_detached("xdg-open", std::move(args), folder);
  co_return started;
}

asio::awaitable<ShellResult<>> DefaultSystemOpener::start_detached(std::string program,
                                                                   std::vector<std::string> args,
                                                                   InFolder folder) {
  // In a session of its own, and the request is answered as soon as it
  // runs.
  bool found = false;
  auto start = [&]() -> std::expected<void, std::error_code> {
    auto builder = launcher_builder(program, folder);
    if (!builder) return std::unexpected(builder.error());
    found = true;
    builder->args(args)
        .hand_off()
        .stdout_mode(runtime::spawn::Stdio::Null)
        .stderr_mode(runtime::spawn::Stdio::Null);
    return builder->spawn_detached();
  };
  std::expected<void, std::error_code> started;
  started = co_await detail::in_blocking_lane(start);
  ShellResult<> result;
  if (!found) {
    opener_logger()->warn("opener is not installed program={}", program);
    result = std::unexpected(ShellError{ShellError::Kind::LauncherMissing, program});
  } else if (!started) {
    opener_logger()->warn("opener could not be started program={} error={}", program,
                          started.error().message());
    result = std::unexpected(
        ShellError{ShellError::Kind::CommandFailed, program + ": " + started.error().message()});
  }
  co_return result;
}

asio::awaitable<ShellResult<>> DefaultSystemOpener::run_command(std::string program,
                                                                std::vector<std::string> args,
                                                                InFolder folder) {
  std::expected<LaunchOutcome, LaunchError> ran;
  ran = co_await launch(program, args, limit_, folder);
  ShellResult<> result;
  if (!ran) {
    const std::string why =
        ran.error().kind == LaunchFailure::Spawn ? ran.error().message : limit_text(limit_);
    result = std::unexpected(ShellError{ShellError::Kind::CommandFailed, program + ": " + why});
  } else if (ran->exit_status != 0) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    opener_logger()->warn("command exited with non-zero status program={} args=[{}] stderr={}", program,
                          joined, common::text::utf8_lossy(ran->stderr_text));
  }
  co_return result;
}

asio::awaitable<ShellResult<std::optional<DefaultApplication>>> DefaultSystemOpener::default_application(
    std::string type) {
  // The application the user chose for the type.
  ShellResult<std::optional<DefaultApplication>> result;
  // The folders xdg-mime is given are those its answer's entry is looked
  // for in.
  DesktopFolders desktop;
  auto make = [&desktop] {
    desktop = desktop_folders();
    return launcher_builder("xdg-mime", desktop);
  };
  auto query = co_await detail::in_blocking_lane(make);
  if (!query) {
    // Without xdg-mime, the desktop's own lists say it.
    auto read = [&type, &desktop] {
      const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
      return listed_default(type, desktop, desktops == nullptr ? "" : desktops);
    };
    std::optional<ListedDefault> listed;
    listed = co_await detail::in_blocking_lane(read);
    std::optional<DefaultApplication> app;
    if (listed) app = DefaultApplication{std::move(listed->id), listed->installed, {}};
    if (app && !app->installed) {
      auto why = [&app] { return left_out_note(entry_places(app->id)); };
      app->left_out = co_await detail::in_blocking_lane(why);
    }
    result = std::move(app);
    co_return result;
  }
  const std::vector<std::string> args{"query", "default", std::move(type)};
  query->args(args).output_cap(kLauncherErrorCap);
  std::expected<runtime::spawn::Output, runtime::spawn::Error> answer;
  answer = co_await query->output_within(limit_);
  std::optional<DefaultApplication> app;
  if (answer && answer->success()) {
    const auto text = common::trim_white_space(answer->stdout_bytes);
    if (is_desktop_id(text)) app.emplace().id = std::string(text);
  }
  // Whether gtk-launch or xdg-open will find it: where they look, in the
  // folders they are given.
  if (app) {
    auto look = [&app, &desktop] {
      app->installed = desktop_entry_installed(app->id, desktop);
      if (!app->installed) app->left_out = left_out_note(entry_places(app->id));
    };
    co_await detail::in_blocking_lane(look);
  }
  result = std::move(app);
  co_return result;
}

asio::awaitable<ShellResult<>> DefaultSystemOpener::launch_application(std::string id, std::string path) {
  // Planned, and where the server starts the application itself started, in
  // one go on the blocking pool: in a session of its own, answered once it
  // runs.
  std::optional<std::expected<void, std::error_code>> started;
  auto make = [&] {
    auto planned = plan_application(id, path);
    if (planned.builder && !planned.gtk_launch) {
      planned.builder->hand_off()
          .stdout_mode(runtime::spawn::Stdio::Null)
          .stderr_mode(runtime::spawn::Stdio::Null);
      started = planned.builder->spawn_detached();
    }
    return planned;
  };
  auto plan = co_await detail::in_blocking_lane(make);
  ShellResult<> result;
  const auto failed = [&](const std::string& why) {
    opener_logger()->warn("application could not be started id={} error={}", id, why);
    result = std::unexpected(ShellError{ShellError::Kind::LaunchFailed, id + ": " + why});
  };
  if (!plan.builder) {
    failed(plan.refused);
    co_return result;
  }
  if (started) {
    if (!*started) failed("its program could not be started: " + started->error().message());
    co_return result;
  }
  // gtk-launch exits once the application runs: its exit says whether it
  // started. Its standard error is not read (the application it starts
  // inherits it and would write into a pipe nobody reads).
  std::expected<LaunchOutcome, LaunchError> ran;
  ran = co_await run_built(std::move(*plan.builder), limit_, false);
  if (!ran) {
    failed("gtk-launch " + (ran.error().kind == LaunchFailure::Spawn
                                ? "could not be started: " + ran.error().message
                                : limit_text(limit_)));
  } else if (ran->signal) {
    failed("gtk-launch was ended by signal " + std::to_string(*ran->signal));
  } else if (ran->exit_status != 0) {
    failed("gtk-launch exited with status " + std::to_string(ran->exit_status.value_or(-1)));
  }
  co_return result;
}

bool DefaultSystemOpener::is_tool_available(std::string name) {
  return find_trusted_executable(name, opener_path(name)).has_value();
}

asio::awaitable<ShellResult<>> DefaultSystemOpener::show_item(std::string path, InFolder parent) {
  // The file managers that implement org.freedesktop.FileManager1 open the
  // folder with the item selected; without dbus-send, or where no file
  // manager answers, the folder is opened.
  std::vector<std::string> args{"--session",
                                "--print-reply",
                                "--dest=org.freedesktop.FileManager1",
                                "--type=method_call",
                                "/org/freedesktop/FileManager1",
                                "org.freedesktop.FileManager1.ShowItems",
                                "array:string:" + file_uri(path),
                                "string:"};
  std::expected<LaunchOutcome, LaunchError> ran;
  std::string program = "dbus-send";
  ran = co_await launch(std::move(program), std::move(args), limit_);
  if (ran && ran->exit_status == 0) co_return ShellResult<>{};
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = "/";
  ShellResult<> opened;
  opened = co_await open_detached(std::move(folder), parent);
  co_return opened;
}

}  // namespace mirbex::shell
