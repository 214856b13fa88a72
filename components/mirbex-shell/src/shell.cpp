#include "mirbex/shell/shell.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <filesystem>
#include <fstream>

#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/http/router.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace mirbex::shell {

using api_types::shell::ToolType;

namespace {

// The canonical form of `path` (a relative one taken from the working
// folder) and its status, following links; nothing when it cannot be resolved.
std::optional<std::pair<std::string, fs::file_status>> resolve_shell_path(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  const auto canonical = fs::canonical(fs::path(path), ec);
  if (ec) return std::nullopt;
  const auto status = fs::status(canonical, ec);
  if (ec) return std::nullopt;
  return std::pair{common::text::utf8_lossy(canonical.string()), status};
}

// An executable file, a program by its first bytes (an ELF image, a script
// with "#!"), or a file whose type the desktop hands to something that runs
// or installs it (a launcher, a Java archive, a package, an AppImage, a
// script, a Windows program run through Wine): opening it would run a
// program, whatever its run bits say.
bool runs_a_program(const std::string& canonical) {
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return true;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
  const auto ext = common::text::ascii_lower(fs::path(canonical).extension().string());
  if (!ext.empty() &&
      std::ranges::find(kLauncherTypes, std::string_view(ext).substr(1)) != kLauncherTypes.end())
    return true;
  std::ifstream in(canonical, std::ios::binary);
  std::array<char, 4> head{};
  in.read(head.data(), head.size());
  const std::string_view start(head.data(), static_cast<std::size_t>(in.gcount()));
  return start.starts_with("\177ELF") || start.starts_with("#!");
}

// The keys of a mail link's query as a mail client reads them: the text
// after the scheme decoded again and again (a doubly encoded "%2561" is an
// "a" to a client that decodes twice), cut at every "?", "&" and ";", each
// key ending at its "=" or at a NUL, "+" read as a space, white space
// around it dropped, in lower case.
bool names_an_attachment(std::string_view url) {
  std::string text(url.substr(std::min(url.find(':') + 1, url.size())));
  for (int round = 0; round < 8; ++round) {
    std::string decoded = common::text::percent_decode(text);
    if (decoded == text) break;
    text = std::move(decoded);
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find_first_of("?&;\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string key = text.substr(start, end - start);
    key = key.substr(0, std::min(key.find('='), key.find('\0')));
    std::ranges::replace(key, '+', ' ');
    key = common::text::ascii_lower(common::trim_white_space(key));
    if (key == "attach" || key == "attachment") return true;
    start = end + 1;
  }
  return false;
}

ShellError shell_error(ShellError::Kind kind, std::string text) { return ShellError{kind, std::move(text)}; }

// Whether a conversation's workspace outside the allowed folders counts for
// the caller's opener. The opener starts programs on the desktop of the
// server's owner, the system user (every caller in local mode), who reaches
// the folders of that desktop anyway. Any other user of a normal-mode server
// reaches only the allowed folders: a folder is not theirs to open because
// they named it as a conversation's workspace (they could name `/etc`, or
// another user's workspace).
bool workspaces_widen_for(const http::RouteContext& ctx) {
  const auto* user = auth::current_user(ctx.request());
  return user != nullptr && user->user_id == auth::kSystemUserId;
}

}  // namespace

ShellResult<std::string> validate_file_exists(const std::string& path) {
  auto resolved = resolve_shell_path(path);
  if (!resolved || !fs::is_regular_file(resolved->second))
    return std::unexpected(shell_error(ShellError::Kind::FileNotFound, path));
  return std::move(resolved->first);
}

ShellResult<std::string> validate_path_exists(const std::string& path) {
  auto resolved = resolve_shell_path(path);
  if (!resolved) return std::unexpected(shell_error(ShellError::Kind::FileNotFound, path));
  return std::move(resolved->first);
}

ShellResult<std::string> validate_directory_exists(const std::string& path) {
  auto resolved = resolve_shell_path(path);
  if (!resolved || !fs::is_directory(resolved->second))
    return std::unexpected(shell_error(ShellError::Kind::DirectoryNotFound, path));
  return std::move(resolved->first);
}

ShellResult<std::string> validate_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(shell_error(ShellError::Kind::InvalidUrl, url));
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  const std::string scheme(u.scheme());
  if (scheme != "http" && scheme != "https" && scheme != "mailto")
    return std::unexpected(
        shell_error(ShellError::Kind::InvalidUrl, "scheme '" + scheme + "' is not allowed"));
  // A web address names a host.
  if (scheme != "mailto" && (!u.has_authority() || u.encoded_host().empty()))
    return std::unexpected(shell_error(ShellError::Kind::InvalidUrl, url));
  // A mail client attaches the files a mail link names ("attach",
  // "attachment"), in whatever case and encoding the key is written.
  if (scheme == "mailto" && names_an_attachment(url))
    return std::unexpected(
        shell_error(ShellError::Kind::InvalidUrl, "a mail link that names an attachment is not opened"));
  return std::string(u.buffer());
}

asio::awaitable<std::expected<void, common::ApiError>> ShellService::check_readable(
    std::string canonical, const http::RouteContext& ctx) const {
  auto check = [&] { return file::validate_path(canonical, roots_); };
  file::FileResult<fs::path> checked;
  checked = co_await common::async::run_blocking(check);
  std::expected<void, common::ApiError> result;
  if (checked) co_return result;
  if (checked.error().kind == file::FileError::Kind::PathOutsideSandbox && known_ &&
      workspaces_widen_for(ctx)) {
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
      again = co_await common::async::run_blocking(widened);
      if (again) co_return result;
    }
  }
  result = std::unexpected(checked.error().to_api_error());
  co_return result;
}

asio::awaitable<std::expected<void, common::ApiError>> ShellService::open_file(
    std::string path, const http::RouteContext& ctx) const {
  std::expected<void, common::ApiError> result;
  auto resolve = [&] { return validate_file_exists(path); };
  ShellResult<std::string> file;
  file = co_await common::async::run_blocking(resolve);
  if (!file) co_return std::unexpected(file.error().to_api_error());
  result = co_await check_readable(*file, ctx);
  if (!result) co_return result;
  auto probe = [&] { return runs_a_program(*file); };
  bool program = false;
  program = co_await common::async::run_blocking(probe);
  if (program)
    co_return std::unexpected(
        shell_error(ShellError::Kind::Refused, "an executable file or a launcher is not opened: " + path)
            .to_api_error());
  ShellResult<> opened;
  opened = co_await opener_->open_detached(std::move(*file));
  if (!opened) result = std::unexpected(opened.error().to_api_error());
  co_return result;
}

asio::awaitable<std::expected<void, common::ApiError>> ShellService::show_item_in_folder(
    std::string path, const http::RouteContext& ctx) const {
  std::expected<void, common::ApiError> result;
  auto resolve = [&] { return validate_path_exists(path); };
  ShellResult<std::string> item;
  item = co_await common::async::run_blocking(resolve);
  if (!item) co_return std::unexpected(item.error().to_api_error());
  result = co_await check_readable(*item, ctx);
  if (!result) co_return result;
  ShellResult<> shown;
  shown = co_await opener_->show_item(std::move(*item));
  if (!shown) result = std::unexpected(shown.error().to_api_error());
  co_return result;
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

bool ShellService::check_tool_installed(ToolType tool) const {
  if (tool != ToolType::Vscode) return true;
  if (opener_->is_tool_available("code")) return true;
  std::error_code ec;
  return fs::exists(fs::path(kVscodeAppCli), ec);
}

asio::awaitable<std::expected<void, common::ApiError>> ShellService::open_folder_with(
    std::string folder_path, ToolType tool, const http::RouteContext& ctx) const {
  std::expected<void, common::ApiError> result;
  auto resolve = [&] { return validate_directory_exists(folder_path); };
  ShellResult<std::string> folder;
  folder = co_await common::async::run_blocking(resolve);
  if (!folder) co_return std::unexpected(folder.error().to_api_error());
  result = co_await check_readable(*folder, ctx);
  if (!result) co_return result;
  ShellResult<> ran;
  if (tool == ToolType::Vscode) {
    std::error_code ec;
    if (opener_->is_tool_available("code")) {
      std::string program = "code";
      std::vector<std::string> args{*folder};
      ran = co_await opener_->run_command(std::move(program), std::move(args));
    } else if (fs::exists(fs::path(kVscodeAppCli), ec)) {
      std::string program(kVscodeAppCli);
      std::vector<std::string> args{*folder};
      ran = co_await opener_->run_command(std::move(program), std::move(args));
    } else {
      ran = std::unexpected(shell_error(ShellError::Kind::ToolNotInstalled, "vscode"));
    }
  } else if (tool == ToolType::Terminal) {
    std::optional<std::string> found;
    for (const auto candidate : kLinuxTerminals) {
      if (opener_->is_tool_available(std::string(candidate))) {
        found = std::string(candidate);
        break;
      }
    }
    if (!found) {
      ran = std::unexpected(shell_error(ShellError::Kind::ToolNotInstalled, "terminal emulator"));
    } else {
      // A terminal is the user's application, which runs for as long as the
      // user keeps it: started detached, not waited for.
      std::vector<std::string> args{*found == "konsole" ? "--workdir" : "--working-directory", *folder};
      ran = co_await opener_->start_detached(*found, std::move(args));
    }
  } else {
    ran = co_await opener_->open_detached(std::move(*folder));
  }
  if (!ran) result = std::unexpected(ran.error().to_api_error());
  co_return result;
}

}  // namespace mirbex::shell
