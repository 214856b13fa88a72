// "session.create" through small create and leftover ports: the answer byte
// for byte, the claim handed to the port, the creation allowance, the turn
// slots of a device, bad input, port failures, a claim that does not fit
// and a commit step that fails.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/tunnel/remote/create_method.hpp"
#include "remote_call_rig.hpp"
#include "step_clock.hpp"

namespace mirbex::tunnel::remote {
namespace create_method_test {
namespace {

using call_rig::CallRig;
using call_rig::text_of;

// Drives one creation method, built by Rig around a scripted create port, a scripted leftover
// port, an allowance on a hand-stepped clock and a registry of running turns. Rig::create gives
// each call a claim on a new key, runs it to its end and returns the answer as text, or "error:"
// with the code and, where there is one, the wait in milliseconds. The port logs what it was asked
// in a CreateLog that its commit step shares, so a request that reached the port can be told from
// one that also committed. Tests set the port's public fields before they call create, because the
// fakes read them while the call runs.
Session session_named(std::string id) {
  Session s;
  s.id = std::move(id);
  s.title = "New";
  s.created_at = 10;
  s.updated_at = 11;
  s.can_send = true;
  return s;
}

// Held by shared_ptr, so that the port and each commit step it hands out write to the same log
// however long a step lives. The mutex guards the fields against those coroutines while a test
// reads the counts.
struct CreateLog {
  std::mutex mutex;
  std::vector<CreateRequest> requests;
  int commits = 0;
  bool commit_had_claim = false;
};

// Counts itself when its body runs, not when it is made: a claim that is built and then turned
// down leaves commits at 0, which the tests for misfitting claims rely on. The parameters are
// taken by value so that the coroutine frame owns them, since the step runs after claim_create has
// returned.
CommitStep commit_step(std::shared_ptr<CreateLog> log, PortResult<Done> result) {
  {
    std::lock_guard hold(log->mutex);
    ++log->commits;
  }
  co_return result;
}

class FakeCreate final : public CreatePort {
 public:
  PortTask<CreateClaim> claim_create(CreateRequest request, rpc::Commit commit) override {
    const bool with_text = request.text.has_value();
    {
      // The request is logged before a scripted failure is looked at, so requests() counts failed
      // attempts too. The scope gives the lock back before the claim is built.
      std::lock_guard hold(log->mutex);
      log->requests.push_back(request);
      // Notes whether the commit handle was still open when the port was asked. Each request
      // overwrites the note, so it tells about the latest one.
      log->commit_had_claim = commit.state() == rpc::Commit::kOpen;
    }
    // Leaves before a commit step exists, so a port failure must show zero commits.
    if (failure) co_return std::unexpected(*failure);
    // Normally both ids are session_id. With claimed_id set to "s-other" the claim names "s-other"
    // while the session in its answer stays "s-new", a mismatch the method has to catch.
    CreateClaim claim{claimed_id.value_or(session_id), CreateAnswer{session_named(session_id), {}, {}},
                      commit_step(log, commit_result)};
    // A text or force_turn gives the answer a message id and a turn id. drop_turn leaves out the
    // turn id alone, so the answer then has a message without its turn.
    if (with_text || force_turn) {
      claim.answer.message_id = "msg-1";
      if (!drop_turn) claim.answer.turn_id = turn_id;
    }
    co_return claim;
  }

  std::shared_ptr<CreateLog> log = std::make_shared<CreateLog>();
  std::string session_id = "s-new";
  std::optional<std::string> claimed_id;  // the claim names another id than its answer
  std::string turn_id = "t-1";
  bool force_turn = false;  // a turn although no message was sent
  bool drop_turn = false;   // no turn although one was sent
  std::optional<PortError> failure;
  // What the commit step ends with. An error here still lets the step run and be counted, unlike
  // `failure`, which ends the call before there is a step.
  PortResult<Done> commit_result = Done{};
};

// Answers ended() from a field and fails the other calls with Internal, so a creation that came to
// depend on one of those would get nothing useful from it.
class FakeLeftovers final : public LeftoverPort {
 public:
  PortTask<std::vector<LeftTurn>> running(std::vector<TurnRef>) override {
    co_return std::unexpected(PortError::Internal);
  }
  // Logs the pairs it is asked about, then returns the scripted result without matching it to the
  // question. A test can therefore make it name turns that were not asked about.
  PortTask<std::vector<TurnRef>> ended(std::vector<TurnRef> turns) override {
    {
      std::lock_guard hold(mutex_);
      asked_.push_back(turns);
    }
    co_return ended_result;
  }
  PortTask<bool> stop_turn(std::string, std::string) override {
    co_return std::unexpected(PortError::Internal);
  }
  PortTask<std::vector<LeftJob>> jobs_approved_by(DeviceId) override {
    co_return std::unexpected(PortError::Internal);
  }
  PortTask<bool> disable_job(std::string) override { co_return std::unexpected(PortError::Internal); }
  PortTask<std::vector<bool>> always_in_force(std::vector<AlwaysGrant>) override {
    co_return std::unexpected(PortError::Internal);
  }
  PortTask<RuleRevoked> revoke_always(std::string, AlwaysScope, std::uint64_t) override {
    co_return std::unexpected(PortError::Internal);
  }
  PortTask<std::optional<std::string>> session_title(std::string) override {
    co_return std::unexpected(PortError::Internal);
  }
  // Returns a copy made under the lock, so a test can look through it without holding the mutex.
  std::vector<std::vector<TurnRef>> asked() const {
    std::lock_guard hold(mutex_);
    return asked_;
  }

  PortResult<std::vector<TurnRef>> ended_result = std::vector<TurnRef>{};

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<TurnRef>> asked_;
};

constexpr std::string_view kPlain = R"({"assistant_id":"a1","model_id":"m1","workspace_id":"w1"})";
constexpr std::string_view kWithText =
    R"({"assistant_id":"a1","model_id":"m1","text":"hello","workspace_id":"w1"})";

// Each test builds its own, so allowance, keys and registered turns start fresh. The method's
// callback keeps `this`, so a Rig has to stay where it was built.
struct Rig {
  Rig() {
    method = session_create_method(port, leftovers, allowances, initiators, [this](const rpc::Call& call) {
      std::lock_guard hold(mutex);
      held.push_back(call.id());
    });
  }

  // Runs one creation with a fresh claim; the call's audit object lands in `object`.
  std::string create(std::string_view params, rpc::AuditObject* object = nullptr) {
    // The counter goes up before use: the first creation of a Rig holds key 1, which is the key
    // the tests look up in the store afterwards.
    rpc::Call call = calls.claimed_call(++idem);
    auto cell = call.audit_cell();
    std::string out = text_of(calls.run(*method, params, std::move(call)));
    // The cell was taken from the call before the call was moved into run, so what the method
    // wrote into it can still be read here.
    if (object != nullptr) *object = cell->get();
    return out;
  }
  // A turn of the device, registered and kept.
  void running_turn(const std::string& session, const std::string& turn) {
    // A limit of 100 is far above the three turns registered at most here, so the setup itself is
    // not refused for want of a slot.
    auto slot = rpc::TurnSlot::reserve(initiators, calls.device(), 100);
    // A failed assertion returns from this helper, not from the test that called it; the test goes
    // on with the failure recorded.
    ASSERT_TRUE(slot);
    std::move(*slot).register_turn(session, turn).keep();
  }
  std::vector<std::pair<std::string, std::string>> turns() const { return initiators.of(calls.device()); }
  int commits() {
    std::lock_guard hold(port->log->mutex);
    return port->log->commits;
  }
  std::size_t requests() {
    std::lock_guard hold(port->log->mutex);
    return port->log->requests.size();
  }

  CallRig calls;
  std::shared_ptr<tunnel::testing::StepClock> clock = std::make_shared<tunnel::testing::StepClock>();
  std::shared_ptr<FakeCreate> port = std::make_shared<FakeCreate>();
  std::shared_ptr<FakeLeftovers> leftovers = std::make_shared<FakeLeftovers>();
  std::shared_ptr<rpc::DeviceAllowances> allowances = std::make_shared<rpc::DeviceAllowances>(clock);
  rpc::TurnInitiators initiators;
  std::shared_ptr<const rpc::Method> method;
  std::mutex mutex;
  std::vector<std::uint32_t> held;
  std::uint8_t idem = 0;
};

// The session of session_named as the method writes it, members in alphabetical order. Members
// that session_named leaves alone, such as "pinned" and "status", appear with their defaults.
const std::string kSessionJson =
    R"({"auto_approve":false,"can_send":true,"created_at":10,"id":"s-new","pending_approvals":0,)"
    R"("pinned":false,"status":"idle","title":"New","updated_at":11})";

TEST(RemoteCreateMethod, Spec) {
  Rig rig;
  // "idempotent" is why the other tests run the method through Rig::create: without a claim on a
  // key it ends in an internal error.
  EXPECT_EQ(call_rig::spec_text(*rig.method), "session.create since=1 idempotent detached writes");
}

TEST(RemoteCreateMethod, CreatesWithoutAFirstMessage) {
  Rig rig;
  rpc::AuditObject object;
  EXPECT_EQ(rig.create(kPlain, &object), R"({"session":)" + kSessionJson + "}");
  ASSERT_EQ(rig.requests(), 1u);
  // Read without the mutex, which is fine once create has returned, as no coroutine is writing to
  // the log any more.
  const CreateRequest& asked = rig.port->log->requests[0];
  EXPECT_EQ(asked.assistant_id, "a1");
  EXPECT_EQ(asked.workspace_id, "w1");
  EXPECT_EQ(asked.model_id, "m1");
  EXPECT_EQ(asked.text, std::nullopt);
  EXPECT_EQ(asked.device, rig.calls.device());
  EXPECT_TRUE(rig.port->log->commit_had_claim);
  EXPECT_EQ(rig.commits(), 1);
  // The audit object joins two sources: the ids given in the parameters and the session id that
  // came back with the claim.
  EXPECT_EQ(object.create, (rpc::CreateRefs{"a1", "w1", "m1"}));
  EXPECT_EQ(object.session_id, "s-new");
  EXPECT_EQ(rig.held.size(), 1u);
  EXPECT_TRUE(rig.turns().empty());
  // The commit section settled the key with the answer.
  const auto stored = rig.calls.store()->answer_of(rpc::IdemKey{1});
  ASSERT_TRUE(stored);
  // The first alternative of the variant is an answer's text, the second an error code. The text
  // must equal what the caller got, since a repeat of the key is answered from it.
  EXPECT_EQ(stored->value,
            (std::variant<std::string, rpc::ErrorCode>(R"({"session":)" + kSessionJson + "}")));
}

TEST(RemoteCreateMethod, AFirstMessageRegistersTheDeviceAsItsTurnsInitiator) {
  Rig rig;
  EXPECT_EQ(rig.create(kWithText),
            R"({"message_id":"msg-1","session":)" + kSessionJson + R"(,"turn_id":"t-1"})");
  EXPECT_EQ(rig.port->log->requests[0].text, "hello");
  EXPECT_EQ(rig.turns(), (std::vector<std::pair<std::string, std::string>>{{"s-new", "t-1"}}));
}

TEST(RemoteCreateMethod, BadInputSpendsNothing) {
  Rig rig;
  const std::string ids = R"("assistant_id":"a1","model_id":"m1","workspace_id":"w1")";
  // Adds one member to parameters that are otherwise valid, so a refusal can come from that member
  // alone.
  auto with = [&](const std::string& extra) { return "{" + ids + "," + extra + "}"; };
  std::vector<std::string> bad = {
      R"({"model_id":"m1","workspace_id":"w1"})",
      R"({"assistant_id":"a1","workspace_id":"w1"})",
      R"({"assistant_id":"a1","model_id":"m1"})",
      with(R"("text":"")"),
      with(R"("text":" \n\t ")"),
      with(R"("text":"a\u0000b")"),
      with(R"("text":null)"),
      with(R"("text":5)"),
      with(R"("text":")" + std::string(20001, 'x') + R"(")"),
      with(R"("first":"x")"),
  };
  // Puts six unfit values into each of the three ids in turn, 18 cases: empty, 121 characters, a
  // space inside, a letter outside ASCII, null and a number.
  for (const char* name : {"assistant_id", "model_id", "workspace_id"}) {
    for (const std::string& value :
         {std::string(R"("")"), R"(")" + std::string(121, 'a') + R"(")", std::string(R"("a b")"),
          std::string(R"("é")"), std::string("null"), std::string("1")}) {
      Json p = Json::parse("{" + ids + "}");
      p[name] = Json::parse(value);
      bad.push_back(common::json::to_text(p));
    }
  }
  // 20000 characters of four bytes each are more than 65536 bytes.
  std::string wide;
  // The character count sits exactly at the accepted 20000, so the refusal can come from the byte
  // count alone: 20000 times 4 is 80000.
  for (int i = 0; i < 20000; ++i) wide += "\xF0\x9F\x98\x80";
  bad.push_back(with(R"("text":")" + wide + R"(")"));
  for (const auto& p : bad) {
    const auto refused = rig.calls.refusal(*rig.method, p);
    ASSERT_TRUE(refused) << p.substr(0, 120);
    EXPECT_EQ(refused->code, rpc::ErrorCode::BadRequest) << p.substr(0, 120);
    EXPECT_TRUE(refused->field.has_value()) << p.substr(0, 120);  // the parameter at fault
  }
  EXPECT_EQ(rig.requests(), 0u);
  // At the bounds: ids of 120 characters, a text of 20000 characters.
  const std::string id120(120, 'i');
  const std::string at_bounds = R"({"assistant_id":")" + id120 + R"(","model_id":")" + id120 +
                                R"(","text":")" + std::string(20000, 'x') + R"(","workspace_id":")" + id120 +
                                R"("})";
  // No refusal means the parameters were accepted. The accepted step is not run here, which is why
  // the ten creations below still find a full allowance.
  EXPECT_EQ(rig.calls.refusal(*rig.method, at_bounds), std::nullopt);
  // No token was spent: ten creations pass.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rig.create(kPlain).starts_with(R"({"session")")) << i;
}

TEST(RemoteCreateMethod, TheEleventhCreationInABurstWaits) {
  Rig rig;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rig.create(kPlain).starts_with(R"({"session")")) << i;
  // The number after the slash is the wait in milliseconds. Ten tokens are gone and one comes back
  // after six seconds, so the clock has to move by exactly that for the next creation to pass.
  EXPECT_EQ(rig.create(kPlain), "error:too_many_requests/6000");
  // The refused creation did not reach the port: eleven calls, ten requests.
  EXPECT_EQ(rig.requests(), 10u);
  rig.clock->advance(std::chrono::seconds(6));
  EXPECT_TRUE(rig.create(kPlain).starts_with(R"({"session")"));
}

TEST(RemoteCreateMethod, TurnSlotsOfADevice) {
  common::testing::LogCapture log("mirbex_tunnel::remote::create", spdlog::level::debug);
  Rig rig;
  rig.running_turn("s1", "t1");
  rig.running_turn("s2", "t2");
  rig.running_turn("s3", "t3");
  // Three turns still run: a first message waits, a creation without one goes.
  EXPECT_EQ(rig.create(kWithText), "error:too_many_requests");
  EXPECT_TRUE(rig.create(kPlain).starts_with(R"({"session")"));
  // Two creations have run but one question was asked, so a creation without a first message does
  // not look into the device's turns.
  ASSERT_EQ(rig.leftovers->asked().size(), 1u);
  EXPECT_EQ(rig.leftovers->asked()[0], (std::vector<TurnRef>{{"s1", "t1"}, {"s2", "t2"}, {"s3", "t3"}}));
  // The port cannot tell: none forgotten.
  rig.leftovers->ended_result = std::unexpected(PortError::Unavailable);
  EXPECT_EQ(rig.create(kWithText), "error:too_many_requests");
  EXPECT_EQ(log.count("whether a device's turns ended could not be told; none forgotten turns=3"), 1);
  // Pairs that are not the device's are not forgotten.
  rig.leftovers->ended_result = std::vector<TurnRef>{{"s9", "t9"}, {"s1", "t-other"}};
  EXPECT_EQ(rig.create(kWithText), "error:too_many_requests");
  EXPECT_EQ(rig.turns().size(), 3u);
  // Two have ended: forgotten, and the creation goes.
  rig.leftovers->ended_result = std::vector<TurnRef>{{"s1", "t1"}, {"s3", "t3"}};
  // The first 24 characters reach just past the message id, enough to show that the creation went
  // through with its message.
  EXPECT_EQ(rig.create(kWithText).substr(0, 24), R"({"message_id":"msg-1","s)");
  // Three turns, less two that ended, plus the new one. The new pair is expected first although it
  // was registered last, which fits an order by session id, as '-' sorts before '2'.
  EXPECT_EQ(rig.turns(), (std::vector<std::pair<std::string, std::string>>{{"s-new", "t-1"}, {"s2", "t2"}}));
  // Every refusal took its token: five creations so far, five more go.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rig.create(kPlain).starts_with(R"({"session")")) << i;
  EXPECT_EQ(rig.create(kPlain), "error:too_many_requests/6000");
}

TEST(RemoteCreateMethod, PortFailures) {
  struct Case {
    PortError kind;
    std::string answer;
  };
  // NotFound and Busy reach the caller under their own codes; the other kinds become "internal",
  // and BusyRetry loses its wait. The file methods answer the same kinds differently.
  const std::vector<Case> cases = {
      {PortError::NotFound, "error:not_found"},
      {PortError::BusyRetry, "error:internal"},
      {PortError::Busy, "error:busy"},
      {PortError::NotAllowed, "error:internal"},
      {PortError::AlreadyHandled, "error:internal"},
      {PortError::Expired, "error:internal"},
      {PortError::Unavailable, "error:internal"},
      {PortError::BadRequest, "error:internal"},
      {PortError::Internal, "error:internal"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.port->failure = c.kind;
    // Sent with a text, so that a turn slot is involved and there is something to give back when
    // the port fails.
    EXPECT_EQ(rig.create(kWithText), c.answer) << static_cast<int>(c.kind);
    EXPECT_EQ(rig.commits(), 0);
    EXPECT_TRUE(rig.turns().empty());
    // The slot was given back: three reservations still fit.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rpc::TurnSlot::reserve(rig.initiators, rig.calls.device(), 3));
  }
}

TEST(RemoteCreateMethod, AClaimThatDoesNotFitIsInternalAndRegistersNothing) {
  struct Case {
    std::string name;
    std::function<void(FakeCreate&)> setup;
    std::string_view params;
  };
  // Each setup breaks one rule: the two ids agree, the id is well formed and not empty, a turn
  // comes exactly when a message was sent, and the turn id holds no control character.
  const std::vector<Case> cases = {
      {"another id", [](FakeCreate& p) { p.claimed_id = "s-other"; }, kPlain},
      {"an id unfit", [](FakeCreate& p) { p.session_id = "s new"; }, kPlain},
      {"an empty id", [](FakeCreate& p) { p.session_id = ""; }, kPlain},
      {"a turn without a message", [](FakeCreate& p) { p.force_turn = true; }, kPlain},
      {"no turn for a message", [](FakeCreate& p) { p.drop_turn = true; }, kWithText},
      {"a turn id unfit", [](FakeCreate& p) { p.turn_id = "t\x01"; }, kWithText},
  };
  for (const auto& c : cases) {
    common::testing::LogCapture log("mirbex_tunnel::rpc");
    Rig rig;
    c.setup(*rig.port);
    EXPECT_EQ(rig.create(c.params), "error:internal") << c.name;
    // The claim carried a commit step, but it was turned down before that step started, so nothing
    // was written for it.
    EXPECT_EQ(rig.commits(), 0) << c.name;
    EXPECT_TRUE(rig.turns().empty()) << c.name;
    EXPECT_EQ(log.count("remote call failed"), 1) << c.name;
  }
}

TEST(RemoteCreateMethod, AFailingCommitStepLeavesNoInitiator) {
  Rig rig;
  rig.port->commit_result = std::unexpected(PortError::Internal);
  EXPECT_EQ(rig.create(kWithText), "error:internal");
  // One commit shows that the step did start: the failure came from inside the commit section,
  // after the claim had passed its checks. The turn must be gone again all the same.
  EXPECT_EQ(rig.commits(), 1);
  EXPECT_TRUE(rig.turns().empty());
  // The key was given up, not stored.
  EXPECT_EQ(rig.calls.store()->answer_of(rpc::IdemKey{1}), std::nullopt);
}

TEST(RemoteCreateMethod, WithoutAClaimOrOnceRevoked) {
  Rig rig;
  {
    common::testing::LogCapture log("mirbex_tunnel::rpc");
    // Runs the method without handing over a call that holds a claim. The method notices this
    // before it asks the port, so no request is logged.
    EXPECT_EQ(text_of(rig.calls.run(*rig.method, kPlain)), "error:internal");
    EXPECT_EQ(log.count("session.create was run without a claim on its key"), 1);
    EXPECT_EQ(rig.requests(), 0u);
  }
  // A revoked device's commit section does not start: nothing is written
  // and the device is not the turn's initiator.
  rig.calls.standing()->set(rpc::Revocation::revoked());
  // Uses a text, so that the empty list of turns below means something: had the commit gone
  // through, the device would have been registered for "t-1".
  EXPECT_EQ(rig.create(kWithText), "error:not_allowed");
  EXPECT_EQ(rig.commits(), 0);
  EXPECT_TRUE(rig.turns().empty());
}

}  // namespace
}  // namespace create_method_test
}  // namespace mirbex::tunnel::remote
