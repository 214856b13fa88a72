/*
 * Tells whether two file names differ only in spelling, and whether a path reaches a disk entry
 * stored under a different name. The name comparison folds both sides and works on text alone,
 * while the disk check asks the file system first and then reads the folder's own listing. A
 * positive disk check becomes a forbidden error for the caller.
 */
#include "mirbex/assistant/spelling.hpp"

#include <system_error>

#include "log.hpp"
#include "mirbex/common/unicode.hpp"

namespace mirbex::assistant {

namespace {

bool is_ascii_text(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string folded(std::string_view name) {
  // The full case mappings send every ASCII character to ASCII, and upper
  // then lower case of an ASCII letter is its lower case.
  if (is_ascii_text(name)) {
    std::string out(name);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  // Case mapping can change the length: "ß" becomes "SS" and then "ss", so it folds to the same
  // key as "SS".
  return common::unicode::to_lower(common::unicode::to_upper(name));
}

bool spelling_twins(std::string_view a, std::string_view b) { return SpellingKey(a).is_twin(b); }

SpellingKey::SpellingKey(std::string_view name)
    : name_(name), key_(folded(name)), ascii_(is_ascii_text(name)) {}

bool SpellingKey::is_twin(std::string_view other) const {
  // An identical name is not a twin; only a different spelling is.
  if (other == name_) return false;
  if (ascii_ && is_ascii_text(other)) {
    if (other.size() != key_.size()) return false;
    for (std::size_t i = 0; i < other.size(); ++i) {
      if (ascii_lower(other[i]) != key_[i]) return false;
    }
    return true;
  }
  return folded(other) == key_;
}

bool exists_under_another_name(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return false;
  if (!path.has_parent_path() || !path.has_filename()) return false;
  const auto name = path.filename();
  std::filesystem::directory_iterator it(path.parent_path(), ec);
  // A folder that cannot be listed counts as another spelling, so the caller refuses.
  if (ec) return true;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // On a disk that ignores case, asking for "readme.md" where the folder lists "Readme.md" never
    // matches here, and the result is true.
    if (it->path().filename() == name) return false;
  }
  return true;
}

AssistantResult<> refuse_another_spelling(const std::filesystem::path& path) {
  if (!exists_under_another_name(path)) return {};
  spelling_logger()->warn("refused a file that is on the disk under another spelling of its name");
  return std::unexpected(AssistantError::forbidden(
      "A file with this name in another spelling (letter case or Unicode form) is already on the disk"));
}

}  // namespace mirbex::assistant
