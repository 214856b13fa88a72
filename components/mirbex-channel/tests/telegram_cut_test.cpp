// Telegram's limit on a reply: the formatted HTML is cut where Telegram's
// parser still reads it as balanced, counted as Telegram counts (UTF-16
// units of the shown text), for every length around the limit.

#include <gtest/gtest.h>

#include <limits>

#include "mirbex/channel/bridge/formatter.hpp"
#include "plugins/telegram/plugin.hpp"
#include "support/telegram_html.hpp"

namespace mirbex::channel::plugins::telegram {
namespace {

namespace html = channel::testing::telegram_html;

TEST(TelegramCut, EveryLengthAroundTheLimitIsReadWholeAndBalanced) {
  std::size_t shortest_shown = std::numeric_limits<std::size_t>::max();
  std::size_t longest_shown = 0;
  std::size_t cut = 0;
  // Source lengths whose formatted text shows from under 3,900 to over
  // 4,300 UTF-16 units (the markup takes about a quarter of the source).
  for (std::size_t units = 4900; longest_shown <= 4300; ++units) {
    const std::string source = html::html_heavy_source(units);
    const std::string formatted = bridge::format_text_for_platform(source, PluginType::Telegram);
    const auto whole = html::read(formatted, true, std::numeric_limits<std::size_t>::max());
    ASSERT_TRUE(whole) << units << ": " << whole.error();
    shortest_shown = std::min(shortest_shown, whole->units);
    longest_shown = std::max(longest_shown, whole->units);
    const std::string fitted = fit_text(formatted, ParseMode::Html);
    const auto read = html::read(fitted, true);
    ASSERT_TRUE(read) << units << ": " << read.error() << "\n" << fitted.substr(fitted.size() - 200);
    if (whole->units <= html::kMessageLimit) {
      EXPECT_EQ(fitted, formatted) << units;
      continue;
    }
    ++cut;
    // Cut late (no character more would fit with "..."), and only cut: what
    // is shown is the start of the whole reply.
    EXPECT_GE(read->units, html::kMessageLimit - 4) << units;
    ASSERT_TRUE(read->shown.ends_with("...")) << units;
    EXPECT_TRUE(whole->shown.starts_with(read->shown.substr(0, read->shown.size() - 3))) << units;
  }
  EXPECT_LE(shortest_shown, 3900u);
  EXPECT_GE(longest_shown, 4300u);
  EXPECT_GT(cut, 100u);
}

TEST(TelegramCut, LengthsAreUtf16UnitsOfWhatIsShown) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<ParseMode> mode;
    bool cut;
  };
  std::string emoji;
  for (int i = 0; i < 3000; ++i) emoji += "😀";  // 3,000 characters, 6,000 units
  std::string bmp;
  for (int i = 0; i < 4096; ++i) bmp += "中";
  const std::string tags = "<b>" + std::string(4096, 'a') + "</b>";  // tags take no room
  const std::string entities = [] {
    std::string out;
    for (int i = 0; i < 4096; ++i) out += "&amp;";  // one character each
    return out;
  }();
  const std::vector<Case> cases = {
      {"emoji, plain", emoji, std::nullopt, true},
      {"emoji, HTML", "<i>" + emoji + "</i>", ParseMode::Html, true},
      {"4,096 BMP characters", bmp, std::nullopt, false},
      {"4,096 shown inside a tag", tags, ParseMode::Html, false},
      {"4,096 entities", entities, ParseMode::Html, false},
      {"4,097 entities", entities + "&lt;", ParseMode::Html, true},
  };
  for (const auto& c : cases) {
    const std::string fitted = fit_text(c.text, c.mode);
    const auto read = html::read(fitted, c.mode == ParseMode::Html);
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    EXPECT_EQ(fitted != c.text, c.cut) << c.name;
    if (c.cut) {
      EXPECT_GE(read->units, html::kMessageLimit - 4) << c.name;
    }
  }
  // Never inside an entity: the cut entity run ends on a whole one.
  const std::string fitted = fit_text(entities + "&lt;", ParseMode::Html);
  EXPECT_TRUE(fitted.ends_with("&amp;...")) << fitted.substr(fitted.size() - 20);
}

}  // namespace
}  // namespace mirbex::channel::plugins::telegram
