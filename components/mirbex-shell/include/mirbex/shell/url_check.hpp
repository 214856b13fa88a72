#pragma once
// The links open-external hands to the desktop: only http, https and mailto
// (a mail link carrying any field but those of kMailFields refused, its
// text decoded fully as a mail client decodes it).

#include <cstddef>
#include <string>
#include <string_view>

#include "mirbex/shell/opener.hpp"

namespace mirbex::shell {

// The parsed URL (its scheme lower-cased) when it may be opened; a URL of
// more than kMaxUrlBytes is refused by its field.
inline constexpr std::size_t kMaxUrlBytes = 65536;
ShellResult<std::string> validate_url(const std::string& url);

// The fields a mail link may carry; any other is refused by its name.
inline constexpr std::string_view kMailFields[] = {"to", "cc", "bcc", "subject", "body", "in-reply-to"};

}  // namespace mirbex::shell
