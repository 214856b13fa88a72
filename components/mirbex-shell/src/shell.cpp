#include "mirbex/shell/shell.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "blocking_lanes.hpp"
#include "log.hpp"
#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/file/user_file.hpp"
#include "mirbex/http/router.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace mirbex::shell {

using api_types::shell::ToolType;

namespace {

ShellError shell_error(ShellError::Kind kind, std::string text) { return ShellError{kind, std::move(text)}; }

}  // namespace

void remove_former_hand_overs(const file::Roots& roots) {
  // (remove_all removes a link in the folder's place, never what it names.)
  std::error_code ec;
  const auto folder = file::handed_over_folder(roots);
  const auto removed = fs::remove_all(folder, ec);
  if (ec) {
    opener_logger()->warn("former hand-overs could not be removed folder={} error={}",
                          file::path_text(folder), ec.message());
  } else if (removed > 0) {
    opener_logger()->info("former hand-overs removed folder={} entries={}", file::path_text(folder), removed);
  }
}

asio::awaitable<std::expected<std::optional<std::string>, common::ApiError>> ShellService::access_root(
    std::string canonical, std::string_view field, const http::RouteContext& ctx) const {
  auto check = [&] { return file::validate_path(canonical, roots_); };
  file::FileResult<fs::path> checked;
  checked = co_await detail::in_blocking_lane(check);
  std::expected<std::optional<std::string>, common::ApiError> result;
  if (checked) co_return result;
  // The file routes' rule (file::known_workspace): only the server's owner
  // widens the allowed folders with a workspace.
  if (checked.error().kind == file::FileError::Kind::PathOutsideSandbox && known_ &&
      file::workspaces_widen_for(ctx)) {
    // The item itself or a folder enclosing it that is a workspace of the
    // owner's conversations widens the sandbox, as the file routes'
    // workspace does: a workspace folder opens as its files do.
    fs::path folder = fs::path(canonical);
    for (int depth = 0; depth < 64 && folder.has_relative_path(); ++depth, folder = folder.parent_path()) {
      std::optional<std::string> known;
      std::optional<std::string> candidate = folder.string();
      known = co_await file::known_workspace(roots_, known_, ctx, std::move(candidate));
      if (!known) continue;
      auto widened = [&] { return file::validate_path_with_extra_root(canonical, roots_, known); };
      file::FileResult<fs::path> again;
      again = co_await detail::in_blocking_lane(widened);
      if (again) {
        result = std::move(known);
        co_return result;
      }
    }
  }
  // The refusal names the route's own field.
  if (checked.error().kind == file::FileError::Kind::PathOutsideSandbox)
    checked.error().field = std::string(field);
  result = std::unexpected(checked.error().to_api_error());
  co_return result;
}

asio::awaitable<std::expected<ShellService::Opened, common::ApiError>> ShellService::open_judged(
    std::string path, Expect expect, std::string_view field, const http::RouteContext& ctx) const {
  std::expected<Opened, common::ApiError> result;
  const auto kind =
      expect == Expect::Folder ? ShellError::Kind::DirectoryNotFound : ShellError::Kind::FileNotFound;
  const auto not_found = [&] { return shell_error(kind, path).to_api_error(); };
  // Resolved and checked in one go; a path outside the allowed folders is
  // judged again for a workspace that widens them (access_root).
  bool allowed = false;
  auto resolve = [&]() -> std::optional<fs::path> {
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    std::error_code ec;
    auto canonical = fs::canonical(fs::path(path), ec);
    if (ec) return std::nullopt;
    allowed = file::validate_path(canonical.string(), roots_).has_value();
    return canonical;
  };
  std::optional<fs::path> canonical;
  canonical = co_await detail::in_blocking_lane(resolve);
  if (!canonical) co_return std::unexpected(not_found());
  std::expected<std::optional<std::string>, common::ApiError> extra;
  if (!allowed) {
    extra = co_await access_root(canonical->string(), field, ctx);
    if (!extra) co_return std::unexpected(std::move(extra.error()));
  }
  // The canonical path holds no link: whatever is opened there now, without
  // following one, is what is judged and handed over.
  auto open = [&]() -> std::expected<Opened, common::ApiError> {
    const auto refused = [&](file::FileError error) {
      return std::move(error).in_field(std::string(field)).to_api_error();
    };
    if (expect == Expect::File) {
      // The road the live previews take too.
      auto file = file::open_user_file(*canonical, roots_, *extra);
      if (file) return Opened{std::move(file->fd), std::move(file->path), file->st};
      switch (file.error().kind) {
        case file::UserFileError::Kind::Missing:
          return std::unexpected(not_found());
        case file::UserFileError::Kind::Refused:
          return std::unexpected(refused(std::move(file.error().error)));
        case file::UserFileError::Kind::NotRegular:
          break;
      }
      // A folder is no file to open; a FIFO, a socket or a device is there
      // but cannot be opened as a document.
      if (S_ISDIR(file.error().mode)) return std::unexpected(not_found());
      return std::unexpected(
          common::ApiError::BadRequest("cannot open '" + path + "': it is not a regular file"));
    }
    const int flags = expect == Expect::Folder ? O_RDONLY | O_DIRECTORY : O_PATH;
    auto entry = file::open_confined(canonical->native(), roots_, *extra, flags, "access");
    if (!entry) {
      if (entry.error().missing || entry.error().error.kind == file::FileError::Kind::BadRequest)
        return std::unexpected(not_found());
      return std::unexpected(refused(std::move(entry.error().error)));
    }
    Opened opened{std::move(entry->fd), std::move(entry->path), {}};
    if (::fstat(opened.fd.get(), &opened.st) != 0) return std::unexpected(not_found());
    if (expect == Expect::Folder && !S_ISDIR(opened.st.st_mode)) return std::unexpected(not_found());
    return opened;
  };
  result = co_await detail::in_blocking_lane(open);
  co_return result;
}

namespace {

common::ApiError changed_while_opening(const std::string& path) {
  return shell_error(ShellError::Kind::Refused, "the item changed while it was being opened: " + path)
      .to_api_error();
}

// Whether `path` (links not followed) still is the entry open as `fd`, and
// the kernel still has that entry at `path` (it was not moved away, nor is
// it a second name of it).
bool still_names(int fd, const fs::path& path) {
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0 || ::fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
    return false;
  const auto where = common::descriptor_path(fd);
  return where && *where == path;
}

// A program started for an item whose name no longer names what was judged
// by then: it was started, and goes on by that name; the answer says it
// started, the log says what was seen.
void note_changed_after_launch(std::string_view program, const fs::path& path) {
  opener_logger()->warn("the item changed after its program started program={} path={}", program,
                        file::path_text(path));
}

// The folder that holds the entry open as `fd` at `path` (where the kernel
// has it), opened and checked to hold that very entry by that name, at
// that place; nothing when it does not (the entry or its folder moved).
// "/" is its own folder.
std::optional<common::UniqueFd> open_holding_folder(int fd, const fs::path& path) {
  const bool top = !path.has_relative_path();
  const fs::path parent = top ? path : path.parent_path();
  common::UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::nullopt;
  struct stat item {};
  struct stat held {};
  if (::fstat(fd, &item) != 0) return std::nullopt;
  if (top ? ::fstat(dir.get(), &held) != 0
          : ::fstatat(dir.get(), path.filename().c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  if (held.st_dev != item.st_dev || held.st_ino != item.st_ino) return std::nullopt;
  const auto where = common::descriptor_path(dir.get());
  if (!where || *where != parent) return std::nullopt;
  return dir;
}

}  // namespace

asio::awaitable<std::expected<void, common::ApiError>> ShellService::until_unchanged(
    Road road, std::string path, ToolType tool, const http::RouteContext& ctx) const {
  for (int attempt = 1;; ++attempt) {
    Try tried;
    switch (road) {
      case Road::File:
        tried = co_await try_open_file(path, ctx);
        break;
      case Road::Reveal:
        tried = co_await try_show_item(path, ctx);
        break;
      case Road::Folder:
        tried = co_await try_open_folder(path, tool, ctx);
        break;
    }
    if (!tried.changed) co_return std::move(tried.answer);
    if (attempt == kOpenTries) co_return std::unexpected(changed_while_opening(path));
  }
}

asio::awaitable<std::expected<void, common::ApiError>> ShellService::open_file(
    std::string path, const http::RouteContext& ctx) const {
  std::expected<void, common::ApiError> result;
  result = co_await until_unchanged(Road::File, std::move(path), ToolType::Explorer, ctx);
  co_return result;
}

namespace {

// What open-file makes of an open file: what it is, and its type.
struct Judgment {
  FileKind kind = FileKind::Program;
  std::string type;
  bool text = false;

  bool operator==(const Judgment&) const = default;
};

// The file open as `fd`, named `name`, judged by what it holds and its run
// bits now.
Judgment judge_file(int fd, const std::string& name) {
  Judgment judged;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return judged;
  judged.kind = classify_opened(fd, st, name);
  if (judged.kind == FileKind::Program) return judged;
  // A script opens as the text it is.
  judged.type = judged.kind == FileKind::Script ? "text/plain" : media_type_of(fd, name);
  judged.text = judged.type.starts_with("text/") || looks_like_text(fd);
  return judged;
}

}  // namespace

asio::awaitable<ShellService::Try> ShellService::try_open_file(std::string path,
                                                               const http::RouteContext& ctx) const {
  Try out;
  std::expected<Opened, common::ApiError> opened;
  opened = co_await open_judged(path, Expect::File, "file_path", ctx);
  if (!opened) {
    out.answer = std::unexpected(std::move(opened.error()));
    co_return out;
  }
  // Judged from the open file.
  const std::string name = opened->path.filename().string();
  const int fd = opened->fd.get();
  auto judge = [&] { return judge_file(fd, name); };
  Judgment judged;
  judged = co_await detail::in_blocking_lane(judge);
  if (judged.kind == FileKind::Program) {
    out.answer = std::unexpected(
        shell_error(ShellError::Kind::Refused, "an executable file or a launcher is not opened: " + path)
            .to_api_error());
    co_return out;
  }
  // The user's own file, by the name the kernel has for what was judged.
  const fs::path& where = opened->path;
  ShellResult<Chosen> chosen;
  chosen = co_await application_for(judged.type, judged.text);
  if (!chosen) {
    opener_logger()->warn("no application opens the file error={} path={}", chosen.error().message(),
                          file::path_text(where));
    out.answer = std::unexpected(chosen.error().to_api_error());
    co_return out;
  }
  // The name still the judged file: the application is given the file as
  // data, by that name, in the application the judged type chose.
  auto same = [&] { return still_names(fd, where); };
  bool unchanged = false;
  unchanged = co_await detail::in_blocking_lane(same);
  if (!unchanged) {
    out.changed = true;
    co_return out;
  }
  std::string target = where.native();
  ShellResult<> launched;
  launched = co_await opener_->launch_application(std::move(chosen->app.id), std::move(target));
  if (!launched) {
    out.answer = std::unexpected(launched.error().to_api_error());
    co_return out;
  }
  unchanged = co_await detail::in_blocking_lane(same);
  if (!unchanged) note_changed_after_launch(chosen->app.id, where);
  co_return out;
}

asio::awaitable<ShellResult<ShellService::Chosen>> ShellService::application_for(std::string type,
                                                                                 bool text) const {
  ShellResult<Chosen> result;
  ShellResult<std::optional<DefaultApplication>> own;
  std::string asked = type;
  own = co_await opener_->default_application(std::move(asked));
  if (!own) co_return std::unexpected(std::move(own.error()));
  if (*own && (*own)->installed) co_return Chosen{std::move(**own), true};
  // A text of a type without an installed application of its own is read
  // in the application for text.
  ShellResult<std::optional<DefaultApplication>> for_text;
  const bool also_text = text && type != "text/plain";
  if (also_text) {
    std::string text_type = "text/plain";
    for_text = co_await opener_->default_application(std::move(text_type));
    if (!for_text) co_return std::unexpected(std::move(for_text.error()));
    if (*for_text && (*for_text)->installed) co_return Chosen{std::move(**for_text), false};
  }
  // The default the desktop names but does not have, else none at all.
  const auto missing = [](const std::string& of, const DefaultApplication& app) {
    return shell_error(ShellError::Kind::NoApplication, "the application set to open files of type " + of +
                                                            " is not installed: " + app.id + app.left_out);
  };
  if (*own) {
    result = std::unexpected(missing(type, **own));
  } else if (also_text && *for_text) {
    result = std::unexpected(missing("text/plain", **for_text));
  } else {
    result = std::unexpected(shell_error(
        ShellError::Kind::NoApplication,
        "no application is set to open files of type " + type + (also_text ? " or text/plain" : "")));
  }
  co_return result;
}

asio::awaitable<std::expected<void, common::ApiError>> ShellService::show_item_in_folder(
    std::string path, const http::RouteContext& ctx) const {
  std::expected<void, common::ApiError> result;
  result = co_await until_unchanged(Road::Reveal, std::move(path), ToolType::Explorer, ctx);
  co_return result;
}

asio::awaitable<ShellService::Try> ShellService::try_show_item(std::string path,
                                                               const http::RouteContext& ctx) const {
  Try out;
  std::expected<Opened, common::ApiError> opened;
  opened = co_await open_judged(path, Expect::Any, "file_path", ctx);
  if (!opened) {
    out.answer = std::unexpected(std::move(opened.error()));
    co_return out;
  }
  // An item is revealed by its name: the name the kernel has for what was
  // opened (its bytes as they are, never the request's spelling), checked
  // to be it right before the reveal; its folder, opened and checked to
  // hold it, is where the fallback's opener starts.
  auto holding = [&]() -> std::optional<common::UniqueFd> {
    auto folder = open_holding_folder(opened->fd.get(), opened->path);
    if (!folder || !still_names(opened->fd.get(), opened->path)) return std::nullopt;
    return folder;
  };
  std::optional<common::UniqueFd> folder;
  folder = co_await detail::in_blocking_lane(holding);
  if (!folder) {
    out.changed = true;
    co_return out;
  }
  const InFolder holder{folder->get()};
  ShellResult<> shown;
  shown = co_await opener_->show_item(opened->path.native(), holder);
  if (!shown) {
    out.answer = std::unexpected(shown.error().to_api_error());
    co_return out;
  }
  auto same = [&] { return still_names(opened->fd.get(), opened->path); };
  bool unchanged = false;
  unchanged = co_await detail::in_blocking_lane(same);
  if (!unchanged) note_changed_after_launch("file manager", opened->path);
  co_return out;
}

asio::awaitable<std::expected<void, common::ApiError>> ShellService::open_external(std::string url) const {
  std::expected<void, common::ApiError> result;
  auto checked = validate_url(url);
  if (!checked) co_return std::unexpected(checked.error().to_api_error());
  ShellResult<> opened;
  opened = co_await opener_->open_detached(std::move(*checked));
  if (!opened) result = std::unexpected(opened.error().to_api_error());
  co_return result;
}

asio::awaitable<bool> ShellService::check_tool_installed(ToolType tool) const {
  if (tool != ToolType::Vscode) co_return true;
  auto look = [this] {
    std::error_code ec;
    return opener_->is_tool_available("code") || fs::exists(fs::path(kVscodeAppCli), ec);
  };
  bool installed = false;
  installed = co_await detail::in_blocking_lane(look);
  co_return installed;
}

asio::awaitable<std::expected<void, common::ApiError>> ShellService::open_folder_with(
    std::string folder_path, ToolType tool, const http::RouteContext& ctx) const {
  std::expected<void, common::ApiError> result;
  result = co_await until_unchanged(Road::Folder, std::move(folder_path), tool, ctx);
  co_return result;
}

asio::awaitable<ShellService::Try> ShellService::try_open_folder(std::string folder_path, ToolType tool,
                                                                 const http::RouteContext& ctx) const {
  Try out;
  std::expected<Opened, common::ApiError> opened;
  opened = co_await open_judged(folder_path, Expect::Folder, "folder_path", ctx);
  if (!opened) {
    out.answer = std::unexpected(std::move(opened.error()));
    co_return out;
  }
  // The program, looked up; then, right before the launch, whether the
  // folder's name still names it. The program starts in the folder that
  // was opened and judged (its descriptor is its working folder). A
  // terminal needs no more: its shell is in that folder, wherever the
  // folder is by then. `code` and xdg-open are given the name the kernel
  // has for it (its bytes as they are, never the request's spelling).
  struct Chosen {
    std::string program;  // empty: none installed
    bool unchanged = true;
  };
  auto choose = [&] {
    Chosen chosen;
    if (tool == ToolType::Vscode) {
      std::error_code ec;
      if (opener_->is_tool_available("code")) {
        chosen.program = "code";
      } else if (fs::exists(fs::path(kVscodeAppCli), ec)) {
        chosen.program = std::string(kVscodeAppCli);
      }
    } else if (tool == ToolType::Terminal) {
      for (const auto candidate : kLinuxTerminals) {
        if (!opener_->is_tool_available(std::string(candidate))) continue;
        chosen.program = std::string(candidate);
        break;
      }
    } else {
      chosen.program = "xdg-open";
    }
    if (tool != ToolType::Terminal) chosen.unchanged = still_names(opened->fd.get(), opened->path);
    return chosen;
  };
  Chosen chosen;
  chosen = co_await detail::in_blocking_lane(choose);
  if (chosen.program.empty()) {
    const char* missing = tool == ToolType::Vscode ? "vscode" : "terminal emulator";
    out.answer = std::unexpected(shell_error(ShellError::Kind::ToolNotInstalled, missing).to_api_error());
    co_return out;
  }
  if (!chosen.unchanged) {
    out.changed = true;
    co_return out;
  }
  const InFolder in{opened->fd.get()};
  ShellResult<> ran;
  if (tool == ToolType::Vscode) {
    std::vector<std::string> args{opened->path.native()};
    ran = co_await opener_->run_command(chosen.program, std::move(args), in);
  } else if (tool == ToolType::Terminal) {
    // A terminal is the user's application, which runs for as long as the
    // user keeps it: started detached, not waited for, and given no name
    // of the folder (each of kLinuxTerminals opens in its own folder).
    std::vector<std::string> no_folder;
    ran = co_await opener_->start_detached(chosen.program, std::move(no_folder), in);
  } else {
    std::string target = opened->path.native();
    ran = co_await opener_->open_detached(std::move(target), in);
  }
  if (!ran) {
    out.answer = std::unexpected(ran.error().to_api_error());
    co_return out;
  }
  auto same = [&] { return still_names(opened->fd.get(), opened->path); };
  bool unchanged = false;
  unchanged = co_await detail::in_blocking_lane(same);
  if (!unchanged) note_changed_after_launch(chosen.program, opened->path);
  co_return out;
}

}  // namespace mirbex::shell
