#include "mirbex/shell/url_check.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <iterator>
#include <optional>

#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::shell {

namespace {

bool is_mail_field(std::string_view name) {
  return std::ranges::find(kMailFields, name) != std::end(kMailFields);
}

// `text` percent-decoded again and again (a doubly encoded "%2561" is an
// "a" to a client that decodes twice).
std::string decoded_fully(std::string text) {
  for (int round = 0; round < 8; ++round) {
    std::string decoded = common::text::percent_decode(text);
    if (decoded == text) break;
    text = std::move(decoded);
  }
  return text;
}

// The first field of `text` from its first "?" or "#" on, cut at each of
// `separators`, whose name (decoded fully, up to its "=", in ASCII lower
// case) is none of kMailFields; with `valued`, a piece without "=" is the
// text of a value, not a field.
std::optional<std::string> first_foreign_field(std::string_view text, std::string_view separators,
                                               bool valued) {
  auto start = text.find_first_of("?#");
  while (start != std::string_view::npos && start < text.size()) {
    ++start;
    auto end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    const std::string field = decoded_fully(std::string(text.substr(start, end - start)));
    start = end;
    const auto equals = field.find('=');
    if (field.empty() || (valued && equals == std::string::npos)) continue;
    std::string name = common::text::ascii_lower(std::string_view(field).substr(0, equals));
    if (!is_mail_field(name)) return name;
  }
  return std::nullopt;
}

// The first field of a mail link that a mail does not have (kMailFields),
// read both as the standard reads it (the fields after the "?" split at
// "&", each decoded) and as a client that decodes the whole link first
// reads it (split again at "&", ";", "?", "#" and line ends after the
// decoding); a fragment ("#attach=") is read as fields too. Names are
// compared whole: one with a dot, a tab, a NUL or a full-width letter is no
// field of a mail.
std::optional<std::string> foreign_mail_field(std::string_view url) {
  const std::string_view text = url.substr(std::min(url.find(':') + 1, url.size()));
  if (auto field = first_foreign_field(text, "?&;#", false)) return field;
  const std::string decoded = decoded_fully(std::string(text));
  return first_foreign_field(decoded, "?&;#\r\n", true);
}

// Whether `text` is one address of a mail (RFC 6068's addr-spec): a local
// part of the characters a mailbox name may hold, "@", and a domain of
// labels (letters, digits, "-", bytes of UTF-8 for international names) or
// an address literal in brackets. Nothing that separates fields ("&", ";",
// "=", "?", "#") and no white space is either.
bool is_mail_address(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
  const auto local = text.substr(0, at);
  const auto domain = text.substr(at + 1);
  const auto local_char = [](unsigned char c) {
    return std::isalnum(c) != 0 || c >= 0x80 ||
           std::string_view(".!$%'*+-/^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (!std::ranges::all_of(local, local_char)) return false;
  if (domain.starts_with('[') && domain.ends_with(']'))
    return domain.size() > 2 && std::ranges::all_of(domain.substr(1, domain.size() - 2), [](unsigned char c) {
             return std::isalnum(c) != 0 || c == ':' || c == '.';
           });
  return std::ranges::all_of(
      domain, [](unsigned char c) { return std::isalnum(c) != 0 || c >= 0x80 || c == '-' || c == '.'; });
}

// What in the address part of a mail link (after "mailto:", before its
// first "?" or "#") is not a list of addresses, decoded fully as a client
// decodes it: a field written there ("a@b;attach=/etc/passwd",
// "a@b&attach=...") by its name, anything else by its text.
std::optional<std::string> foreign_address_text(std::string_view url, bool& is_field) {
  std::string_view text = url.substr(std::min(url.find(':') + 1, url.size()));
  text = text.substr(0, text.find_first_of("?#"));
  const std::string decoded = decoded_fully(std::string(text));
  std::size_t start = 0;
  while (start <= decoded.size()) {
    auto end = decoded.find(',', start);
    if (end == std::string::npos) end = decoded.size();
    const auto piece = common::trim_white_space(std::string_view(decoded).substr(start, end - start));
    start = end + 1;
    if (piece.empty() || is_mail_address(piece)) continue;
    // The first field written among the addresses, named as the query's are.
    const auto equals = piece.find('=');
    if (equals != std::string_view::npos) {
      const auto before = piece.substr(0, equals);
      const auto cut = before.find_last_of("&;?#\r\n");
      is_field = true;
      return common::text::ascii_lower(cut == std::string_view::npos ? before : before.substr(cut + 1));
    }
    is_field = false;
    return std::string(piece);
  }
  return std::nullopt;
}

ShellError invalid(std::string text) { return ShellError{ShellError::Kind::InvalidUrl, std::move(text)}; }

}  // namespace

ShellResult<std::string> validate_url(const std::string& url) {
  // A link is handed to the launcher as one argument, which the system caps
  // (128 KiB): a longer one is refused here, by its field, before anything
  // is tried.
  if (url.size() > kMaxUrlBytes)
    return std::unexpected(invalid("the field 'url' holds " + std::to_string(url.size()) +
                                   " bytes; at most " + std::to_string(kMaxUrlBytes)));
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(invalid(url));
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  const std::string scheme(u.scheme());
  if (scheme != "http" && scheme != "https" && scheme != "mailto")
    return std::unexpected(invalid("scheme '" + scheme + "' is not allowed"));
  // A web address names a host.
  if (scheme != "mailto" && (!u.has_authority() || u.encoded_host().empty()))
    return std::unexpected(invalid(url));
  // A mail client attaches the files a mail link names ("attach",
  // "attachment", and the spellings each client reads): only the fields of
  // a mail are let through, in whatever case and encoding they are written.
  if (scheme == "mailto") {
    if (auto field = foreign_mail_field(url))
      return std::unexpected(
          invalid("a mail link may not carry the field '" + common::text::quoted_start(*field) + "'"));
    bool is_field = false;
    if (auto text = foreign_address_text(url, is_field))
      return std::unexpected(
          invalid((is_field ? "a mail link may not carry the field '"
                            : "a mail link may hold only addresses before its fields, not '") +
                  common::text::quoted_start(*text) + "'"));
  }
  return std::string(u.buffer());
}

}  // namespace mirbex::shell
