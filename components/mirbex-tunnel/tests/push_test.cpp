// Push notices through the relay: the registration and link checks before
// the pace, the pace with its warnings on a clock the test steps, the
// "push.send" text, and the relay's answers (a rejected token cleared). The
// link is a command queue answered by the test as the link's task would.

#include "mirbex/tunnel/push.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <deque>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/manual_clock.hpp"
#include "tunnel_db.hpp"

namespace mirbex::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using PushKind = PushOutcome::Kind;
using testing::run_to_end;

// The link's command queue, answered from a script; the request texts it saw.
class ScriptedLink final : public OnlineLink {
 public:
  // Each handle is built on a copy of the sender, so all of them feed the one queue that
  // answering() reads. With `online` false there is no handle, as when the desktop has no link.
  std::optional<RelayHandle> online_now() const override {
    if (!online) return std::nullopt;
    return RelayHandle(sender);
  }
  // Answers each request as it comes, until the queue ends or a Close.
  static asio::awaitable<void> answering(std::shared_ptr<ScriptedLink> link) {
    for (;;) {
      auto cmd = co_await link->receiver.recv();
      // Two things end the loop: a queue with nothing more to give, and the Close that the
      // fixture's notify() sends after its notice.
      if (!cmd || std::holds_alternative<command::Close>(*cmd)) break;
      auto* request = std::get_if<command::Request>(&*cmd);
      if (request == nullptr) continue;
      // The rid is the count of texts so far plus one, taken before the push. As `texts` lives as
      // long as the link, the first request of a test gets rid 1 and the second rid 2, even from
      // separate notices.
      link->texts.push_back(request->build(static_cast<std::uint32_t>(link->texts.size() + 1)));
      // An empty object stands for the relay's "ok", so a test queues answers only when it wants
      // something else.
      RequestOutcome answer = Json::object();
      if (!link->answers.empty()) {
        answer = link->answers.front();
        link->answers.pop_front();
      }
      request->reply.send(std::move(answer));
    }
  }

  bool online = true;
  common::async::Channel<Command>::Sender sender;
  common::async::Channel<Command>::Receiver receiver;
  std::deque<RequestOutcome> answers;
  std::vector<std::string> texts;
};

// The error a request ends with when the relay itself says no; without `retry` the outcome carries
// no waiting time.
RequestOutcome refused(ErrCode code, std::optional<std::uint64_t> retry = std::nullopt) {
  return std::unexpected(RequestError{RequestError::Kind::Refused, code, retry});
}

// Puts a real DeviceRegistry and RelayPush between a test database and the scripted link. Time
// moves only when a test advances `clock_`, so pacing does not depend on how fast the test runs.
// GoogleTest builds a new fixture for each test, so each starts with its own registry, queue and
// pace.
class RelayPushTest : public ::testing::Test {
 protected:
  RelayPushTest()
      : registry_(std::make_shared<DeviceRegistry>(db_.repo(), key())),
        link_(std::make_shared<ScriptedLink>()),
        clock_(std::make_shared<common::testing::ManualClock>()) {
    auto [tx, rx] = common::async::Channel<Command>::make(kCommandQueue);
    // Both ends are kept in the link, so the queue outlasts a single notice and can be used by the
    // next one.
    link_->sender = std::move(tx);
    link_->receiver = std::move(rx);
    push_ = std::make_shared<RelayPush>(registry_, link_, clock_);
  }
  static common::DataKey key() {
    common::DataKey k{};
    k.fill(5);
    return k;
  }
  // `b` fills the whole public key, and the id is derived from that key, so two devices in one
  // test need different values. The device is left Active, with a push registration unless `push`
  // is false.
  DeviceId device(std::uint8_t b, bool push = true) {
    Bytes32 public_key{};
    public_key.fill(b);
    EXPECT_TRUE(run_to_end(registry_->add_pending(public_key, "Phone", "Phone", "ios", "1.0")));
    const DeviceId id = device_id_of(public_key);
    // Both a failed call and a transition that reports false count as failures here.
    EXPECT_TRUE(
        run_to_end(registry_->transition(id, DeviceState::Pending, DeviceState::Active)).value_or(false));
    if (push) {
      EXPECT_TRUE(run_to_end(registry_->set_push(id, PushRegistration{"apns", "tok", "prod"})));
    }
    return id;
  }
  // A failed lookup also gives false, so false alone does not prove that a registration was
  // cleared.
  bool has_push(const DeviceId& id) {
    auto got = run_to_end(registry_->push_of(id));
    return got && got->has_value();
  }
  // One notice, its request answered by the script.
  PushOutcome notify(Notice notice) {
    // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns
    // what it uses across suspensions.
    auto body = [](std::shared_ptr<RelayPush> push, std::shared_ptr<ScriptedLink> link,
                   Notice n) -> asio::awaitable<PushOutcome> {
      auto ex = co_await asio::this_coro::executor;
      // The reader is started before the notice is sent; with nobody taking requests from the
      // queue, the wait for a reply would not be met by the script.
      asio::co_spawn(ex, ScriptedLink::answering(link), asio::detached);
      PushOutcome out = co_await push->notify(std::move(n));
      // The answering side stops with the notice.
      link->sender.try_send(command::Close{});
      co_return out;
    };
    return run_to_end(body(push_, link_, std::move(notice)));
  }
  PushOutcome notify(const DeviceId& id) { return notify(Notice(id, NoticeKind::TaskDone)); }

  testing::TunnelDb db_;
  std::shared_ptr<DeviceRegistry> registry_;
  std::shared_ptr<ScriptedLink> link_;
  std::shared_ptr<common::testing::ManualClock> clock_;
  std::shared_ptr<RelayPush> push_;
};

// The clock stands still at first, so exactly ten notices pass and the eleventh is dropped with a
// warning. Later drops within the minute give only the quieter single-notice line.
TEST_F(RelayPushTest, TenAtOnceThenPacedWithOneWarningAMinute) {
  common::testing::LogCapture log("mirbex_tunnel", spdlog::level::debug);
  const DeviceId a = device(1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(notify(a).kind, PushKind::Sent) << i;
  EXPECT_EQ(link_->texts.size(), 10u);
  EXPECT_EQ(notify(a).kind, PushKind::Paced);
  // A paced notice is dropped before it becomes a request, so the count stays at ten.
  EXPECT_EQ(link_->texts.size(), 10u);
  EXPECT_EQ(log.count("notices were dropped: this desktop has sent as many as it may for now dropped=1"), 1);
  EXPECT_EQ(notify(a).kind, PushKind::Paced);
  EXPECT_EQ(log.count("a notice was dropped: this desktop has sent as many as it may for now"), 1);
  // Three seconds bring one more token.
  clock_->advance(3s);
  EXPECT_EQ(notify(a).kind, PushKind::Sent);
  EXPECT_EQ(notify(a).kind, PushKind::Paced);
  EXPECT_EQ(log.count("a notice was dropped"), 2);
  // A minute after the warning the next drop warns again with what it covers.
  clock_->advance(57s);
  // 57 seconds at one token per three seconds would bring 19, yet only ten pass: unused tokens do
  // not pile up beyond ten.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(notify(a).kind, PushKind::Sent) << i;
  EXPECT_EQ(notify(a).kind, PushKind::Paced);
  // The three are the second drop, the one after the three-second step, and the one just made; the
  // first was already told as dropped=1.
  EXPECT_EQ(log.count("notices were dropped: this desktop has sent as many as it may for now dropped=3"), 1);
}

// Sixty notices fail here, forty for want of a token and twenty for want of a link, while the
// clock stands still. If any had used up pace, the ten sends at the end could not all pass.
TEST_F(RelayPushTest, NoRegistrationOrNoLinkUsesNoPaceToken) {
  const DeviceId bare = device(1, false);
  Bytes32 unknown_key{};
  // This key is never added to the registry, whereas `bare` is a known device without a
  // registration; both must give NoToken.
  unknown_key.fill(99);
  const DeviceId a = device(2);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(notify(bare).kind, PushKind::NoToken);
    EXPECT_EQ(notify(device_id_of(unknown_key)).kind, PushKind::NoToken);
  }
  link_->online = false;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(notify(a).kind, PushKind::Unavailable);
  EXPECT_TRUE(link_->texts.empty());
  link_->online = true;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(notify(a).kind, PushKind::Sent) << i;
}

TEST_F(RelayPushTest, TheRequestTextCarriesLangAndCollapseOnlyWhenSet) {
  const DeviceId a = device(1);
  EXPECT_EQ(notify(Notice(a, NoticeKind::ApprovalNeeded)).kind, PushKind::Sent);
  Notice full(a, NoticeKind::TaskFailed);
  full.lang("pt-BR").collapse("task-7");
  EXPECT_EQ(notify(std::move(full)).kind, PushKind::Sent);
  ASSERT_EQ(link_->texts.size(), 2u);
  // The text is compared as a string, so the alphabetical order of its members counts too, and
  // unset fields must be absent rather than null or empty.
  EXPECT_EQ(link_->texts[0],
            R"({"device":")" + a.text() + R"(","kind":"approval_needed","rid":1,"t":"push.send"})");
  EXPECT_EQ(link_->texts[1], R"({"collapse":"task-7","device":")" + a.text() +
                                 R"(","kind":"task_failed","lang":"pt-BR","rid":2,"t":"push.send"})");
}

// One scripted answer and what must follow from it: the outcome, whether the registration is gone
// afterwards, and the warning.
struct AnswerCase {
  const char* name;
  RequestOutcome answer;
  PushOutcome outcome;
  bool cleared;
  const char* warned;  // the code in the WARN line, or nothing
};

class RelayPushAnswer : public RelayPushTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(RelayPushAnswer, IsTurnedIntoItsOutcome) {
  common::testing::LogCapture log("mirbex_tunnel", spdlog::level::info);
  const auto& c = GetParam();
  const DeviceId a = device(1);
  link_->answers.push_back(c.answer);
  // The whole outcome is compared, code and waiting time included: 1500 in the refusal must come
  // back as 1500.
  EXPECT_EQ(notify(a), c.outcome);
  // Of these answers only token_invalid removes the registration; a used-up quota or a timeout
  // says nothing against the token.
  EXPECT_EQ(has_push(a), !c.cleared);
  if (c.warned != nullptr) {
    EXPECT_EQ(log.count(std::string("the relay refused a notice device=") + a.log() + " code=" + c.warned), 1)
        << log.text();
  } else {
    EXPECT_EQ(log.count("the relay refused a notice"), 0);
  }
  EXPECT_EQ(log.count("a rejected push token could not be cleared"), 0);
}

// Refusals keep their code, except no_token, which becomes NoToken without a warning. Offline and
// Timeout give NoAnswer, Busy and TooLarge give Unavailable. The names become part of the test
// names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Answers, RelayPushAnswer,
    ::testing::Values(AnswerCase{"Ok", Json::object(), {PushKind::Sent}, false, nullptr},
                      AnswerCase{"TokenInvalid",
                                 refused(ErrCode::TokenInvalid, 1500),
                                 {PushKind::Refused, ErrCode::TokenInvalid, 1500},
                                 true,
                                 "token_invalid"},
                      AnswerCase{"QuotaPush",
                                 refused(ErrCode::QuotaPush),
                                 {PushKind::Refused, ErrCode::QuotaPush},
                                 false,
                                 "quota_push"},
                      AnswerCase{"NoToken", refused(ErrCode::NoToken), {PushKind::NoToken}, false, nullptr},
                      AnswerCase{"Offline",
                                 std::unexpected(RequestError{RequestError::Kind::Offline}),
                                 {PushKind::NoAnswer},
                                 false,
                                 nullptr},
                      AnswerCase{"Timeout",
                                 std::unexpected(RequestError{RequestError::Kind::Timeout}),
                                 {PushKind::NoAnswer},
                                 false,
                                 nullptr},
                      AnswerCase{"Busy",
                                 std::unexpected(RequestError{RequestError::Kind::Busy}),
                                 {PushKind::Unavailable},
                                 false,
                                 nullptr},
                      AnswerCase{"TooLarge",
                                 std::unexpected(RequestError{RequestError::Kind::TooLarge}),
                                 {PushKind::Unavailable},
                                 false,
                                 nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike `online` false, which gives Unavailable, a handle is still given out here and the request
// fails on the closed queue.
TEST_F(RelayPushTest, ALinkThatGoesAwayIsNoAnswer) {
  const DeviceId a = device(1);
  // The link's task is gone: its queue has no reader.
  link_->receiver.close();
  EXPECT_EQ(notify(a).kind, PushKind::NoAnswer);
}

TEST_F(RelayPushTest, AFailedLookupIsUnavailableAndLogged) {
  common::testing::LogCapture log("mirbex_tunnel", spdlog::level::err);
  const DeviceId a = device(1);
  // The table goes only after the device has been added, so the lookup inside notify() is what
  // fails. The result must be Unavailable, not NoToken, which would claim that the device has no
  // registration.
  ASSERT_TRUE(db_.database().execute("DROP TABLE tunnel_devices"));
  EXPECT_EQ(notify(a).kind, PushKind::Unavailable);
  EXPECT_EQ(log.count("a device could not be looked up for a notice device=" + a.log()), 1) << log.text();
  EXPECT_TRUE(link_->texts.empty());
}

// A setter given a bad value also drops the earlier good one, and it returns the notice, so calls
// chain into the getter of the same name.
TEST(Notice, LangAndCollapseAreKeptOnlyWhenTheyPass) {
  Bytes32 k{};
  Notice n(device_id_of(k), NoticeKind::TaskDone);
  EXPECT_FALSE(n.lang());
  EXPECT_FALSE(n.collapse());
  EXPECT_EQ(n.lang("en-GB").lang(), "en-GB");
  // 35 characters is the longest tag kept; 36 is refused below.
  EXPECT_EQ(n.lang(std::string(35, 'a')).lang(), std::string(35, 'a'));
  // "en" is set first, so an empty result proves that the bad value removed it.
  for (const char* bad : {"en_GB", "", "en GB", "é"}) EXPECT_FALSE(n.lang("en").lang(bad).lang()) << bad;
  EXPECT_FALSE(n.lang(std::string(36, 'a')).lang());
  // Characters, not bytes: 32 three-byte characters are one key.
  std::string wide;
  // These three bytes are one UTF-8 character, so `wide` is 96 bytes but 32 characters, just at
  // the limit; one more "a" makes 33 and is refused.
  for (int i = 0; i < 32; ++i) wide += "\xE2\x82\xAC";
  EXPECT_EQ(n.collapse(wide).collapse(), wide);
  EXPECT_FALSE(n.collapse(wide + "a").collapse());
  EXPECT_FALSE(n.collapse("k").collapse("").collapse());
  // A lone lead byte without its continuation is not valid UTF-8, so it is refused although it is
  // short.
  EXPECT_FALSE(n.collapse("\xC3").collapse());
  EXPECT_EQ(n.collapse(std::string(32, 'c')).collapse(), std::string(32, 'c'));
}

}  // namespace
}  // namespace mirbex::tunnel
