/*
 * Masks the secrets in URLs and argument lists, and puts the stored secrets back when a masked
 * copy is returned with its target unchanged. URLs are cut up by split_url and rebuilt by
 * assemble, while argument lists are described by the slots that arg_slots finds. Both halves pick
 * out secrets by name through is_sensitive_name. Restoring takes a fresh and a stored version,
 * first checks that they name the same target, and then replaces a value only where the fresh one
 * is the mask of the stored one. Untouched parts keep their original text, so percent-encoding
 * survives a round trip.
 */
#include "mirbex/db/repository/target_masks.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>

#include "mirbex/common/secret_mask.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::db {
namespace {

// Unicode letter cases from the C library's UTF-8 character tables (ASCII
// alone when the C.UTF-8 locale is missing).
locale_t unicode_ctype() {
  // Created on the first call and kept for the life of the process. A null result is kept too, so
  // a missing locale is not tried again.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}
bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  const locale_t loc = unicode_ctype();
  return loc != nullptr && iswupper_l(static_cast<wint_t>(c), loc) != 0;
}
bool is_lower(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  const locale_t loc = unicode_ctype();
  return loc != nullptr && iswlower_l(static_cast<wint_t>(c), loc) != 0;
}
char32_t to_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const locale_t loc = unicode_ctype();
  return loc != nullptr ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

// The words of a name: segments between "-", "." and "_", each split at case changes, lower-cased.
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  const std::u32string cps = common::text::utf8_code_points(name);
  std::u32string word;
  // Ends the current word. Empty words are dropped, so "a--b" gives two words, and lower-casing
  // waits until here because the split rules need the original case.
  auto flush = [&] {
    if (!word.empty()) {
      std::string text;
      for (const char32_t c : word) common::text::append_utf8(text, to_lower(c));
      words.push_back(std::move(text));
      word.clear();
    }
  };
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == '-' || c == '.' || c == '_') {
      flush();
      continue;
    }
    // A capital starts a new word after a lower-case letter, or after another capital when a
    // lower-case letter follows. "accessToken" gives "access" and "token"; in "APIKey" the split
    // comes before "K", since "e" follows it, giving "api" and "key".
    if (!word.empty() && is_upper(c)) {
      const char32_t prev = word.back();
      const bool next_lower = i + 1 < cps.size() && is_lower(cps[i + 1]);
      if (is_lower(prev) || (is_upper(prev) && next_lower)) flush();
    }
    word.push_back(c);
  }
  flush();
  return words;
}

// Cuts the query at "&" and keeps empty pieces, so joining the raw texts with "&" gives the query
// back: "a=1&&b" yields three parameters, and an empty query yields one empty parameter.
std::vector<UrlParam> split_params(std::string_view query) {
  std::vector<UrlParam> params;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    UrlParam p;
    p.raw = piece;
    // The first "=" ends the key, so "k=a=b" has the value "a=b". Without "=" the value stays
    // unset, which differs from the empty value of "k=".
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      p.key = piece;
    } else {
      p.key = piece.substr(0, eq);
      p.value = piece.substr(eq + 1);
    }
    params.push_back(p);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return params;
}

std::vector<std::string> raw_list(const std::vector<UrlParam>& params) {
  std::vector<std::string> out;
  out.reserve(params.size());
  for (const auto& p : params) out.emplace_back(p.raw);
  return out;
}

std::string keyed(std::string_view key, std::string_view value) {
  std::string out(key);
  out.push_back('=');
  out.append(value);
  return out;
}

}  // namespace

// A listed word counts anywhere in the name, but "key" counts only as the last word: "api_key" is
// sensitive and "key_id" is not. The last three names must match as a whole, so "auth" is
// sensitive and "auth_mode" is not.
bool is_sensitive_name(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kWords = {
      "pwd",    "sig",      "token",     "secret",     "passwd",     "ticket",
      "apikey", "password", "signature", "passphrase", "credential", "credentials"};
  const auto words = name_words(name);
  // An empty name, or one made up of separators, has no words; returning here also keeps
  // words.back() valid below.
  if (words.empty()) return false;
  for (const auto& w : words)
    if (std::find(kWords.begin(), kWords.end(), w) != kWords.end()) return true;
  if (words.back() == "key") return true;
  const std::string whole = common::text::ascii_lower(name);
  return whole == "authorization" || whole == "session" || whole == "auth";
}

// Judges the form alone, without a stored secret to compare with: three asterisks, or three
// asterisks and four more characters, as in "***abcd", which has length 7.
bool is_mask_shaped(std::string_view text) {
  if (text == "***") return true;
  return text.starts_with("***") && common::text::utf8_length(text) == 7;
}

bool UrlParam::sensitive() const {
  // Callers dereference value once this method has returned true, so a parameter without a value
  // must give false.
  if (!value) return false;
  // Invalid UTF-8 reads as U+FFFD inside the name test.
  return is_sensitive_name(common::text::percent_decode(key));
}

SplitUrl split_url(std::string_view url) {
  SplitUrl out;
  std::string_view rest = url;
  // The fragment is cut off before the query is looked for, so a "?" after "#" stays in the
  // fragment. Both cuts shorten the end of the text, so offsets into head are also offsets into
  // the URL.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    out.params = split_params(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  out.head = rest;
  const auto scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return out;
  const std::size_t auth_start = scheme_end + 3;
  std::size_t auth_end = rest.find('/', auth_start);
  if (auth_end == std::string_view::npos) auth_end = rest.size();
  const std::string_view authority = rest.substr(auth_start, auth_end - auth_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return out;
  const std::string_view userinfo = authority.substr(0, at);
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return out;
  const std::size_t start = auth_start + colon + 1;
  const std::size_t end = auth_start + at;
  // An empty password gets no span, so later steps treat it like a missing one.
  if (end > start) out.password = std::pair{start, end};
  return out;
}

// Pairs a parameter with the number of earlier ones that have the same key, so repeated keys can
// be matched by position: "a=1&b=2&a=3" gives a 0, b 0, a 1. Keys are compared as written, without
// decoding, and the order is kept.
std::vector<std::pair<UrlParam, std::size_t>> numbered(const std::vector<UrlParam>& params) {
  std::vector<std::pair<UrlParam, std::size_t>> out;
  std::map<std::string_view, std::size_t> seen;
  for (const auto& p : params) out.emplace_back(p, seen[p.key]++);
  return out;
}

// The occurrence number makes the map keys unique, so repeated parameters are not dropped. The map
// keys are views, so the text behind params must outlive the map.
std::map<std::pair<std::string_view, std::size_t>, UrlParam> by_key(const std::vector<UrlParam>& params) {
  std::map<std::pair<std::string_view, std::size_t>, UrlParam> out;
  for (const auto& [p, n] : numbered(params)) out.emplace(std::pair{p.key, n}, p);
  return out;
}

std::string head_with_password(std::string_view head, std::pair<std::size_t, std::size_t> span,
                               std::string_view password) {
  std::string out(head.substr(0, span.first));
  out.append(password);
  out.append(head.substr(span.second));
  return out;
}

// Returns the fresh head with the stored password put in, or nullopt when either side has no
// password or the fresh one is not the mask of the stored one.
std::optional<std::string> head_with_password_restored(const SplitUrl& fresh, const SplitUrl& stored) {
  if (!fresh.password || !stored.password) return std::nullopt;
  const auto password_of = [](const SplitUrl& u) {
    return u.head.substr(u.password->first, u.password->second - u.password->first);
  };
  const std::string_view stored_password = password_of(stored);
  if (!common::is_mask_of(password_of(fresh), stored_password)) return std::nullopt;
  // The cut uses the fresh span, because the mask and the real password can differ in length.
  return head_with_password(fresh.head, *fresh.password, stored_password);
}

// An unset list or fragment leaves out its "?" or "#", while one that is set but empty still
// writes the sign, so "x?" and "x" stay distinct.
std::string assemble(std::string_view head, const std::optional<std::vector<std::string>>& list,
                     std::optional<std::string_view> fragment) {
  std::string out(head);
  if (list) {
    out.push_back('?');
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out.push_back('&');
      out.append((*list)[i]);
    }
  }
  if (fragment) {
    out.push_back('#');
    out.append(*fragment);
  }
  return out;
}

std::string mask_url(std::string_view url) {
  const SplitUrl u = split_url(url);
  std::string head(u.head);
  if (u.password) {
    const auto [start, end] = *u.password;
    head = head_with_password(u.head, *u.password, common::mask_secret(u.head.substr(start, end - start)));
  }
  std::optional<std::vector<std::string>> list;
  if (u.params) {
    list.emplace();
    // The mask is made from the value as written, still percent-encoded; parameters that are not
    // sensitive are copied from raw.
    for (const auto& p : *u.params)
      list->push_back(p.sensitive() ? keyed(p.key, common::mask_secret(*p.value)) : std::string(p.raw));
  }
  return assemble(head, list, u.fragment);
}

bool url_carries_mask(std::string_view url) {
  const SplitUrl u = split_url(url);
  if (u.password && is_mask_shaped(u.head.substr(u.password->first, u.password->second - u.password->first)))
    return true;
  if (u.params)
    for (const auto& p : *u.params)
      if (p.sensitive() && is_mask_shaped(*p.value)) return true;
  return false;
}

// One returned mask is enough for true, whether in the password or in a sensitive parameter with
// the same key and occurrence. The rest of the URL is not compared here; url_same_target does
// that.
bool url_hands_back_mask(std::string_view fresh, std::string_view stored) {
  const SplitUrl n = split_url(fresh);
  const SplitUrl s = split_url(stored);
  if (head_with_password_restored(n, s)) return true;
  if (!n.params || !s.params) return false;
  const auto stored_params = by_key(*s.params);
  for (const auto& [p, occurrence] : numbered(*n.params)) {
    if (!p.sensitive()) continue;
    const auto it = stored_params.find({p.key, occurrence});
    if (it != stored_params.end() && it->second.value && common::is_mask_of(*p.value, *it->second.value))
      return true;
  }
  return false;
}

// Looks for characters that URL parsers are known to treat differently, such as a backslash read
// as "/" or a tab that is dropped. With one of these in a head, equal text need not mean the same
// host, so url_same_target answers false.
bool parsers_may_disagree(std::string_view text) {
  for (const char32_t c : common::text::utf8_code_points(text)) {
    if (c == ' ' || c == '\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || common::is_white_space(c))
      return true;
  }
  return false;
}

bool url_same_target(std::string_view fresh, std::string_view stored) {
  const SplitUrl n = split_url(fresh);
  const SplitUrl s = split_url(stored);
  if (n.fragment != s.fragment) return false;
  if (parsers_may_disagree(n.head) || parsers_may_disagree(s.head)) return false;
  // A masked password is swapped for the stored one before the comparison, so it does not count as
  // a change. A password that was really changed leaves the heads different and gives false.
  const std::string head = head_with_password_restored(n, s).value_or(std::string(n.head));
  if (head != s.head) return false;
  if (n.params && s.params) {
    const auto stored_params = by_key(*s.params);
    for (const auto& [p, occurrence] : numbered(*n.params)) {
      // Sensitive values may differ, and a parameter found on one side alone is passed over. For a
      // stored "a=1&token=x", a fresh "a=1&b=2&token=y" passes and "a=2" does not.
      if (p.sensitive()) continue;
      const auto it = stored_params.find({p.key, occurrence});
      if (it == stored_params.end()) continue;
      if (p.value != it->second.value) return false;
    }
  }
  return true;
}

// Returns nullopt both when the target differs and when there was no mask to replace, so an empty
// result alone does not tell the two apart.
std::optional<std::string> restore_masked_url(std::string_view fresh, std::string_view stored) {
  if (!url_same_target(fresh, stored)) return std::nullopt;
  const SplitUrl n = split_url(fresh);
  const SplitUrl s = split_url(stored);
  bool restored = false;
  std::string head(n.head);
  if (auto h = head_with_password_restored(n, s)) {
    head = std::move(*h);
    restored = true;
  }
  std::optional<std::vector<std::string>> list;
  if (n.params) {
    list = raw_list(*n.params);
    if (s.params) {
      const auto stored_params = by_key(*s.params);
      // Counts along with numbered, which keeps the order of params, so i points at the same
      // parameter in list.
      std::size_t i = 0;
      for (const auto& [p, occurrence] : numbered(*n.params)) {
        const auto it = stored_params.find({p.key, occurrence});
        if (p.sensitive() && it != stored_params.end() && it->second.value &&
            common::is_mask_of(*p.value, *it->second.value)) {
          (*list)[i] = keyed(p.key, *it->second.value);
          restored = true;
        }
        ++i;
      }
    }
  }
  if (!restored) return std::nullopt;
  return assemble(head, list, n.fragment);
}

// Finds where secrets sit in an argument list. "--token=abc" gives a slot at its own index with
// offset 8, just after the "="; "--token" followed by "abc" gives a slot at the next index with
// offset 0. Slots come in rising index order, with at most one for an argument.
std::vector<ArgSlot> arg_slots(const std::vector<std::string>& args) {
  std::vector<ArgSlot> slots;
  const auto strip_dashes = [](std::string_view s) {
    const auto first = s.find_first_not_of('-');
    return first == std::string_view::npos ? std::string_view{} : s.substr(first);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      if (is_sensitive_name(strip_dashes(arg.substr(0, eq)))) slots.push_back({i, eq + 1});
      // An argument with "=" is settled here even when its name is not sensitive, so it does not
      // claim the next argument as its value.
      continue;
    }
    if (!arg.starts_with('-')) continue;
    if (!is_sensitive_name(strip_dashes(arg))) continue;
    // A following argument that starts with "-" is taken as another option and not as the value;
    // an empty one does count as a value.
    if (i + 1 < args.size() && (args[i + 1].empty() || !args[i + 1].starts_with('-'))) {
      slots.push_back({i + 1, 0});
      // Steps over the value so that it is not examined as an option name itself.
      ++i;
    }
  }
  return slots;
}

std::vector<std::string> mask_args(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  // Slots are taken from the unmasked args while the changes go to the copy; the list keeps its
  // length and the text before a slot stays the same.
  for (const auto& slot : arg_slots(args)) {
    const std::string& arg = args[slot.index];
    out[slot.index] =
        arg.substr(0, slot.offset) + common::mask_secret(std::string_view(arg).substr(slot.offset));
  }
  return out;
}

bool args_carry_mask(const std::vector<std::string>& args) {
  for (const auto& slot : arg_slots(args))
    if (is_mask_shaped(std::string_view(args[slot.index]).substr(slot.offset))) return true;
  return false;
}

namespace {
// The new argument keeps the stored argument's text before the slot and hands back the mask of its value.
bool slot_hands_back_mask(const std::vector<std::string>& fresh, const std::vector<std::string>& stored,
                          const ArgSlot& slot) {
  // The slot was found in the stored list, so its index is valid there but may lie past the end of
  // a shorter fresh list.
  if (slot.index >= fresh.size()) return false;
  const std::string_view n = fresh[slot.index];
  const std::string_view s = stored[slot.index];
  // The length test must come first, because substr throws when the offset is beyond the end.
  if (n.size() < slot.offset || n.substr(0, slot.offset) != s.substr(0, slot.offset)) return false;
  return common::is_mask_of(n.substr(slot.offset), s.substr(slot.offset));
}
}  // namespace

// Slots come from the stored list and are compared by position, so the fresh list may differ in
// length or in its other arguments.
bool args_hand_back_mask(const std::vector<std::string>& fresh, const std::vector<std::string>& stored) {
  for (const auto& slot : arg_slots(stored))
    if (slot_hands_back_mask(fresh, stored, slot)) return true;
  return false;
}

// Both lists must have the same length. Arguments outside the stored slots must be equal, and
// within a slot just the text before the secret must match: for a stored "--token=abc", "run", a
// fresh "--token=xyz", "run" passes and "--token=abc", "stop" does not.
bool args_same_target(const std::vector<std::string>& fresh, const std::vector<std::string>& stored) {
  if (fresh.size() != stored.size()) return false;
  const auto slots = arg_slots(stored);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto slot =
        std::find_if(slots.begin(), slots.end(), [i](const ArgSlot& s) { return s.index == i; });
    if (slot == slots.end()) {
      if (fresh[i] != stored[i]) return false;
    } else {
      const std::string_view n = fresh[i];
      const std::string_view s = stored[i];
      if (n.size() < slot->offset || n.substr(0, slot->offset) != s.substr(0, slot->offset)) return false;
    }
  }
  return true;
}

std::optional<std::vector<std::string>> restore_masked_args(const std::vector<std::string>& fresh,
                                                            const std::vector<std::string>& stored) {
  // This check must come before the loop: it guarantees equal lengths and matching text before the
  // slots, which keeps the indexing and the substr calls in range.
  if (!args_same_target(fresh, stored)) return std::nullopt;
  std::vector<std::string> out = fresh;
  bool restored = false;
  for (const auto& slot : arg_slots(stored)) {
    if (common::is_mask_of(std::string_view(fresh[slot.index]).substr(slot.offset),
                           std::string_view(stored[slot.index]).substr(slot.offset))) {
      // The whole stored argument can be copied because its text before the slot already equals
      // the fresh one. A slot whose value is not a mask keeps the fresh text, so a newly entered
      // secret is kept.
      out[slot.index] = stored[slot.index];
      restored = true;
    }
  }
  if (!restored) return std::nullopt;
  return out;
}

}  // namespace mirbex::db
