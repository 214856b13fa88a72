#pragma once
// A URL reduced for log lines: scheme, host and an explicit port only.

#include <string>
#include <string_view>

namespace mirbex::common {

// "scheme://host[:port]", without user name, password, path, query or
// fragment; "<unparseable url>" when the text is no absolute URL with a
// non-empty host. The scheme, and the host of http, https, ws, wss, ftp, are
// lower-cased and a port equal to the scheme's default is left out.
std::string url_for_log(std::string_view url);

}  // namespace mirbex::common
