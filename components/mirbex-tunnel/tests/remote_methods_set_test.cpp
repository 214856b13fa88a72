// The remote method set: its sixteen names with their specs, the second
// batch withheld until the workspaces were handed over, the id reader, the
// answer of every port failure and the list budget of page answers.

#include <gtest/gtest.h>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/tunnel/remote/push_policy.hpp"
#include "mirbex/tunnel/rpc/builtin.hpp"
#include "mirbex/tunnel/rpc/panics.hpp"
#include "remote_methods_fakes.hpp"

namespace mirbex::tunnel::remote {
namespace set_test {
namespace {

using testing::MethodsRig;
using testing::req;

// The list is built twice, without and with the second batch, and must have the same names, order
// and specs both times, so that whether the batch is offered does not show in the table.
TEST(RemoteMethodSet, SixteenMethodsInTheTablesOrderWithTheirSpecs) {
  for (bool with_batch2 : {false, true}) {
    std::optional<Batch2Deps> batch2;
    // An engaged optional is enough to have the batch offered. Its ports stay empty, which does no
    // harm as only spec() is called on the methods.
    if (with_batch2) batch2.emplace();
    auto list =
        methods(MethodDeps{std::make_shared<testing::FakeSessions>(),
                           std::make_shared<testing::FakeApprovals>(), testing::manual_streams(), batch2});
    ASSERT_EQ(list.size(), 16u);
    std::vector<std::string_view> names;
    for (const auto& m : list) {
      const auto got = m->spec();
      names.push_back(got.name);
      // The flags are compared with the spec found under the method's own name, so a method built
      // with another's spec fails on the list of names below, not here.
      const auto want = remote_spec(got.name);
      EXPECT_EQ(got.since, 1);
      EXPECT_EQ(got.idempotent, want.idempotent) << got.name;
      EXPECT_EQ(got.detached, want.detached) << got.name;
      EXPECT_EQ(got.writes, want.writes) << got.name;
    }
    const std::vector<std::string_view> first = {
        "session.list", "session.get",  "session.messages", "session.message", "approval.list",
        "session.send", "session.stop", "approval.decide",  "sub.open",        "sub.close"};
    // Offered or withheld, the second batch keeps the table's order.
    std::vector<std::string_view> want = first;
    want.insert(want.end(), {"assistant.list", "model.list", "workspace.list", "session.create", "file.list",
                             "file.read"});
    EXPECT_EQ(names, want);
    // The production table takes them after the tunnel's own five.
    auto table = rpc::production_table(std::make_shared<rpc::TunnelMethodDeps>(), list);
    // Withheld methods are found too: they are refused when called, not left out of the table.
    for (std::string_view name : want) EXPECT_NE(table->find(name), nullptr) << name;
    EXPECT_NE(table->find("tunnel.hello"), nullptr);
  }
}

TEST(RemoteMethodSet, WithoutTheWorkspacesTheSecondBatchIsUnknown) {
  MethodsRig rig;
  rig.sessions->sessions = {testing::session_n(1)};
  // The parameters are well formed, so the refusal can come only from the method being withheld.
  EXPECT_EQ(rig.result(req("file.read", R"({"session_id":"s1","path":"a"})")), "unknown_method");
  EXPECT_EQ(rig.last_outcome(), "refused:unknown_method");
  for (std::string_view name : {"assistant.list", "model.list", "workspace.list", "file.list"})
    EXPECT_EQ(rig.result(req(name)), "unknown_method") << name;
  // Still idempotent in the table: the key rule answers first.
  EXPECT_EQ(rig.result(req("session.create", R"({"assistant_id":"a"})")), "bad_request");
  // With a key the request gets past the key rule and reaches the withheld method, which refuses
  // it in its first step, before a claim is made.
  EXPECT_EQ(
      rig.result(testing::idem_req("session.create", "AAAAAAAAAAAAAAAAAAAAAA", R"({"assistant_id":"a"})")),
      "unknown_method");
  // Nothing of it reached a port or claimed the key; the first batch works.
  EXPECT_TRUE(rig.sessions->asked.lines().empty());
  // An empty log also means that the key of the refused create stays free for a later request.
  EXPECT_EQ(rig.store->log(), std::vector<std::string>{});
  // The first 12 characters are just {"session":{ and show that a session came back without
  // repeating its fields.
  EXPECT_EQ(rig.result(req("session.get", R"({"session_id":"s1"})")).substr(0, 12), R"({"session":{)");
}

using testing::NoCreate;
using testing::NoFiles;

// The batch's ports answer not_found here. That is what tells an offered method from a withheld
// one, whose answer would be unknown_method.
TEST(RemoteMethodSet, WithTheWorkspacesAllSixteenAreOffered) {
  Batch2Deps batch2;
  batch2.files = std::make_shared<NoFiles>();
  batch2.create = std::make_shared<NoCreate>();
  batch2.allowances = std::make_shared<rpc::DeviceAllowances>();
  MethodsRig rig(batch2);
  EXPECT_EQ(rig.result(req("file.read", R"({"session_id":"s1","path":"a"})")), "not_found");
  EXPECT_EQ(rig.result(testing::idem_req("session.create", "AAAAAAAAAAAAAAAAAAAAAA",
                                         R"({"assistant_id":"a","workspace_id":"w","model_id":"m"})")),
            "not_found");
  // A refused create must leave no hold behind, or the device's stream would stay stopped.
  EXPECT_EQ(rig.holds(), 0u);
  EXPECT_EQ(rig.result(req("session.list")), R"({"has_more":false,"items":[]})");
}

// A commit step with nothing left to do: it ends at once with success, for a claim whose answer is
// already complete.
CommitStep written() { co_return Done{}; }

// Creates "s-new" with the first turn "t-new" whenever a first message is sent.
class CreatesWithATurn final : public CreatePort {
 public:
  // The turn exists only if the request brought a text. Without one, message_id and turn_id stay
  // empty and no turn is there to watch. The commit handed in is not used.
  PortTask<CreateClaim> claim_create(CreateRequest request, rpc::Commit) override {
    CreateAnswer answer{testing::session_n(1), std::nullopt, std::nullopt};
    answer.session.id = "s-new";
    if (request.text) {
      answer.message_id = "m-new";
      answer.turn_id = "t-new";
    }
    // The claim carries the answer ready made next to the step that commits it, so the caller can
    // know the turn before the commit runs.
    co_return CreateClaim{"s-new", std::move(answer), written()};
  }
};

// Follows a turn from the request that starts it to the push planned at its end, once through
// session.send and once through session.create with a first text.
TEST(RemoteMethodSet, ATurnADeviceStartsIsWatchedForPushWhetherSentOrCreated) {
  Batch2Deps batch2;
  batch2.create = std::make_shared<CreatesWithATurn>();
  batch2.allowances = std::make_shared<rpc::DeviceAllowances>();
  MethodsRig rig(batch2);
  // The streams feed the driver their cell keeps, from the moment it is kept.
  EXPECT_EQ(rig.streams->push(), nullptr);
  // The driver is built on the streams' own record of initiators. Turns noted by the writing
  // methods are thereby known to it, and it can tell whose turn has ended.
  auto driver = PushDriver::make({.initiators = rig.streams->initiators()});
  // The cell is filled after the rig and its streams exist; the null before and the driver after
  // show that the streams look it up when asked, not once at the start.
  ASSERT_TRUE(rig.push->fulfil(driver));
  EXPECT_EQ(rig.streams->push(), driver);
  struct Case {
    std::string request;
    std::string session;
    std::string turn;
  };
  const std::vector<Case> cases = {
      {testing::idem_req("session.send", "AAAAAAAAAAAAAAAAAAAAAA", R"({"session_id":"s1","text":"hi"})"),
       "s1", "t-1"},
      {testing::idem_req("session.create", "BBBBBBBBBBBBBBBBBBBBBA",
                         R"({"assistant_id":"a","workspace_id":"w","model_id":"m","text":"hello"})"),
       "s-new", "t-new"},
  };
  // Both cases run on one rig, with the same driver and device, so the second turn is watched next
  // to the first.
  for (const auto& c : cases) {
    const std::string answer = rig.result(c.request);
    // Only the member is searched for, because the answer of a create holds more than that of a
    // send.
    EXPECT_NE(answer.find(R"("turn_id":")" + c.turn + "\""), std::string::npos) << answer;
    EXPECT_TRUE(driver->with_policy([&](PushPolicy& p) { return p.watches().contains(c.session); }))
        << c.session;
    EXPECT_TRUE(rig.streams->push_wants(c.session, 3)) << c.session;
    // Its end concerns the device that started it, away or not.
    auto planned = driver->with_policy([&](PushPolicy& p) {
      // The turn's end is given to the policy directly, in place of an event from the streams, and
      // what comes back is the planned push, if there is one.
      return p.observe(TurnEnded{c.session, c.turn, TurnOutcome::Ok, {}}, {});
    });
    ASSERT_TRUE(planned) << c.session;
    // The list must hold this one device. An empty optional would not compare equal to it.
    EXPECT_EQ(planned->devices, std::optional<std::vector<DeviceId>>({rig.device})) << c.session;
  }
}

// An id is a string of 1 to 120 printable ASCII characters without spaces: '!' and '~', the two
// ends of that range, pass, while a space, a tab, an accented letter and the 121st character are
// refused. So is a value of another JSON type.
TEST(RemoteMethodSet, IdParameters) {
  struct Case {
    std::string value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {R"("s1")", true},
      {"\"" + std::string(120, 'a') + "\"", true},
      {"\"" + std::string(121, 'a') + "\"", false},
      {R"("")", false},
      {R"("a b")", false},
      {R"("a\tb")", false},
      {R"("é")", false},
      {R"("~!")", true},
      {"null", false},
      {"7", false},
      {R"(["s1"])", false},
  };
  // The reader is called on hand-made members, without a dispatcher. Each value is itself parsed
  // as JSON first, so the \t in "a\tb" reaches the reader as a real tab.
  for (const auto& c : cases) {
    rpc::Members members;
    auto parsed = common::json::parse(c.value);
    ASSERT_TRUE(parsed.has_value()) << c.value;
    members.emplace("session_id", *parsed);
    rpc::Params params(std::move(members));
    auto got = id(params, "session_id");
    EXPECT_EQ(got.has_value(), c.accepted) << c.value;
    if (!got) {
      EXPECT_EQ(got.error().code, rpc::ErrorCode::BadRequest);
    }
    EXPECT_TRUE(params.empty()) << "the member is taken either way";
  }
  // An absent member is refused like a bad one; there is no default.
  rpc::Params none;
  EXPECT_FALSE(id(none, "session_id").has_value());
}

TEST(RemoteMethodSet, EveryPortFailureHasItsAnswerAuditRowAndLogLevel) {
  struct Case {
    PortError kind;
    std::string answer;  // the error object the phone reads
    std::string audit;
    bool logged;  // at error level, with the cause
  };
  // Busy and BusyRetry share code, text and audit row and differ only in retry_ms. Internal has no
  // fixed answer, since its message carries a reference. The value 42 lies outside the named kinds
  // and gets the answer of NotFound, with nothing logged.
  const std::vector<Case> cases = {
      {PortError::NotFound, R"({"code":"not_found","msg":"no such object"})", "refused:not_found", false},
      {PortError::BusyRetry, R"({"code":"busy","msg":"a turn is already running","retry_ms":2000})",
       "refused:busy", false},
      {PortError::Busy, R"({"code":"busy","msg":"a turn is already running"})", "refused:busy", false},
      {PortError::NotAllowed, R"({"code":"not_allowed","msg":"not allowed in this state"})",
       "refused:not_allowed", false},
      {PortError::AlreadyHandled, R"({"code":"already_handled","msg":"already handled"})",
       "refused:already_handled", false},
      {PortError::Expired, R"({"code":"expired","msg":"no longer valid"})", "refused:expired", false},
      {PortError::Unavailable, R"({"code":"unavailable","msg":"not available for this object"})",
       "refused:unavailable", false},
      {PortError::BadRequest, R"({"code":"bad_request","msg":"the request is not valid"})",
       "refused:bad_request", false},
      {PortError::Internal, "", "refused:internal", true},
      {static_cast<PortError>(42), R"({"code":"not_found","msg":"no such object"})", "refused:not_found",
       false},
  };
  for (const auto& c : cases) {
    // Each kind gets a fresh rig, so the last audit row and the counted log lines belong to this
    // call alone.
    MethodsRig rig;
    rig.sessions->fail = c.kind;
    // Captured from debug level up, so that the absence of an error line is not due to a filter.
    common::testing::LogCapture log("mirbex_tunnel::rpc", spdlog::level::debug);
    const std::string answer = rig.call(req("session.get", R"({"session_id":"s1"})"));
    auto parsed = common::json::parse(answer);
    ASSERT_TRUE(parsed.has_value()) << answer;
    const Json& e = (*parsed)["e"];
    // The phone sees only a general message with a reference; the cause goes to the log, as
    // checked below. The reference differs between calls, hence the comparison by prefix.
    if (c.kind == PortError::Internal) {
      EXPECT_EQ(e["code"], "internal");
      EXPECT_TRUE(e["msg"].get<std::string>().starts_with("internal error (ref ")) << answer;
    } else {
      EXPECT_EQ(common::json::to_text(e), c.answer) << static_cast<int>(c.kind);
    }
    EXPECT_EQ(rig.last_outcome(), c.audit);
    // The session is on the trail although the call failed, so the row tells which object the
    // refusal was about.
    EXPECT_EQ(rig.audit->kept().back().object.session_id, std::optional<std::string>("s1"));
    EXPECT_EQ(log.count("error remote call failed"), c.logged ? 1 : 0) << log.text();
    EXPECT_EQ(log.count("cause=a port failed"), c.logged ? 1 : 0) << log.text();
    // A refusal that is part of normal use must write no line at error level whatsoever, not
    // merely skip the one above.
    if (!c.logged) {
      EXPECT_EQ(log.count("error "), 0) << log.text();
    }
  }
}

// An item whose compact JSON is `size` bytes.
PageItem sized_item(std::size_t size, std::string cursor) {
  // {"t":"..."} is 8 bytes besides the text.
  return PageItem{Json::object({{"t", std::string(size - 8, 'x')}}), std::move(cursor)};
}

TEST(RemoteMethodSet, PageAnswersKeepWithinTheListBudget) {
  // Two items summing to exactly the budget (sizes + 1 each) go whole.
  const std::size_t half = kListBudget / 2 - 1;
  {
    // Each item counts for its size plus one. With half = kListBudget / 2 - 1 the two come to 2 *
    // (half + 1), the whole budget, and that still fits.
    Json page = page_json({sized_item(half, "c1"), sized_item(half, "c2")}, false, std::nullopt, false);
    EXPECT_EQ(page["items"].size(), 2u);
    EXPECT_EQ(page["has_more"], false);
    EXPECT_FALSE(page.contains("next"));
  }
  // One byte more drops the last (trimming from the end) or the first.
  {
    // The sum is one over, so c2 goes. has_more turns true although the port said false, and
    // "next" becomes c1, the cursor of the last item kept. The port's own cursor would skip the
    // item that was dropped.
    Json page = page_json({sized_item(half, "c1"), sized_item(half + 1, "c2")}, false, "port", false);
    ASSERT_EQ(page["items"].size(), 1u);
    EXPECT_EQ(page["items"][0]["t"].get<std::string>().size(), half - 8);
    EXPECT_EQ(page["has_more"], true);
    EXPECT_EQ(page["next"], "c1");
  }
  {
    // The same rule for pages read backwards: the first item goes, and "next" is the cursor of the
    // first one kept, c2, from where the older items follow.
    Json page = page_json({sized_item(half + 1, "c1"), sized_item(half, "c2"), sized_item(10, "c3")}, true,
                          "port", true);
    ASSERT_EQ(page["items"].size(), 2u);
    // An item of 10 bytes has 10 - 8 = 2 characters of text, so this is c3 and the newest item was
    // kept.
    EXPECT_EQ(page["items"][1]["t"].get<std::string>().size(), 2u);
    EXPECT_EQ(page["has_more"], true);
    EXPECT_EQ(page["next"], "c2");
  }
  // A single item over the budget goes alone, as the port said.
  {
    // Trimming stops at one item. An empty page would have no cursor to go on from, and the phone
    // could never get past the large item.
    Json page = page_json({sized_item(kListBudget + 5, "c1")}, false, std::nullopt, false);
    EXPECT_EQ(page["items"].size(), 1u);
    EXPECT_EQ(page["has_more"], false);
  }
  // The port's cursor counts only with more; an empty page has no more.
  EXPECT_EQ(common::json::to_text(page_json({sized_item(20, "c1")}, false, "port", false)),
            R"({"has_more":false,"items":[{"t":"xxxxxxxxxxxx"}]})");
  // Nothing was trimmed, so the port's cursor is passed on in place of the item's own c1.
  EXPECT_EQ(common::json::to_text(page_json({sized_item(20, "c1")}, true, "port", false)),
            R"({"has_more":true,"items":[{"t":"xxxxxxxxxxxx"}],"next":"port"})");
  // The port claims more but sent no items; the answer says there is no more, which ends the
  // phone's paging.
  EXPECT_EQ(common::json::to_text(page_json({}, true, "port", false)), R"({"has_more":false,"items":[]})");
}

// A withheld method refuses in accept(), before it looks at the parameters, but keeps its spec.
// That is why a withheld session.create still asks for a key.
TEST(RemoteMethodSet, WithheldAndSpecs) {
  Withheld withheld(remote_spec("file.read"));
  rpc::Params p;
  auto refused = withheld.accept(p);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, rpc::ErrorCode::UnknownMethod);
  EXPECT_EQ(withheld.spec().name, "file.read");
  EXPECT_TRUE(remote_spec("session.create").idempotent);
  // A name outside the remote set is a mistake in the program, not in a request, so the lookup
  // panics and returns no error.
  EXPECT_THROW(static_cast<void>(remote_spec("tunnel.ping")), rpc::panics::Panic);
}

}  // namespace
}  // namespace set_test
}  // namespace mirbex::tunnel::remote
