#pragma once
// How the Telegram Bot API reads a message text in the "HTML" parse mode, as
// strictly as the service does, for the stand-ins that play it: only the
// tags Telegram knows, each closed in order; the shown text (tags take no
// room, an entity one character) counted in UTF-16 units against 4096.
// Refusals carry Telegram's own descriptions.
//
//   auto read = telegram_html::read(body["text"], true);
//   if (!read) answer 400 with read.error() as the description

#include <cctype>
#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::channel::testing::telegram_html {

inline constexpr std::size_t kMessageLimit = 4096;

// UTF-16 units of a UTF-8 text: four-byte characters count two.
inline std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

struct Read {
  std::string shown;      // the text as the chat shows it
  std::size_t units = 0;  // its UTF-16 units
};

inline std::string parse_refusal(const std::string& why) {
  return "Bad Request: can't parse entities: " + why;
}

// The shown text of `text`, or Telegram's description of the refusal (a
// shown text over `limit` units is refused as too long).
inline std::expected<Read, std::string> read(std::string_view text, bool html,
                                             std::size_t limit = kMessageLimit) {
  Read out;
  if (!html) {
    out.shown = std::string(text);
  } else {
    static const std::set<std::string, std::less<>> kTags = {
        "a",      "b",   "strong", "i",          "em",   "u",   "ins",        "s",
        "strike", "del", "span",   "tg-spoiler", "code", "pre", "blockquote", "tg-emoji"};
    std::vector<std::string> open;
    for (std::size_t at = 0; at < text.size();) {
      const char c = text[at];
      if (c == '<') {
        const auto end = text.find('>', at);
        if (end == std::string_view::npos)
          return std::unexpected(parse_refusal("Unclosed start tag at byte offset " + std::to_string(at)));
        const bool closing = at + 1 < text.size() && text[at + 1] == '/';
        const std::size_t name_at = at + (closing ? 2 : 1);
        std::size_t name_end = name_at;
        while (name_end < end &&
               (std::isalnum(static_cast<unsigned char>(text[name_end])) || text[name_end] == '-'))
          ++name_end;
        std::string name(text.substr(name_at, name_end - name_at));
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (closing) {
          if (name_end != end)
            return std::unexpected(parse_refusal("Unclosed end tag at byte offset " + std::to_string(at)));
          if (open.empty())
            return std::unexpected(parse_refusal("Unexpected end tag at byte offset " + std::to_string(at)));
          if (open.back() != name)
            return std::unexpected(parse_refusal("Unmatched end tag at byte offset " + std::to_string(at) +
                                                 ", expected \"</" + open.back() + ">\", found \"</" + name +
                                                 ">\""));
          open.pop_back();
        } else {
          if (name.empty() || !kTags.contains(name))
            return std::unexpected(
                parse_refusal("Unsupported start tag \"" + name + "\" at byte offset " + std::to_string(at)));
          // Attributes: name="value" pairs (a quote inside must be an entity).
          const std::string_view attrs = text.substr(name_end, end - name_end);
          std::size_t quotes = 0;
          for (char a : attrs) quotes += a == '"' ? 1 : 0;
          if (quotes % 2 != 0)
            return std::unexpected(parse_refusal("Unclosed start tag at byte offset " + std::to_string(at)));
          open.push_back(name);
        }
        at = end + 1;
        continue;
      }
      if (c == '>') {
        at += 1;
        out.shown += '>';
        continue;
      }
      if (c == '&') {
        const auto end = text.find(';', at);
        const std::string_view name =
            end == std::string_view::npos ? std::string_view{} : text.substr(at + 1, end - at - 1);
        if (name == "lt" || name == "gt" || name == "amp" || name == "quot") {
          out.shown += name == "lt" ? "<" : name == "gt" ? ">" : name == "amp" ? "&" : "\"";
          at = end + 1;
          continue;
        }
        if (name.starts_with('#') && name.size() > 1 && name.size() < 10) {
          const bool hex = name[1] == 'x' || name[1] == 'X';
          const unsigned long code =
              std::stoul(std::string(name.substr(hex ? 2 : 1)), nullptr, hex ? 16 : 10);
          out.shown += code > 0xFFFF ? "??" : "?";  // stands for the character, by its units
          at = end + 1;
          continue;
        }
      }
      out.shown += c;
      at += 1;
    }
    if (!open.empty())
      return std::unexpected(
          parse_refusal("Can't find end tag corresponding to start tag \"" + open.back() + "\""));
  }
  out.units = utf16_units(out.shown);
  bool blank = true;
  for (char c : out.shown) blank = blank && std::isspace(static_cast<unsigned char>(c));
  if (blank) return std::unexpected(std::string("Bad Request: message text is empty"));
  if (out.units > limit) return std::unexpected(std::string("Bad Request: message is too long"));
  return out;
}

// An agent's reply rich in what Telegram's HTML must carry whole: fenced
// code with markup characters inside, bold runs, inline code, links,
// characters that become entities and emoji (two UTF-16 units each); its
// first `units` UTF-16 units, never a split character.
inline std::string html_heavy_source(std::size_t units) {
  static const std::string kBlock =
      "Here is **the plan** & the <b>code</b>:\n"
      "```cpp\nif (a < b && c > d) { return x & y; }\n```\n"
      "Call `run<T>()` then **check 😀 the _result_** — see [docs](https://example.com/a?b=1&c=2).\n"
      "Emoji: 😀🚀✨ and &amp; entities &lt;tag&gt; stay text. __Bold again__ *italic* 🎉\n\n";
  std::string out;
  std::size_t have = 0;
  while (have < units) {
    for (std::size_t at = 0; at < kBlock.size() && have < units;) {
      const unsigned char lead = static_cast<unsigned char>(kBlock[at]);
      const std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      const std::size_t more = size == 4 ? 2 : 1;
      if (have + more > units) return out;
      out.append(kBlock, at, size);
      have += more;
      at += size;
    }
  }
  return out;
}

}  // namespace mirbex::channel::testing::telegram_html
