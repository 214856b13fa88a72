#include "mirbex/shell/shell.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/media_types.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/file/user_file.hpp"
#include "mirbex/http/router.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace mirbex::shell {

using api_types::shell::ToolType;

namespace {

template <std::size_t N>
bool listed(const std::string_view (&types)[N], std::string_view type) {
  return std::ranges::find(types, type) != std::end(types);
}

// The extensions of a file name, lower-cased, last first: the name without
// its trailing dots and spaces (which the desktop ignores), cut at every
// dot after the first character (".bashrc" has none, "a.tar.gz" two).
std::vector<std::string> extensions_of(std::string name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  std::vector<std::string> out;
  for (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0; dot = name.rfind('.')) {
    out.push_back(common::text::ascii_lower(std::string_view(name).substr(dot + 1)));
    name.resize(dot);
  }
  // A name that starts with a dot (".desktop", ".pkg") has no extension by
  // the rule above, but a launcher's glob ("*.desktop") matches it whole:
  // what follows its dot is judged as its last type too.
  if (name.size() > 1 && name.front() == '.')
    out.push_back(common::text::ascii_lower(std::string_view(name).substr(1)));
  return out;
}

// The first bytes read to judge a file by its content.
constexpr std::size_t kHeadBytes = 4096;

// The first kHeadBytes of the open file `fd` (fewer when it is shorter).
std::string head_of(int fd) {
  std::string head(kHeadBytes, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

// Whether some line of `head` (white space around it dropped) is `header`:
// a desktop entry or flatpak reference may start with comments.
bool has_group_header(std::string_view head, std::string_view header) {
  std::size_t start = 0;
  while (start < head.size()) {
    auto end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    if (common::trim_white_space(head.substr(start, end - start)) == header) return true;
    start = end + 1;
  }
  return false;
}

// Text without the UTF-8 byte-order marks it starts with: a desktop entry
// or a script read by a program that skips the mark is judged by what
// follows it.
std::string_view without_byte_order_marks(std::string_view text) {
  constexpr std::string_view kMark = "\xef\xbb\xbf";
  while (text.starts_with(kMark)) text.remove_prefix(kMark.size());
  return text;
}

// The group headers of a desktop entry or a flatpak reference.
constexpr std::string_view kLauncherHeaders[] = {"[Desktop Entry]", "[KDE Desktop Entry]", "[Flatpak Ref]",
                                                 "[Flatpak Repo]"};

// The most of a file read to find its first line that is neither blank nor
// a "#" comment: a file longer than that made of comments alone is judged a
// launcher (refused) rather than read without end.
constexpr std::uint64_t kMaxCommentBytes = 64ull << 20;

// The first line of the open file `fd` (from its start, after its
// byte-order marks) that is not blank and not a "#" comment line, white
// space around it dropped, at most kHeadBytes of it; none when the file has
// no such line. `too_long` is set when its comments run past
// kMaxCommentBytes. A desktop entry's reader skips every comment before its
// first group, however long they run.
std::optional<std::string> first_content_line(int fd, bool& too_long) {
  too_long = false;
  std::string line;      // the current line from its first byte that is not white space
  bool comment = false;  // the current line is a "#" comment
  bool at_start = true;  // no byte of the file read yet (for the byte-order marks)
  std::vector<char> buffer(64 * 1024);
  const auto content = [&]() -> std::optional<std::string> {
    const auto trimmed = common::trim_white_space(line);
    if (comment || trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  std::uint64_t at = 0;
  while (at < kMaxCommentBytes) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return content();
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
    if (at_start) {
      chunk = without_byte_order_marks(chunk);
      at_start = false;
    }
    for (const char c : chunk) {
      if (c == '\n') {
        if (auto found = content()) return found;
        line.clear();
        comment = false;
      } else if (comment) {
        // the rest of a comment
      } else if (line.empty() && (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v')) {
        // white space before the line's first byte
      } else if (line.empty() && c == '#') {
        comment = true;
      } else if (line.size() < kHeadBytes) {
        line += c;
      }
    }
  }
  if (auto found = content()) return found;
  struct stat st {};
  too_long = ::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) > at;
  return std::nullopt;
}

// A program, a package or a launcher by its first bytes, whatever its name.
bool program_by_content(std::string_view head, const std::vector<std::string>& extensions) {
  static constexpr std::string_view kSignatures[] = {
      "\177ELF",                                 // a Linux program
      "MZ",                                      // a Windows program
      "\xca\xfe\xba\xbe",                        // a Java class
      "!<arch>\n",                               // an ar archive: a Debian package
      "\xed\xab\xee\xdb",                        // an RPM package
      std::string_view("L\0\0\0\1\x14\2\0", 8),  // a Windows shortcut
  };
  for (const auto signature : kSignatures)
    if (head.starts_with(signature)) return true;
  // A zip archive is a Java, Android or Python archive, an add-on or an
  // extension unless its name says it is a document or a plain archive.
  if (head.starts_with(std::string_view("PK\3\4", 4)) || head.starts_with(std::string_view("PK\5\6", 4)))
    return extensions.empty() || !listed(kZipDocumentTypes, extensions.front());
  for (const auto header : kLauncherHeaders)
    if (has_group_header(without_byte_order_marks(head), header)) return true;
  return false;
}

// `text` percent-decoded again and again (a doubly encoded "%2561" is an
// "a" to a client that decodes twice).
std::string decoded_fully(std::string text) {
  for (int round = 0; round < 8; ++round) {
    std::string decoded = common::text::percent_decode(text);
    if (decoded == text) break;
    text = std::move(decoded);
  }
  return text;
}

// The first field of `text` from its first "?" or "#" on, cut at each of
// `separators`, whose name (decoded fully, up to its "=", in ASCII lower
// case) is none of kMailFields; with `valued`, a piece without "=" is the
// text of a value, not a field.
std::optional<std::string> first_foreign_field(std::string_view text, std::string_view separators,
                                               bool valued) {
  auto start = text.find_first_of("?#");
  while (start != std::string_view::npos && start < text.size()) {
    ++start;
    auto end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    const std::string field = decoded_fully(std::string(text.substr(start, end - start)));
    start = end;
    const auto equals = field.find('=');
    if (field.empty() || (valued && equals == std::string::npos)) continue;
    std::string name = common::text::ascii_lower(std::string_view(field).substr(0, equals));
    if (!listed(kMailFields, name)) return name;
  }
  return std::nullopt;
}

// The first field of a mail link that a mail does not have (kMailFields),
// read both as the standard reads it (the fields after the "?" split at
// "&", each decoded) and as a client that decodes the whole link first
// reads it (split again at "&", ";", "?", "#" and line ends after the
// decoding); a fragment ("#attach=") is read as fields too. Names are
// compared whole: one with a dot, a tab, a NUL or a full-width letter is no
// field of a mail.
std::optional<std::string> foreign_mail_field(std::string_view url) {
  const std::string_view text = url.substr(std::min(url.find(':') + 1, url.size()));
  if (auto field = first_foreign_field(text, "?&;#", false)) return field;
  const std::string decoded = decoded_fully(std::string(text));
  return first_foreign_field(decoded, "?&;#\r\n", true);
}

// Whether `text` is one address of a mail (RFC 6068's addr-spec): a local
// part of the characters a mailbox name may hold, "@", and a domain of
// labels (letters, digits, "-", bytes of UTF-8 for international names) or
// an address literal in brackets. Nothing that separates fields ("&", ";",
// "=", "?", "#") and no white space is either.
bool is_mail_address(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
  const auto local = text.substr(0, at);
  const auto domain = text.substr(at + 1);
  const auto local_char = [](unsigned char c) {
    return std::isalnum(c) != 0 || c >= 0x80 ||
           std::string_view(".!$%'*+-/^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (!std::ranges::all_of(local, local_char)) return false;
  if (domain.starts_with('[') && domain.ends_with(']'))
    return domain.size() > 2 && std::ranges::all_of(domain.substr(1, domain.size() - 2), [](unsigned char c) {
             return std::isalnum(c) != 0 || c == ':' || c == '.';
           });
  return std::ranges::all_of(
      domain, [](unsigned char c) { return std::isalnum(c) != 0 || c >= 0x80 || c == '-' || c == '.'; });
}

// What in the address part of a mail link (after "mailto:", before its
// first "?" or "#") is not a list of addresses, decoded fully as a client
// decodes it: a field written there ("a@b;attach=/etc/passwd",
// "a@b&attach=...") by its name, anything else by its text.
std::optional<std::string> foreign_address_text(std::string_view url, bool& is_field) {
  std::string_view text = url.substr(std::min(url.find(':') + 1, url.size()));
  text = text.substr(0, text.find_first_of("?#"));
  const std::string decoded = decoded_fully(std::string(text));
  std::size_t start = 0;
  while (start <= decoded.size()) {
    auto end = decoded.find(',', start);
    if (end == std::string::npos) end = decoded.size();
    const auto piece = common::trim_white_space(std::string_view(decoded).substr(start, end - start));
    start = end + 1;
    if (piece.empty() || is_mail_address(piece)) continue;
    // The first field written among the addresses, named as the query's are.
    const auto equals = piece.find('=');
    if (equals != std::string_view::npos) {
      const auto before = piece.substr(0, equals);
      const auto cut = before.find_last_of("&;?#\r\n");
      is_field = true;
      return common::text::ascii_lower(cut == std::string_view::npos ? before : before.substr(cut + 1));
    }
    is_field = false;
    return std::string(piece);
  }
  return std::nullopt;
}

ShellError shell_error(ShellError::Kind kind, std::string text) { return ShellError{kind, std::move(text)}; }

}  // namespace

ShellResult<std::string> validate_url(const std::string& url) {
  // A link is handed to the launcher as one argument, which the system caps
  // (128 KiB): a longer one is refused here, by its field, before anything
  // is tried.
  if (url.size() > kMaxUrlBytes)
    return std::unexpected(
        shell_error(ShellError::Kind::InvalidUrl, "the field 'url' holds " + std::to_string(url.size()) +
                                                      " bytes; at most " + std::to_string(kMaxUrlBytes)));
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
  // "attachment", and the spellings each client reads): only the fields of
  // a mail are let through, in whatever case and encoding they are written.
  if (scheme == "mailto") {
    if (auto field = foreign_mail_field(url))
      return std::unexpected(
          shell_error(ShellError::Kind::InvalidUrl,
                      "a mail link may not carry the field '" +
                          common::text::truncate_utf8(common::text::utf8_lossy(*field), 64, "...") + "'"));
    bool is_field = false;
    if (auto text = foreign_address_text(url, is_field))
      return std::unexpected(
          shell_error(ShellError::Kind::InvalidUrl,
                      (is_field ? "a mail link may not carry the field '"
                                : "a mail link may hold only addresses before its fields, not '") +
                          common::text::truncate_utf8(common::text::utf8_lossy(*text), 64, "...") + "'"));
  }
  return std::string(u.buffer());
}

FileKind classify_opened(int fd, const struct stat& st, std::string_view name) {
  if (!S_ISREG(st.st_mode)) return FileKind::Program;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return FileKind::Program;
  const auto extensions = extensions_of(std::string(name));
  for (const auto& ext : extensions)
    if (listed(kLauncherTypes, ext)) return FileKind::Program;
  const std::string head = head_of(fd);
  if (program_by_content(head, extensions)) return FileKind::Program;
  bool too_long = false;
  const auto line = first_content_line(fd, too_long);
  if (too_long || (line && listed(kLauncherHeaders, *line))) return FileKind::Program;
  if (common::trim_white_space(without_byte_order_marks(head)).starts_with("#!")) return FileKind::Script;
  for (const auto& ext : extensions)
    if (listed(kScriptTypes, ext)) return FileKind::Script;
  return FileKind::Document;
}

bool looks_like_text(int fd) {
  std::string head = head_of(fd);
  // A sequence cut by the end of what was read is still text.
  head.resize(head.size() - common::text::utf8_unfinished_tail(head));
  return head.find('\0') == std::string::npos && common::text::is_valid_utf8(head);
}

std::string media_type_of(int fd, std::string_view name) {
  const auto extensions = extensions_of(std::string(name));
  if (!extensions.empty())
    if (const auto type = common::media_type_for_extension(extensions.front());
        type && *type != "application/octet-stream")
      return std::string(*type);
  return looks_like_text(fd) ? "text/plain" : "application/octet-stream";
}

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
  checked = co_await common::async::run_blocking(check);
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
      again = co_await common::async::run_blocking(widened);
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
  auto resolve = [&]() -> std::optional<fs::path> {
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    std::error_code ec;
    auto canonical = fs::canonical(fs::path(path), ec);
    if (ec) return std::nullopt;
    return canonical;
  };
  std::optional<fs::path> canonical;
  canonical = co_await common::async::run_blocking(resolve);
  if (!canonical) co_return std::unexpected(not_found());
  std::expected<std::optional<std::string>, common::ApiError> extra;
  extra = co_await access_root(canonical->string(), field, ctx);
  if (!extra) co_return std::unexpected(std::move(extra.error()));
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
  result = co_await common::async::run_blocking(open);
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

asio::awaitable<std::expected<void, common::ApiError>> ShellService::open_file(
    std::string path, const http::RouteContext& ctx) const {
  std::expected<void, common::ApiError> result;
  std::expected<Opened, common::ApiError> opened;
  opened = co_await open_judged(path, Expect::File, "file_path", ctx);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Judged from the open file: what it is, and its type.
  struct Judged {
    FileKind kind = FileKind::Program;
    std::string type;
    bool text = false;
  };
  auto judge = [&] {
    Judged judged;
    const auto name = opened->path.filename().string();
    judged.kind = classify_opened(opened->fd.get(), opened->st, name);
    if (judged.kind == FileKind::Program) return judged;
    // A script opens as the text it is.
    judged.type = judged.kind == FileKind::Script ? "text/plain" : media_type_of(opened->fd.get(), name);
    judged.text = judged.type.starts_with("text/") || looks_like_text(opened->fd.get());
    return judged;
  };
  Judged judged;
  judged = co_await common::async::run_blocking(judge);
  if (judged.kind == FileKind::Program)
    co_return std::unexpected(
        shell_error(ShellError::Kind::Refused, "an executable file or a launcher is not opened: " + path)
            .to_api_error());
  // The user's own file, by the name the kernel has for what was judged.
  const fs::path& where = opened->path;
  const int fd = opened->fd.get();
  ShellResult<> launched;
  std::string program;
  const bool by_type = opener_->is_tool_available("xdg-mime") && opener_->is_tool_available("gtk-launch");
  if (!by_type) {
    // Without the desktop's default applications a script is not opened
    // (xdg-open would hand it to whatever its name's type says).
    if (judged.kind == FileKind::Script)
      co_return std::unexpected(
          shell_error(ShellError::Kind::LauncherMissing,
                      opener_->is_tool_available("xdg-mime") ? "gtk-launch" : "xdg-mime")
              .to_api_error());
    // xdg-open chooses by the name: it is handed that name only while the
    // name is the file judged, and checked again after the launch.
    if (!still_names(fd, where)) co_return std::unexpected(changed_while_opening(path));
    program = "xdg-open";
    std::string target = where.native();
    launched = co_await opener_->open_detached(std::move(target));
  } else {
    std::string type = judged.type;
    ShellResult<std::optional<std::string>> app;
    app = co_await opener_->default_application(std::move(type));
    // A text of a type without an application of its own is read in the
    // application for text.
    if (app && !*app && judged.text && judged.type != "text/plain") {
      std::string text_type = "text/plain";
      app = co_await opener_->default_application(std::move(text_type));
    }
    if (!app) co_return std::unexpected(app.error().to_api_error());
    if (!*app) {
      opener_logger()->warn("no application for the file's type type={} path={}", judged.type,
                            file::path_text(where));
      co_return std::unexpected(
          shell_error(ShellError::Kind::CommandFailed, "xdg-mime: no application is set for " + judged.type)
              .to_api_error());
    }
    if (!still_names(fd, where)) co_return std::unexpected(changed_while_opening(path));
    program = "gtk-launch";
    std::string target = where.native();
    launched = co_await opener_->launch_application(std::move(**app), std::move(target));
  }
  if (!launched) co_return std::unexpected(launched.error().to_api_error());
  if (!still_names(fd, where)) note_changed_after_launch(program, where);
  co_return result;
}

asio::awaitable<std::expected<void, common::ApiError>> ShellService::show_item_in_folder(
    std::string path, const http::RouteContext& ctx) const {
  std::expected<void, common::ApiError> result;
  std::expected<Opened, common::ApiError> opened;
  opened = co_await open_judged(path, Expect::Any, "file_path", ctx);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // An item is revealed by its name: the name the kernel has for what was
  // opened (its bytes as they are, never the request's spelling), checked
  // to be it right before the reveal; its folder, opened and checked to
  // hold it, is where the fallback's opener starts.
  auto holding = [&] { return open_holding_folder(opened->fd.get(), opened->path); };
  std::optional<common::UniqueFd> folder;
  folder = co_await common::async::run_blocking(holding);
  if (!folder || !still_names(opened->fd.get(), opened->path))
    co_return std::unexpected(changed_while_opening(path));
  const InFolder holder{folder->get()};
  ShellResult<> shown;
  shown = co_await opener_->show_item(opened->path.native(), holder);
  if (!shown) co_return std::unexpected(shown.error().to_api_error());
  if (!still_names(opened->fd.get(), opened->path)) note_changed_after_launch("file manager", opened->path);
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
  std::expected<Opened, common::ApiError> opened;
  opened = co_await open_judged(folder_path, Expect::Folder, "folder_path", ctx);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The program starts in the folder that was opened and judged (its
  // descriptor is its working folder). A terminal needs no more: its shell
  // is in that folder, wherever the folder is by then. `code` and xdg-open
  // are given the name the kernel has for it (its bytes as they are, never
  // the request's spelling), checked to be it right before the launch.
  if (tool != ToolType::Terminal && !still_names(opened->fd.get(), opened->path))
    co_return std::unexpected(changed_while_opening(folder_path));
  const std::optional<std::string> folder = opened->path.native();
  const InFolder in{opened->fd.get()};
  ShellResult<> ran;
  std::string program;
  if (tool == ToolType::Vscode) {
    std::error_code ec;
    if (opener_->is_tool_available("code")) {
      program = "code";
      std::vector<std::string> args{*folder};
      ran = co_await opener_->run_command(program, std::move(args), in);
    } else if (fs::exists(fs::path(kVscodeAppCli), ec)) {
      program = std::string(kVscodeAppCli);
      std::vector<std::string> args{*folder};
      ran = co_await opener_->run_command(program, std::move(args), in);
    } else {
      ran = std::unexpected(shell_error(ShellError::Kind::ToolNotInstalled, "vscode"));
    }
  } else if (tool == ToolType::Terminal) {
    for (const auto candidate : kLinuxTerminals) {
      if (opener_->is_tool_available(std::string(candidate))) {
        program = std::string(candidate);
        break;
      }
    }
    if (program.empty()) {
      ran = std::unexpected(shell_error(ShellError::Kind::ToolNotInstalled, "terminal emulator"));
    } else {
      // A terminal is the user's application, which runs for as long as the
      // user keeps it: started detached, not waited for, and given no name
      // of the folder (each of kLinuxTerminals opens in its own folder).
      std::vector<std::string> no_folder;
      ran = co_await opener_->start_detached(program, std::move(no_folder), in);
    }
  } else {
    program = "xdg-open";
    std::string target = *folder;
    ran = co_await opener_->open_detached(std::move(target), in);
  }
  if (!ran) co_return std::unexpected(ran.error().to_api_error());
  if (!still_names(opened->fd.get(), opened->path)) note_changed_after_launch(program, opened->path);
  co_return result;
}

}  // namespace mirbex::shell
