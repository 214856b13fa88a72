#include "mirbex/shell/file_kind.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <vector>

#include "mirbex/common/media_types.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::shell {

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

}  // namespace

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

}  // namespace mirbex::shell
