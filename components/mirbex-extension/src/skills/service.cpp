/*
 * Lists, resolves, links and deletes skills, and reads or writes text resources by name. Names
 * from callers are checked before a path built from them touches the disk. Most disk work runs on
 * the blocking pool in lambdas that refer to coroutine parameters, which stay alive in the
 * suspended frame until the job is done. Linking takes two steps: names are first resolved to
 * source folders, then those are placed in skills folders below a base. Trouble with one skill is
 * usually logged and skipped, while trouble with the whole request comes back as an
 * ExtensionError.
 */
#include "mirbex/extension/skills/service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <system_error>
#include <utility>

#include "copy_tree.hpp"
#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/extension/skills/scan.hpp"
#include "private_io.hpp"

namespace mirbex::extension::skills {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return common::text::utf8_lossy(path.native()); }

// Reads errno, so it has to be called before anything else that may change it.
std::error_code last_error() { return {errno, std::system_category()}; }

// Made means this call created the entry, Present that something was already there, and Failed
// that nothing was placed. Made is the one outcome link_workspace_skills counts.
enum class Placed { Made, Present, Failed };

// One skill into one skills folder: left alone when anything is at the
// target, else a link, else a copy. Logs what the caller does not.
Placed place_skill(const ResolvedAgentSkill& skill, const fs::path& target) {
  struct stat st {};
  // lstat looks at the entry itself, so even a link whose source is gone counts as present and is
  // not replaced.
  if (::lstat(target.c_str(), &st) == 0) return Placed::Present;
  // ENOENT is the expected case of a free target. With any other error the state of the target is
  // unknown, so nothing is created there.
  if (errno != ENOENT) {
    const std::string error = last_error().message();
    common::log_event(*skill_logger(), spdlog::level::warn, "skipping skill link: failed to stat target",
                      {{"target", shown(target)}, {"error", error}});
    return Placed::Failed;
  }
  if (::symlink(skill.path.c_str(), target.c_str()) == 0) return Placed::Made;
  // Saved at once, because the logging and string building below may overwrite errno before it is
  // compared and reported.
  const int link_errno = errno;
  // Another run made the entry after the look above: it is in place, and
  // copying would write into the skill's own folder through that link.
  if (link_errno == EEXIST) return Placed::Present;
  const std::string link_error = std::error_code(link_errno, std::system_category()).message();
  common::log_event(*skill_logger(), spdlog::level::warn,
                    "create_symlink failed; falling back to copy_dir_recursive",
                    {{"src", shown(skill.path)},
                     {"dst", shown(target)},
                     {"error", link_error},
                     {"raw_os_error", link_errno}});
  auto copied = detail::copy_into_place(skill.path, target);
  if (!copied) {
    const std::string error = copied.error().message();
    common::log_event(*skill_logger(), spdlog::level::warn, "failed to link workspace skill",
                      {{"skill", skill.name}, {"target", shown(target)}, {"error", error}});
    return Placed::Failed;
  }
  // A successful copy_into_place still tells two cases apart: true is counted as a new entry,
  // false as one that was there already.
  return *copied ? Placed::Made : Placed::Present;
}

// Writes "*\n" to <base>/<first component of entry>/.gitignore when nothing
// is there (a link there is not followed). Never fails.
void ensure_skills_dir_ignored(const fs::path& base, const fs::path& entry) {
  // Takes the first component, not the full entry: for ".agent/skills" the file is
  // <base>/.agent/.gitignore, so Git ignores the whole ".agent" folder, this file included. An
  // empty entry has no first component to dereference.
  if (entry.begin() == entry.end()) return;
  const fs::path ignore = base / *entry.begin() / ".gitignore";
  // O_EXCL together with O_CREAT makes the check and the creation one step, so a file written by
  // the user or by a parallel run is never overwritten; that case comes back as EEXIST and counts
  // as done.
  const int fd = ::open(ignore.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::error_code failure;
  if (fd < 0) {
    if (errno == EEXIST) return;
    failure = last_error();
  } else {
    if (::write(fd, "*\n", 2) != 2) failure = last_error();
    ::close(fd);
  }
  if (failure) {
    const std::string error = failure.message();
    common::log_event(*skill_logger(), spdlog::level::debug,
                      "could not write the skills-directory .gitignore; linking anyway",
                      {{"path", shown(ignore)}, {"error", error}});
  }
}

// A skills folder entry stays below the base: relative, without "..".
bool stays_below(const fs::path& entry) {
  if (entry.empty() || entry.has_root_path()) return false;
  return std::none_of(entry.begin(), entry.end(), [](const fs::path& part) { return part == ".."; });
}

}  // namespace

// Unlike list_available_skills, which treats a failed scan as an empty source, this passes the
// error on. The order by name comes from scan_skill_dirs.
asio::awaitable<std::expected<std::vector<BuiltinAutoSkillItem>, ExtensionError>> list_builtin_auto_skills(
    SkillPaths paths) {
  auto scanned = co_await scan_skill_dirs(paths.auto_inject_dir());
  if (!scanned) co_return std::unexpected(std::move(scanned.error()));
  std::vector<BuiltinAutoSkillItem> items;
  items.reserve(scanned->size());
  for (auto& skill : *scanned) {
    // Built before the moves in the next statement, since it still needs the name.
    std::string location = "auto-inject/" + skill.name + "/SKILL.md";
    items.push_back({std::move(skill.name), std::move(skill.description), std::move(location)});
  }
  co_return items;
}

// An invalid agent name fails the whole call, whereas a skill name that is empty, invalid or not
// found drops just that entry. The result can therefore be shorter than `names`, or empty, without
// an error. Repeated names are not merged.
asio::awaitable<std::expected<std::vector<ResolvedAgentSkill>, ExtensionError>> materialize_skills_for_agent(
    SkillPaths paths, std::string agent_name, std::vector<std::string> names) {
  if (auto valid = validate_filename(agent_name); !valid) co_return std::unexpected(std::move(valid.error()));
  std::vector<ResolvedAgentSkill> resolved;
  for (auto& name : names) {
    if (name.empty()) continue;
    if (!validate_filename(name)) {
      common::log_event(*skill_logger(), spdlog::level::warn, "skipping skill with invalid name",
                        {{"skill", name}});
      continue;
    }
    auto folder = resolve_skill_source_path(paths, name);
    if (!folder) {
      common::log_event(*skill_logger(), spdlog::level::warn, "skill not found in any source",
                        {{"skill", name}});
      continue;
    }
    // The name is moved out last, after the lookup and the log calls that read it.
    resolved.push_back({std::move(name), std::move(*folder)});
  }
  std::stable_sort(resolved.begin(), resolved.end(),
                   [](const ResolvedAgentSkill& a, const ResolvedAgentSkill& b) { return a.name < b.name; });
  co_return resolved;
}

// Returns how many entries were newly made, summed over all folders: three skills into two empty
// folders give 6, and a second run with everything in place gives 0. Skills already present or
// failed are not told apart in the count.
asio::awaitable<std::expected<std::size_t, ExtensionError>> link_workspace_skills(
    fs::path base, std::vector<std::string> skills_dirs, std::vector<ResolvedAgentSkill> skills) {
  // Every folder's work in one job of the blocking pool: a turn links its
  // conversation's skills each time, mostly finding them in place.
  auto link_all = [&base, &skills_dirs, &skills]() -> std::expected<std::size_t, ExtensionError> {
    std::size_t count = 0;
    for (const auto& text : skills_dirs) {
      const fs::path entry(text);
      if (!stays_below(entry)) {
        common::log_event(*skill_logger(), spdlog::level::warn,
                          "skipping a skills folder outside the base folder",
                          {{"base", shown(base)}, {"skills_dir", text}});
        continue;
      }
      const fs::path folder = base / entry;
      // A folder that cannot be created ends the whole job with an error. Entries placed in
      // earlier folders stay, but their count is not returned.
      if (const std::error_code created = detail::make_private_dirs(folder); created)
        return std::unexpected(ExtensionError::io(created));
      // Runs after the folders exist, since open creates the file but not its parent. A failure
      // here does not stop the linking.
      ensure_skills_dir_ignored(base, entry);
      for (const auto& skill : skills) {
        const fs::path target = folder / skill.name;
        // Names are checked again here because the list comes from the caller and need not have
        // passed through materialize_skills_for_agent. The target is built first for the log text,
        // but is not touched on disk until the check has passed.
        if (auto valid = validate_filename(skill.name); !valid) {
          const std::string error = valid.error().display();
          common::log_event(*skill_logger(), spdlog::level::warn, "failed to link workspace skill",
                            {{"skill", skill.name}, {"target", shown(target)}, {"error", error}});
          continue;
        }
        if (place_skill(skill, target) == Placed::Made) {
          common::log_event(*skill_logger(), spdlog::level::debug, "linked workspace skill",
                            {{"skill", skill.name}, {"target", shown(target)}});
          ++count;
        }
      }
    }
    return count;
  };
  // Turns an exception from the job or from the pool into an ordinary error, so that callers have
  // one way of failing to handle.
  try {
    co_return co_await common::async::run_blocking(link_all);
  } catch (...) {
    co_return std::unexpected(ExtensionError::io("background task failed"));
  }
}

}  // namespace mirbex::extension::skills

namespace mirbex::extension::skills {

namespace {

// The last component of a scanned skill's folder (the name when none).
std::string folder_name_of(const ScannedSkill& skill) {
  const fs::path path(skill.path);
  const auto name = path.filename();
  return name.empty() ? skill.name : common::text::utf8_lossy(name.native());
}

using detail::on_blocking_pool;

// Drops the error, so that one source that cannot be listed does not hide the skills of the
// others.
std::vector<ScannedSkill> scanned_or_none(std::expected<std::vector<ScannedSkill>, ExtensionError> scanned) {
  if (!scanned) return {};
  return std::move(*scanned);
}

// "helper" with locale "en" gives "helper.en.md"; with no locale, or an empty one, it gives
// "helper.md". delete_assistant_resource takes names of this shape apart again, so the two have to
// change together.
std::string resource_file_name(const std::string& id, const std::optional<std::string>& locale) {
  if (locale && !locale->empty()) return id + "." + *locale + ".md";
  return id + ".md";
}

// An empty locale is not validated because resource_file_name treats it as absent; it never
// becomes part of a path.
std::expected<void, ExtensionError> check_resource_names(const std::string& id,
                                                         const std::optional<std::string>& locale) {
  if (auto valid = validate_filename(id); !valid) return valid;
  if (locale && !locale->empty()) return validate_filename(*locale);
  return {};
}

}  // namespace

// Merges three sources by skill name. Later ones win: an auto-inject skill replaces a built-in one
// of the same name, and a user skill removes either. User skills come first in the result, newest
// first, followed by the built-in ones in name order, which the map provides.
asio::awaitable<std::vector<SkillListItem>> list_available_skills(SkillPaths paths) {
  std::map<std::string, SkillListItem> builtin;
  for (auto& skill : scanned_or_none(co_await scan_skill_dirs(paths.builtin_skills_dir))) {
    // The auto-inject folder lies among the built-in skills and gets its own scan below, so an
    // entry of that name is not listed as a skill.
    if (skill.name == "auto-inject") continue;
    const std::string folder = folder_name_of(skill);
    SkillListItem item{skill.name,
                       skill.description,
                       shown(paths.builtin_skills_dir / folder / "SKILL.md"),
                       folder + "/SKILL.md",
                       false,
                       SkillOrigin::Builtin};
    builtin.insert_or_assign(skill.name, std::move(item));
  }
  for (auto& skill : scanned_or_none(co_await scan_skill_dirs(paths.auto_inject_dir()))) {
    const std::string folder = folder_name_of(skill);
    SkillListItem item{skill.name,
                       skill.description,
                       shown(paths.auto_inject_dir() / folder / "SKILL.md"),
                       "auto-inject/" + folder + "/SKILL.md",
                       false,
                       SkillOrigin::Builtin};
    builtin.insert_or_assign(skill.name, std::move(item));
  }
  // Keeps the time next to its item, so the sort compares stored numbers instead of asking the
  // file system during comparisons, where a changing answer could break the ordering.
  struct UserItem {
    SkillListItem item;
    std::int64_t modified;
  };
  std::vector<UserItem> users;
  for (auto& skill : scanned_or_none(co_await scan_skill_dirs(paths.user_skills_dir))) {
    // Erasing by name does nothing when no built-in skill matches. Two user skills sharing a name
    // are both listed, since this removes entries from the built-in map alone.
    builtin.erase(skill.name);
    const std::int64_t modified = skill_modified_time(fs::path(skill.path));
    users.push_back(
        {SkillListItem{skill.name, skill.description, skill.path, std::nullopt, true, SkillOrigin::Custom},
         modified});
  }
  std::stable_sort(users.begin(), users.end(), [](const UserItem& a, const UserItem& b) {
    // Newest first; the name decides between equal times, so that the order does not depend on the
    // scan.
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.item.name < b.item.name;
  });
  std::vector<SkillListItem> out;
  out.reserve(users.size() + builtin.size());
  for (auto& user : users) out.push_back(std::move(user.item));
  for (auto& [name, item] : builtin) out.push_back(std::move(item));
  co_return out;
}

asio::awaitable<std::expected<void, ExtensionError>> delete_skill(SkillPaths paths, std::string name) {
  // "." is refused explicitly because joined to the user folder it would name that folder itself,
  // and the removal would then be aimed at all user skills.
  if (name == "." || !validate_filename(name))
    co_return std::unexpected(ExtensionError::path_traversal(name));
  const fs::path path = paths.user_skills_dir / name;
  auto remove = [&path] { return detail::remove_entry(path); };
  auto removed = co_await on_blocking_pool(remove);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  // Nothing was removed, so there is no user skill of this name. Built-in skills are looked up
  // only now: a user skill that shares its name with a built-in one can still be deleted, while
  // the built-in one gets its own error.
  if (!*removed) {
    if (builtin_skill_exists(paths, name))
      co_return std::unexpected(ExtensionError::builtin_skill_delete(name));
    co_return std::unexpected(ExtensionError::skill_not_found(name));
  }
  common::log_event(*skill_logger(), spdlog::level::debug, "skill deleted", {{"skill", name}});
  co_return std::expected<void, ExtensionError>{};
}

namespace {

// A built-in resource name the file system cannot look up as it is: a part
// longer than a file name may be, or a whole path beyond a path's length.
// Refused as the client's mistake (the read would fail with "File name too
// long"), with the name's length in a warning.
std::expected<void, ExtensionError> refuse_overlong_name(const fs::path& folder, std::string_view name) {
  std::size_t longest = 0;
  // Walks the parts between slashes. For "ab/cde" the lengths are 2 and 3, so `longest` becomes 3.
  // The last part has no slash after it, so min replaces npos with the size; `start` then moves
  // past the end and the loop stops.
  for (std::size_t start = 0; start <= name.size();) {
    const auto slash = std::min(name.find('/', start), name.size());
    longest = std::max(longest, slash - start);
    start = slash + 1;
  }
  const std::size_t whole = (folder / name).native().size();
  std::string reason;
  if (longest > NAME_MAX) {
    reason = fmt::format("a part of the name has {} bytes, at most {} are allowed", longest, NAME_MAX);
  } else if (whole >= PATH_MAX) {
    // PATH_MAX counts the terminating null byte, so a path may have at most PATH_MAX - 1 bytes,
    // which is also why the test uses >= where the one for NAME_MAX uses >.
    reason = fmt::format("the path has {} bytes, at most {} are allowed", whole, PATH_MAX - 1);
  } else {
    return {};
  }
  // Logs the start of the name and its full byte count, so that a huge name does not fill the log.
  common::log_event(
      *skill_logger(), spdlog::level::warn, "refused a built-in resource name that is too long",
      {{"file_name", common::text::quoted_start(name)}, {"bytes", name.size()}, {"reason", reason}});
  return std::unexpected(ExtensionError::invalid_request("File name too long: " + reason));
}

}  // namespace

// Accepts a single file name. A rule that does not exist reads as an empty string, so callers
// cannot tell it from an empty file.
asio::awaitable<std::expected<std::string, ExtensionError>> read_builtin_rule(SkillPaths paths,
                                                                              std::string file_name) {
  if (auto valid = validate_filename(file_name); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto valid = refuse_overlong_name(paths.builtin_rules_dir, file_name); !valid)
    co_return std::unexpected(std::move(valid.error()));
  co_return co_await read_file_or_empty(paths.builtin_rules_dir / file_name, kMaxBuiltinResourceBytes);
}

// Works like read_builtin_rule but checks with validate_builtin_skill_path, as these names are
// paths such as "auto-inject/<folder>/SKILL.md". That is also why the length check looks at parts
// and not just at the whole.
asio::awaitable<std::expected<std::string, ExtensionError>> read_builtin_skill(SkillPaths paths,
                                                                               std::string file_name) {
  if (auto valid = validate_builtin_skill_path(file_name); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  if (auto valid = refuse_overlong_name(paths.builtin_skills_dir, file_name); !valid)
    co_return std::unexpected(std::move(valid.error()));
  co_return co_await read_file_or_empty(paths.builtin_skills_dir / file_name, kMaxBuiltinResourceBytes);
}

asio::awaitable<std::expected<std::string, ExtensionError>> read_assistant_resource(
    fs::path folder, std::string assistant_id, std::optional<std::string> locale) {
  if (auto valid = check_resource_names(assistant_id, locale); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  if (locale && !locale->empty()) {
    auto text = co_await read_file_or_empty(folder / resource_file_name(assistant_id, locale));
    // Text was found, so the plain file is not consulted.
    if (text && !text->empty()) co_return text;
    // A missing, empty or unreadable locale file falls back to the plain one.
    if (text) {
      std::error_code ec;
      if (fs::exists(folder / resource_file_name(assistant_id, locale), ec)) co_return text;
    }
  }
  co_return co_await read_file_or_empty(folder / resource_file_name(assistant_id, std::nullopt));
}

asio::awaitable<std::expected<bool, ExtensionError>> write_assistant_resource(
    fs::path folder, std::string assistant_id, std::optional<std::string> locale, std::string content) {
  if (auto valid = check_resource_names(assistant_id, locale); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  const fs::path target = folder / resource_file_name(assistant_id, locale);
  auto write = [&folder, &target, &content]() -> std::expected<bool, ExtensionError> {
    // A set error code converts to true, so entering this branch means failure. The folder comes
    // first because it may not exist at the first write.
    if (auto failed = detail::make_private_dirs(folder)) return std::unexpected(ExtensionError::io(failed));
    if (auto failed = detail::write_private_file(target, content))
      return std::unexpected(ExtensionError::io(failed));
    return true;
  };
  auto written = co_await on_blocking_pool(write);
  if (written) {
    common::log_event(*skill_logger(), spdlog::level::debug, "assistant resource written",
                      {{"path", shown(target)}});
  }
  co_return written;
}

// Removes the plain file and the locale variants of one id, and tells whether anything was
// deleted. A missing folder counts as nothing to delete. The first failed removal ends the job,
// and files already removed stay removed.
asio::awaitable<std::expected<bool, ExtensionError>> delete_assistant_resource(fs::path folder,
                                                                               std::string assistant_id) {
  if (auto valid = validate_filename(assistant_id); !valid)
    co_return std::unexpected(std::move(valid.error()));
  auto remove = [&folder, &assistant_id]() -> std::expected<bool, ExtensionError> {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) return false;
      return std::unexpected(ExtensionError::io(ec));
    }
    bool removed = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const std::string file = common::text::utf8_lossy(it->path().filename().native());
      if (!file.ends_with(".md") || !file.starts_with(assistant_id)) continue;
      // Cuts off the id and the three characters of ".md". For the id "helper", "helper.md" leaves
      // "" and "helper.en.md" leaves ".en", whose "en" goes to is_locale_tag.
      const std::string_view rest =
          std::string_view(file).substr(assistant_id.size(), file.size() - assistant_id.size() - 3);
      // A shared prefix is not enough: "helper2.md" leaves "2", which belongs to another id and is
      // kept. The tag check does the same for ids that contain a dot, such as "helper.notes", as
      // long as the part after the dot is no locale tag.
      const bool own = rest.empty() || (rest.front() == '.' && is_locale_tag(rest.substr(1)));
      if (!own) continue;
      std::error_code removal;
      fs::remove(it->path(), removal);
      if (removal) return std::unexpected(ExtensionError::io(removal));
      common::log_event(*skill_logger(), spdlog::level::debug, "deleted assistant resource",
                        {{"file", file}});
      removed = true;
    }
    return removed;
  };
  co_return co_await on_blocking_pool(remove);
}

}  // namespace mirbex::extension::skills
