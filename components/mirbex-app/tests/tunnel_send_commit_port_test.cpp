// A send's commit when its store reports a failure: the request's record,
// asked afterwards, decides between the receipt and "internal".

#include <gtest/gtest.h>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/conversation/send.hpp"
#include "adapters/tunnel/session_send.hpp"
#include "tunnel_ports_fixture.hpp"

namespace mirbex::app::tunnel_adapters::testing {
namespace {

using mirbex::tunnel::remote::PortError;

// A record whose answer to "is it done?" the test gives.
class GivenRecord final : public SettleTarget {
 public:
  // The answer is fixed when the record is built: true for done, false for not done, or a DbError
  // when nobody can tell. One test below covers each of the three.
  explicit GivenRecord(std::expected<bool, db::DbError> done) : done_(std::move(done)) {}
  // Only claim_id is told apart later: the 77 comes back as "claim=77" in the log line that the
  // last test looks for. The answer passed in is stored as text in outcome.
  db::TunnelIdemSettle row(const Json& answer) const override {
    db::TunnelIdemSettle settle;
    settle.device_id = std::string(43, 'A');
    settle.idem_key.assign(16, 1);
    settle.digest.assign(32, 2);
    settle.outcome = common::json::to_text(answer);
    settle.claim_id = 77;
    return settle;
  }
  // Counts the question before answering it, so a test can prove how often the commit asked. The
  // counter and the flag are mutable because the interface's methods are const.
  boost::asio::awaitable<std::expected<bool, db::DbError>> is_record() const override {
    ++asked;
    co_return done_;
  }
  void mark_settled() const override { settled = true; }

  mutable int asked = 0;
  mutable bool settled = false;

 private:
  std::expected<bool, db::DbError> done_;
};

// (The runtime's block_on needs a result with an empty state.)
boost::asio::awaitable<std::optional<conversation::PreparedSend>> prepared_send(
    std::shared_ptr<conversation::ConversationService> service) {
  auto prepared =
      co_await service->prepare_send(kUser, "c1", "hello", false, conversation::SendOrigin::remote("dev"));
  if (!prepared) co_return std::nullopt;
  co_return std::move(*prepared);
}

class TunnelSendCommitPort : public PortsFixture {
 protected:
  // A claimed send of "hello" to c1 whose store will fail.
  ClaimedSend claimed() {
    store("c1");
    auto prepared = run(prepared_send(service));
    EXPECT_TRUE(prepared);
    // Both ids are copied out before the prepared send is moved into the ClaimedSend, since
    // reading them from a moved-from object would give unspecified strings.
    std::string message_id = prepared->user_row.id;
    std::string turn_id = prepared->turn_id;
    // The rename comes last, after the send was prepared on a working database. From here on a
    // statement that names tunnel_idem fails, which is how the commit gets its store failure,
    // while the conversation and message tables stay usable.
    EXPECT_TRUE(database->execute("ALTER TABLE tunnel_idem RENAME TO tunnel_idem_gone"));
    return ClaimedSend(std::move(*prepared), std::move(message_id), std::move(turn_id), service);
  }
};

TEST_F(TunnelSendCommitPort, AReportedFailureFoundDoneIsASuccess) {
  GivenRecord record(true);
  ClaimedSend send = claimed();
  auto answer = run(commit_send(ports().shared_from_this(), std::move(send), record));
  EXPECT_TRUE(answer);
  // The record is asked exactly once, and its "done" outweighs the error that the store reported.
  EXPECT_EQ(record.asked, 1);
  EXPECT_TRUE(record.settled);
  // The turn was started (and, with no agent here, ended).
  EXPECT_TRUE(wait_free("c1"));
}

TEST_F(TunnelSendCommitPort, AReportedFailureNotFoundDoneIsInternal) {
  GivenRecord record(false);
  ClaimedSend send = claimed();
  auto answer = run(commit_send(ports().shared_from_this(), std::move(send), record));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), PortError::Internal);
  // With the failure confirmed, the record must stay unsettled, the conversation must be free
  // again without waiting, and no message row may remain.
  EXPECT_FALSE(record.settled);
  EXPECT_FALSE(state->active_turn_id_for("c1"));
  EXPECT_TRUE(stored_messages("c1").empty());
}

TEST_F(TunnelSendCommitPort, AnUnanswerableCheckIsInternalAndLogged) {
  // An error here is not the same as false: whether the commit went through stays unknown. The
  // caller gets the same "internal", so only the log tells the two cases apart.
  GivenRecord record(std::unexpected(db::DbError::query("disk")));
  ClaimedSend send = claimed();
  // The capture starts after claimed(), so the lines it holds come from the commit and not from
  // the preparation.
  common::testing::LogCapture log("mirbex_app::router::tunnel", spdlog::level::debug);
  auto answer = run(commit_send(ports().shared_from_this(), std::move(send), record));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), PortError::Internal);
  EXPECT_FALSE(record.settled);
  EXPECT_FALSE(state->active_turn_id_for("c1"));
  // Two lines are expected: first the store's own failure, then the unanswered question with the
  // claim it concerns.
  EXPECT_TRUE(log.contains("a conversation call for a device failed what=persist_send_settling"))
      << log.text();
  EXPECT_TRUE(
      log.contains("a send whose commit was reported to fail could not be told to have gone through; "
                   "answering internal claim=77"))
      << log.text();
}

}  // namespace
}  // namespace mirbex::app::tunnel_adapters::testing
