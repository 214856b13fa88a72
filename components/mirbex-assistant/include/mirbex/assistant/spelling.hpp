#pragma once
// Names that are another spelling of one another: the folded key, and the
// disk's view of a file present only under another spelling of its name
// (letter case or Unicode form on a case- or normalisation-insensitive disk).

#include <filesystem>
#include <string>
#include <string_view>

#include "mirbex/assistant/error.hpp"

namespace mirbex::assistant {

// The spelling-insensitive key of a name: Unicode full upper-case mapping,
// then full lower-case mapping (final sigma included); no normalisation.
// 'ß' and 'SS' fold alike. Text made only of ASCII is lower-cased directly.
std::string folded(std::string_view name);

// True when the names differ in their bytes but fold alike.
bool spelling_twins(std::string_view a, std::string_view b);

// One name folded once, to be compared with many.
class SpellingKey {
 public:
  explicit SpellingKey(std::string_view name);
  // True when `other` differs from the name in its bytes and folds alike.
  bool is_twin(std::string_view other) const;
  const std::string& key() const { return key_; }

 private:
  std::string name_;
  std::string key_;
  bool ascii_;
};

// True when the path names something (final link not followed) that its
// folder lists only under another spelling; false when nothing is there or
// the exact name is listed. A folder that cannot be listed counts as true.
bool exists_under_another_name(const std::filesystem::path& path);

// Forbidden "A file with this name in another spelling (letter case or
// Unicode form) is already on the disk" when exists_under_another_name holds.
AssistantResult<> refuse_another_spelling(const std::filesystem::path& path);

}  // namespace mirbex::assistant
