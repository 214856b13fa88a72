/*
 * Brings skills into the user's skills folder, by copy or by link, and links them out to other
 * folders. A skill is stored under the name its own front matter gives, which is checked before it
 * becomes part of a path. File work runs on the blocking pool, through lambdas that refer to
 * locals of the waiting coroutine. A zip archive is unpacked into a staging folder and its skills
 * are copied from there, while folders are linked where they lie. Before an existing entry is
 * removed for a link, the code checks that it doesn't hold the skill being linked.
 */
#include "mirbex/extension/skills/import.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "../file_read.hpp"
#include "copy_tree.hpp"
#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/extension/skills/scan.hpp"
#include "private_io.hpp"

namespace mirbex::extension::skills {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string shown_path(const fs::path& path) { return common::text::utf8_lossy(path.native()); }

// Whether `path` is a real folder (not a link) that is `source` or holds it.
bool folder_holds(const fs::path& path, const fs::path& source) {
  struct stat st {};
  // lstat keeps a link from counting as a folder: replacing a link deletes just the link, while
  // replacing a real folder deletes what is in it.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  const auto folder = fs::canonical(path, ec);
  if (ec) return false;
  // Both sides are resolved, so a source reached by another route, such as a link or "..", is
  // still recognised.
  const auto inner = fs::canonical(source, ec);
  if (ec) return false;
  return common::lies_under(inner, folder);
}

using detail::on_blocking_pool;

// A link below a skill folder that a copy must not follow: one that leads
// out of the folder (to an ancestor or anywhere else) or nowhere.
struct StrayLink {
  fs::path link;       // relative to the skill folder
  std::string target;  // as the link reads
  // Set when the link can't be resolved, whatever the cause; links that lead round in a circle
  // count too.
  bool missing = false;
};

// The first stray link below `source` in walking order, if any. Links are
// looked at, not entered; the walk stops after as many entries as a copy
// may take (the copy then refuses the rest).
std::optional<StrayLink> find_stray_link(const fs::path& source) {
  std::error_code ec;
  const fs::path root = fs::canonical(source, ec);
  if (ec) return std::nullopt;
  std::size_t entries = 0;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Entry 20001 ends the walk, as the copy has the same limit.
    if (++entries > detail::kMaxCopyEntries) break;
    std::error_code probe;
    if (!it->is_symlink(probe)) continue;
    std::error_code read;
    // The text of the link is kept for the message, since the resolved path may not exist or may
    // look quite different from what the user wrote.
    const fs::path target = fs::read_symlink(it->path(), read);
    const fs::path resolved = fs::canonical(it->path(), probe);
    const bool missing = static_cast<bool>(probe);
    // Resolving follows a whole chain, so a link to another link in the folder that then leads
    // outside is still found. A link that ends inside the folder is allowed.
    if (!missing && common::lies_under(resolved, root)) continue;
    // Given relative to the skill folder, for example "docs/old", so that the user can find the
    // link in their own copy.
    return StrayLink{it->path().lexically_relative(root), shown_path(target), missing};
  }
  return std::nullopt;
}

// The refusal of a skill folder holding a stray link, with a warning that
// names the link.
ExtensionError stray_link_error(const fs::path& source, const StrayLink& stray) {
  const std::string link = shown_path(stray.link);
  common::log_event(*skill_logger(), spdlog::level::warn,
                    "refused to copy a skill folder holding a stray link",
                    {{"source", shown_path(source)},
                     {"link", link},
                     {"target", stray.target},
                     {"reason", stray.missing ? "target missing" : "leads outside the skill folder"}});
  // The same distinction as in the log, worded for the user, followed by the link and its target.
  const std::string what = stray.missing ? "the skill folder holds a link whose target is missing: "
                                         : "the skill folder holds a link that leads outside it: ";
  return ExtensionError::invalid_skill_path(what + link + " -> " + stray.target);
}

// Fails when something already stands at the link's place, so callers that mean to replace it
// clear it first. The target is stored as given: a relative one is read from the link's folder,
// not from the working directory.
std::expected<void, ExtensionError> make_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  if (ec) return std::unexpected(ExtensionError::path_io(ec, shown_path(link)));
  return {};
}

// The skill's name from its front matter, checked as a folder name.
asio::awaitable<std::expected<std::string, ExtensionError>> checked_skill_name(const fs::path& source) {
  // The name of the source folder plays no part: a folder "download-1" whose front matter says
  // "pdf" is imported as "pdf".
  auto info = co_await read_skill_info(source);
  if (!info) co_return std::unexpected(std::move(info.error()));
  // Has to pass before the name is joined to the user skills folder, since it comes from a file in
  // the skill itself.
  if (auto valid = validate_filename(info->name); !valid) co_return std::unexpected(std::move(valid.error()));
  co_return std::move(info->name);
}

// Sorting comes first because unique drops only neighbouring duplicates: b, a, b becomes a, b, b
// and then a, b.
void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// The folders holding "SKILL.md" at or below `folder` (not below a skill
// folder), sorted by path; the staging tree holds no links.
std::expected<void, ExtensionError> collect_skill_dirs_recursive(const fs::path& folder,
                                                                 std::vector<fs::path>& out) {
  std::error_code ec;
  // Ends the search on this branch. With a/SKILL.md and a/b/SKILL.md only a is listed, and b comes
  // along as part of its content.
  if (fs::exists(folder / "SKILL.md", ec)) {
    out.push_back(folder);
    return {};
  }
  fs::directory_iterator it(folder, ec);
  if (ec) {
    // A folder that isn't there holds no skills, which is not an error; other failures to open it
    // end the whole search.
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(ExtensionError::io(ec));
  }
  // The sub-folders are gathered before going deeper, so the iterator has finished with this
  // folder by then and open folders don't pile up with the depth.
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code probe;
    if (it->is_directory(probe)) folders.push_back(it->path());
  }
  for (const auto& sub : folders) {
    if (auto done = collect_skill_dirs_recursive(sub, out); !done) return done;
  }
  // The iterator gives no fixed order. The outermost call sorts last and covers the whole list, so
  // the skills are imported in the same order each time.
  std::sort(out.begin(), out.end());
  return {};
}

}  // namespace

// Makes the link and replaces nothing: an entry already at that place is an error.
asio::awaitable<std::expected<void, ExtensionError>> create_symlink(fs::path target, fs::path link) {
  auto make = [&target, &link] { return make_link(target, link); };
  co_return co_await on_blocking_pool(make);
}

// Copies one skill into the user skills folder and gives its name. The checks in the copy step run
// from the cheapest outcome to the strictest: already in place, source inside the target, stray
// links; the copy starts only after all of them.
asio::awaitable<std::expected<std::string, ExtensionError>> import_skill(SkillPaths paths, fs::path source) {
  auto name = co_await checked_skill_name(source);
  if (!name) co_return name;
  const fs::path target = paths.user_skills_dir / *name;
  auto copy = [&paths, &source, &target]() -> std::expected<void, ExtensionError> {
    if (auto failed = detail::make_private_dirs(paths.user_skills_dir))
      return std::unexpected(ExtensionError::io(failed));
    // Not examined afterwards: on a first import the target doesn't exist, the comparison then
    // yields false and the import goes on.
    std::error_code ec;
    // The skill already lives at its place in the user skills folder.
    if (fs::equivalent(source, target, ec)) return {};
    // The target itself was dealt with above, so this is a source deeper down, such as pdf/sub
    // whose front matter also says "pdf". Merging it would mix a part of the skill into the whole.
    if (folder_holds(target, source)) {
      return std::unexpected(ExtensionError::invalid_skill_path(
          "the source lies inside the skill it would replace: " + shown_path(source)));
    }
    // Links inside the folder are followed; one out of it would copy what
    // is not the skill's (an ancestor: the skill itself again and more).
    if (const auto stray = find_stray_link(source)) return std::unexpected(stray_link_error(source, *stray));
    // Merges into a skill of the same name instead of replacing it. If the target holds SKILL.md
    // and notes.md and the source only SKILL.md, that file is overwritten and notes.md stays.
    auto copied = detail::copy_merge_into(source, target);
    if (!copied) return std::unexpected(ExtensionError::io(copied.error()));
    return {};
  };
  auto done = co_await on_blocking_pool(copy);
  if (!done) co_return std::unexpected(std::move(done.error()));
  common::log_event(*skill_logger(), spdlog::level::debug, "skill imported (copy)",
                    {{"skill", *name}, {"target", shown_path(target)}});
  co_return name;
}

// Links one skill into the user skills folder. Unlike import_skill it replaces what stands under
// that name, and later edits to the source show up in the imported skill.
asio::awaitable<std::expected<std::string, ExtensionError>> import_skill_with_symlink(SkillPaths paths,
                                                                                      fs::path source) {
  auto name = co_await checked_skill_name(source);
  if (!name) co_return name;
  const fs::path link = paths.user_skills_dir / *name;
  auto place = [&paths, &source, &link]() -> std::expected<void, ExtensionError> {
    if (auto failed = detail::make_private_dirs(paths.user_skills_dir))
      return std::unexpected(ExtensionError::io(failed));
    if (folder_holds(link, source)) {
      // Replacing the folder would delete the skill the link points to.
      return std::unexpected(ExtensionError::invalid_skill_path(
          "the skill already lives in the user skills folder: " + shown_path(source)));
    }
    // Must come after the check above and before the link is made, because a link can't be created
    // over an existing entry.
    if (auto removed = detail::remove_entry(link); !removed)
      return std::unexpected(std::move(removed.error()));
    return make_link(source, link);
  };
  auto done = co_await on_blocking_pool(place);
  if (!done) co_return std::unexpected(std::move(done.error()));
  common::log_event(*skill_logger(), spdlog::level::debug, "skill imported (symlink)",
                    {{"skill", *name}, {"link", shown_path(link)}});
  co_return name;
}

// Takes a zip archive, a single skill or a folder of skills, and decides in that order. Folders
// are linked; the skills of an archive are copied, because the place they are unpacked to is
// temporary.
asio::awaitable<std::expected<std::vector<std::string>, ExtensionError>> import_skills_with_symlink(
    SkillPaths paths, fs::path source) {
  std::string extension = source.extension().string();
  // Makes "Skills.ZIP" count as an archive too. The cast to unsigned char is needed because
  // tolower is undefined for negative values, which a plain char can hold.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == ".zip") co_return co_await import_skills_from_zip(std::move(paths), std::move(source));

  auto normalized = normalize_import_source_path(source);
  if (!normalized) co_return std::unexpected(std::move(normalized.error()));
  std::error_code ec;
  if (!fs::is_directory(*normalized, ec)) {
    co_return std::unexpected(ExtensionError::invalid_skill_path(
        "Expected a skill directory, parent directory, SKILL.md, or zip archive: " +
        shown_path(*normalized)));
  }
  std::vector<std::string> names;
  // A folder with its own SKILL.md is one skill, and its sub-folders aren't searched for more.
  if (fs::exists(*normalized / "SKILL.md", ec)) {
    auto name = co_await import_skill_with_symlink(std::move(paths), *normalized);
    if (!name) co_return std::unexpected(std::move(name.error()));
    names.push_back(std::move(*name));
    co_return names;
  }
  auto listed = co_await scan_skill_dirs(*normalized);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (listed->empty()) {
    co_return std::unexpected(
        ExtensionError::invalid_skill_path("No skill directories found in " + shown_path(*normalized)));
  }
  // The first failure ends the import with its error; links made before it stay. The paths are
  // passed as a copy here because the next round needs them again.
  for (const auto& skill : *listed) {
    auto name = co_await import_skill_with_symlink(paths, fs::path(skill.path));
    if (!name) co_return std::unexpected(std::move(name.error()));
    names.push_back(std::move(*name));
  }
  // Two folders can carry the same name in their front matter. The later link then replaces the
  // earlier one, and the name is reported once.
  sort_unique(names);
  co_return names;
}

// Puts a link to the skill into another folder, named after the skill's folder and not after its
// front matter. An existing link or skill of that name is replaced; anything else in the way is
// left alone and reported.
asio::awaitable<std::expected<void, ExtensionError>> export_skill_with_symlink(fs::path skill_path,
                                                                               fs::path target_dir) {
  fs::path last = skill_path.filename();
  // A trailing slash leaves the last part empty: for "/s/pdf/" the parent path is "/s/pdf" and
  // gives "pdf". The root "/" has no relative part, stays empty and is refused below.
  if (last.empty() && skill_path.has_relative_path()) last = skill_path.parent_path().filename();
  if (last.empty() || last == "." || last == "..") {
    co_return std::unexpected(ExtensionError::invalid_skill_path(shown_path(skill_path)));
  }
  const std::string name = common::text::utf8_lossy(last.native());
  // Uses the raw file name, while the converted text above serves only for the log, so a name that
  // isn't UTF-8 is kept byte for byte.
  const fs::path link = target_dir / last;
  auto place = [&skill_path, &target_dir, &link]() -> std::expected<void, ExtensionError> {
    std::error_code ec;
    if (auto made = common::create_private_directories(target_dir); !made) ec = made.error().code();
    if (ec) return std::unexpected(ExtensionError::path_io(ec, shown_path(target_dir)));
    struct stat st {};
    // lstat looks at the entry itself, so a link whose target is gone still counts as being in the
    // way and gets replaced.
    if (::lstat(link.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        // Removes the link alone; what it points to is not touched.
        if (::unlink(link.c_str()) != 0) {
          return std::unexpected(ExtensionError::io(std::error_code(errno, std::system_category())));
        }
      } else if (S_ISDIR(st.st_mode) && fs::exists(link / "SKILL.md", ec)) {
        // Exporting /s/pdf into /s would make the link's place the skill itself. Without this
        // check the skill would be deleted and the link left pointing at its own path.
        if (folder_holds(link, skill_path)) {
          return std::unexpected(ExtensionError::invalid_skill_path(
              "the link would replace the skill folder itself: " + shown_path(link)));
        }
        if (auto removed = detail::remove_entry(link); !removed)
          return std::unexpected(std::move(removed.error()));
      } else {
        // Reached for a plain file or a folder without SKILL.md, which may be the user's own data
        // and is not deleted.
        return std::unexpected(ExtensionError::invalid_skill_path(
            "something other than a skill or a link is in the way: " + shown_path(link)));
      }
    } else if (errno != ENOENT) {
      // Only "no such entry" means the place is free. After any other error it is unknown what
      // stands there, so no link is tried.
      return std::unexpected(
          ExtensionError::path_io(std::error_code(errno, std::system_category()), shown_path(link)));
    }
    return make_link(skill_path, link);
  };
  auto done = co_await on_blocking_pool(place);
  if (!done) co_return done;
  common::log_event(*skill_logger(), spdlog::level::debug, "skill exported (symlink)",
                    {{"skill", name}, {"link", shown_path(link)}});
  co_return std::expected<void, ExtensionError>{};
}

// Unpacks the archive into a staging folder, looks there for skills and copies each one in with
// import_skill. Once the extraction has returned, the outcome is held in a variable instead of
// being returned at once, so that the staging folder is removed on success and on error alike.
asio::awaitable<std::expected<std::vector<std::string>, ExtensionError>> import_skills_from_zip(
    SkillPaths paths, fs::path archive, ZipLimits limits) {
  // Shared by all zip imports into this skills folder; each import works in its own sub-folder.
  const fs::path shared = paths.user_skills_dir / ".import-tmp";
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before its epoch would give a negative count; it is raised to 0, so the folder
  // name holds no second minus sign.
  const long long nanos =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  // Process 812 at 5 nanoseconds gives "skills-812-5". The process id separates programs running
  // at the same time, and the time separates imports within one program.
  const fs::path staging = shared / ("skills-" + std::to_string(::getpid()) + "-" + std::to_string(nanos));
  auto prepare = [&shared, &staging]() -> std::expected<void, ExtensionError> {
    if (auto failed = detail::make_private_dirs(shared)) return std::unexpected(ExtensionError::io(failed));
    if (!common::make_private_directory(staging)) {
      return std::unexpected(ExtensionError::io(std::error_code(errno, std::system_category())));
    }
    return {};
  };
  if (auto made = co_await on_blocking_pool(prepare); !made)
    co_return std::unexpected(std::move(made.error()));

  // Starts as an empty list, so the loop below can append to it directly; a failure replaces the
  // list with an error.
  std::expected<std::vector<std::string>, ExtensionError> result = std::vector<std::string>{};
  auto extract = [&archive, &staging, &limits] { return extract_zip_archive(archive, staging, limits); };
  std::expected<void, ExtensionError> extracted;
  try {
    extracted = co_await common::async::run_blocking(extract);
  } catch (const std::exception& e) {
    co_return std::unexpected(
        ExtensionError::invalid_skill_path(std::string("Zip extraction task failed: ") + e.what()));
  } catch (...) {
    co_return std::unexpected(ExtensionError::invalid_skill_path("Zip extraction task failed: unknown"));
  }
  if (!extracted) {
    result = std::unexpected(std::move(extracted.error()));
  } else {
    auto collect = [&staging]() -> std::expected<std::vector<fs::path>, ExtensionError> {
      std::vector<fs::path> found;
      // The staging folder itself can be the result, when the archive has SKILL.md at its top
      // level. The front matter name keeps the staging name out of the skills folder.
      if (auto done = collect_skill_dirs_recursive(staging, found); !done)
        return std::unexpected(done.error());
      return found;
    };
    auto found = co_await on_blocking_pool(collect);
    if (!found) {
      result = std::unexpected(std::move(found.error()));
    } else if (found->empty()) {
      result = std::unexpected(
          ExtensionError::invalid_skill_path("No skill directories found in " + shown_path(archive)));
    } else {
      for (const auto& folder : *found) {
        // Each skill goes through the same checks as a folder import, on the blocking pool, and is
        // merged into a skill of the same name if there is one.
        auto name = co_await import_skill(paths, folder);
        if (!name) {
          result = std::unexpected(std::move(name.error()));
          // Skills copied before the failure stay in place, but the caller gets only the error and
          // not their names.
          break;
        }
        result->push_back(std::move(*name));
      }
      if (result) sort_unique(*result);
    }
  }
  // Removes this import's staging folder, then tries the shared parent. rmdir fails on a folder
  // that isn't empty, so the parent stays while another import still works in it, and the last one
  // to finish takes it away.
  auto clean = [&shared, &staging] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    ::rmdir(shared.c_str());
  };
  // A cleanup that fails must not change the outcome: the skills are already in place, or the
  // error is already known.
  try {
    co_await common::async::run_blocking(clean);
  } catch (...) {
  }
  co_return result;
}

}  // namespace mirbex::extension::skills
