#include "mirbex/engine_skills/bundled.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::engine_skills {
namespace {

namespace fs = std::filesystem;

struct BundledRegistry {
  std::mutex mutex;
  std::vector<BundledSkillDefinition> definitions;
  // Names whose files this process has written, with their folder.
  std::map<std::string, std::string, std::less<>> extracted;
};

BundledRegistry& registry() {
  static BundledRegistry instance;
  return instance;
}

BundledFileError bundled_io_error(int err, std::string what) {
  return {std::error_code(err, std::generic_category()),
          fmt::format("{}: {}", what, std::error_code(err, std::generic_category()).message())};
}

BundledFileError bundled_invalid(std::string message) {
  return {std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

// The per-process folder: made 0700, or, when it is there already, accepted
// only as a real folder of ours that nobody else may enter. The folder name
// is predictable, so another user could have made it first.
std::expected<void, BundledFileError> ensure_private_root(const fs::path& root) {
  if (common::make_private_directory(root)) return {};
  if (errno != EEXIST) return std::unexpected(bundled_io_error(errno, "cannot create " + root.string()));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0)
    return std::unexpected(bundled_io_error(errno, "cannot inspect " + root.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(bundled_invalid("extraction folder is not private: " + root.string()));
  }
  return {};
}

// Creates `dir` and its missing parents below the private root, 0700 each;
// an existing folder is accepted, a link is not.
std::expected<void, BundledFileError> create_dir_secure(const fs::path& root, const fs::path& dir) {
  fs::path current = root;
  const auto rel = dir.lexically_relative(root);
  for (const auto& part : rel) {
    if (part == ".") continue;
    current /= part;
    if (common::make_private_directory(current)) continue;
    if (errno != EEXIST) return std::unexpected(bundled_io_error(errno, "cannot create " + current.string()));
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(bundled_invalid("not a folder: " + current.string()));
    }
  }
  return {};
}

// A new file (never an existing one, never through a link), 0600.
std::expected<void, BundledFileError> safe_write_file(const fs::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(bundled_io_error(errno, "cannot create " + path.string()));
  std::size_t done = 0;
  while (done < content.size()) {
    const auto n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(bundled_io_error(err, "cannot write " + path.string()));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(bundled_io_error(errno, "cannot write " + path.string()));
  return {};
}

struct BundledFiles {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;
};

// Writes one definition's files; every path is checked before any is written.
std::expected<void, BundledFileError> extract_bundled_skill_files(const BundledFiles& skill,
                                                                  const fs::path& dir) {
  const fs::path name_path(skill.name);
  if (skill.name.empty() || name_path.has_parent_path() || skill.name == "." || skill.name == "..") {
    return std::unexpected(bundled_invalid("bundled skill name is not a folder name: " + skill.name));
  }
  std::map<fs::path, std::vector<std::pair<fs::path, const std::string*>>> by_folder;
  for (const auto& [relative, content] : skill.files) {
    auto path = resolve_skill_file_path(dir, relative);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!path->has_parent_path()) return std::unexpected(bundled_invalid("path has no parent"));
    by_folder[path->parent_path()].emplace_back(*path, &content);
  }
  const fs::path root = dir.parent_path();
  if (auto made = ensure_private_root(root); !made) return made;
  for (const auto& [folder, files] : by_folder) {
    if (auto made = create_dir_secure(root, folder); !made) return made;
    for (const auto& [path, content] : files) {
      if (auto written = safe_write_file(path, *content); !written) return written;
    }
  }
  return {};
}

}  // namespace

void register_bundled_skill(BundledSkillDefinition definition) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.definitions.push_back(std::move(definition));
}

void unregister_bundled_skill(std::string_view name) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  std::erase_if(reg.definitions, [&](const auto& d) { return d.name == name; });
  if (auto it = reg.extracted.find(name); it != reg.extracted.end()) reg.extracted.erase(it);
}

SkillMetadata definition_to_metadata(const BundledSkillDefinition& d) {
  SkillMetadata m;
  m.name = d.name;
  m.description = d.description;
  m.content = d.content;
  m.content_length = d.content.size();
  m.allowed_tools = d.allowed_tools;
  m.argument_hint = d.argument_hint;
  m.when_to_use = d.when_to_use;
  m.model = d.model;
  m.agent = d.agent;
  m.has_user_specified_description = true;
  m.hide_from_slash_command_tool = d.hide_from_slash_command_tool;
  m.user_invocable = d.user_invocable;
  m.forked = d.context == "fork";
  m.loaded_from = LoadedFrom::Bundled;
  m.source = SkillSource::Bundled;
  return m;
}

std::vector<SkillMetadata> get_bundled_skills() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  std::vector<SkillMetadata> out;
  out.reserve(reg.definitions.size());
  for (const auto& d : reg.definitions) out.push_back(definition_to_metadata(d));
  return out;
}

fs::path get_bundled_skill_extract_dir(std::string_view name) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / fmt::format("mirbex-bundled-skills-{}", ::getpid()) / fs::path(std::string(name));
}

std::expected<fs::path, BundledFileError> resolve_skill_file_path(const fs::path& dir,
                                                                  std::string_view relative) {
  const fs::path rel{std::string(relative)};
  if (rel.is_absolute()) {
    return std::unexpected(
        bundled_invalid(fmt::format("bundled skill file path must be relative: {}", relative)));
  }
  for (const auto& part : rel) {
    if (part == "..") {
      return std::unexpected(
          bundled_invalid(fmt::format("bundled skill file path escapes skill dir: {}", relative)));
    }
  }
  return dir / rel;
}

boost::asio::awaitable<std::vector<SkillMetadata>> prepare_bundled_skills() {
  auto skills = get_bundled_skills();
  std::vector<BundledFiles> pending;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (const auto& d : reg.definitions) {
      if (d.files.empty()) continue;
      if (auto it = reg.extracted.find(d.name); it != reg.extracted.end()) {
        for (auto& m : skills) {
          if (m.name == d.name) {
            m.base_dir = it->second;
            break;
          }
        }
        continue;
      }
      pending.push_back({d.name, d.files});
    }
  }
  for (const auto& skill : pending) {
    const fs::path dir = get_bundled_skill_extract_dir(skill.name);
    auto extract = [&skill, &dir] { return extract_bundled_skill_files(skill, dir); };
    auto done = co_await common::async::run_blocking(extract);
    if (!done) {
      logger()->warn("failed to extract bundled skill skill={} path={} error={}", skill.name, dir.string(),
                     done.error().message);
      continue;
    }
    const auto dir_text = common::text::utf8_lossy(dir.native());
    {
      auto& reg = registry();
      std::lock_guard lock(reg.mutex);
      reg.extracted[skill.name] = dir_text;
    }
    for (auto& m : skills) {
      if (m.name == skill.name) {
        m.base_dir = dir_text;
        break;
      }
    }
  }
  co_return skills;
}

}  // namespace mirbex::engine_skills
