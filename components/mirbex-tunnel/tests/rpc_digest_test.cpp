// The request digest: canonical parameters written straight into SHA-256.

#include <gtest/gtest.h>

#include <string>

#include "mirbex/common/digest.hpp"
#include "mirbex/tunnel/rpc/idempotency.hpp"
#include "rpc_fixtures.hpp"

namespace mirbex::tunnel::rpc {
namespace {

using testing::device_n;

// Pins the digest in two ways: against SHA-256 over bytes assembled by hand, and by comparing
// pairs of requests. Both kinds of test go through a helper that parses a complete envelope first,
// so the digest covers the members as the reader delivers them, not the raw text. An envelope that
// does not parse records a test failure and yields a value-initialised digest; two such digests
// would compare equal, so the recorded failure is what keeps a mistyped case from passing.
Digest digest_of(std::string_view envelope, const DeviceId& device = device_n(1)) {
  auto r = parse_envelope(envelope);
  EXPECT_TRUE(r) << envelope;
  if (!r) return {};
  return idempotency::request_digest(device, r->method, r->params.members());
}

std::string send_req(std::string_view p) {
  return R"({"t":"req","id":1,"m":"session.send","p":)" + std::string(p) + "}";
}

TEST(RpcDigest, MatchesTheCanonicalBytes) {
  const DeviceId d = device_n(7);
  std::string bytes = "mirbex-tunnel/idempotency/v1";
  bytes.append(reinterpret_cast<const char*>(d.bytes().data()), 32);
  // The length of the method name as eight bytes, highest first: 0x0c is 12 for "session.send".
  // The explicit count is needed because the literal starts with a NUL, where a plain C string
  // would end.
  bytes.append(std::string("\0\0\0\0\0\0\0\x0c", 8));
  bytes.append("session.send");
  // Members are sorted by name and a comma follows the last element too, so these bytes are not
  // valid JSON. The request below sends "text" first.
  bytes.append(R"({"n":[1,2.5,],"session_id":"s1","text":"hi",})");
  const std::string expected = common::sha256(bytes);
  const Digest got = digest_of(send_req(R"({"text":"hi","session_id":"s1","n":[1,2.5]})"), d);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), 32), expected);
}

TEST(RpcDigest, SameAndDifferentRequests) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // An integer and a float stay distinct (1 against 1.0), while two spellings of one float, or of
  // one character, come out the same.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2})", R"({ "b" : 2 , "a" : 1 })", true},
      {R"({"B":1,"a":2})", R"({"a":2,"B":1})", true},
      {R"({"s":"\u0041"})", R"({"s":"A"})", true},
      {R"({"n":1})", R"({"n":1.0})", false},
      {R"({"n":1.0})", R"({"n":1.00})", true},
      {R"({"e":{},"f":[]})", R"({"f":[],"e":{}})", true},
      {R"({"e":{}})", R"({"e":[]})", false},
      {R"({"x":"/\u007f"})",
       R"({"x":"\/)"
       "\x7f"
       R"("})",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digest_of(send_req(c.a)) == digest_of(send_req(c.b)), c.same) << c.a << " vs " << c.b;
  }
  // A request without "p" counts as one with empty parameters.
  EXPECT_EQ(digest_of(R"({"t":"req","id":1,"m":"session.send"})"), digest_of(send_req("{}")));
  EXPECT_NE(digest_of(R"({"t":"req","id":1,"m":"session.stop","p":{}})"), digest_of(send_req("{}")));
  EXPECT_NE(digest_of(send_req("{}"), device_n(2)), digest_of(send_req("{}"), device_n(3)));
}

TEST(RpcDigest, FloatsAndEmptyContainersAsWritten) {
  const DeviceId d = device_n(1);
  auto canonical = [&](std::string_view p) {
    std::string bytes = "mirbex-tunnel/idempotency/v1";
    bytes.append(reinterpret_cast<const char*>(d.bytes().data()), 32);
    bytes.append(std::string("\0\0\0\0\0\0\0\x0c", 8));
    bytes.append("session.send");
    bytes.append(p);
    return common::sha256(bytes);
  };
  auto hashed = [&](std::string_view p) {
    const Digest g = digest_of(send_req(p), d);
    return std::string(reinterpret_cast<const char*>(g.data()), 32);
  };
  EXPECT_EQ(hashed(R"({"a":1e16,"b":0.00001,"c":1.5e-7,"d":-0.0,"e":{},"f":[]})"),
            canonical(R"({"a":1e16,"b":0.00001,"c":1.5e-7,"d":-0.0,"e":{},"f":[],})"));
  // The switch to an exponent lies between 0.00001, kept as written above, and 0.000001, which
  // becomes 1e-6.
  EXPECT_EQ(hashed(R"({"a":1000000000000000.0,"b":0.000001,"s":"a\nb\u0001"})"),
            canonical(R"({"a":1000000000000000.0,"b":1e-6,"s":"a\nb\u0001",})"));
}

TEST(RpcDigest, NoIdempotencyKeepsNothing) {
  NoIdempotency store;
  EXPECT_FALSE(store.hold(ClaimKey{}, ClaimId{1}));
  EXPECT_EQ(StoredOutcome::for_error(ErrorCode::NotFound).kind, StoredOutcome::Kind::Error);
  EXPECT_EQ(StoredOutcome::for_error(ErrorCode::Busy).kind, StoredOutcome::Kind::Abandon);
}

}  // namespace
}  // namespace mirbex::tunnel::rpc
