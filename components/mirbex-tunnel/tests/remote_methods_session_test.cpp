// The remote methods as a phone meets them: requests sealed by the phone's
// keys, carried by the relay stand-in into a device session and answered
// through its outbox, with the ports faked. Sessions and messages page by
// page, a send under an idempotency key (repeated, then with other text), a
// stop and an approval decided.

#include <gtest/gtest.h>

#include "mirbex/tunnel/channel/session.hpp"
#include "remote_methods_fakes.hpp"
#include "session_rig.hpp"

namespace mirbex::tunnel::remote {
namespace session_test {
namespace {

using tunnel::testing::SessionRig;

// Tests drive the phone one request at a time: ask() seals and sends it, runs the jobs until idle
// and reads the one answer. `answered` counts the messages already read and so is the index of the
// next one. Anything that sends without going through ask_as() would put it out of step.
struct PhoneRig {
  PhoneRig() {
    // The fourth dependency is empty, so the second batch of methods is withheld here; these tests
    // call only the first.
    MethodList list = methods(MethodDeps{sessions, approvals, streams, std::nullopt});
    list.insert(list.begin(), testing::greeting_hello(streams));
    dispatcher = rpc::Dispatcher::watched(rig.io.get_executor(), rpc::MethodTable::make(std::move(list)),
                                          rpc::Hooks{audit, store}, nullptr,
                                          rpc::DispatcherOptions{rig.clock, std::chrono::seconds(30)});
    // The handler gets its inner part only now because the dispatcher needs the finished method
    // table first. It has to be in place before the first request below.
    rig.handler->inner = dispatcher_session_handler(dispatcher);
    // The greeting goes through ask() like any other request, so it uses id 1, moves `answered` to
    // 1 and leaves the first "ok" on the audit trail.
    EXPECT_EQ(ask(R"("m":"tunnel.hello")"), "{}");
  }
  // Closing and settling here lets the end of the session run while the dispatcher, the ports and
  // the store are still members; after this body they are destroyed one by one.
  ~PhoneRig() {
    rig.relay_closes(ClosedReason::PeerGone);
    rig.settle();
  }

  // The phone sends one request; the result ("r") as text, or the error code.
  std::string ask(std::string_view members) { return ask_as(next_id++, members); }
  // Success and refusal come back in the same string, so a test compares either with one
  // EXPECT_EQ. With id 1 and the members `"m":"tunnel.hello"` the request reads
  // {"id":1,"t":"req","m":"tunnel.hello"}. A missing or unreadable answer gives an empty string
  // besides the recorded failure.
  std::string ask_as(std::uint32_t id, std::string_view members) {
    const std::string request =
        R"({"id":)" + std::to_string(id) + R"(,"t":"req",)" + std::string(members) + "}";
    rig.send_message(tunnel::testing::bytes_of_text(request));
    rig.settle();
    auto& got = rig.phone().messages;
    // Exactly one new message must have come: with 4 read so far the size has to be 5. A second,
    // unexpected message fails here just as a missing one does.
    if (got.size() != answered + 1) {
      ADD_FAILURE() << "no answer to " << request;
      return {};
    }
    auto parsed = common::json::parse(std::string(got[answered].begin(), got[answered].end()));
    ++answered;
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) return {};
    // Ties the answer to its request, so a late answer to an earlier call is not taken for this
    // one.
    EXPECT_EQ((*parsed)["id"], id);
    if ((*parsed)["ok"].get<bool>()) return common::json::to_text((*parsed)["r"]);
    return (*parsed)["e"]["code"].get<std::string>();
  }

  // Declared first and therefore destroyed last, since the dispatcher below was built on its
  // executor and clock.
  SessionRig rig;
  // The initialisers of these members run before the constructor body, which hands the same
  // objects to the methods. A test changes a port's behaviour by writing to them later.
  std::shared_ptr<testing::FakeSessions> sessions = std::make_shared<testing::FakeSessions>();
  std::shared_ptr<testing::FakeApprovals> approvals = std::make_shared<testing::FakeApprovals>();
  std::shared_ptr<DeviceStreams> streams = testing::manual_streams();
  std::shared_ptr<rpc::testing::RecordingAudit> audit = std::make_shared<rpc::testing::RecordingAudit>();
  std::shared_ptr<rpc::testing::MemoryStore> store = std::make_shared<rpc::testing::MemoryStore>();
  std::shared_ptr<rpc::Dispatcher> dispatcher;
  std::size_t answered = 0;
  std::uint32_t next_id = 1;
};

// The session hands requests over on the thread that runs the jobs: a call
// that never waits (refused in its first step, or answered by ports that
// answer at once) is answered all the same, and its id is free again.
TEST(RemoteMethodsOverASession, CallsThatNeverWaitAreAnswered) {
  PhoneRig phone;
  // Both ids come back in each round. If 99 or 98 were still taken after its answer, the second
  // round would not get the same result. "a b" is refused for its space; the list comes from a
  // port that holds no sessions.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(phone.ask_as(99, testing::req("session.get", R"({"session_id":"a b"})")), "bad_request");
    EXPECT_EQ(phone.ask_as(98, testing::req("session.list")), R"({"has_more":false,"items":[]})");
  }
}

TEST(RemoteMethodsOverASession, ListAndReadPageByPage) {
  PhoneRig phone;
  for (int i = 1; i <= 3; ++i) phone.sessions->sessions.push_back(testing::session_n(i));
  for (int i = 1; i <= 3; ++i) phone.sessions->messages_of_s1.push_back(testing::message_n(i));

  std::vector<std::string> ids;
  std::string cursor;
  // Three sessions at two a page need two rounds; the bound of five keeps a cursor that never ends
  // from hanging the test.
  for (int page = 0; page < 5; ++page) {
    // The cursor is put between the quotes as it is, which works only while it holds no quote or
    // backslash.
    const std::string params =
        cursor.empty() ? R"({"limit":2})" : R"({"limit":2,"cursor":")" + cursor + R"("})";
    // A refused call returns a bare code such as bad_request, which is not JSON, so the assertion
    // below also stops the test on an error.
    auto got = common::json::parse(phone.ask(testing::req("session.list", params)));
    ASSERT_TRUE(got.has_value());
    for (const auto& item : (*got)["items"]) ids.push_back(item["id"].get<std::string>());
    if (!(*got)["has_more"].get<bool>()) break;
    // Read only after has_more was true, because an answer without more carries no "next".
    cursor = (*got)["next"].get<std::string>();
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2", "s3"}));

  EXPECT_EQ(phone.ask(testing::req("session.get", R"({"session_id":"s2"})")),
            R"({"session":)" + common::json::to_text(phone.sessions->sessions[1].to_json()) + "}");

  // Messages go backwards from the newest.
  ids.clear();
  cursor.clear();
  for (int page = 0; page < 5; ++page) {
    const std::string params = cursor.empty()
                                   ? R"({"session_id":"s1","limit":2})"
                                   : R"({"session_id":"s1","limit":2,"cursor":")" + cursor + R"("})";
    auto got = common::json::parse(phone.ask(testing::req("session.messages", params)));
    ASSERT_TRUE(got.has_value());
    std::vector<std::string> these;
    for (const auto& item : (*got)["items"]) these.push_back(item["id"].get<std::string>());
    // Each page goes in front of what is there, keeping its own order. After {m2, m3} comes {m1},
    // giving m1, m2, m3, so the items within a page must run from old to new although the pages
    // run backwards.
    ids.insert(ids.begin(), these.begin(), these.end());
    if (!(*got)["has_more"].get<bool>()) break;
    cursor = (*got)["next"].get<std::string>();
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(phone.ask(testing::req("session.message", R"({"session_id":"s1","message_id":"m3"})")),
            R"({"eof":true,"message":{"created_at":5003,"id":"m3","kind":"assistant","status":"done",)"
            R"("text":"text 3","text_bytes":6},"offset":0})");
}

TEST(RemoteMethodsOverASession, SendStopAndDecide) {
  PhoneRig phone;
  const std::string send =
      testing::idem_req("session.send", "AAAAAAAAAAAAAAAAAAAAAA", R"({"session_id":"s1","text":"hello"})");
  EXPECT_EQ(phone.ask(send), R"({"message_id":"m-sent-1","turn_id":"t-1"})");
  EXPECT_EQ(phone.ask(send), R"({"message_id":"m-sent-1","turn_id":"t-1"})");
  // One added character makes it another request, so the stored answer must not be given for it.
  EXPECT_EQ(phone.ask(testing::idem_req("session.send", "AAAAAAAAAAAAAAAAAAAAAA",
                                        R"({"session_id":"s1","text":"hello!"})")),
            "idem_conflict");
  // Three requests were made under the key, yet the port saw one send: the repeat and the conflict
  // were both settled before it.
  EXPECT_EQ(phone.sessions->sends, 1);
  EXPECT_EQ(phone.sessions->commits_run, 1);

  phone.sessions->stop_result = StopResult{true, SessionState::Running};
  EXPECT_EQ(phone.ask(testing::req("session.stop", R"({"session_id":"s1","turn_id":"t-1"})")),
            R"({"status":"running","stopping":true})");

  // The expected text is built from the same object the port holds, so the check is on the
  // envelope around the item.
  phone.approvals->pending.items = {testing::tool_approval("s1", "a1")};
  EXPECT_EQ(phone.ask(testing::req("approval.list", R"({"session_id":"s1"})")),
            R"({"has_more":false,"items":[)" +
                common::json::to_text(phone.approvals->pending.items[0].to_json()) + "]}");
  // The first flag says allowed, the second always; both are false for a plain deny, and there is
  // no granted scope.
  phone.approvals->decided = Decided{{false, false}, std::nullopt, 0};
  EXPECT_EQ(phone.ask(testing::idem_req("approval.decide", "AAAAAAAAAAAAAAAAAAAAAQ",
                                        R"({"session_id":"s1","approval_id":"a1","decision":"deny"})")),
            R"({"outcome":"denied"})");
  EXPECT_EQ(phone.approvals->asked.lines().back(), "decide s1 a1 1");
  // One row for each request in order, with the greeting from the constructor as the first. The
  // repeat and the conflict have outcomes of their own, so the trail tells them from the send that
  // ran.
  EXPECT_EQ(phone.audit->outcomes(),
            (std::vector<std::string>{"ok", "ok", "replayed", "refused:idem_conflict", "ok", "ok", "ok"}));
}

}  // namespace
}  // namespace session_test
}  // namespace mirbex::tunnel::remote
