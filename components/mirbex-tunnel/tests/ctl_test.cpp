// The relay's control messages: the exact texts the desktop writes, the
// strict reading of what the relay sends (malformed, duplicate keys, wrong
// types), error codes, close reasons and the link close classification.

#include "mirbex/tunnel/proto/ctl.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirbex::tunnel {
namespace {

// Hands the view's bytes to the parser as they stand, with the length taken from the view and not
// from a terminator, so ill-formed UTF-8 arrives unchanged. An empty optional means the message
// was refused.
std::optional<Inbound> read(std::string_view text) {
  return ctl::parse_inbound(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Fills the 32 id bytes directly, with no key behind them. The same byte gives an equal id each
// time, so a test can write device(7) into a message and compare the parsed id with a fresh
// device(7).
DeviceId device(std::uint8_t b) {
  Bytes32 bytes{};
  bytes.fill(b);
  return DeviceId(bytes);
}

TEST(CtlWrite, BuildsCompactTextsWithSortedKeys) {
  EXPECT_EQ(ctl::hello(1, "0.1", "linux"),
            R"({"client":{"platform":"linux","ver":"0.1"},"rid":1,"role":"desktop","t":"hello"})");
  EXPECT_EQ(ctl::pairing_close(7), R"({"rid":7,"t":"pairing.close"})");
  EXPECT_EQ(ctl::channel_close(3, "done"), R"({"channel":3,"reason":"done","t":"channel.close"})");
  // Sixteen bytes are 128 bits, which take 22 base64url characters when no padding is written.
  std::array<std::uint8_t, 16> pairing{};
  EXPECT_EQ(ctl::pairing_open(2, pairing, 300),
            R"({"pairing_id":"AAAAAAAAAAAAAAAAAAAAAA","rid":2,"t":"pairing.open","ttl_s":300})");

  const DeviceId a = device(0);
  // One id is used three times so that only the push part differs. A missing registration must be
  // written as null, while a missing env drops its key altogether.
  const std::vector<RosterEntry> roster = {
      {std::nullopt, a},
      {PushRegistration{"apns", "tok", std::nullopt}, a},
      {PushRegistration{"fcm", "t2", "prod"}, a},
  };
  const std::string id = a.text();
  EXPECT_EQ(ctl::devices_set(9, roster),
            R"({"devices":[{"id":")" + id + R"(","push":null},{"id":")" + id +
                R"(","push":{"provider":"apns","token":"tok"}},{"id":")" + id +
                R"(","push":{"env":"prod","provider":"fcm","token":"t2"}}],"rid":9,"t":"devices.set"})");

  // Both optional texts are absent here, so neither key may appear. The next call passes an empty
  // lang, which must be written as "" because only nullopt leaves a key out.
  EXPECT_EQ(ctl::push_send(4, a, NoticeKind::TaskDone, std::nullopt, std::nullopt),
            R"({"device":")" + id + R"(","kind":"task_done","rid":4,"t":"push.send"})");
  EXPECT_EQ(ctl::push_send(4, a, NoticeKind::ApprovalNeeded, std::string(), std::string("c")),
            R"({"collapse":"c","device":")" + id +
                R"(","kind":"approval_needed","lang":"","rid":4,"t":"push.send"})");
}

TEST(CtlRead, ReadsEachKind) {
  // 4294967295 is 2^32 - 1, the largest rid that is read; 4294967296 stands in the refused list
  // below.
  auto ok = read(R"({"t":"ok","rid":4294967295,"x":{"y":1}})");
  ASSERT_TRUE(ok);
  const auto& o = std::get<inbound::Ok>(*ok);
  EXPECT_EQ(o.rid, 4294967295u);
  // What remains after t and rid are taken out is kept for the caller, which is how the hello
  // answer gets its own fields to parse_hello_ok.
  EXPECT_EQ(o.rest, Json::parse(R"({"x":{"y":1}})"));

  auto err = read(R"({"t":"err","rid":2,"code":"nope"})");
  ASSERT_TRUE(err);
  // A code that is not known does not make the message malformed. It stays as text in Err, and
  // parse_err_code turns it into Unknown.
  EXPECT_EQ(parse_err_code(std::get<inbound::Err>(*err).code), ErrCode::Unknown);
  EXPECT_EQ(err_code_text(ErrCode::Unknown), "refused");
  EXPECT_EQ(parse_err_code("refused"), ErrCode::Unknown);
  EXPECT_EQ(parse_err_code("rate_limited"), ErrCode::RateLimited);

  // A fraction, a negative number or a string in retry_ms costs only that field: the error itself
  // is still delivered. The rid gets no such leniency, and 1.0 there refuses the whole message.
  for (std::string_view retry : {"1.5", "-1", "\"5\""}) {
    auto e = read(R"({"t":"err","rid":2,"code":"rate_limited","retry_ms":)" + std::string(retry) + "}");
    ASSERT_TRUE(e) << retry;
    EXPECT_FALSE(std::get<inbound::Err>(*e).retry_ms) << retry;
  }

  auto closed = read(R"({"t":"channel.closed","channel":5})");
  ASSERT_TRUE(closed);
  // A missing reason reads as empty text, which then maps to Other like a reason that is not
  // known. Matching is case-sensitive, so "Peer_gone" is not PeerGone.
  EXPECT_EQ(std::get<inbound::ChannelClosed>(*closed).reason, "");
  EXPECT_EQ(parse_closed_reason(""), ClosedReason::Other);
  EXPECT_EQ(parse_closed_reason("peer_gone"), ClosedReason::PeerGone);
  EXPECT_EQ(parse_closed_reason("Peer_gone"), ClosedReason::Other);

  const std::string id = device(7).text();
  auto opened = read(R"({"t":"channel.opened","channel":9,"device":")" + id + R"(","mode":"pair"})");
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::get<inbound::ChannelOpened>(*opened).device, device(7));
  EXPECT_EQ(std::get<inbound::ChannelOpened>(*opened).mode, ChannelMode::Pair);

  auto bye = read(R"({"t":"bye","reason":"maintenance","retry_ms":5000})");
  ASSERT_TRUE(bye);
  EXPECT_EQ(std::get<inbound::Bye>(*bye).retry_ms, 5000u);
  // A well-formed message with a new t is read as Unknown and not refused, so a caller can tell it
  // from a malformed one.
  EXPECT_TRUE(std::holds_alternative<inbound::Unknown>(*read(R"({"t":"future.thing"})")));
  EXPECT_TRUE(std::holds_alternative<inbound::PushTokenInvalid>(
      *read(R"({"t":"push.token_invalid","device":")" + id + R"("})")));
}

TEST(CtlRead, RefusesMalformedMessages) {
  const std::string id = device(7).text();
  // Most entries are one step away from a message that is read above: a rid of 2^32, channel 0, a
  // capital in the mode, a padded id. Duplicate keys count even inside x, which no typed field
  // uses. In the last entry C3 opens a two-byte sequence, but 28 cannot continue it.
  const std::vector<std::string> refused = {
      R"({"t":"ok","rid":4294967296})",
      R"({"t":"ok","rid":-1})",
      R"({"t":"ok","rid":1.0})",
      R"({"t":"ok"})",
      R"({"t":"err","rid":2,"code":5})",
      R"({"t":"channel.opened","channel":0,"device":")" + id + R"(","mode":"pair"})",
      R"({"t":"channel.opened","channel":1,"device":")" + id + R"(","mode":"Pair"})",
      R"({"t":"channel.opened","channel":1,"device":")" + id + R"("})",
      R"({"t":"channel.opened","channel":1,"device":")" + id + R"(=","mode":"pair"})",
      R"({"t":"push.token_invalid","device":"short"})",
      R"({"t":"bye"})",
      R"([1,2])",
      R"({"t":5})",
      R"(not json)",
      R"({"t":"ok","rid":1} trailing)",
      // Repeated keys, at the top and deeper down.
      R"({"t":"ok","rid":1,"rid":2})",
      R"({"t":"ok","t":"err","rid":1,"code":"x"})",
      R"({"t":"ok","rid":1,"x":{"a":1,"a":2}})",
      R"({"t":"ok","rid":1,"x":[{"a":1,"a":1}]})",
      // Ill-formed UTF-8.
      "{\"t\":\"ok\",\"rid\":1,\"x\":\"\xC3\x28\"}",
  };
  for (const auto& text : refused) EXPECT_FALSE(read(text)) << text;
}

TEST(CtlRead, ReadsTheHelloAnswer) {
  const std::string id = DesktopId(Bytes32{}).text();
  // Dereferences without a check, so each body must itself be a valid ok message; the refusals
  // below then come from parse_hello_ok alone. The result is returned by value because the parsed
  // message dies with the call.
  auto rest = [&](std::string body) { return std::get<inbound::Ok>(*read(body)).rest; };
  auto ok = ctl::parse_hello_ok(rest(
      R"({"t":"ok","rid":1,"id":")" + id +
      R"(","session_ttl_s":3600,"limits":{"max_devices":4294967296,"max_channels":8,"channel_buffer_bytes":18446744073709551615}})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->session_ttl_s, 3600u);
  // 4294967296 does not fit in 32 bits, so this one limit is left empty while the answer and the
  // other limits stand. The buffer size is read as 64 bits and takes 2^64 - 1.
  EXPECT_FALSE(ok->limits.max_devices);
  EXPECT_EQ(ok->limits.max_channels, 8u);
  EXPECT_EQ(ok->limits.channel_buffer_bytes, 18446744073709551615ull);
  // Unlike a limit, the session length is required to make sense: zero refuses the whole answer,
  // as does an id that is cut short or absent.
  EXPECT_FALSE(ctl::parse_hello_ok(rest(R"({"t":"ok","rid":1,"id":")" + id + R"(","session_ttl_s":0})")));
  EXPECT_FALSE(ctl::parse_hello_ok(
      rest(R"({"t":"ok","rid":1,"id":")" + id.substr(0, 42) + R"(","session_ttl_s":5})")));
  EXPECT_FALSE(ctl::parse_hello_ok(rest(R"({"t":"ok","rid":1,"session_ttl_s":5})")));
}

TEST(CloseClassify, MapsEachCode) {
  using K = LinkEnd::Kind;
  const auto classify = [](std::uint16_t code, std::string reason = "") {
    return classify_close(CloseFrame{code, std::move(reason)});
  };
  // No close frame at all means the connection just went away.
  EXPECT_EQ(classify_close(std::nullopt).kind, K::Dropped);
  // 1009 is WebSocket's own code for a message that is too big; it gets the same kind as 4008 in
  // the table.
  EXPECT_EQ(classify(1009).kind, K::FrameTooLarge);
  const std::vector<std::pair<std::uint16_t, K>> table = {
      {4001, K::AuthTimeout},   {4002, K::AuthFailed},     {4003, K::ProtocolError},
      {4004, K::Replaced},      {4005, K::SessionExpired}, {4007, K::RelayShutdown},
      {4008, K::FrameTooLarge}, {4009, K::IdleTimeout},    {4010, K::SlowConsumer},
  };
  for (auto [code, kind] : table) EXPECT_EQ(classify(code).kind, kind) << code;

  auto version = classify(4000, R"({"min":0,"max":1})");
  EXPECT_EQ(version.kind, K::UnsupportedVersion);
  EXPECT_EQ(version.min, 0);
  EXPECT_EQ(version.max, 1);
  // A min that is out of range is left empty, not cut down to fit.
  auto too_big = classify(4000, R"({"min":300})");
  EXPECT_FALSE(too_big.min);
  std::string long_reason = R"({"min":1,"max":2,"pad":")";
  // The opening text has 24 characters and the closing two have 2, so 98 x's bring the total to
  // 124. A WebSocket close frame has room for 123 bytes of reason, and one byte more makes the
  // whole reason ignored although its JSON is valid.
  long_reason += std::string(124 - long_reason.size() - 2, 'x') + "\"}";
  ASSERT_EQ(long_reason.size(), 124u);
  auto long_one = classify(4000, long_reason);
  EXPECT_FALSE(long_one.min);
  EXPECT_FALSE(long_one.max);
  EXPECT_EQ(classify(4006, R"({"retry_ms":30000})").retry_ms, 30000u);
  EXPECT_FALSE(classify(4006, "soon").retry_ms);
  // A code without a kind of its own becomes Other and keeps its number in the last field. That
  // includes 1000, the normal closure.
  EXPECT_EQ(classify(4011), (LinkEnd{K::Other, {}, {}, {}, 4011}));
  EXPECT_EQ(classify(1000), (LinkEnd{K::Other, {}, {}, {}, 1000}));
}

}  // namespace
}  // namespace mirbex::tunnel
