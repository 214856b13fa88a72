/*
 * Shows a secret as "***" plus its last characters, and recognises such a mask when it is sent
 * back, so that settings holding masks can be told from changed ones.
 */
#include "mirbex/common/secret_mask.hpp"

#include "mirbex/common/text.hpp"

namespace mirbex::common {

std::string mask_secret(std::string_view secret) {
  if (secret.empty()) return {};
  // The last four characters show; a secret of four or fewer shows nothing.
  const std::string_view tail = text::utf8_last_chars(secret, 4);
  if (tail.size() == secret.size()) return "***";
  std::string out = "***";
  out.append(tail);
  return out;
}

bool is_mask_of(std::string_view submitted, std::string_view stored) {
  if (stored.empty()) return false;
  return submitted == mask_secret(stored);
}

bool env_kept(const std::map<std::string, std::string>& fresh,
              const std::map<std::string, std::string>& stored) {
  if (fresh.size() != stored.size()) return false;
  // Both maps are sorted by key, so equal key sets line up pair by pair; a value counts as kept
  // when it equals the stored one or is its mask.
  for (auto f = fresh.begin(), s = stored.begin(); f != fresh.end(); ++f, ++s) {
    if (f->first != s->first) return false;
    if (f->second != s->second && !is_mask_of(f->second, s->second)) return false;
  }
  return true;
}

}  // namespace mirbex::common
