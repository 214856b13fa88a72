/*
 * Checks how agent text is rewritten for each chat platform and how files leave it. The first
 * tests push short inputs through format_text_for_platform and compare exact output, then feed it
 * very long or malformed ones. The later tests cut marked JSON blocks out of a reply with
 * parse_channel_sends, turn a MediaSend into an outgoing message and queue such items per chat in
 * PendingMediaStore. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "mirbex/channel/bridge/formatter.hpp"
#include "mirbex/channel/bridge/media.hpp"

namespace mirbex::channel::bridge {
namespace {

struct FormatCase {
  PluginType platform;
  std::string input;
  std::string expected;
};

// These platforms must give identical output, so the 12 cases below run against each of them, 48
// comparisons in all.
constexpr PluginType kMarkdownPlatforms[] = {PluginType::Lark, PluginType::Dingtalk, PluginType::Discord,
                                             PluginType::Wecom};

TEST(BridgeFormatter, PlatformTable) {
  // The odd-looking rows pin down rule order. Telegram escapes each ampersand, even in "&amp;lt;",
  // and its underscore rule also works inside words and code spans. Slack drops tag-like input
  // such as "<@U123>", leaving two spaces, yet keeps the angle-bracket links it writes itself.
  // Weixin strips tags first, decodes entities next and deletes leftover brackets last:
  // "&lt;b&gt;x" becomes "<b>x" too late to count as a tag, so "bx" remains.
  const FormatCase cases[] = {
      {PluginType::Telegram, "a < b & c", "a &lt; b &amp; c"},
      {PluginType::Telegram, "**bold**, *it*, __b2__, _i2_", "<b>bold</b>, <i>it</i>, <b>b2</b>, <i>i2</i>"},
      {PluginType::Telegram, "snake_case_name", "snake<i>case</i>name"},
      {PluginType::Telegram, "```json\n{\"a\": 1}\n```", "<pre><code>{\"a\": 1}\n</code></pre>"},
      {PluginType::Telegram, "[site](/docs?a=1&b=2)", "<a href=\"/docs?a=1&amp;b=2\">site</a>"},
      {PluginType::Telegram, "**a\nb**", "**a\nb**"},
      {PluginType::Telegram, "`foo_bar_baz`", "<code>foo<i>bar</i>baz</code>"},
      {PluginType::Telegram, "&amp;lt;", "&amp;amp;lt;"},
      {PluginType::Slack, "**bold** [docs](/d)", "*bold* </d|docs>"},
      {PluginType::Slack, "<b>x</b>", "*x*"},
      {PluginType::Slack, "<i>x</i>", "*x*"},
      {PluginType::Slack, "hi <@U123> there", "hi  there"},
      {PluginType::Weixin, "<b>Hi</b> &amp; &lt;3 &#x1F600;", "Hi & 3 \xF0\x9F\x98\x80"},
      {PluginType::Weixin, "&lt;b&gt;x", "bx"},
      {PluginType::Weixin, "a&nbsp;b", "a b"},
      {PluginType::Weixin, "a > b", "a  b"},
      {PluginType::Weixin, "<>", ""},
      {PluginType::Weixin, "&amp;lt;", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_text_for_platform(c.input, c.platform), c.expected)
        << to_string(c.platform) << ": " << c.input;
  }
}

TEST(BridgeFormatter, MarkdownPlatforms) {
  // Numeric references are decoded before tags are converted, so "&#60;b&#62;" acts as a bold tag,
  // while named ones such as "&lt;" stay as written. A reference stays literal when it names a
  // surrogate, lies beyond the Unicode range or lacks its semicolon. A link with a javascript:
  // target keeps only its label.
  const std::pair<std::string, std::string> cases[] = {
      {"<b>x</b> <a href=\"/docs\">link</a> <span>y</span>", "**x** [link](/docs) y"},
      {"&#60;b&#62;x&#60;/b&#62;", "**x**"},
      {"&amp; &lt;", "&amp; &lt;"},
      {"<a href=\"javascript:alert(1)\">site</a>", "site"},
      {"<a href=\"/p\">site</a>", "[site](/p)"},
      {"<div>x</div>", "x"},
      {"<<b>x", "x"},
      {"<>", "<>"},
      {"<pre><code class=\"c\">int x;</code></pre>", "```\nint x;```"},
      {"&#x41; &#65; &#xD800; &#99999999999; &#x41", "A A &#xD800; &#99999999999; &#x41"},
      {"", ""},
      {"plain text, no markup at all.", "plain text, no markup at all."},
  };
  for (const auto platform : kMarkdownPlatforms) {
    for (const auto& [input, expected] : cases) {
      EXPECT_EQ(format_text_for_platform(input, platform), expected) << to_string(platform) << ": " << input;
    }
  }
}

TEST(BridgeFormatter, EntitiesAndTags) {
  EXPECT_EQ(decode_safe_entities("&#65;&quot;&#39;&apos;"), "A\"''");
  EXPECT_EQ(decode_safe_entities("&#\xD9\xA3;"), "&#\xD9\xA3;");  // Arabic-Indic digit three
  // The match runs from the first "<" to the first ">", taking "<<b>" whole and leaving the second
  // ">" behind.
  EXPECT_EQ(strip_tags_loop("<<b>>x"), ">x");
  EXPECT_EQ(html_to_markdown("<strong>s</strong><em>e</em><code>c</code>"), "**s***e*`c`");
  for (const auto platform :
       {PluginType::Telegram, PluginType::Slack, PluginType::Weixin, PluginType::Lark}) {
    EXPECT_EQ(format_text_for_platform("", platform), "");
  }
}

TEST(BridgeFormatter, HostileInputsEndWithoutOverflow) {
  const std::string megabyte(1 << 20, 'a');
  const std::string lt_flood(1 << 20, '<');
  std::string unclosed_bold;
  // This makes 100001 bold markers, an odd number, so they cannot all pair up.
  for (int i = 0; i < 100000; ++i) unclosed_bold += "**x ";
  unclosed_bold += "**";
  const std::string fence = "```\n" + std::string(100 * 1024, 'c') + "\n";
  // Each bracket could open a link, but the closing parenthesis never comes.
  std::string brackets(200000, '[');
  brackets += "](x";
  // Nothing but tags may legitimately format to an empty string, so for this input the loop only
  // requires that the call returns.
  std::string b_flood;
  for (int i = 0; i < 100000; ++i) b_flood += "<b>";
  const std::string invalid_utf8 = "\xFF\xFE<b>x</b>";
  for (const auto platform :
       {PluginType::Telegram, PluginType::Slack, PluginType::Weixin, PluginType::Lark}) {
    EXPECT_EQ(format_text_for_platform(megabyte, platform), megabyte);
    const auto flood = format_text_for_platform(lt_flood, platform);
    if (platform == PluginType::Weixin) {
      EXPECT_EQ(flood, "");
    }
    if (platform == PluginType::Lark) {
      // With no ">" anywhere nothing is a tag, so the text must come back unchanged.
      EXPECT_EQ(flood, lt_flood);
    }
    EXPECT_FALSE(format_text_for_platform(unclosed_bold, platform).empty());
    EXPECT_FALSE(format_text_for_platform(fence, platform).empty());
    EXPECT_FALSE(format_text_for_platform(brackets, platform).empty());
    (void)format_text_for_platform(b_flood, platform);
    EXPECT_FALSE(format_text_for_platform(invalid_utf8, platform).empty());
  }
}

// ---- send blocks and parked media ----

TEST(BridgeSendBlocks, ParseTable) {
  const std::string start(kSendStartMarker);
  const std::string end(kSendEndMarker);
  {
    auto parsed = parse_channel_sends("  hello  \n");
    EXPECT_EQ(parsed.text, "hello");
    EXPECT_TRUE(parsed.sends.empty());
  }
  {
    // The type is matched without regard to case, spaces around the JSON are allowed, and a null
    // fileName counts as absent. Only the blocks go: the line breaks on both sides stay, hence the
    // blank lines in the expected text.
    auto parsed = parse_channel_sends("a\n" + start + R"({"type":"IMAGE","path":"/x.png","caption":"c"})" +
                                      end + "\nb\n" + start +
                                      R"( {"type":"file","path":"/y.pdf","fileName":null} )" + end + "\nc");
    EXPECT_EQ(parsed.text, "a\n\nb\n\nc");
    ASSERT_EQ(parsed.sends.size(), 2U);
    EXPECT_TRUE(parsed.sends[0].is_image);
    EXPECT_EQ(parsed.sends[0].caption, "c");
    EXPECT_FALSE(parsed.sends[1].is_image);
    EXPECT_EQ(parsed.sends[1].path, "/y.pdf");
    EXPECT_EQ(parsed.sends[1].file_name, std::nullopt);
  }
  // Each body breaks one rule: bare JSON without a code fence, both type and path present, type a
  // string, no repeated key, complete JSON. A refused block is still cut from the text, so the
  // chat never sees it.
  const std::string refused[] = {
      "```json\n{\"type\":\"image\",\"path\":\"/x\"}\n```",
      R"({"path":"/x"})",
      R"({"type":"image"})",
      R"({"type":1,"path":"/x"})",
      R"({"type":"image","path":"/x","path":"/etc/passwd"})",
      R"({"type":"image","path":"/x")",
  };
  for (const auto& body : refused) {
    auto parsed = parse_channel_sends("before " + start + body + end + " after");
    EXPECT_TRUE(parsed.sends.empty()) << body;
    EXPECT_EQ(parsed.text, "before  after") << body;
  }
  {
    // An empty type is accepted and treated as a file, unlike a missing one.
    auto parsed = parse_channel_sends("x " + start + R"({"type":"","path":"/x"})" + end);
    ASSERT_EQ(parsed.sends.size(), 1U);
    EXPECT_FALSE(parsed.sends[0].is_image);
  }
  {
    // Without an end marker there is no block, so the text keeps the start marker and everything
    // after it.
    auto parsed = parse_channel_sends("keep " + start + R"({"type":"image","path":"/x"})");
    EXPECT_EQ(parsed.text, "keep " + start + R"({"type":"image","path":"/x"})");
    EXPECT_TRUE(parsed.sends.empty());
  }
}

TEST(BridgeSendBlocks, OutgoingMessages) {
  auto image = MediaSend{"/a.png", std::string("a.png"), std::string("cap"), true}.into_outgoing_message();
  EXPECT_EQ(image.message_type, OutgoingMessageType::Image);
  EXPECT_EQ(image.image_path, "/a.png");
  EXPECT_EQ(image.text, "cap");
  EXPECT_EQ(image.file_name, "a.png");
  EXPECT_FALSE(image.buttons);
  // The path goes to file_path here rather than image_path, and a missing caption leaves the text
  // unset instead of empty.
  auto file = MediaSend{"/b.pdf", std::nullopt, std::nullopt, false}.into_outgoing_message();
  EXPECT_EQ(file.message_type, OutgoingMessageType::File);
  EXPECT_EQ(file.file_path, "/b.pdf");
  EXPECT_FALSE(file.text);
}

TEST(BridgePendingMedia, StoreOperations) {
  PendingMediaStore store;
  const auto key = PendingMediaStore::key("weixin", "c1");
  EXPECT_EQ(key, "weixin:c1");
  auto item = [](std::string p) { return MediaSend{std::move(p), std::nullopt, std::nullopt, true}; };
  std::vector<MediaSend> six;
  for (int i = 0; i < 6; ++i) six.push_back(item(std::to_string(i)));
  store.set(key, six);
  EXPECT_EQ(store.len(key), 6U);
  auto first = store.drain(key, 4);
  ASSERT_EQ(first.size(), 4U);
  EXPECT_EQ(first[0].path, "0");
  EXPECT_EQ(store.len(key), 2U);
  // Items 4 and 5 are still queued, so putting a and b in front gives a, b, 4, 5. Draining 10 then
  // returns just those four and leaves the key empty.
  store.requeue_front(key, {item("a"), item("b")});
  auto rest = store.drain(key, 10);
  ASSERT_EQ(rest.size(), 4U);
  EXPECT_EQ(rest[0].path, "a");
  EXPECT_EQ(rest[1].path, "b");
  EXPECT_EQ(rest[2].path, "4");
  EXPECT_FALSE(store.has(key));
  store.requeue_front(key, {item("x")});
  EXPECT_TRUE(store.has(key));
  // Setting an empty list clears what was parked under the key.
  store.set(key, {});
  EXPECT_FALSE(store.has(key));
  EXPECT_EQ(store.len(key), 0U);
  EXPECT_TRUE(store.drain("none", 4).empty());
}

}  // namespace
}  // namespace mirbex::channel::bridge
