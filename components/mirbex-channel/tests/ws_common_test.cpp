// The helpers the platform plugins share.

#include "mirbex/channel/plugins/ws_common.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "mirbex/channel/plugins/req_err_text.hpp"

namespace mirbex::channel::plugins {
namespace {

// A second set_fatal replaces the first message, so a reader sees the latest cause. Error also has
// to survive a raw status byte that arrives afterwards.
TEST(SharedState, FatalMessageSetsErrorAndTheLaterMessageStays) {
  SharedState s;
  EXPECT_EQ(s.status(), PluginStatus::Created);
  EXPECT_FALSE(s.fatal_error());
  s.set_status(PluginStatus::Running);
  s.set_fatal("first");
  EXPECT_EQ(s.status(), PluginStatus::Error);
  s.set_fatal("Connection lost: maximum reconnect attempts reached");
  EXPECT_EQ(s.fatal_error(), "Connection lost: maximum reconnect attempts reached");
  s.set_status_byte(9);
  EXPECT_EQ(s.status(), PluginStatus::Error);
}

// Failing and fatal both read as Error, but failing is recoverable: the reason lives apart from
// fatal_error, and the next set_working clears it and brings Running back.
TEST(SharedState, FailingShowsTheLastReasonUntilTheFirstSuccess) {
  SharedState s;
  int returns = 0;
  s.set_on_working([&returns] { ++returns; });
  s.set_status(PluginStatus::Running);
  s.set_working();  // nothing failed: nothing changes
  EXPECT_EQ(s.status(), PluginStatus::Running);
  EXPECT_EQ(returns, 0);
  s.set_failing("poll failed: 502");
  s.set_failing("poll failed: connection closed");
  EXPECT_EQ(s.status(), PluginStatus::Error);
  EXPECT_EQ(s.failing_reason(), "poll failed: connection closed");
  EXPECT_FALSE(s.fatal_error());
  s.set_working();
  EXPECT_EQ(s.status(), PluginStatus::Running);
  EXPECT_FALSE(s.failing_reason());
  // Told once per return, not at every success after it.
  s.set_working();
  // Three set_working calls have run by now: one before any failure, one that ended the
  // two-failure streak and one after it. Only the middle one counts as a return.
  EXPECT_EQ(returns, 1);
}

// A late poll result must not disturb a state that outranks it: Stopping stays as it is, and after
// a fatal end neither a failure nor a success changes status or message.
TEST(SharedState, AStopAndAFatalEndOutrankFailing) {
  SharedState stopping;
  stopping.set_status(PluginStatus::Stopping);
  stopping.set_failing("poll failed");
  EXPECT_EQ(stopping.status(), PluginStatus::Stopping);

  SharedState fatal;
  fatal.set_status(PluginStatus::Running);
  fatal.set_fatal("token refused");
  fatal.set_failing("poll failed");
  fatal.set_working();
  EXPECT_EQ(fatal.status(), PluginStatus::Error);
  EXPECT_EQ(fatal.fatal_error(), "token refused");
  EXPECT_FALSE(fatal.failing_reason());
}

// n counts units, not bytes: five units of three bytes give 15 bytes, and n of 0 gives an empty
// string.
std::string repeated(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// max is counted in unit, and the "..." of a cut text counts towards it.
struct TruncateCase {
  std::string text;
  std::size_t max;
  LengthUnit unit;
  std::string expected;
};

class TruncateMessage : public ::testing::TestWithParam<TruncateCase> {};

TEST_P(TruncateMessage, KeepsTheLimitInItsOwnUnit) {
  const auto& c = GetParam();
  EXPECT_EQ(truncate_message(c.text, c.max, c.unit), c.expected);
}

const std::string kThreeByte = "\xe4\xb8\xad";  // one character of three bytes

// A cut reserves three units for the dots: limit 10 leaves 7 letters, and limit 4 in characters
// leaves 1. In bytes, 2000 - 3 = 1997 holds 665 whole characters. A limit of 2 has no room for
// dots, so the text is cut plainly.
INSTANTIATE_TEST_SUITE_P(
    Table, TruncateMessage,
    ::testing::Values(
        TruncateCase{std::string(10, 'a'), 10, LengthUnit::Bytes, std::string(10, 'a')},
        TruncateCase{std::string(11, 'a'), 10, LengthUnit::Bytes, std::string(7, 'a') + "..."},
        TruncateCase{std::string(11, 'a'), 10, LengthUnit::Characters, std::string(7, 'a') + "..."},
        // 1000 characters of 3 bytes: 3000 bytes. In characters they fit 2000
        // and come back unchanged, without "...".
        TruncateCase{repeated(kThreeByte, 1000), 2000, LengthUnit::Characters, repeated(kThreeByte, 1000)},
        // In bytes they are cut to at most 2000 bytes, never inside a
        // character: 665 characters (1995 bytes) and "...".
        TruncateCase{repeated(kThreeByte, 1000), 2000, LengthUnit::Bytes, repeated(kThreeByte, 665) + "..."},
        TruncateCase{repeated(kThreeByte, 5), 4, LengthUnit::Characters, repeated(kThreeByte, 1) + "..."},
        TruncateCase{"abcdef", 2, LengthUnit::Characters, "ab"}, TruncateCase{"", 0, LengthUnit::Bytes, ""}));

TEST(TruncateMessage, ACutTextNeverExceedsTheLimit) {
  // The text is 1500 bytes, over every limit below, so each pass really cuts. Mixed widths let the
  // cut point fall inside a character as well as between two.
  const std::string text = repeated("a\xc3\xa9", 500);  // two characters, three bytes per pair
  for (std::size_t max : {3u, 4u, 5u, 100u, 999u}) {
    // At most, not equal: limit 5 leaves 2 bytes before the dots, which would split the second
    // character, so a result may be shorter than its limit.
    EXPECT_LE(truncate_message(text, max, LengthUnit::Bytes).size(), max) << max;
  }
}

TEST(ButtonLabels, AppendedRowByRow) {
  const ButtonRows rows = {{{"L1", "a", std::nullopt}, {"L2", "b", std::nullopt}},
                           {{"L3", "c", std::nullopt}}};
  // Rows are flattened into one bracketed list, so the row break between L2 and L3 does not show.
  EXPECT_EQ(append_button_labels("Choose", rows), "Choose\n\n[L1 / L2 / L3]");
  const ButtonRows with_empty = {
      {{"L1", "a", std::nullopt}, {"", "b", std::nullopt}, {"L3", "c", std::nullopt}}};
  // An empty label keeps its place between the separators.
  EXPECT_EQ(append_button_labels("x", with_empty), "x\n\n[L1 /  / L3]");
  EXPECT_EQ(append_button_labels("x", std::nullopt), "x");
  // Rows without buttons count as no buttons: no blank line and no empty brackets are added.
  EXPECT_EQ(append_button_labels("x", ButtonRows{{}, {}}), "x");
}

TEST(ChronoNow, BeforeTheEpochIsZero) {
  using std::chrono::system_clock;
  // The result is compared as unsigned, where a plain conversion of -5 would wrap to a huge
  // number.
  EXPECT_EQ(chrono_seconds(system_clock::time_point(std::chrono::seconds(-5))), 0u);
  // Part seconds are dropped, not rounded: 42.9 s gives 42.
  EXPECT_EQ(chrono_seconds(system_clock::time_point(std::chrono::milliseconds(42'900))), 42u);
  // This reads the real clock, so only a lower bound can be checked.
  EXPECT_GT(chrono_now(), 1'700'000'000u);
}

}  // namespace
}  // namespace mirbex::channel::plugins

namespace mirbex::channel::plugins {
namespace {

TEST(ReqErrText, NeverHoldsTheUrlOrItsToken) {
  const std::string url = "https://api.example.test/bot123:SECRET/getUpdates?offset=1";
  // The message carries the token twice, in the full URL and in the bare path, so removing the URL
  // alone would still leak it.
  http::ClientError error{http::ClientErrorKind::Connect,
                          "Failed to connect to " + url + " (path /bot123:SECRET/getUpdates?offset=1)"};
  const std::string text = req_err_text(error, url);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find(url), std::string::npos) << text;
  // Scheme and host must survive, so the text still tells which server failed.
  EXPECT_NE(text.find("Failed to connect to https://api.example.test"), std::string::npos) << text;
  // With an empty message the text falls back to the name of the error kind.
  EXPECT_EQ(req_err_text(http::ClientError{http::ClientErrorKind::ConnectTimeout, ""}, url),
            "connect_timeout");
}

}  // namespace
}  // namespace mirbex::channel::plugins
