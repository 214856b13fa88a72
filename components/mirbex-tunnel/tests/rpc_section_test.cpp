// Commit sections: run to their end whatever happens to their request,
// settle the claim exactly once, and are counted for shutdown.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/tunnel/rpc/panics.hpp"
#include "mirbex/tunnel/rpc/section.hpp"
#include "rpc_fakes.hpp"
#include "rpc_fixtures.hpp"

namespace mirbex::tunnel::rpc {
namespace {

using common::testing::run_to_end;
using testing::MemoryStore;
using testing::RecordingAudit;

struct SectionRig {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  std::shared_ptr<Standing> standing = std::make_shared<Standing>();
  std::shared_ptr<Tally> tally = std::make_shared<Tally>();
  ClaimKey key{testing::device_n(4), Digest{1}, IdemKey{2}};

  Call call_with_commit(std::optional<Commit>& commit_out) {
    Call call(ChannelInfo{}, SessionKey{1}, 9, key.device, std::string("AAAAAAAAAAAAAAAAAAAAAA"), standing,
              EventSink{}, nullptr, tally);
    auto begun = run_to_end(store->begin(key));
    EXPECT_EQ(begun.kind, Begun::Kind::Claimed);
    Commit commit(store, key, begun.claim);
    call.set_commit(commit, CommitTrail{audit, key.device, "session.send", call.audit_cell()});
    commit_out = commit;
    return call;
  }
};

Body body_of(Outcome out) { co_return out; }

Body body_throwing() {
  panics::raise("never shown");
  co_return Json(0);
}

Body body_waiting(std::shared_ptr<common::async::Event> go, Json value) {
  co_await go->wait();
  co_return value;
}

Body body_settling(Commit commit) {
  commit.mark_settled();
  co_return Json("done");
}

TEST(RpcSection, OutcomesAreStoredAsTheirCodeSays) {
  struct Case {
    Outcome outcome;
    std::optional<StoredAnswer> stored;
  };
  const std::vector<Case> cases = {
      {Json::parse(R"({"b":1,"a":2})"), StoredAnswer::result(R"({"a":2,"b":1})")},
      {std::unexpected(RpcError(ErrorCode::NotFound)), StoredAnswer::error(ErrorCode::NotFound)},
      {std::unexpected(RpcError(ErrorCode::Busy)), std::nullopt},
      {Json(std::string("\xff")), std::nullopt},  // not writable as JSON: the claim is given up
  };
  for (const auto& c : cases) {
    SectionRig rig;
    std::optional<Commit> commit;
    Call call = rig.call_with_commit(commit);
    Outcome got = run_to_end(commit_section(call, *commit, body_of(c.outcome)));
    EXPECT_EQ(got.has_value(), c.outcome.has_value());
    EXPECT_EQ(rig.store->answer_of(rig.key.key), c.stored);
    EXPECT_EQ(commit->state(), Commit::kSettled);
    // Abandoned claims are gone: the key can be claimed again.
    if (!c.stored) {
      EXPECT_EQ(run_to_end(rig.store->begin(rig.key)).kind, Begun::Kind::Claimed);
    }
  }
}

TEST(RpcSection, SettledByTheApplicationIsOnlyReleased) {
  SectionRig rig;
  std::optional<Commit> commit;
  Call call = rig.call_with_commit(commit);
  Outcome got = run_to_end(commit_section(call, *commit, body_settling(*commit)));
  EXPECT_EQ(*got, Json("done"));
  EXPECT_EQ(rig.store->log(), (std::vector<std::string>{"hold", "release"}));
}

TEST(RpcSection, RefusalsBeforeTheSectionStarts) {
  common::testing::LogCapture log("mirbex_tunnel::rpc");
  SectionRig rig;
  std::optional<Commit> commit;
  Call call = rig.call_with_commit(commit);
  // A second section on the same claim.
  ASSERT_TRUE(run_to_end(commit_section(call, *commit, body_of(Json(1)))));
  Outcome twice = run_to_end(commit_section(call, *commit, body_of(Json(1))));
  EXPECT_EQ(twice.error().code, ErrorCode::Internal);
  EXPECT_EQ(log.count("a commit section was asked for on a claim that is taken"), 1);
  // A claim the store no longer holds.
  SectionRig lost;
  std::optional<Commit> lost_commit;
  Call lost_call = lost.call_with_commit(lost_commit);
  lost.store->abandon(lost.key, lost_commit->claim());
  EXPECT_EQ(run_to_end(commit_section(lost_call, *lost_commit, body_of(Json(1)))).error().code,
            ErrorCode::Internal);
  EXPECT_EQ(lost_commit->state(), Commit::kSettled);
  // A revoked device, and sections closed for shutdown.
  SectionRig revoked;
  std::optional<Commit> revoked_commit;
  Call revoked_call = revoked.call_with_commit(revoked_commit);
  revoked.standing->set(Revocation::revoked());
  EXPECT_EQ(run_to_end(commit_section(revoked_call, *revoked_commit, body_of(Json(1)))).error(),
            RpcError(ErrorCode::NotAllowed));
  SectionRig closed;
  std::optional<Commit> closed_commit;
  Call closed_call = closed.call_with_commit(closed_commit);
  closed.tally->close();
  EXPECT_EQ(run_to_end(commit_section(closed_call, *closed_commit, body_of(Json(1)))).error(),
            RpcError(ErrorCode::Busy));
  EXPECT_EQ(closed_commit->state(), Commit::kOpen);
}

TEST(RpcSection, APanickingBodyAnswersInternalAndAbandons) {
  common::testing::LogCapture log({"mirbex_tunnel::rpc", "mirbex_tunnel::rpc::panics"});
  SectionRig rig;
  std::optional<Commit> commit;
  Call call = rig.call_with_commit(commit);
  Outcome got = run_to_end(commit_section(call, *commit, body_throwing()));
  EXPECT_EQ(got.error().code, ErrorCode::Internal);
  EXPECT_EQ(log.count("a remote call panicked"), 1);
  EXPECT_EQ(log.count("cause=a commit section panicked"), 1);
  EXPECT_FALSE(log.contains("never shown"));
  EXPECT_EQ(panics::depth(), 0u);
  EXPECT_EQ(rig.store->answer_of(rig.key.key), std::nullopt);
}

boost::asio::awaitable<void> request_task(Call call, Commit commit, Body body,
                                          std::shared_ptr<bool> answered) {
  Outcome out;
  out = co_await commit_section(call, std::move(commit), std::move(body));
  *answered = true;
}

boost::asio::awaitable<void> drain_task(std::shared_ptr<Tally> tally,
                                        std::shared_ptr<std::optional<bool>> out) {
  bool drained = false;
  drained = co_await tally->drain_within(std::chrono::hours(1));
  *out = drained;
}

TEST(RpcSection, OutlivesItsCancelledRequestAndIsAuditedOnce) {
  boost::asio::io_context io;
  SectionRig rig;
  std::optional<Commit> commit;
  Call call = rig.call_with_commit(commit);
  call.audit_object(AuditObject::of("s1", "m1"));
  auto go = std::make_shared<common::async::Event>();
  auto answered = std::make_shared<bool>(false);
  auto request = common::async::spawn(
      io.get_executor(), request_task(call, *commit, body_waiting(go, Json(5)), answered), "request");
  io.poll();
  EXPECT_EQ(rig.tally->running(), 1u);
  request.cancel();
  io.poll();
  ASSERT_TRUE(request.done());
  EXPECT_FALSE(*answered);
  // Shutdown closes the sections: a new one is refused, the running one goes on.
  rig.tally->close();
  auto drained = std::make_shared<std::optional<bool>>();
  auto drain = common::async::spawn(io.get_executor(), drain_task(rig.tally, drained), "drain");
  io.poll();
  EXPECT_FALSE(drained->has_value());
  go->set();
  io.run();
  EXPECT_EQ(*drained, true);
  EXPECT_EQ(rig.tally->running(), 0u);
  EXPECT_EQ(rig.store->answer_of(rig.key.key), StoredAnswer::result("5"));
  const auto kept = rig.audit->kept();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].outcome, "committed");
  EXPECT_EQ(kept[0].access, Access::Write);
  EXPECT_EQ(kept[0].object, AuditObject::of("s1", "m1"));
}

}  // namespace
}  // namespace mirbex::tunnel::rpc
