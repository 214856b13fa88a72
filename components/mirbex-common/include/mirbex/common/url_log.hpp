#pragma once
// A URL reduced for log lines: scheme, host and an explicit port only.

#include <string>
#include <string_view>

namespace mirbex::common {

// "scheme://host[:port]", without user name, password, path, query or
// fragment; "<unparseable url>" when the text is no absolute URL with a
// non-empty host. The text is read by the WHATWG URL rules: the scheme is
// lower-cased; for the special schemes (http, https, ws, wss, ftp, file) "\"
// counts as "/", the host is percent-decoded and turned into its ASCII form
// (IDNA), an IPv4 address in any of its shorthand forms ("127.1", "0x7f.1",
// "0177.0.0.1", "2130706433") is written in dotted decimal, and a port equal
// to the scheme's default is left out. An IPv6 address is written compressed
// in square brackets. Hosts of other schemes are kept as written, with
// non-ASCII bytes and controls percent-encoded.
std::string url_for_log(std::string_view url);

}  // namespace mirbex::common
