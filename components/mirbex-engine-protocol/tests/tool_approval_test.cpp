/*
 * Checks the approval manager from mode parsing to answers sent across threads. Decision tests
 * call the manager directly, while channel tests go through spawn_waiter(), which parks a
 * coroutine on a receiver and returns a shared string holding its outcome. Most of those tests
 * drive the io_context by hand with poll(), so after an answer they must poll again before reading
 * the string. The last test runs the context on its own thread and may read the strings only after
 * joining it.
 */
#include "mirbex/engine_protocol/tool_approval.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mirbex::engine_protocol {
namespace {

namespace asio = boost::asio;
using commands::SessionMode;

TEST(SessionMode, FromTextAndBack) {
  // The lower rows pin the fallback: other case, an empty string, an unknown word and a leading
  // space all parse as Default instead of failing.
  const struct {
    const char* text;
    SessionMode mode;
  } cases[] = {{"yolo", SessionMode::Yolo},         {"auto_edit", SessionMode::AutoEdit},
               {"default", SessionMode::Default},   {"YOLO", SessionMode::Default},
               {"Auto_Edit", SessionMode::Default}, {"", SessionMode::Default},
               {"plan", SessionMode::Default},      {" yolo", SessionMode::Default}};
  for (const auto& c : cases) EXPECT_EQ(commands::session_mode_from_text(c.text), c.mode) << c.text;
  EXPECT_EQ(commands::to_string(SessionMode::AutoEdit), "auto_edit");
  EXPECT_EQ(to_string(ToolCategory::Mcp), "mcp");
}

TEST(ToolApprovalManager, ModeAndAlwaysSetDecide) {
  // Each row sets a mode and an always set, then asks about one category. Rows such as "Exec"
  // against a set holding "exec", or "EDIT" under AutoEdit, pin that the comparison is
  // case-sensitive; "anything at all" shows that Yolo does not look at the category text.
  const struct {
    SessionMode mode;
    std::vector<std::string> always;
    std::string category;
    bool approved;
  } cases[] = {
      {SessionMode::Default, {}, "info", false},        {SessionMode::Default, {"info"}, "info", true},
      {SessionMode::Default, {"exec"}, "Exec", false},  {SessionMode::AutoEdit, {}, "info", true},
      {SessionMode::AutoEdit, {}, "edit", true},        {SessionMode::AutoEdit, {}, "exec", false},
      {SessionMode::AutoEdit, {}, "mcp", false},        {SessionMode::AutoEdit, {"mcp"}, "mcp", true},
      {SessionMode::AutoEdit, {}, "EDIT", false},       {SessionMode::Yolo, {}, "exec", true},
      {SessionMode::Yolo, {}, "anything at all", true}, {SessionMode::Default, {"custom"}, "custom", true},
  };
  for (const auto& c : cases) {
    // A new manager for each row, since categories added for one row would otherwise still count
    // in the next.
    ToolApprovalManager m;
    m.set_mode(c.mode);
    for (const auto& a : c.always) m.add_auto_approve(a);
    EXPECT_EQ(m.is_auto_approved(c.category), c.approved) << commands::to_string(c.mode) << " " << c.category;
  }
}

TEST(ToolApprovalManager, StartsInDefaultModeAndSwitches) {
  ToolApprovalManager m;
  EXPECT_EQ(m.current_mode(), "default");
  m.set_mode(commands::session_mode_from_text("yolo"));
  EXPECT_EQ(m.current_mode(), "yolo");
  m.set_mode(SessionMode::AutoEdit);
  EXPECT_EQ(m.current_mode(), "auto_edit");
}

TEST(ToolApprovalManager, AlwaysSetSortedWithoutRepeats) {
  ToolApprovalManager m;
  m.add_auto_approve("mcp");
  m.add_auto_approve("exec");
  m.add_auto_approve("mcp");
  // Added as mcp, exec, mcp but listed as exec, mcp: the repeat adds no second entry and the order
  // is by text, not by insertion.
  EXPECT_EQ(m.auto_approved_categories(), (std::vector<std::string>{"exec", "mcp"}));
  EXPECT_TRUE(m.remove_auto_approve("mcp"));
  // The first removal took the only entry, so the second has nothing to remove and reports false.
  EXPECT_FALSE(m.remove_auto_approve("mcp"));
  EXPECT_EQ(m.auto_approved_categories(), (std::vector<std::string>{"exec"}));
}

// Waits on a receiver and stores what arrived ("approved", "denied: why",
// "closed" or "aborted").
asio::awaitable<void> wait_for(ApprovalReceiver receiver, std::shared_ptr<std::string> out) {
  // The spawner uses asio::detached, which discards the coroutine's result, so each outcome has to
  // be written to `out`. The receiver is a by-value parameter and therefore lives in the coroutine
  // frame for the whole wait.
  try {
    const auto result = co_await receiver.receive();
    if (!result.has_value()) {
      *out = "closed";
    } else if (std::holds_alternative<approval::Approved>(*result)) {
      *out = "approved";
    } else {
      *out = "denied: " + std::get<approval::Denied>(*result).reason;
    }
  } catch (const boost::system::system_error&) {
    *out = "aborted";
  }
}

std::shared_ptr<std::string> spawn_waiter(asio::io_context& io, ApprovalReceiver receiver) {
  // The string is shared by the test and the coroutine, so it outlives whichever ends first.
  // "waiting" is none of the texts wait_for() writes, so reading it means that no outcome has
  // arrived.
  auto out = std::make_shared<std::string>("waiting");
  asio::co_spawn(io, wait_for(std::move(receiver), out), asio::detached);
  // poll() runs only what is ready and does not block: it starts the coroutine and returns once
  // that is suspended in receive().
  io.poll();
  return out;
}

TEST(ToolApprovalManager, ApproveWakesTheWaiterAndAlwaysAllowsTheCategory) {
  asio::io_context io;
  ToolApprovalManager m;
  auto rx = m.try_request_approval("call-1", ToolCategory::Exec);
  ASSERT_TRUE(rx.has_value());
  auto got = spawn_waiter(io, std::move(*rx));
  EXPECT_EQ(*got, "waiting");

  m.approve("call-1", true);
  // The answer is already sent, but the coroutine resumes only when the context runs, so the
  // string changes during this poll.
  io.poll();
  EXPECT_EQ(*got, "approved");
  EXPECT_EQ(m.auto_approved_categories(), (std::vector<std::string>{"exec"}));
  EXPECT_TRUE(m.is_auto_approved("exec"));
  // The request is gone: a second answer changes nothing.
  m.resolve("call-1", approval::Denied{"late"});
  io.poll();
  EXPECT_EQ(*got, "approved");
}

TEST(ToolApprovalManager, ResolveDeniesWithoutTouchingTheSet) {
  asio::io_context io;
  ToolApprovalManager m;
  // Dereferencing the temporary optional gives an rvalue, so the receiver is moved straight into
  // the waiter.
  auto got = spawn_waiter(io, *m.try_request_approval("c", ToolCategory::Edit));
  m.resolve("c", approval::Denied{"User denied the tool request"});
  io.poll();
  EXPECT_EQ(*got, "denied: User denied the tool request");
  EXPECT_TRUE(m.auto_approved_categories().empty());
}

TEST(ToolApprovalManager, UnknownCallIdChangesNothing) {
  ToolApprovalManager m;
  // `always` is true here, yet nothing is added: approve() takes the category from the pending
  // entry, and there is none.
  m.approve("nobody", true);
  m.resolve("nobody", approval::Approved{});
  EXPECT_TRUE(m.auto_approved_categories().empty());
}

TEST(ToolApprovalManager, SecondRequestRefusedWhileTheFirstWaiterLives) {
  asio::io_context io;
  ToolApprovalManager m;
  auto first = spawn_waiter(io, *m.try_request_approval("c", ToolCategory::Exec));
  // The waiter holds the first receiver, so its channel is open and the id is taken. The refused
  // request names Mcp so that the final check can tell whose category was kept.
  EXPECT_FALSE(m.try_request_approval("c", ToolCategory::Mcp).has_value());
  // The first request is still answerable, with its own category.
  m.approve("c", true);
  io.poll();
  EXPECT_EQ(*first, "approved");
  EXPECT_EQ(m.auto_approved_categories(), (std::vector<std::string>{"exec"}));
}

TEST(ToolApprovalManager, StaleRequestIsReplaced) {
  asio::io_context io;
  ToolApprovalManager m;
  { auto dropped = m.try_request_approval("c", ToolCategory::Exec); }
  // The first receiver died with the block above, which closed its channel, so the same id is
  // accepted again. Approving with `always` then adds "mcp", not the "exec" of the replaced entry.
  auto second = m.try_request_approval("c", ToolCategory::Mcp);
  ASSERT_TRUE(second.has_value());
  auto got = spawn_waiter(io, std::move(*second));
  m.approve("c", true);
  io.poll();
  EXPECT_EQ(*got, "approved");
  EXPECT_EQ(m.auto_approved_categories(), (std::vector<std::string>{"mcp"}));
}

TEST(ToolApprovalManager, ApproveAlwaysWithTheWaiterGoneStillAllows) {
  ToolApprovalManager m;
  { auto rx = m.try_request_approval("c", ToolCategory::Mcp); }
  // The entry stays pending after its receiver is gone, so approve() still finds it and adds the
  // category before trying to send.
  m.approve("c", true);
  EXPECT_EQ(m.auto_approved_categories(), (std::vector<std::string>{"mcp"}));
}

TEST(ToolApprovalManager, WaiterSeesTheChannelCloseWhenTheManagerGoes) {
  asio::io_context io;
  auto m = std::make_unique<ToolApprovalManager>();
  auto got = spawn_waiter(io, *m->try_request_approval("c", ToolCategory::Exec));
  // Destroying the manager destroys the pending entry and its sender. The waiter then gets an
  // empty result, "closed", and not the exception that would give "aborted".
  m.reset();
  io.poll();
  EXPECT_EQ(*got, "closed");
}

// Several calls of one batch wait at once on their own thread; the answers
// come from other threads.
TEST(ToolApprovalManager, AnswersFromOtherThreadsReachEachWaiter) {
  asio::io_context io;
  ToolApprovalManager m;
  constexpr int kCalls = 16;
  std::vector<std::shared_ptr<std::string>> got;
  for (int i = 0; i < kCalls; ++i) {
    // Every waiter is spawned and suspended here, on the main thread, before any answering thread
    // starts.
    got.push_back(spawn_waiter(io, *m.try_request_approval("call-" + std::to_string(i), ToolCategory::Exec)));
  }
  // Keeps run() from returning for lack of work while the answers are still coming in.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::vector<std::thread> answerers;
  for (int t = 0; t < 4; ++t) {
    answerers.emplace_back([&m, t] {
      // Thread t answers every fourth call from t, so no id is answered twice: t = 1 takes 1, 5, 9
      // and 13, all odd and therefore denied. Threads 0 and 2 only approve, 1 and 3 only deny,
      // eight calls each way.
      for (int i = t; i < kCalls; i += 4) {
        if (i % 2 == 0) {
          m.approve("call-" + std::to_string(i), false);
        } else {
          m.resolve("call-" + std::to_string(i), approval::Denied{"no " + std::to_string(i)});
        }
      }
    });
  }
  // The order matters: all answers are sent first, then the guard is released so that run() can
  // end once the waiters finish. Joining the runner last makes its writes to the strings visible
  // to the checks below, which take no lock.
  for (auto& a : answerers) a.join();
  guard.reset();
  runner.join();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(*got[i], i % 2 == 0 ? "approved" : "denied: no " + std::to_string(i)) << i;
  }
  // The approvals passed `always` as false and resolve() does not touch the set, so it stays
  // empty.
  EXPECT_TRUE(m.auto_approved_categories().empty());
}

}  // namespace
}  // namespace mirbex::engine_protocol
