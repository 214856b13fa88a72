#define PCRE2_CODE_UNIT_WIDTH 8
#include "mirbex/channel/bridge/formatter.hpp"

#include <pcre2.h>

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mirbex/channel/platforms.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::channel::bridge {
namespace {

// Work one match call may do before it gives up (backtracking steps), and
// the heap it may use for backtracking frames.
constexpr std::uint32_t kFormatMatchLimit = 10'000'000;
constexpr std::uint32_t kFormatHeapLimitKib = 64 * 1024;

// The machine stack of JIT-compiled matches, one per thread.
pcre2_jit_stack* format_jit_stack(void*) {
  thread_local struct Holder {
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    ~Holder() {
      if (stack) pcre2_jit_stack_free(stack);
    }
  } holder;
  return holder.stack;
}

pcre2_match_context* format_match_context() {
  static pcre2_match_context* const context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, kFormatMatchLimit);
    pcre2_set_heap_limit(c, kFormatHeapLimitKib);
    pcre2_jit_stack_assign(c, format_jit_stack, nullptr);
    return c;
  }();
  return context;
}

// The groups of one match, as views into the searched text.
struct FormatGroups {
  std::string_view whole;
  std::string_view g1;
  std::string_view g2;
};

// One fixed pattern, compiled once. `closing` is a literal every match ends
// with: once it no longer occurs behind the search position, no match can.
class FormatPattern {
 public:
  FormatPattern(std::string_view pattern, std::string_view closing) : closing_(closing) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                          &error, &offset, nullptr);
    if (!code_) throw std::logic_error("formatter pattern does not compile: " + std::string(pattern));
    (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // without JIT the interpreter runs
  }
  FormatPattern(const FormatPattern&) = delete;
  FormatPattern& operator=(const FormatPattern&) = delete;

  // Replaces every match, left to right, by what `replace` writes; a match
  // for which it answers false stays as it was. False when nothing matched
  // (the text is left untouched, not copied).
  bool replace_each(std::string& text,
                    const std::function<bool(const FormatGroups&, std::string&)>& replace) const {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (!data) return false;
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    const std::size_t last_closing = closing_.empty() ? std::string::npos : text.rfind(closing_);
    if (!closing_.empty() && last_closing == std::string::npos) {
      pcre2_match_data_free(data);
      return false;
    }
    std::string out;
    bool changed = false;
    std::size_t copied = 0;  // text before this is in `out`
    std::size_t at = 0;
    std::uint32_t options = 0;  // the first call checks the UTF-8, later ones need not
    while (at <= text.size()) {
      if (!closing_.empty() && (last_closing < at || text.size() - at < closing_.size())) break;
      const int rc = pcre2_match(code_, subject, text.size(), at, options, data, format_match_context());
      options = PCRE2_NO_UTF_CHECK;
      if (rc < 0) break;  // no match, or the limit was reached: the rest stays
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
      const std::size_t start = ov[0];
      const std::size_t end = ov[1];
      auto group = [&](int n) -> std::string_view {
        if (rc <= n || ov[2 * n] == PCRE2_UNSET) return {};
        return std::string_view(text).substr(ov[2 * n], ov[2 * n + 1] - ov[2 * n]);
      };
      const FormatGroups groups{std::string_view(text).substr(start, end - start), group(1), group(2)};
      if (!changed) out.reserve(text.size() + text.size() / 8);
      out.append(text, copied, start - copied);
      const std::size_t before = out.size();
      if (replace(groups, out)) {
        changed = true;
      } else {
        out.resize(before);
        out.append(groups.whole);
      }
      copied = end;
      if (end == start) {
        // An empty match: step over one character.
        if (end >= text.size()) break;
        const std::size_t next = common::text::utf8_ceil(text, end + 1);
        out.append(text, end, next - end);
        copied = next;
        at = next;
      } else {
        at = end;
      }
    }
    pcre2_match_data_free(data);
    if (!changed) return false;
    out.append(text, copied, std::string::npos);
    text = std::move(out);
    return true;
  }

  // Replaces every match by `replacement`, in which "$1" and "$2" stand for
  // the groups.
  bool replace_all(std::string& text, std::string_view replacement) const {
    return replace_each(text, [replacement](const FormatGroups& g, std::string& out) {
      for (std::size_t i = 0; i < replacement.size(); ++i) {
        if (replacement[i] == '$' && i + 1 < replacement.size() &&
            (replacement[i + 1] == '1' || replacement[i + 1] == '2')) {
          out.append(replacement[i + 1] == '1' ? g.g1 : g.g2);
          ++i;
        } else {
          out.push_back(replacement[i]);
        }
      }
      return true;
    });
  }

  ~FormatPattern() { pcre2_code_free(code_); }

 private:
  pcre2_code* code_ = nullptr;
  std::string closing_;
};

// ---- the patterns (each built on first use) ----
#define MIRBEX_FORMAT_PATTERN(NAME, PATTERN, CLOSING)     \
  const FormatPattern& NAME() {                           \
    static const FormatPattern pattern(PATTERN, CLOSING); \
    return pattern;                                       \
  }

// Markdown to Telegram HTML.
MIRBEX_FORMAT_PATTERN(RE_CODE_BLOCK, R"(```(?:\w*)\n?([\s\S]*?)```)", "```")
MIRBEX_FORMAT_PATTERN(RE_INLINE_CODE, R"(`([^`]+)`)", "`")
MIRBEX_FORMAT_PATTERN(RE_BOLD_STAR, R"(\*\*(.+?)\*\*)", "**")
MIRBEX_FORMAT_PATTERN(RE_BOLD_UNDER, R"(__(.+?)__)", "__")
MIRBEX_FORMAT_PATTERN(RE_ITALIC_STAR, R"(\*(.+?)\*)", "*")
MIRBEX_FORMAT_PATTERN(RE_ITALIC_UNDER, R"(_(.+?)_)", "_")
MIRBEX_FORMAT_PATTERN(RE_LINK, R"(\[([^\]]+)\]\(([^)]+)\))", ")")
// Markdown to Slack.
MIRBEX_FORMAT_PATTERN(RE_MD_BOLD, R"(\*\*(.+?)\*\*)", "**")
MIRBEX_FORMAT_PATTERN(RE_MD_LINK, R"(\[([^\]]+)\]\(([^)]+)\))", ")")
// HTML to Markdown.
MIRBEX_FORMAT_PATTERN(RE_PRE_CODE, R"(<pre><code[^>]*>([\s\S]*?)</code></pre>)", "</code></pre>")
MIRBEX_FORMAT_PATTERN(RE_HTML_CODE, R"(<code>([^<]+)</code>)", "</code>")
MIRBEX_FORMAT_PATTERN(RE_HTML_B, R"(<b>([\s\S]*?)</b>)", "</b>")
MIRBEX_FORMAT_PATTERN(RE_HTML_STRONG, R"(<strong>([\s\S]*?)</strong>)", "</strong>")
MIRBEX_FORMAT_PATTERN(RE_HTML_I, R"(<i>([\s\S]*?)</i>)", "</i>")
MIRBEX_FORMAT_PATTERN(RE_HTML_EM, R"(<em>([\s\S]*?)</em>)", "</em>")
MIRBEX_FORMAT_PATTERN(RE_HTML_SAFE_LINK, R"re(<a\s+href="((?:https?://|mailto:|/)[^"]*)"[^>]*>([^<]*)</a>)re",
                      "</a>")
MIRBEX_FORMAT_PATTERN(RE_HTML_TAG, R"(<[^>]+>)", ">")
// HTML entities.
MIRBEX_FORMAT_PATTERN(RE_HEX, R"(&#x([0-9a-fA-F]+);)", ";")
MIRBEX_FORMAT_PATTERN(RE_DEC, R"(&#(\d+);)", ";")

#undef MIRBEX_FORMAT_PATTERN

// Replaces every occurrence of `from` (not empty) by `to`; untouched when
// there is none.
void format_replace_literal(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (at != std::string::npos) {
    out.append(text, copied, at - copied);
    out.append(to);
    copied = at + from.size();
    at = text.find(from, copied);
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

void format_remove_chars(std::string& text, std::string_view chars) {
  std::erase_if(text, [chars](char c) { return chars.find(c) != std::string_view::npos; });
}

// A numeric reference's number, when it names a Unicode scalar value.
std::optional<char32_t> format_scalar_of(std::string_view digits, int base) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

void format_telegram(std::string& text) {
  format_replace_literal(text, "&", "&amp;");
  format_replace_literal(text, "<", "&lt;");
  format_replace_literal(text, ">", "&gt;");
  RE_CODE_BLOCK().replace_all(text, "<pre><code>$1</code></pre>");
  RE_INLINE_CODE().replace_all(text, "<code>$1</code>");
  RE_BOLD_STAR().replace_all(text, "<b>$1</b>");
  RE_BOLD_UNDER().replace_all(text, "<b>$1</b>");
  RE_ITALIC_STAR().replace_all(text, "<i>$1</i>");
  RE_ITALIC_UNDER().replace_all(text, "<i>$1</i>");
  RE_LINK().replace_all(text, "<a href=\"$2\">$1</a>");
}

void format_decode_entities(std::string& text) {
  format_replace_literal(text, "&quot;", "\"");
  format_replace_literal(text, "&#39;", "'");
  format_replace_literal(text, "&apos;", "'");
  RE_HEX().replace_each(text, [](const FormatGroups& g, std::string& out) {
    const auto cp = format_scalar_of(g.g1, 16);
    if (!cp) return false;
    common::text::append_utf8(out, *cp);
    return true;
  });
  RE_DEC().replace_each(text, [](const FormatGroups& g, std::string& out) {
    const auto cp = format_scalar_of(g.g1, 10);  // digits of other scripts do not read
    if (!cp) return false;
    common::text::append_utf8(out, *cp);
    return true;
  });
}

void format_strip_tags(std::string& text) {
  while (RE_HTML_TAG().replace_all(text, "")) {
  }
}

void format_html_to_markdown(std::string& text) {
  format_decode_entities(text);
  RE_PRE_CODE().replace_all(text, "```\n$1```");
  RE_HTML_CODE().replace_all(text, "`$1`");
  RE_HTML_B().replace_all(text, "**$1**");
  RE_HTML_STRONG().replace_all(text, "**$1**");
  RE_HTML_I().replace_all(text, "*$1*");
  RE_HTML_EM().replace_all(text, "*$1*");
  RE_HTML_SAFE_LINK().replace_all(text, "[$2]($1)");
  format_strip_tags(text);
}

void format_plain(std::string& text) {
  format_strip_tags(text);
  format_decode_entities(text);
  format_replace_literal(text, "&amp;", "&");
  format_replace_literal(text, "&lt;", "<");
  format_replace_literal(text, "&gt;", ">");
  format_replace_literal(text, "&nbsp;", " ");
  format_remove_chars(text, "<>");
}

// Patterns match characters: text that is not well-formed UTF-8 is first
// made so (each bad byte becomes U+FFFD).
std::string format_input(std::string_view text) {
  if (common::text::is_valid_utf8(text)) return std::string(text);
  return common::text::utf8_lossy(text);
}

}  // namespace

void telegram_html(std::string& text) { format_telegram(text); }

void slack_mrkdwn(std::string& text) {
  format_html_to_markdown(text);
  RE_MD_BOLD().replace_all(text, "*$1*");
  RE_MD_LINK().replace_all(text, "<$2|$1>");
}

void plain_text(std::string& text) { format_plain(text); }

void markdown_without_html(std::string& text) { format_html_to_markdown(text); }

std::string format_text_for_platform(std::string_view text, PluginType platform) {
  std::string out = format_input(text);
  const Platform* row = find_platform(platform);
  if (row != nullptr && row->format != nullptr) row->format(out);
  return out;
}

std::string html_to_markdown(std::string_view text) {
  std::string out = format_input(text);
  format_html_to_markdown(out);
  return out;
}

std::string decode_safe_entities(std::string_view text) {
  std::string out = format_input(text);
  format_decode_entities(out);
  return out;
}

std::string strip_tags_loop(std::string_view text) {
  std::string out = format_input(text);
  format_strip_tags(out);
  return out;
}

}  // namespace mirbex::channel::bridge
