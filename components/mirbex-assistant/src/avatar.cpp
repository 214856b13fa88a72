/*
 * Turns assistant ids into the names of their rule and avatar files, finds, reads and removes such
 * files, and tells what an avatar text or a block of image bytes is. The path builders validate
 * the id before it becomes part of a name, and avatar lookup and removal go through them, so an id
 * that fails validation reaches no file. Reading, lookup and removal also ask
 * exists_under_another_name, which keeps a file listed under another spelling from being taken for
 * the requested one. serialize_avatar sorts a text into a stored type, and avatar_display_value
 * later turns that type and value into what a client shows.
 */
#include "mirbex/assistant/avatar.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "log.hpp"
#include "mirbex/assistant/path_guard.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/assistant/spelling.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::assistant {

namespace {

// A text that has a file extension: a dot in its last component that is not
// the component's first character.
bool avatar_text_has_extension(std::string_view text) {
  // Only the last component counts: "v1.2/cat" has no extension, since the dot belongs to the
  // folder. ".png" has none either, while "cat." counts as having one.
  const auto slash = text.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  const auto dot = last.find_last_of('.');
  return dot != std::string_view::npos && dot != 0;
}

// An image path rather than an emoji or other short text.
bool avatar_names_image(std::string_view text) {
  // A slash alone is enough. Without one the text needs an extension and must not begin with a
  // dot, so "cat.png" is an image and ".hidden.png" is not, although it has an extension.
  return text.find('/') != std::string_view::npos ||
         (avatar_text_has_extension(text) && !text.starts_with('.'));
}

std::string lossy_path(const std::filesystem::path& path) { return common::text::utf8_lossy(path.string()); }

// The SVG root element among the first bytes of an XML text: after white
// space, an XML declaration, comments and a document type.
bool looks_like_svg(std::string_view bytes) {
  // The root element must start within this window; a longer prologue leaves a search without its
  // end mark and gives false.
  constexpr std::size_t kSvgWindow = 4096;
  const std::string_view head = bytes.substr(0, kSvgWindow);
  // A NUL byte means binary data or UTF-16, neither of which the byte comparisons below can read.
  if (head.find('\0') != std::string_view::npos) return false;
  std::size_t pos = head.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (;;) {
    while (pos < head.size() &&
           (head[pos] == ' ' || head[pos] == '\t' || head[pos] == '\r' || head[pos] == '\n'))
      ++pos;
    const std::string_view rest = head.substr(pos);
    // The character after the name must end it, so "<svgfoo" does not pass. A text that stops
    // right after "<svg" does not pass either.
    if (rest.starts_with("<svg"))
      return rest.size() > 4 && (rest[4] == ' ' || rest[4] == '>' || rest[4] == '\n' || rest[4] == '\t' ||
                                 rest[4] == '\r' || rest[4] == '/');
    std::string_view close;
    // Comments have to be tested before the general "<!" case, because a comment may contain ">"
    // and would otherwise end too early.
    if (rest.starts_with("<?")) {
      close = "?>";
    } else if (rest.starts_with("<!--")) {
      close = "-->";
    } else if (rest.starts_with("<!")) {
      close = ">";
    } else {
      return false;
    }
    const auto end = rest.find(close);
    if (end == std::string_view::npos) return false;
    // Each round moves past a whole construct, so the loop ends. In "<?xml?><svg>" the end mark is
    // found at 5, pos becomes 7, and the next round sees "<svg>".
    pos += end + close.size();
  }
}

}  // namespace

// Id "abc" with locale "de-DE" gives "abc.de-DE.md"; an absent or empty locale gives "abc.md".
// localized_rule_locale takes such names apart again.
AssistantResult<std::filesystem::path> assistant_md_path(const std::filesystem::path& folder,
                                                         std::string_view id,
                                                         std::optional<std::string_view> locale) {
  if (auto valid = validate_assistant_id(id); !valid) return std::unexpected(std::move(valid.error()));
  if (auto valid = validate_locale(locale); !valid) return std::unexpected(std::move(valid.error()));
  std::string name(id);
  if (locale && !locale->empty()) {
    name += '.';
    name += *locale;
  }
  name += ".md";
  return folder / name;
}

std::optional<std::string> localized_rule_locale(std::string_view file_name, std::string_view id) {
  if (!file_name.ends_with(".md")) return std::nullopt;
  const std::string_view stem = file_name.substr(0, file_name.size() - 3);
  // The size test guarantees a separator and at least one locale character, and makes
  // stem[id.size()] a valid index. For id "ab", "abc.de.md" is refused because a 'c' stands where
  // the dot must be.
  if (stem.size() <= id.size() + 1 || !stem.starts_with(id) || stem[id.size()] != '.') return std::nullopt;
  const std::string_view locale = stem.substr(id.size() + 1);
  if (!is_locale_tag(locale)) return std::nullopt;
  return std::string(locale);
}

// An empty result covers a missing or unreadable file, invalid UTF-8, another spelling and a file
// that really is empty; callers cannot tell these apart.
std::string read_file_or_empty(const std::filesystem::path& path) {
  if (exists_under_another_name(path)) {
    const std::string file = lossy_path(path.filename());
    common::log_event(*logger(), spdlog::level::debug,
                      "not reading a file that is on the disk under another spelling of its name",
                      {{"file", file}});
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !common::text::is_valid_utf8(text)) return {};
  return text;
}

// The extension is appended as given, without a leading dot; the callers here take it from
// kAvatarExtensions.
AssistantResult<std::filesystem::path> assistant_avatar_path(const std::filesystem::path& folder,
                                                             std::string_view id,
                                                             std::string_view extension) {
  if (auto valid = validate_assistant_id(id); !valid) return std::unexpected(std::move(valid.error()));
  std::string name(id);
  name += '.';
  name += extension;
  return folder / name;
}

// Tries each known extension, because the avatar may have been stored under any of them. A failed
// removal is logged and the loop goes on with the others.
void remove_assistant_avatar_files(const std::filesystem::path& folder, std::string_view id) {
  for (const auto extension : kAvatarExtensions) {
    auto path = assistant_avatar_path(folder, id, extension);
    if (!path) return;
    // On a case-insensitive disk the removal would otherwise delete a file that is listed under a
    // different name.
    if (exists_under_another_name(*path)) continue;
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      logger()->warn("failed to remove {}: {}", lossy_path(*path), ec.message());
  }
}

std::optional<std::filesystem::path> find_avatar_file_in(const std::filesystem::path& folder,
                                                         std::string_view id) {
  for (const auto extension : kAvatarExtensions) {
    auto path = assistant_avatar_path(folder, id, extension);
    if (!path) return std::nullopt;
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link is not returned even if it leads to
    // an image. An error yields a type other than regular and skips the candidate. With several
    // avatars present, the order of kAvatarExtensions decides.
    if (std::filesystem::symlink_status(*path, ec).type() == std::filesystem::file_type::regular &&
        !exists_under_another_name(*path))
      return std::move(*path);
  }
  return std::nullopt;
}

// Blank text counts as no avatar. " cat.png " is stored trimmed, as "builtin_asset" for the source
// "builtin" and as "user_asset" for others; a text that names no image becomes "emoji".
StoredAvatar serialize_avatar(std::string_view source, const std::optional<std::string>& avatar) {
  if (!avatar) return {"none", std::nullopt};
  const std::string_view trimmed = common::trim_white_space(*avatar);
  if (trimmed.empty()) return {"none", std::nullopt};
  if (avatar_names_image(trimmed))
    return {source == "builtin" ? "builtin_asset" : "user_asset", std::string(trimmed)};
  return {"emoji", std::string(trimmed)};
}

std::optional<std::string> avatar_display_value(const db::AssistantDefinitionRow& definition) {
  if (definition.avatar_type == "user_asset" || definition.avatar_type == "builtin_asset") {
    if (!definition.avatar_value) return std::nullopt;
    const std::string& value = *definition.avatar_value;
    // Values with these prefixes are already addresses and pass unchanged. Another asset value,
    // such as "cat.png" of the assistant "abc", becomes "/api/assistants/abc/avatar".
    for (const std::string_view kept : {"http://", "https://", "data:", "file://", "/api/assistants/"}) {
      if (value.starts_with(kept)) return value;
    }
    return "/api/assistants/" + definition.assistant_key + "/avatar";
  }
  return definition.avatar_value;
}

std::optional<std::string_view> sniff_image_format(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "jpg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "gif";
  // RIFF is a container for other formats too, so the form type at offset 8, after the four size
  // bytes, has to be checked as well.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "webp";
  if (looks_like_svg(bytes)) return "svg";
  return std::nullopt;
}

bool bytes_match_extension(std::string_view bytes, std::string_view extension) {
  const auto format = sniff_image_format(bytes);
  if (!format) return false;
  // The sniffer reports JPEG data as "jpg" only, so the longer extension needs its own case. The
  // comparison is case-sensitive: "PNG" matches nothing.
  if (extension == "jpeg") return *format == "jpg";
  return *format == extension;
}

}  // namespace mirbex::assistant
