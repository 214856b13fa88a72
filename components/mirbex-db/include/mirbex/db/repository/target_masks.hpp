#pragma once
// Secrets inside the targets of MCP servers: the password of a URL, the values
// of sensitive query parameters, and the values of sensitive command-line
// options. Each is masked for display (mirbex/common/secret_mask.hpp), and a
// target handed back masked gets its stored secrets again only when it still
// names the same target: a mask moved to another host, path or argument list
// never obtains the stored secret there.
//
// Pure functions of their text arguments; nothing here fails.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirbex::db {

// True for names that hold a credential: any word of the name (split at "-",
// "." and "_" and at case changes, lower-cased) is one of "pwd", "sig",
// "token", "secret", "passwd", "ticket", "apikey", "password", "signature",
// "passphrase", "credential", "credentials"; or its last word is "key"; or the
// whole name, ASCII lower-cased, is "authorization", "session" or "auth".
bool is_sensitive_name(std::string_view name);

// A text of exactly "***", or of 7 characters starting with "***".
bool is_mask_shaped(std::string_view text);

// One piece of a query, split at its first "=".
struct UrlParam {
  std::string_view raw;
  std::string_view key;
  std::optional<std::string_view> value;

  // Has a value and its percent-decoded key is a sensitive name.
  bool sensitive() const;
};

// The parts of a URL text, as slices of it (the text must outlive the value).
struct SplitUrl {
  std::string_view head;                                        // before the first "?" (and "#")
  std::optional<std::pair<std::size_t, std::size_t>> password;  // byte span inside head; never empty
  std::optional<std::vector<UrlParam>> params;                  // absent without "?"
  std::optional<std::string_view> fragment;                     // after the first "#"
};

SplitUrl split_url(std::string_view url);

// Every parameter with the number of earlier parameters of the same raw key.
std::vector<std::pair<UrlParam, std::size_t>> numbered(const std::vector<UrlParam>& params);
// (raw key, occurrence number) -> parameter.
std::map<std::pair<std::string_view, std::size_t>, UrlParam> by_key(const std::vector<UrlParam>& params);

// The head with the password span replaced.
std::string head_with_password(std::string_view head, std::pair<std::size_t, std::size_t> span,
                               std::string_view password);
// The new head with the stored password put back, when both have one and the
// new one is its mask.
std::optional<std::string> head_with_password_restored(const SplitUrl& fresh, const SplitUrl& stored);
// head ["?" list joined with "&"] ["#" fragment]
std::string assemble(std::string_view head, const std::optional<std::vector<std::string>>& list,
                     std::optional<std::string_view> fragment);

std::string mask_url(std::string_view url);
bool url_carries_mask(std::string_view url);
// The new URL carries the mask of a stored password or sensitive value (the
// targets are not compared).
bool url_hands_back_mask(std::string_view fresh, std::string_view stored);
// Contains a space, a control character, a backslash or other white space.
bool parsers_may_disagree(std::string_view text);
bool url_same_target(std::string_view fresh, std::string_view stored);
// The new URL with the stored secrets in place of the masks handed back; none
// when the targets differ or nothing was restored.
std::optional<std::string> restore_masked_url(std::string_view fresh, std::string_view stored);

// Where a secret value lies in an argument list: the argument's index and the
// byte offset at which the value starts (it runs to the end of the argument).
struct ArgSlot {
  std::size_t index = 0;
  std::size_t offset = 0;
  bool operator==(const ArgSlot&) const = default;
};

std::vector<ArgSlot> arg_slots(const std::vector<std::string>& args);
std::vector<std::string> mask_args(const std::vector<std::string>& args);
bool args_carry_mask(const std::vector<std::string>& args);
bool args_hand_back_mask(const std::vector<std::string>& fresh, const std::vector<std::string>& stored);
bool args_same_target(const std::vector<std::string>& fresh, const std::vector<std::string>& stored);
std::optional<std::vector<std::string>> restore_masked_args(const std::vector<std::string>& fresh,
                                                            const std::vector<std::string>& stored);

}  // namespace mirbex::db
