// The Lark frame codec, acknowledgements, pings, reassembly and the pong's
// configuration; the card button value both platforms share.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirbex/channel/plugins/button_value.hpp"
#include "mirbex/channel/plugins/lark/frame.hpp"
#include "plugins/lark/types.hpp"

namespace mirbex::channel::plugins::lark {
namespace {

// Takes ints because values such as 0xD2 would be a narrowing error in a list of signed chars.
// Zero bytes survive too, as nothing here relies on a terminator.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// A protobuf tag is the field number times 8 plus the wire type. 0x18 is field 3 as a varint, and
// 1234 = 9 * 128 + 82 gives 0xD2 0x09. 0x2A is field 5 with a length, here 12: six bytes for the
// key "type" and six for the value "ping".
TEST(LarkFrame, PingEncodesToTheFixedBytes) {
  EXPECT_EQ(encode_frame(build_ping_frame(1234)), bytes({0x18, 0xD2, 0x09, 0x2A, 0x0C, 0x0A, 0x04, 't', 'y',
                                                         'p', 'e', 0x12, 0x04, 'p', 'i', 'n', 'g'}));
  // A service of 0 is not written at all, so the frame starts directly with its header.
  EXPECT_EQ(encode_frame(build_ping_frame(0)),
            bytes({0x2A, 0x0C, 0x0A, 0x04, 't', 'y', 'p', 'e', 0x12, 0x04, 'p', 'i', 'n', 'g'}));
}

// A negative int32 is sign-extended to 64 bits before it is written as a varint. At seven bits a
// byte that takes ten bytes: nine of 0xFF and a last 0x01.
TEST(LarkFrame, NegativeServiceTakesTenBytesAndRoundTrips) {
  PbFrame frame;
  frame.service = -1;
  const auto wire = encode_frame(frame);
  EXPECT_EQ(wire, bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  auto back = decode_frame(wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->service, -1);
}

TEST(LarkFrame, FullFrameRoundTripsInFieldOrder) {
  PbFrame frame;
  frame.seq_id = 7;
  frame.log_id = 300;
  frame.service = 42;
  frame.method = 1;
  // The middle header has an empty key. On the wire it is 12 bytes long: 0x12, the length 0x0A and
  // the ten letters of "only-value", which is the sequence searched for at the end.
  frame.headers = {{"type", "event"}, {"", "only-value"}, {"sum", "1"}};
  frame.payload_encoding = "json";
  frame.payload_type = "x";
  // The explicit length 9 keeps the zero byte and the 0xFF after the seven JSON characters. The
  // payload is raw bytes, so 0xFF must pass here although the table below refuses it in a string
  // field.
  frame.payload = std::string("{\"a\":1}\0\xff", 9);
  frame.log_id_new = "trace";
  const auto wire = encode_frame(frame);
  auto back = decode_frame(wire);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, frame);
  EXPECT_EQ(encode_frame(*back), wire);
  // The header without a key is written without its key field.
  EXPECT_NE(wire.find(bytes({0x2A, 0x0C, 0x12, 0x0A})), std::string::npos);
}

// The acknowledgement keeps message_id, type and trace_id headers in their order of arrival,
// repeats included, and drops the others, such as sum and seq. It then appends biz_rt and puts its
// own payload in place of the frame's.
TEST(LarkFrame, AckCopiesTheNamedHeadersAndIds) {
  PbFrame frame;
  frame.seq_id = 9;
  frame.log_id = 10;
  frame.service = 3;
  frame.method = 1;
  frame.log_id_new = "L";
  frame.headers = {{"message_id", "m1"}, {"sum", "2"}, {"type", "event"}, {"message_id", "m2"},
                   {"trace_id", "t"},    {"seq", "0"}, {"other", "x"}};
  frame.payload = "ignored";
  const auto ack = build_ack_frame(frame);
  EXPECT_EQ(ack.seq_id, 9U);
  EXPECT_EQ(ack.log_id, 10U);
  EXPECT_EQ(ack.service, 3);
  EXPECT_EQ(ack.method, 1);
  EXPECT_EQ(ack.log_id_new, "L");
  EXPECT_EQ(ack.payload, R"({"code":200})");
  const std::vector<PbHeader> want = {
      {"message_id", "m1"}, {"type", "event"}, {"message_id", "m2"}, {"trace_id", "t"}, {"biz_rt", "0"}};
  EXPECT_EQ(ack.headers, want);
  // With no headers to copy, biz_rt is still added.
  EXPECT_EQ(build_ack_frame(PbFrame{}).headers, (std::vector<PbHeader>{{"biz_rt", "0"}}));
}

struct DecodeCase {
  const char* name;
  std::string wire;
  bool ok;
};

TEST(LarkFrame, DecodeTable) {
  // Tags 0x50 to 0x55 are all field 10, which the frame does not know, in the different wire
  // types. Each has to be skipped by its own length rule or the bytes after it would be misread.
  // 0x0E is field 1 with the undefined wire type 6. A known field in the wrong wire type is an
  // error and is not skipped: 0x0A is field 1 with a length, 0x28 is field 5 as a varint.
  const std::vector<DecodeCase> cases = {
      {"empty", "", true},
      {"unknown varint field", bytes({0x50, 0x05}), true},
      {"unknown fixed64", bytes({0x51, 1, 2, 3, 4, 5, 6, 7, 8}), true},
      {"unknown fixed32", bytes({0x55, 1, 2, 3, 4}), true},
      {"unknown delimited", bytes({0x52, 0x02, 'a', 'b'}), true},
      {"unknown group", bytes({0x53, 0x08, 0x01, 0x54}), true},
      {"repeated scalar last wins", bytes({0x08, 0x01, 0x08, 0x02}), true},
      {"truncated varint", bytes({0x08, 0x80}), false},
      {"overlong varint", bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       false},
      {"field zero", bytes({0x00, 0x01}), false},
      {"wire type 6", bytes({0x0E}), false},
      {"seq_id as delimited", bytes({0x0A, 0x00}), false},
      {"headers as varint", bytes({0x28, 0x01}), false},
      {"length past the end", bytes({0x42, 0x05, 'a'}), false},
      {"header field past its end", bytes({0x2A, 0x02, 0x0A, 0x05}), false},
      {"string not utf-8", bytes({0x32, 0x01, 0xFF}), false},
      {"header value not utf-8", bytes({0x2A, 0x03, 0x12, 0x01, 0xC3}), false},
      {"stray end group", bytes({0x54}), false},
      {"unclosed group", bytes({0x53, 0x08, 0x01}), false},
  };
  for (const auto& c : cases) {
    auto got = decode_frame(c.wire);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
  }
  // The later of two values for field 1 replaces the earlier, so 1 and then 2 reads as 2.
  auto last = decode_frame(bytes({0x08, 0x01, 0x08, 0x02}));
  EXPECT_EQ(last->seq_id, 2U);
  // 0xC3 opens a two-byte UTF-8 character that never ends. The error has to name the field that
  // failed, also inside a nested header.
  auto header_error = decode_frame(bytes({0x2A, 0x03, 0x12, 0x01, 0xC3}));
  EXPECT_NE(header_error.error().message.find("PbHeader.value"), std::string::npos);
}

TEST(LarkFrame, GroupsNestedTooDeepAreRefused) {
  // Starts and ends are balanced, so the nesting depth alone decides: 100 levels are read and 101
  // are refused.
  auto nested = [](int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) out.push_back(0x53);  // field 10, start group
    for (int i = 0; i < depth; ++i) out.push_back(0x54);
    return out;
  };
  EXPECT_TRUE(decode_frame(nested(100)).has_value());
  EXPECT_FALSE(decode_frame(nested(101)).has_value());
  // A hostile run of starts is refused without deep recursion or a crash.
  EXPECT_FALSE(decode_frame(std::string(100000, '\x53')).has_value());
}

TEST(LarkFrame, HostileLengthsAllocateNothing) {
  // A payload length of 2^63 and of 4 GiB over a three-byte input.
  EXPECT_FALSE(
      decode_frame(bytes({0x42, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})).has_value());
  // In the second length the fifth byte, 0x10, adds 16 shifted left by 28 bits, which is 2^32.
  // Both lengths go far beyond the bytes that follow, so both frames must be refused.
  EXPECT_FALSE(decode_frame(bytes({0x42, 0x80, 0x80, 0x80, 0x80, 0x10, 'x'})).has_value());
}

using Steady = std::chrono::steady_clock;

// push takes the message's key, the number of pieces, this piece's index, its data and the time.
// The outer result says whether the piece was accepted; the inner optional holds the joined
// payload once the last gap is filled. Hence one star for "still waiting" and two for the text.
TEST(LarkFragmentCache, JoinsInIndexOrderAndReplacesRepeats) {
  FragmentCache cache;
  const auto t = Steady::time_point{};
  EXPECT_EQ(*cache.push("m", 3, 2, "C", t), std::nullopt);
  EXPECT_EQ(*cache.push("m", 3, 0, "x", t), std::nullopt);
  EXPECT_EQ(*cache.push("m", 3, 0, "A", t), std::nullopt);        // replaces
  EXPECT_EQ(*cache.push("m", 2, 5, "ignored", t), std::nullopt);  // past the count: dropped
  // The first piece fixed the count at 3. This push claims 2, yet fills index 1 of the three slots
  // and completes A, B, C.
  EXPECT_EQ(**cache.push("m", 2, 1, "B", t), "ABC");              // a later sum is ignored
  // A completed message leaves the cache at once.
  EXPECT_EQ(cache.size(), 0U);
}

TEST(LarkFragmentCache, EdgeCounts) {
  FragmentCache cache;
  const auto t = Steady::time_point{};
  EXPECT_EQ(**cache.push("one", 1, 0, "data", t), "data");
  // A count of zero is complete as soon as it arrives, with an empty payload; the data handed in
  // is not part of it.
  EXPECT_EQ(**cache.push("zero", 0, 0, "data", t), "");
  // Index 2 lies past a count of 2, so the data is dropped, but the entry for its key stays, as
  // the size of 1 shows.
  EXPECT_EQ(*cache.push("past", 2, 2, "data", t), std::nullopt);
  EXPECT_EQ(cache.size(), 1U);
  // Absurd counts and sizes are refused, not allocated.
  EXPECT_FALSE(cache.push("absurd", 4'000'000'000ULL, 0, "x", t).has_value());
  EXPECT_FALSE(cache.push("absurd2", ~0ULL, 0, "x", t).has_value());
  const std::string mb(std::size_t{1} << 20, 'x');
  bool refused = false;
  // With 1000 pieces announced the message cannot complete in this loop, so only a limit on the
  // bytes held can end it. That limit must be hit within 40 pieces of 1 MiB.
  for (std::uint64_t i = 0; i < 40 && !refused; ++i) refused = !cache.push("big", 1000, i, mb, t).has_value();
  EXPECT_TRUE(refused);
  // At most kMaxPending payloads wait: the oldest gives way.
  for (std::size_t i = 0; i < FragmentCache::kMaxPending + 10; ++i)
    cache.push("p" + std::to_string(i), 2, 0, "x", t + std::chrono::seconds(i));
  EXPECT_EQ(cache.size(), FragmentCache::kMaxPending);
}

TEST(LarkFragmentCache, ExpiryAtTheMaximumAge) {
  FragmentCache cache;
  const auto t0 = Steady::time_point{} + std::chrono::hours(1);
  cache.push("old", 2, 0, "a", t0);
  cache.push("young", 2, 0, "a", t0 + std::chrono::milliseconds(100));
  // At this moment "old" is exactly 300 s old and goes, so the limit itself counts as expired.
  // "young" is 299.9 s old and stays.
  cache.purge_expired(std::chrono::seconds(300), t0 + std::chrono::seconds(300));
  EXPECT_EQ(cache.size(), 1U);
  // The second piece is stamped earlier than the first one, and the two are still joined.
  EXPECT_EQ(**cache.push("young", 2, 1, "b", t0), "ab");
}

// All four settings are required: a pong without ReconnectNonce is refused whole. The ping
// interval must not be negative, while a ReconnectCount of -1 is accepted, and unknown keys are
// ignored.
TEST(LarkPong, ConfigTable) {
  EXPECT_EQ(
      parse_pong_config(R"({"PingInterval":30,"ReconnectCount":-1,"ReconnectInterval":5,"ReconnectNonce":2})")
          ->ping_interval,
      30U);
  EXPECT_FALSE(parse_pong_config(R"({"PingInterval":30,"ReconnectCount":1,"ReconnectInterval":5})"));
  EXPECT_FALSE(parse_pong_config(
      R"({"PingInterval":-3,"ReconnectCount":1,"ReconnectInterval":5,"ReconnectNonce":2})"));
  EXPECT_FALSE(parse_pong_config("not json"));
  EXPECT_TRUE(parse_pong_config(
      R"({"PingInterval":1,"ReconnectCount":1,"ReconnectInterval":5,"ReconnectNonce":2,"Extra":true})"));
}

// 0 stands for "no usable id". A value that does not parse is passed over for a later one, so abc
// and then 7 gives 7. Only the first question mark starts the query, so in a=1?service_id=5 the
// rest is part of a's value. A number beyond 32 bits gives 0 and is not cut down.
TEST(LarkEndpoint, ServiceIdTable) {
  const std::vector<std::pair<const char*, std::int32_t>> cases = {
      {"wss://h/ws?device_id=1&service_id=42", 42},
      {"wss://h/ws?service_id=abc&service_id=7", 7},
      {"wss://h/ws?service_id=-3", -3},
      {"wss://h/ws?service_id=+5", 5},
      {"wss://h/ws?service_id=+-5", 0},
      {"wss://h/ws?service_id=%2042", 0},
      {"wss://h/ws?a=1?service_id=5", 0},
      {"wss://h/ws", 0},
      {"wss://h/ws?service_id=99999999999", 0},
      {"wss://h/ws?service_id", 0},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(extract_service_id(url), want) << url;
}

TEST(LarkCard, JsonByteForByte) {
  EXPECT_EQ(build_interactive_card("", std::nullopt), R"({"elements":[{"content":"","tag":"markdown"}]})");
  // Rows without buttons add no action element, so the card equals one built without rows.
  EXPECT_EQ(build_interactive_card("hi", ButtonRows{{}, {}}),
            R"({"elements":[{"content":"hi","tag":"markdown"}]})");
  // The two rows end up in a single action element, with their buttons one after the other.
  ButtonRows rows = {
      {ActionButton{"Yes", "system.confirm", std::map<std::string, std::string>{{"callId", "c1"}}}},
      {ActionButton{"Neu \"1\"", "session.new", std::nullopt}}};
  EXPECT_EQ(
      build_interactive_card("héllo", rows),
      R"({"elements":[{"content":"héllo","tag":"markdown"},{"actions":[)"
      R"({"tag":"button","text":{"content":"Yes","tag":"plain_text"},"type":"primary","value":{"action":"chat:system.confirm:callId=c1"}},)"
      R"({"tag":"button","text":{"content":"Neu \"1\"","tag":"plain_text"},"type":"primary","value":{"action":"system:session.new"}}],"tag":"action"}]})");
}

// The category is derived from the action's name: system.confirm is written under chat,
// session.new and the undotted help under system. Empty parameters leave no trailing colon, and
// parameters come out in key order because the map is sorted.
TEST(ButtonValueFormat, WritesByCategory) {
  using Params = std::map<std::string, std::string>;
  EXPECT_EQ(encode_button_value("system.confirm", Params{{"callId", "c1"}}), "chat:system.confirm:callId=c1");
  EXPECT_EQ(encode_button_value("session.new", std::nullopt), "system:session.new");
  EXPECT_EQ(encode_button_value("pairing.check", std::nullopt), "platform:pairing.check");
  EXPECT_EQ(encode_button_value("action.copy", Params{}), "chat:action.copy");
  EXPECT_EQ(encode_button_value("help", std::nullopt), "system:help");
  EXPECT_EQ(encode_button_value("chat.x", Params{{"a", "1"}, {"b", "2"}}), "chat:chat.x:a=1,b=2");
}

// Only the first two colons separate, so k=a:b keeps its colon. A pair splits at its first equals
// sign, a piece without one is skipped, and a repeated key takes the last value. If no pair is
// left the parameters are absent, not an empty map.
TEST(ButtonValueFormat, ReadTable) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    const char* text;
    std::optional<ButtonValue> want;
  };
  const std::vector<Case> cases = {
      {"chat:a:b=1,c,d=2=3", ButtonValue{ActionCategory::Chat, "a", Params{{"b", "1"}, {"d", "2=3"}}}},
      {"chat:a:", ButtonValue{ActionCategory::Chat, "a", std::nullopt}},
      {"chat:a:x", ButtonValue{ActionCategory::Chat, "a", std::nullopt}},
      {"system:", ButtonValue{ActionCategory::System, "", std::nullopt}},
      {"platform:pairing.check", ButtonValue{ActionCategory::Platform, "pairing.check", std::nullopt}},
      {"chat:x:a=1,b,c=x=y,a=2", ButtonValue{ActionCategory::Chat, "x", Params{{"a", "2"}, {"c", "x=y"}}}},
      {"chat:x:k=a:b", ButtonValue{ActionCategory::Chat, "x", Params{{"k", "a:b"}}}},
      {"custom:x", std::nullopt},
      {"nocolon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_button_value(c.text), c.want) << c.text;
  // Round trip.
  const Params params{{"callId", "c9"}, {"value", "allow"}};
  // The category read back is Chat although the action starts with "system", because the prefix
  // that was written decides.
  EXPECT_EQ(parse_button_value(encode_button_value("system.confirm", params)),
            (ButtonValue{ActionCategory::Chat, "system.confirm", params}));
}

TEST(LarkContent, ExtractTable) {
  // With a list of mentions, each occurrence of a mention's key is cut out and the ends are
  // trimmed, so "K1 /new" becomes a command. Without a list the text keeps its spaces, as " hello
  // " shows.
  std::vector<Mention> one = {{"K1"}};
  auto [t1, k1, a1] = extract_message_content("text", R"({"text":"K1 /new"})", one);
  EXPECT_EQ(t1, "/new");
  EXPECT_EQ(k1, MessageContentType::Command);
  EXPECT_EQ(std::get<0>(extract_message_content("text", R"({"text":"K1 hi K1"})", one)), "hi");
  EXPECT_EQ(std::get<0>(extract_message_content("text", R"({"text":" hello "})", std::nullopt)), " hello ");
  EXPECT_EQ(std::get<1>(extract_message_content("text", R"({"text":"/help"})", std::nullopt)),
            MessageContentType::Command);
  EXPECT_EQ(std::get<1>(extract_message_content("text", R"({"text":""})", std::nullopt)),
            MessageContentType::Text);
  EXPECT_EQ(std::get<0>(extract_message_content("text", "not json", std::nullopt)), "");
  auto [t2, k2, a2] = extract_message_content("xyz", "{}", std::nullopt);
  EXPECT_EQ(t2, "[Unsupported message type: xyz]");
  EXPECT_FALSE(a2.has_value());
  auto [t3, k3, a3] = extract_message_content("image", R"({"image_key":"img"})", std::nullopt);
  EXPECT_EQ(k3, MessageContentType::Image);
  ASSERT_TRUE(a3 && a3->size() == 1);
  EXPECT_EQ((*a3)[0].file_id, "img");
  EXPECT_EQ((*a3)[0].mime_type, "image/jpeg");
  auto [t4, k4, a4] = extract_message_content("file", R"({"file_key":"f"})", std::nullopt);
  EXPECT_EQ((*a4)[0].file_name, std::nullopt);
  EXPECT_EQ((*a4)[0].mime_type, std::nullopt);
  // Content that cannot be parsed still yields an attachment, with an empty file id and the type
  // given to audio.
  auto [t5, k5, a5] = extract_message_content("audio", "broken", std::nullopt);
  EXPECT_EQ((*a5)[0].file_id, "");
  EXPECT_EQ((*a5)[0].mime_type, "audio/opus");
}

}  // namespace
}  // namespace mirbex::channel::plugins::lark
