/*
 * Reads desktop entries, turns one into the argument list of a launch, and finds the entry listed
 * as the default for a type. Entries and lists alike are read through for_each_key, which passes
 * on the keys of one group. An Exec value is decoded in two passes that must keep their order:
 * parse_desktop_entry undoes the string escapes, then exec_arguments applies quotes, backslashes
 * and field codes. The search for a default keeps the first usable id as a fallback while it looks
 * for an installed one. Nothing is kept between calls.
 */
#include "mirbex/shell/desktop_entry.hpp"

#include <algorithm>
#include <cctype>

#include "log.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace fs = std::filesystem;

namespace mirbex::shell {

namespace {

// Calls `fn(line)` with each line of `text`.
template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  std::size_t start = 0;
  // A final newline gives no extra empty line: for "a\n" start becomes 2, the size, and the loop
  // ends.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    fn(text.substr(start, end - start));
    start = end + 1;
  }
}

// Calls `fn(key, value)` with each entry of the group `group` of the
// key-file `text` (keys and values with the white space around them
// dropped, values as written).
template <class Fn>
bool for_each_key(std::string_view text, std::string_view group, Fn fn) {
  bool in_group = false;
  bool seen = false;
  for_each_line(text, [&](std::string_view raw) {
    const auto line = common::trim_white_space(raw);
    if (line.empty() || line.front() == '#') return;
    if (line.front() == '[') {
      // Any other header closes the group and a repeated one opens it again, so the keys of a
      // group written in two parts are all passed on.
      in_group = line == "[" + std::string(group) + "]";
      seen = seen || in_group;
      return;
    }
    if (!in_group) return;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return;
    // Only the first equals sign splits, so "Exec=env A=b x" gives the value "env A=b x".
    fn(common::trim_white_space(line.substr(0, equals)), common::trim_white_space(line.substr(equals + 1)));
  });
  // True for a group that is there but empty, which callers could not tell from the calls of fn.
  return seen;
}

// A string value with its escapes undone.
std::string unescape(std::string_view value) {
  // An Exec backslash is read twice: four in the file become two here and one in exec_arguments. A
  // lone backslash at the end is kept.
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        // Not a string escape: left for the Exec key's own quoting.
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

// Exact and case-sensitive: "True", or a key that is not there, counts as false.
bool is_true(std::string_view value) { return value == "true" || value == "1"; }

// One argument of an Exec line being built.
struct Argument {
  std::string text;
  bool written = false;    // something of it was written, quotes included
  bool expanded = false;   // a field code gave it something
  bool only_codes = true;  // nothing but field codes was written
};

}  // namespace

std::expected<DesktopEntry, std::string> parse_desktop_entry(std::string_view text) {
  DesktopEntry entry;
  std::vector<std::string> seen;
  const auto take = [&](std::string_view key, std::string_view value, std::string_view wanted,
                        std::string& into) {
    // The first entry of a key wins, even with an empty value, which is why the keys are
    // remembered instead of testing whether `into` is empty.
    if (key != wanted || std::ranges::find(seen, key) != seen.end()) return;
    seen.emplace_back(key);
    into = unescape(value);
  };
  std::string terminal;
  std::string dbus;
  const bool found = for_each_key(text, "Desktop Entry", [&](std::string_view key, std::string_view value) {
    take(key, value, "Type", entry.type);
    take(key, value, "Exec", entry.exec);
    take(key, value, "TryExec", entry.try_exec);
    take(key, value, "Name", entry.name);
    take(key, value, "Icon", entry.icon);
    take(key, value, "Path", entry.path);
    take(key, value, "Terminal", terminal);
    take(key, value, "DBusActivatable", dbus);
  });
  // Only the group itself is required here; keys that are not there leave empty strings, and an
  // empty Exec is refused later by exec_arguments.
  if (!found) return std::unexpected(std::string("it has no [Desktop Entry] group"));
  entry.terminal = is_true(terminal);
  entry.dbus_activatable = is_true(dbus);
  return entry;
}

// Scans the Exec line once, building one argument at a time in `arg`. Values put in for field
// codes go straight into the argument and are not scanned again, so a path with blanks or quotes
// stays whole.
std::expected<std::vector<std::string>, std::string> exec_arguments(const DesktopEntry& entry,
                                                                    const std::string& path,
                                                                    const std::string& location) {
  if (common::trim_white_space(entry.exec).empty())
    return std::unexpected(std::string("it has no Exec line"));
  std::vector<std::string> out;
  std::vector<bool> expanded;  // whether a field code gave each argument something
  Argument arg;
  bool file_given = false;
  // Ends the current argument. With nothing written it adds nothing, so a run of blanks makes no
  // empty arguments, while a written "" does. Each push to `out` needs its match in `expanded`,
  // whose front is read for the program.
  const auto finish = [&] {
    // An argument of codes that gave nothing (%i without an icon, %d) goes.
    if (arg.written && !(arg.only_codes && !arg.expanded && arg.text.empty())) {
      out.push_back(arg.text);
      expanded.push_back(arg.expanded);
    }
    arg = Argument{};
  };
  const auto literal = [&](char c) {
    arg.text += c;
    arg.written = true;
    arg.only_codes = false;
  };
  const std::string_view exec = entry.exec;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      finish();
    } else if (c == '"') {
      arg.written = true;
      arg.only_codes = false;
      // Leaves i on the closing quote for the outer loop to step over. The argument goes on after
      // it, so a"b c"d is the single argument ab cd.
      for (++i;; ++i) {
        if (i >= exec.size()) return std::unexpected(std::string("its Exec line has an unterminated quote"));
        if (exec[i] == '"') break;
        if (exec[i] == '\\' && i + 1 < exec.size() &&
            std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
          arg.text += exec[++i];
        } else if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
          // Within double quotes only %% is folded; other codes stay as text, so "%f" passes on
          // those two characters.
          arg.text += exec[++i];
        } else {
          arg.text += exec[i];
        }
      }
    } else if (c == '\'') {
      arg.written = true;
      arg.only_codes = false;
      const auto end = exec.find('\'', i + 1);
      if (end == std::string_view::npos)
        return std::unexpected(std::string("its Exec line has an unterminated quote"));
      // Taken as written: neither backslashes nor percent signs mean anything between single
      // quotes.
      arg.text += exec.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '\\' && i + 1 < exec.size()) {
      literal(exec[++i]);
    } else if (c == '%' && i + 1 < exec.size()) {
      const char code = exec[++i];
      arg.written = true;
      // Marks the whole argument as expanded, even when the value is empty or only a part of it.
      // So %c with an empty name keeps an empty argument, and a program word like run%c is refused
      // below.
      const auto give = [&](const std::string& value) {
        arg.text += value;
        arg.expanded = true;
      };
      switch (code) {
        case 'f':
        case 'F':
          give(path);
          file_given = true;
          break;
        case 'u':
        case 'U':
          give(file_uri(path));
          file_given = true;
          break;
        case 'c':
          give(entry.name);
          break;
        case 'k':
          give(location);
          break;
        case '%':
          literal('%');
          break;
        case 'i':
          // Two arguments of their own, where it stands alone.
          if (!entry.icon.empty()) {
            // What stands before the code is closed first, so x%iy gives x, --icon, the icon and
            // y. Both new arguments count as expanded, so neither can pass as the program.
            finish();
            out.emplace_back("--icon");
            out.push_back(entry.icon);
            expanded.insert(expanded.end(), {true, true});
          }
          break;
        default:
          // Adds no text but keeps what is around it: --x=%d becomes --x=.
          break;
      }
    } else {
      literal(c);
    }
  }
  // The last argument has no blank after it to end it.
  finish();
  // The program is the entry's own word, never one a field code gave (the
  // file itself, its name).
  if (out.empty() || out.front().empty() || expanded.front())
    return std::unexpected(std::string("its Exec line names no program"));
  // Only the file and URI codes count as giving the file: "view %c" still gets the path as its
  // last argument.
  if (!file_given) out.push_back(path);
  return out;
}

namespace {

// The ids listed for `type` in the group `group` of `text`, in order.
std::vector<std::string> listed_ids(std::string_view text, std::string_view group, std::string_view type) {
  // Unlike in parse_desktop_entry, a repeated key adds its ids to the earlier ones. Empty pieces
  // are skipped, so "a.desktop;;b.desktop;" gives two ids.
  std::vector<std::string> ids;
  (void)for_each_key(text, group, [&](std::string_view key, std::string_view value) {
    if (key != type) return;
    std::size_t start = 0;
    while (start < value.size()) {
      auto end = value.find(';', start);
      if (end == std::string_view::npos) end = value.size();
      const auto id = common::trim_white_space(value.substr(start, end - start));
      if (!id.empty()) ids.emplace_back(id);
      start = end + 1;
    }
  });
  return ids;
}

// Calls `fn` with each piece of the colon-separated `list` that is a folder
// of ours (not kNoFolder).
template <class Fn>
void for_each_folder(std::string_view list, Fn fn) {
  std::size_t start = 0;
  // An empty list or a trailing colon yields an empty piece, which is not absolute and so is
  // dropped.
  while (start <= list.size()) {
    auto end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    const fs::path folder(list.substr(start, end - start));
    if (folder.is_absolute() && folder != fs::path(kNoFolder)) fn(folder);
    start = end + 1;
  }
}

// A list of the desktop's (mimeapps.list, defaults.list, mimeinfo.cache):
// one larger than kMaxDesktopFileBytes is read up to its last whole line
// within them, and logged.
std::optional<std::string> read_list(const fs::path& file) {
  bool cut = false;
  auto text = read_trusted_lines(file, kMaxDesktopFileBytes, cut);
  if (text && cut)
    opener_logger()->warn("desktop list is larger than {} bytes: its first {} bytes are read file={}",
                          kMaxDesktopFileBytes, text->size(), file.string());
  return text;
}

}  // namespace

// Tries the mimeapps.list files group by group, then the older lists file by file, and stops at
// the first id with an installed entry.
std::optional<ListedDefault> listed_default(std::string_view type, const DesktopFolders& folders,
                                            std::string_view current_desktops) {
  // The desktop's names, lower-cased, in their order.
  std::vector<std::string> desktops;
  {
    std::size_t start = 0;
    while (start < current_desktops.size()) {
      auto end = current_desktops.find(':', start);
      if (end == std::string_view::npos) end = current_desktops.size();
      auto name = common::text::ascii_lower(current_desktops.substr(start, end - start));
      // A name becomes part of a file name, so one with a slash, which would point into another
      // folder, is dropped.
      if (!name.empty() && name.find('/') == std::string::npos) desktops.push_back(std::move(name));
      start = end + 1;
    }
  }
  // The mimeapps.list files, in the order they count.
  std::vector<fs::path> lists;
  // For "KDE:GNOME" each folder gives kde-mimeapps.list, gnome-mimeapps.list and mimeapps.list, in
  // that order.
  const auto add_lists = [&](const fs::path& folder) {
    for (const auto& desktop : desktops) lists.push_back(folder / (desktop + "-mimeapps.list"));
    lists.push_back(folder / "mimeapps.list");
  };
  for_each_folder(folders.config_home, add_lists);
  for_each_folder(folders.config_dirs, add_lists);
  for_each_folder(folders.data_home, [&](const fs::path& f) { add_lists(f / "applications"); });
  for_each_folder(folders.data_dirs, [&](const fs::path& f) { add_lists(f / "applications"); });
  // Read once and kept, as the loop below goes through them for each group; lists that could not
  // be read are left out.
  std::vector<std::string> texts;
  for (const auto& list : lists) {
    if (auto text = read_list(list)) texts.push_back(std::move(*text));
  }
  std::optional<ListedDefault> first;
  // Returns only an installed id. The first well-formed one that is not installed is remembered in
  // `first`, across all lists, and does not stop the search.
  const auto pick = [&](const std::vector<std::string>& ids) -> std::optional<ListedDefault> {
    for (const auto& id : ids) {
      if (!is_desktop_id(id)) continue;
      if (find_desktop_entry(id, folders)) return ListedDefault{id, true};
      if (!first) first = ListedDefault{id, false};
    }
    return std::nullopt;
  };
  // The group is the outer loop, so a default in the last list beats an added association in the
  // first.
  for (const char* group : {"Default Applications", "Added Associations"}) {
    for (const auto& text : texts)
      if (auto found = pick(listed_ids(text, group, type))) return found;
  }
  // The older lists of the data folders.
  std::vector<std::pair<fs::path, const char*>> older;
  // Here the order is by folder: both files of one folder come before those of the next.
  for_each_folder(folders.data_home, [&](const fs::path& f) {
    older.emplace_back(f / "applications" / "defaults.list", "Default Applications");
    older.emplace_back(f / "applications" / "mimeinfo.cache", "MIME Cache");
  });
  for_each_folder(folders.data_dirs, [&](const fs::path& f) {
    older.emplace_back(f / "applications" / "defaults.list", "Default Applications");
    older.emplace_back(f / "applications" / "mimeinfo.cache", "MIME Cache");
  });
  for (const auto& [file, group] : older) {
    const auto text = read_list(file);
    if (!text) continue;
    if (auto found = pick(listed_ids(*text, group, type))) return found;
  }
  // Either an id whose entry is not installed, marked false, or nothing when no list named a
  // well-formed id.
  return first;
}

std::string file_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, because isalnum must not get a negative value and the shift below must give an index
  // from 0 to 15.
  for (const unsigned char c : path) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace mirbex::shell
