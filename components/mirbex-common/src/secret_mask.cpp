#include "mirbex/common/secret_mask.hpp"

#include "mirbex/common/text.hpp"

namespace mirbex::common {

namespace {

// Non-ASCII characters whose full Unicode upper-case form contains ASCII
// letters, with that form. Every other non-ASCII character upper-cases to
// non-ASCII text only, so for a test against ASCII words it can stay as it
// is. Together with ASCII upper-casing this gives the same answer as full
// Unicode upper-casing without a Unicode library.
struct SpecialUpper {
  std::string_view lower;
  std::string_view upper;
};
constexpr SpecialUpper kSpecialUpper[] = {
    {"\xc3\x9f", "SS"},             // U+00DF sharp s
    {"\xc4\xb1", "I"},              // U+0131 dotless i
    {"\xc5\x89", "\xca\xbcN"},      // U+0149 n preceded by apostrophe
    {"\xc5\xbf", "S"},              // U+017F long s
    {"\xc7\xb0", "J\xcc\x8c"},      // U+01F0 j with caron
    {"\xe1\xba\x96", "H\xcc\xb1"},  // U+1E96 h with line below
    {"\xe1\xba\x97", "T\xcc\x88"},  // U+1E97 t with diaeresis
    {"\xe1\xba\x98", "W\xcc\x8a"},  // U+1E98 w with ring above
    {"\xe1\xba\x99", "Y\xcc\x8a"},  // U+1E99 y with ring above
    {"\xe1\xba\x9a", "A\xca\xbe"},  // U+1E9A a with right half ring
    {"\xef\xac\x80", "FF"},         // U+FB00 ligatures ff ...
    {"\xef\xac\x81", "FI"},
    {"\xef\xac\x82", "FL"},
    {"\xef\xac\x83", "FFI"},
    {"\xef\xac\x84", "FFL"},
    {"\xef\xac\x85", "ST"},
    {"\xef\xac\x86", "ST"},  // ... U+FB06 ligature st
};

std::string to_upper_for_match(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    const char c = name[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      ++i;
      continue;
    }
    bool matched = false;
    for (const auto& s : kSpecialUpper) {
      if (name.substr(i).starts_with(s.lower)) {
        out.append(s.upper);
        i += s.lower.size();
        matched = true;
        break;
      }
    }
    if (!matched) {
      // Copy the whole character (or the ill-formed part) unchanged.
      const std::size_t length = text::decode_utf8(name, i).length;
      out.append(name.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace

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

bool is_target_env_name(std::string_view name) {
  const std::string upper = to_upper_for_match(name);
  if (upper == "NODE_OPTIONS") return true;
  for (std::string_view word : {"URL", "ENDPOINT", "HOST", "PROXY"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

bool env_target_moved(std::string_view name, std::string_view submitted,
                      const std::optional<std::string>& stored) {
  if (!is_target_env_name(name)) return false;
  if (!stored) return true;
  if (submitted == *stored) return false;
  if (stored->empty()) return true;
  return submitted != mask_secret(*stored);
}

}  // namespace mirbex::common
