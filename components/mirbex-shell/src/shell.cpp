#include "mirbex/shell/shell.hpp"

#include <sys/stat.h>

#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <filesystem>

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

// An executable file or a desktop launcher: opening it would run a program.
bool runs_a_program(const std::string& canonical) {
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return true;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
  const auto ext = common::text::ascii_lower(fs::path(canonical).extension().string());
  return ext == ".desktop";
}

ShellError shell_error(ShellError::Kind kind, std::string text) { return ShellError{kind, std::move(text)}; }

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
  if (scheme == "mailto") {
    for (const auto param : u.params()) {
      const auto key = common::text::ascii_lower(std::string(common::trim_white_space(param.key)));
      if (key == "attach" || key == "attachment")
        return std::unexpected(
            shell_error(ShellError::Kind::InvalidUrl, "a mail link that names an attachment is not opened"));
    }
  }
  return std::string(u.buffer());
}

asio::awaitable<std::expected<void, common::ApiError>> ShellService::check_readable(
    std::string canonical, const http::RouteContext& ctx) const {
  auto check = [&] { return file::validate_path(canonical, roots_); };
  file::FileResult<fs::path> checked;
  checked = co_await common::async::run_blocking(check);
  std::expected<void, common::ApiError> result;
  if (checked) co_return result;
  if (checked.error().kind == file::FileError::Kind::PathOutsideSandbox && known_) {
    // The item itself or a folder enclosing it that is a workspace of the
    // caller's conversations widens the sandbox, as the file routes'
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
