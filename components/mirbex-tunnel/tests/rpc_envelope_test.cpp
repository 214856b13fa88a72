// Requests read strictly, answers and event frames written byte for byte.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/tunnel/rpc/envelope.hpp"

namespace mirbex::tunnel::rpc {
namespace {

// What reading an envelope gave: "no request", "invalid N" or "ok N".
std::string verdict(std::string_view text) {
  // The order of the tests matters: the id of an error is read only after not_request() has been
  // ruled out, because a text that is no request has no id to report.
  auto r = parse_envelope(text);
  if (r) return "ok " + std::to_string(r->id);
  if (r.error().not_request()) return "no request";
  return "invalid " + std::to_string(*r.error().id);
}

// A request whose parameters nest `levels` deep, the top-level object being
// the first level and "p" the second.
std::string nested(int levels) {
  // The outer object and "p" are two of the levels and arrays make up the rest: 127 levels mean
  // 125 arrays. The argument must be at least 2, since a negative difference would turn into a
  // huge length.
  const auto arrays = static_cast<std::size_t>(levels - 2);
  return R"({"t":"req","id":3,"m":"x","p":{"a":)" + std::string(arrays, '[') + std::string(arrays, ']') +
         "}}";
}

// What decides between the two kinds of failure is whether the id can be relied on. With a
// readable id the fault can be answered under it; without one there is no request to answer.
TEST(RpcEnvelope, VerdictsOfEnvelopes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A repeated "t" or "id" makes the text no request, while a repeated "m" or "p" still leaves the
  // id usable. Ids run from 0 to 4294967295 and must be written as integers, so 7.0 fails. A key
  // is 22 characters of unpadded URL-safe base64: 132 bits for 16 bytes, so the last four bits
  // must be zero, which "A" satisfies and "B" does not.
  const std::vector<Case> cases = {
      {"", "no request"},
      {"\xff\xfe{}", "no request"},
      {"\xEF\xBB\xBF{\"t\":\"req\",\"id\":1,\"m\":\"a.b\"}", "no request"},
      {R"({"t":"req","id":7})", "invalid 7"},
      {R"({"t":"req","id":7.0,"m":"a.b"})", "no request"},
      {R"({"t":"req","id":-1,"m":"a.b"})", "no request"},
      {R"({"t":"req","id":4294967296,"m":"a.b"})", "no request"},
      {R"({"t":"req","id":"7","m":"a.b"})", "no request"},
      {R"({"t":"req","id":0,"m":"a.b"})", "ok 0"},
      {R"({"t":"req","id":4294967295,"m":"a.b"})", "ok 4294967295"},
      {R"({"t":"res","id":1,"m":"a.b"})", "no request"},
      {R"({"id":1,"m":"a.b"})", "no request"},
      {R"({"t":"req","t":"req","id":1,"m":"a.b"})", "no request"},
      {R"({"t":"req","id":1,"id":1,"m":"a.b"})", "no request"},
      {R"({"t":"req","id":2,"m":"a.b","m":"a.b"})", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","p":{},"p":{}})", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","p":{"a":1,"a":1}})", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","p":{"x":{"t":1,"t":2}}})", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","p":null})", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","p":[]})", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","p":{}})", "ok 2"},
      {R"({"t":"req","id":2,"m":"a.b","x":1})", "invalid 2"},
      {R"({"t":"req","id":2,"m":5})", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","idem":"AAAAAAAAAAAAAAAAAAAAAA"})", "ok 2"},
      {R"({"t":"req","id":2,"m":"a.b","idem":"AAAAAAAAAAAAAAAAAAAAA"})", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","idem":"AAAAAAAAAAAAAAAAAAAAAAA"})", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","idem":"AAAAAAAAAAAAAAAAAAAA=="})", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","idem":"AAAAAAAAAAAAAAAAAAAA+A"})", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","idem":"AAAAAAAAAAAAAAAAAAAA/A"})", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","idem":"AAAAAAAAAAAAAAAAAAAAAB"})", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","idem":5})", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","p":{"s":"\ud800"}})", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","p":{"s":"\ud83d\ude00"}})", "ok 2"},
      {R"({"t":"req","id":2,"m":"a.b","p":{"s":"\udc00\ud800"}})", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","p":{"s":"\u0000"}})", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","p":{"\u0000":1}})", "invalid 2"},
      // Numbers beyond a double's range hide neither the id nor the rest.
      {R"({"t":"req","id":2,"m":"a.b","p":{"n":1e400}})", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","p":{"n":[-1E+309]}})", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","p":{"n":)" + std::string(5000, '9') + "}}", "invalid 2"},
      {R"({"t":"req","id":2,"m":"a.b","p":{"n":1e-400}})", "ok 2"},
      {R"({"t":"req","id":1e400,"m":"a.b"})", "no request"},
      {"{\"t\":\"req\",\"id\":2,\"m\":\"a.b\"} \t\r\n", "ok 2"},
      {R"({"t":"req","id":2,"m":"a.b"}x)", "no request"},
      {R"([1])", "no request"},
      {"  {\"t\":\"req\",\"id\":9,\"m\":\"a.b\"}", "ok 9"},
      {nested(127), "ok 3"},
      {nested(128), "no request"},
  };
  // The failing text is cut at 120 characters because one case carries 5000 digits.
  for (const auto& c : cases) EXPECT_EQ(verdict(c.text), c.expected) << c.text.substr(0, 120);
}

TEST(RpcEnvelope, RequestCarriesMethodKeyAndParameters) {
  // The members come in an unusual order here, since nothing may depend on "t" or "id" being
  // first.
  auto r = parse_envelope(
      R"({"p":{"b":[1,2.5],"a":"x"},"idem":"AAAAAAAAAAAAAAAAAAAAAA","m":"session.send","id":5,"t":"req"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "session.send");
  EXPECT_EQ(r->idem, "AAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_EQ(r->params.members().size(), 2u);
  EXPECT_EQ(r->params.peek("a")->get<std::string>(), "x");
  // The 2.5 must still be a float after reading, because the digest tells integers and floats
  // apart.
  EXPECT_TRUE(r->params.peek("b")->at(1).is_number_float());
  auto absent = parse_envelope(R"({"t":"req","id":1,"m":"a.b"})");
  ASSERT_TRUE(absent);
  // A missing "p" reads as empty parameters, so methods need no separate case for it.
  EXPECT_TRUE(absent->params.empty());
}

TEST(RpcEnvelope, LoneSurrogatesBecomeTheReplacementEscape) {
  // No value means there was nothing to replace: a proper pair is left alone.
  EXPECT_EQ(strict::without_lone_surrogates(R"({"a":"\ud83d\ude00"})"), std::nullopt);
  // Each half is alone here, because a low surrogate in front of a high one does not form a pair.
  // The replacement escape is also six characters, so the text keeps its length.
  EXPECT_EQ(strict::without_lone_surrogates(R"({"a":"x\udc00\ud800y"})"), R"({"a":"x\uFFFD\uFFFDy"})");
  // An escaped backslash before "u" is no escape; outside strings nothing counts.
  EXPECT_EQ(strict::without_lone_surrogates(R"({"a":"\\ud800"})"), std::nullopt);
  // The object is still delivered, with a mark. That lets a caller refuse the content and yet use
  // the other members, such as the id.
  auto read = strict::read_object(R"({"a":"\ud800"})");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->marked);
  EXPECT_EQ(read->members.at("a").get<std::string>(), "\xEF\xBF\xBD");
  auto repeated = strict::read_object(R"({"a":1,"a":2})");
  ASSERT_TRUE(repeated);
  EXPECT_TRUE(repeated->marked);
  // Of two members with the same name the first value is kept.
  EXPECT_EQ(repeated->members.at("a"), 1);
}

TEST(RpcEnvelope, AnswersByteForByte) {
  // Names are sorted at each level, so the result's "b" and "a" change places.
  EXPECT_EQ(response_ok(5, Json::parse(R"({"b":1,"a":[true,null]})")),
            R"({"id":5,"ok":true,"r":{"a":[true,null],"b":1},"t":"res"})");
  EXPECT_EQ(
      response_err(5, RpcError::with_retry(ErrorCode::Busy, 2000)),
      R"({"e":{"code":"busy","msg":"a turn is already running","retry_ms":2000},"id":5,"ok":false,"t":"res"})");
  // The retry time is dropped for a code that has no use for one: not_found stays the same after
  // two seconds.
  EXPECT_EQ(response_err(5, RpcError::with_retry(ErrorCode::NotFound, 2000)),
            R"({"e":{"code":"not_found","msg":"no such object"},"id":5,"ok":false,"t":"res"})");
  EXPECT_EQ(
      response_err(1, RpcError::with_retry(ErrorCode::TooManyRequests, 50)),
      R"({"e":{"code":"too_many_requests","msg":"too many requests","retry_ms":50},"id":1,"ok":false,"t":"res"})");
  // Without a reference the text shows eight zeros. The raw string needs the delimiter x because
  // the message itself contains a parenthesis followed by a quote, which would end a plain one.
  EXPECT_EQ(
      response_err(0, RpcError(ErrorCode::Internal)),
      R"x({"e":{"code":"internal","msg":"internal error (ref 00000000)"},"id":0,"ok":false,"t":"res"})x");
  RpcError e(ErrorCode::Internal);
  const unsigned char bytes[4] = {0x0a, 0x0b, 0x0c, 0x0d};
  std::uint32_t ref = 0;
  // The bytes are copied in rather than written as a number, so the expected text follows their
  // order in memory on a machine of either byte order.
  std::memcpy(&ref, bytes, 4);
  e.reference = ref;
  EXPECT_EQ(e.message(), "internal error (ref 0a0b0c0d)");
}

TEST(RpcEnvelope, FifteenCodesWithTheirTexts) {
  // The rows must stand in the order of the enum, since the loop turns each row's index into a
  // code.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"bad_request", "the request is not valid"},
      {"unknown_method", "no such method"},
      {"unsupported", "not available in the selected interface version"},
      {"not_allowed", "not allowed in this state"},
      {"too_many_requests", "too many requests"},
      {"idem_conflict", "the idempotency key was used for a different request"},
      {"in_progress", "the request is still being processed"},
      {"too_large", "the result is too large"},
      {"timeout", "the desktop took too long"},
      {"internal", "internal error"},
      {"not_found", "no such object"},
      {"busy", "a turn is already running"},
      {"already_handled", "already handled"},
      {"expired", "no longer valid"},
      {"unavailable", "not available for this object"},
  };
  // A code added without a row here fails at this line, before the loop compares any texts.
  ASSERT_EQ(texts.size(), kErrorCodeCount);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(as_str(code), texts[i].first);
    EXPECT_EQ(message_text(code), texts[i].second);
    EXPECT_EQ(parse_error_code(texts[i].first), code);
  }
  // Names are matched exactly, with no folding of case and no trimming.
  EXPECT_EQ(parse_error_code("Busy"), std::nullopt);
  EXPECT_EQ(parse_error_code("busy "), std::nullopt);
}

TEST(RpcEnvelope, InternalLogsReferenceAndCause) {
  common::testing::LogCapture log("mirbex_tunnel::rpc", spdlog::level::debug);
  const RpcError e = RpcError::internal("the disk is on fire");
  EXPECT_EQ(e.code, ErrorCode::Internal);
  ASSERT_TRUE(e.reference);
  // The reference is the link between the two sides: the log holds it together with the cause, and
  // the answer shows it alone.
  EXPECT_EQ(log.count("remote call failed reference=" + e.reference_text() + " cause=the disk is on fire"),
            1);
  EXPECT_EQ(e.message().find("fire"), std::string::npos);
}

TEST(RpcEnvelope, ParameterAccessors) {
  // Builds a fresh set each time, because an accessor takes the member out and a second read finds
  // it absent.
  auto make = [] {
    return Params(
        Members{{"s",
                 "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3"
                 "\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
                {"long", std::string(17, 'a')},
                {"empty", ""},
                {"n", nullptr},
                {"u", 42},
                {"neg", -1},
                {"f", 1.0},
                {"o", Json::object()}});
  };
  Params q = make();
  // The limit counts characters and not bytes: this text is 32 bytes long and still fits 16.
  EXPECT_TRUE(q.opt_string("s", 16).has_value());               // 16 two-byte characters
  EXPECT_FALSE(q.opt_string("long", 16).has_value());           // 17 characters
  EXPECT_FALSE(q.opt_string("empty", 16).has_value());          // empty
  EXPECT_FALSE(q.opt_string("n", 16).has_value());              // null
  EXPECT_EQ(q.opt_string("absent", 16).value(), std::nullopt);  // absent
  EXPECT_FALSE(q.opt_string("long", 16).value().has_value());   // taken already: absent
  // The upper bound itself is allowed.
  EXPECT_TRUE(q.u64("u", 42).has_value());
  EXPECT_FALSE(q.u64("neg", 100).has_value());
  // A float is refused even when its value is whole.
  EXPECT_FALSE(q.u64("f", 100).has_value());
  // A missing number is an error here, whereas a missing optional string is not.
  EXPECT_FALSE(q.u64("gone", 100).has_value());
  auto o = q.opt_object("o");
  ASSERT_TRUE(o && o->has_value());
  // The nested parameters share a count with their parent, which stays at 1 until the object below
  // is released. The object was empty, so releasing it leaves no leftover mark.
  EXPECT_EQ(q.shared()->open.load(), 1u);
  o->reset();
  EXPECT_EQ(q.shared()->open.load(), 0u);
  EXPECT_FALSE(q.shared()->leftover.load());
  Params r = make();
  // An empty text is accepted by opt_text, where opt_string refused the same member above.
  EXPECT_TRUE(r.opt_text("empty", 3).value().has_value());
  EXPECT_FALSE(r.opt_text("long", 16).has_value());
  // A number where a text is expected gives the same kind of refusal, with the member named.
  EXPECT_EQ(r.opt_one_of("u", {"a"}).error(), RpcError::bad_field("u"));
  // A refusal names the member: inside an object by its place, a long name
  // by its start.
  Params s(Members{{"o", Json::parse(R"({"x":""})")}, {std::string(300, 'k'), 1}});
  auto nested = s.opt_object("o");
  ASSERT_TRUE(nested && nested->has_value());
  EXPECT_EQ((*nested)->opt_string("x", 3).error(), RpcError::bad_field("o.x"));
  // Released before the next read from the parent, so the nested object is no longer open.
  nested->reset();
  // Of the 300 characters in the name, 128 are kept and three dots added, so a long name sent by
  // the phone cannot swell the answer.
  EXPECT_EQ(s.u64(std::string(300, 'k'), 0).error().field, std::string(128, 'k') + "...");
}

TEST(RpcEnvelope, NestedParamsLeftWithMembersMarkLeftover) {
  Params p(Members{{"o", Json::parse(R"({"x":1,"y":2})")}});
  {
    // The inner scope ends the object's life with "y" still untaken. Its destructor records that
    // in the state shared with the parent, so the unread member can be refused even after the
    // nested object is gone.
    auto o = p.opt_object("o");
    ASSERT_TRUE(o && o->has_value());
    EXPECT_TRUE((*o)->u64("x", 5).has_value());
  }
  EXPECT_TRUE(p.shared()->leftover.load());
  EXPECT_EQ(p.shared()->open.load(), 0u);
}

TEST(RpcEnvelope, EventFrames) {
  // The data is given as z before a to show that names are sorted in the frame as well.
  EventRecord ev{
      .seq = 4, .sub = 2, .kind = EventKind::MessageDelta, .data = Json::parse(R"({"z":1,"a":"t"})")};
  EXPECT_EQ(event_frame(ev), R"({"d":{"a":"t","z":1},"k":"message.delta","seq":4,"sub":2,"t":"ev"})");
  // The gap notice belongs to no single subscription, so it carries sub 0. The lines below show
  // that the rule holds both ways: a gap with a sub is refused, and so is another kind without
  // one.
  EventRecord gap{.seq = 9, .sub = 0, .kind = EventKind::TunnelGap, .data = Json::object()};
  EXPECT_EQ(event_frame(gap), R"({"d":{},"k":"tunnel.gap","seq":9,"sub":0,"t":"ev"})");
  gap.sub = 1;
  EXPECT_EQ(event_frame(gap), std::nullopt);
  ev.sub = 0;
  EXPECT_EQ(event_frame(ev), std::nullopt);
  ev.sub = 1;
  // Sequence numbers start at 1 and end at kMaxEventSeq; a number on either side gives no frame.
  ev.seq = 0;
  EXPECT_EQ(event_frame(ev), std::nullopt);
  ev.seq = kMaxEventSeq + 1;
  EXPECT_EQ(event_frame(ev), std::nullopt);
  // A frame of exactly 65536 bytes passes, one byte more does not.
  ev.seq = 1;
  ev.data = Json::object({{"a", ""}});
  // The size of the frame with an empty text is measured first. Each plain letter then adds one
  // byte, so the difference to the limit is exactly the length that fills it.
  const std::size_t base = event_frame(ev)->size();
  ev.data["a"] = std::string(kMaxEventFrame - base, 'x');
  EXPECT_EQ(event_frame(ev)->size(), kMaxEventFrame);
  ev.data["a"] = std::string(kMaxEventFrame - base + 1, 'x');
  EXPECT_EQ(event_frame(ev), std::nullopt);
}

}  // namespace
}  // namespace mirbex::tunnel::rpc
