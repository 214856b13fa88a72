// The avatar files of assistants: finding, copying and writing them, and
// turning what a client sends into the value to store.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "log.hpp"
#include "mirbex/assistant/avatar.hpp"
#include "mirbex/assistant/path_guard.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/assistant/spelling.hpp"
#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::assistant {

namespace {

// The largest image copied as an avatar.
constexpr std::size_t kMaxAvatarSourceBytes = 10 * 1024 * 1024;

std::string path_text(const std::filesystem::path& path) { return common::text::utf8_lossy(path.string()); }

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_avatar_extension(std::string_view extension) {
  for (const auto known : kAvatarExtensions) {
    if (extension == known) return true;
  }
  return false;
}

// The lower-cased extension of an avatar, or the refusal of a missing or
// unsupported one.
AssistantResult<std::string> avatar_extension(std::optional<std::string_view> extension) {
  if (!extension)
    return std::unexpected(AssistantError::bad_request("assistant avatar must have a file extension"));
  std::string lower = lower_ascii(std::string(*extension));
  if (!is_avatar_extension(lower))
    return std::unexpected(AssistantError::bad_request("unsupported assistant avatar format: ." + lower));
  return lower;
}

// The extension of a source file: none when its name has none (or it is not
// UTF-8); "" for a name ending in a full stop.
std::optional<std::string> source_extension(const std::filesystem::path& source) {
  const auto extension = source.extension().string();
  if (extension.empty() || !common::text::is_valid_utf8(extension)) return std::nullopt;
  return extension.substr(1);
}

// The bytes of a regular file, opened without following a final symbolic
// link; at most kMaxAvatarSourceBytes. The error text of the system.
std::expected<std::string, std::string> read_without_links(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  struct stat info {};
  std::string bytes;
  std::string error;
  if (::fstat(fd, &info) != 0) {
    error = std::error_code(errno, std::generic_category()).message();
  } else if (!S_ISREG(info.st_mode)) {
    error = "not a regular file";
  } else if (static_cast<std::uint64_t>(info.st_size) > kMaxAvatarSourceBytes) {
    error = "larger than an avatar may be";
  } else {
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::error_code(errno, std::generic_category()).message();
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  if (!error.empty()) return std::unexpected(std::move(error));
  return bytes;
}

// Writes the bytes to `target` through a new private file in its folder,
// synced and moved into place. The system's error.
std::expected<void, std::error_code> write_private_file(const std::filesystem::path& target,
                                                        std::string_view bytes) {
  if (auto written = common::replace_private_file(target, bytes); !written) {
    const auto& failure = written.error();
    const int code = failure.kind == common::PrivateFileError::Kind::System ? failure.error : EINVAL;
    return std::unexpected(std::error_code(code, std::generic_category()));
  }
  return {};
}

// The avatar folder with any missing parents, private.
AssistantResult<> create_avatar_folder(const std::filesystem::path& folder) {
  if (auto made = common::create_private_directories(folder); !made)
    return std::unexpected(
        AssistantError::internal("create assistant avatar directory: " + made.error().reason()));
  return {};
}

}  // namespace

AssistantResult<std::filesystem::path> AssistantService::user_rule_path(
    std::string_view id, std::optional<std::string_view> locale) const {
  return assistant_md_path(user_rules_dir(), id, locale);
}

std::optional<std::filesystem::path> AssistantService::find_existing_user_avatar_file(
    std::string_view id) const {
  return find_avatar_file_in(user_avatars_dir(), id);
}

std::optional<AvatarAsset> AssistantService::read_user_avatar(std::string_view id) const {
  const auto file = find_existing_user_avatar_file(id);
  if (!file) return std::nullopt;
  auto bytes = read_without_links(*file);
  if (!bytes) return std::nullopt;
  AvatarAsset avatar{std::move(*bytes), source_extension(*file)};
  if (avatar.extension && avatar.extension->empty()) avatar.extension.reset();
  return avatar;
}

bool AssistantService::is_known_avatar_source(const std::filesystem::path& canonical) const {
  if (options_.avatar_sources.any_local_path) return true;
  std::vector<std::filesystem::path> roots = options_.avatar_sources.upload_dirs;
  roots.push_back(user_avatars_dir());
  if (builtin_->root()) roots.push_back(*builtin_->root());
  for (const auto& root : roots) {
    std::error_code ec;
    const auto real_root = std::filesystem::canonical(root, ec);
    if (!ec && common::lies_strictly_under(canonical, real_root)) return true;
  }
  return false;
}

AssistantResult<std::string> AssistantService::persist_user_avatar_bytes(
    std::string_view id, std::string_view bytes, std::optional<std::string_view> extension) {
  auto ext = avatar_extension(extension);
  if (!ext) return std::unexpected(std::move(ext.error()));
  const auto folder = user_avatars_dir();
  auto target = assistant_avatar_path(folder, id, *ext);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto made = create_avatar_folder(folder); !made) return std::unexpected(std::move(made.error()));
  if (auto spelled = refuse_another_spelling(*target); !spelled)
    return std::unexpected(std::move(spelled.error()));
  remove_assistant_avatar_files(folder, id);
  if (auto written = write_private_file(*target, bytes); !written) {
    // A stored id may be longer than the ids new assistants get.
    if (written.error() == std::errc::filename_too_long) return std::unexpected(file_name_too_long(id));
    return std::unexpected(AssistantError::internal("write assistant avatar to '" + path_text(*target) +
                                                    "': " + written.error().message()));
  }
  return path_text(*target);
}

AssistantResult<std::string> AssistantService::persist_user_avatar_file(std::string_view id,
                                                                        const std::filesystem::path& source) {
  auto ext = avatar_extension(source_extension(source));
  if (!ext) return std::unexpected(std::move(ext.error()));
  auto target = assistant_avatar_path(user_avatars_dir(), id, *ext);
  if (!target) return std::unexpected(std::move(target.error()));
  // Read before anything is removed: the source may be one of the id's own files.
  auto bytes = read_without_links(source);
  if (!bytes) {
    return std::unexpected(AssistantError::internal("copy assistant avatar from '" + path_text(source) +
                                                    "' to '" + path_text(*target) + "': " + bytes.error()));
  }
  if (!bytes_match_extension(*bytes, *ext))
    return std::unexpected(AssistantError::bad_request("assistant avatar is not a ." + *ext + " image"));
  return persist_user_avatar_bytes(id, *bytes, *ext);
}

AssistantResult<std::optional<std::string>> AssistantService::normalize_user_avatar_input(
    std::string_view id, std::optional<std::string_view> avatar) {
  const auto folder = user_avatars_dir();
  const std::string_view t = avatar ? common::trim_white_space(*avatar) : std::string_view();
  const auto keep_as_text = [&]() -> AssistantResult<std::optional<std::string>> {
    remove_assistant_avatar_files(folder, id);
    return std::optional<std::string>(std::string(t));
  };
  if (t.empty()) {
    remove_assistant_avatar_files(folder, id);
    return std::nullopt;
  }
  const auto slash = t.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? t : t.substr(slash + 1);
  const auto dot = last.find_last_of('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  if (t.find('/') == std::string_view::npos && (!has_extension || t.starts_with('.'))) return keep_as_text();

  // Another assistant's avatar URL (or the assistant's own).
  constexpr std::string_view kApiPrefix = "/api/assistants/";
  constexpr std::string_view kAvatarSuffix = "/avatar";
  if (const auto at = t.find(kApiPrefix); at != std::string_view::npos) {
    const std::string_view part = t.substr(at);
    if (part.ends_with(kAvatarSuffix) && part.size() >= kApiPrefix.size() + kAvatarSuffix.size()) {
      const std::string_view referenced = common::trim_white_space(
          part.substr(kApiPrefix.size(), part.size() - kApiPrefix.size() - kAvatarSuffix.size()));
      if (!referenced.empty()) {
        if (auto file = find_existing_user_avatar_file(referenced)) {
          if (referenced == id) return std::optional<std::string>(path_text(*file));
          auto copied = persist_user_avatar_file(id, *file);
          if (!copied) return std::unexpected(std::move(copied.error()));
          return std::optional<std::string>(std::move(*copied));
        }
        if (auto asset = builtin_->avatar_asset(referenced)) {
          std::optional<std::string_view> extension;
          if (asset->extension) extension = *asset->extension;
          auto written = persist_user_avatar_bytes(id, asset->bytes, extension);
          if (!written) return std::unexpected(std::move(written.error()));
          return std::optional<std::string>(std::move(*written));
        }
        return std::optional<std::string>(std::string(t));
      }
    }
  }

  // A local file: copied only from a source the server knows, never through
  // a symbolic link, and only when it is an image of the format its name says.
  std::string_view path_part = t;
  if (path_part.starts_with("file://")) path_part.remove_prefix(7);
  const std::filesystem::path source{std::string(path_part)};
  if (!source.is_absolute()) return keep_as_text();
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(source, ec);
  if (ec || status.type() != std::filesystem::file_type::regular) return keep_as_text();
  const auto canonical = std::filesystem::canonical(source, ec);
  if (ec || !is_known_avatar_source(canonical)) return keep_as_text();
  auto ext = avatar_extension(source_extension(source));
  if (!ext) return std::unexpected(std::move(ext.error()));
  auto bytes = read_without_links(source);
  if (!bytes) return keep_as_text();
  // An image whose bytes are not of the format its name says is refused as
  // an unsupported format is, before anything is removed: the old avatar
  // stays.
  if (!bytes_match_extension(*bytes, *ext))
    return std::unexpected(AssistantError::bad_request("assistant avatar is not a ." + *ext + " image"));
  auto written = persist_user_avatar_bytes(id, *bytes, *ext);
  if (!written) return std::unexpected(std::move(written.error()));
  return std::optional<std::string>(std::move(*written));
}

}  // namespace mirbex::assistant
