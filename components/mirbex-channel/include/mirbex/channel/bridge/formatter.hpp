#pragma once
// Reply text in the form each chat platform shows (its row's `format` in
// platforms.hpp): Telegram HTML, Slack mrkdwn, plain text for Weixin,
// Markdown without HTML for the others.
//
// Pure functions over fixed patterns, each compiled once per process on
// first use (PCRE2 with UTF, Unicode classes and JIT). Every pattern match
// runs under a match limit, and a pattern whose closing literal no longer
// occurs in the rest of the text is not tried any more, so hostile input
// (megabytes of "<", unclosed "**", huge fences) costs time in proportion
// to its length and no stack. A match that would exceed the limit ends that
// rule's pass: the rest of the text is kept as it is.

#include <string>
#include <string_view>

#include "mirbex/channel/types.hpp"

namespace mirbex::channel::bridge {

// A platform's reply form: rewrites well-formed UTF-8 text in place.
using ReplyFormat = void (*)(std::string& text);
void telegram_html(std::string& text);
void slack_mrkdwn(std::string& text);
void plain_text(std::string& text);
void markdown_without_html(std::string& text);

// The text in its platform's form (unchanged for a type without a row).
std::string format_text_for_platform(std::string_view text, PluginType platform);
std::string html_to_markdown(std::string_view text);
// &quot; &#39; &apos; and numeric references naming a Unicode scalar value.
std::string decode_safe_entities(std::string_view text);
// Removes "<...>" spans until none is left.
std::string strip_tags_loop(std::string_view text);

}  // namespace mirbex::channel::bridge
