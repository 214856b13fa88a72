// The method table's rules, the parameter check after the first step, the
// after-answer hooks and the report of exceptions in remote-call code.

#include <gtest/gtest.h>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/tunnel/rpc/method.hpp"
#include "mirbex/tunnel/rpc/panics.hpp"
#include "rpc_fakes.hpp"

namespace mirbex::tunnel::rpc {
namespace {

using testing::FnMethod;

// The first step refuses every call, which is enough because the table tests use only the spec.
// Mind the order: the arguments are writes, idempotent, detached, since, while MethodSpec takes
// since, idempotent, detached, writes.
std::shared_ptr<const Method> method_named(std::string_view name, bool writes = false,
                                           bool idempotent = false, bool detached = false,
                                           std::uint16_t since = 1) {
  return std::make_shared<FnMethod>(MethodSpec{name, since, idempotent, detached, writes}, [](Params&) {
    return std::expected<Accepted, RpcError>(std::unexpected(RpcError::bad_request()));
  });
}

// Gives the text of the panic with which the table refuses the methods, or an empty string when it
// accepts them.
std::string table_failure(std::vector<std::shared_ptr<const Method>> methods) {
  try {
    MethodTable::make(std::move(methods));
  } catch (const panics::Panic& p) {
    return p.what();
  }
  return "";
}

TEST(RpcMethodTable, RulesOfTheTable) {
  struct Case {
    std::vector<std::shared_ptr<const Method>> methods;
    std::string failure;
  };
  // Messages are compared in full. The flag cases show how the rules build on each other: a key or
  // detachment needs a writing method, and a key also needs detachment. So (true, true, false) is
  // refused, while (true, false, true), detached without a key, is accepted.
  const std::vector<Case> cases = {
      {{method_named("session.list"), method_named("session.list")}, "session.list is registered twice"},
      {{method_named("tunnel.admin")}, "tunnel.admin must never be exposed through the tunnel"},
      {{method_named("session.token_list")}, "session.token_list must never be exposed through the tunnel"},
      {{method_named("session.List")}, "\"session.List\" is not a method name"},
      {{method_named("session")}, "\"session\" is not a method name"},
      {{method_named("a.b.c")}, "\"a.b.c\" is not a method name"},
      {{method_named(".list")}, "\".list\" is not a method name"},
      {{method_named("session.nothing")}, "session.nothing is not on the allow list"},
      {{method_named("session.get", false, false, false, 0)}, "session.get: interface versions start at 1"},
      {{method_named("session.get", false, true)},
       "session.get: a method that only reads takes no idempotency key and is not detached"},
      {{method_named("session.send", true, true, false)},
       "session.send: a method that takes an idempotency key is detached"},
      {{method_named("session.send", true, false, true)}, ""},
      {{method_named("tunnel.forget", true)}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(table_failure(c.methods), c.failure);
  auto table = MethodTable::make({method_named("session.get")});
  ASSERT_NE(table->find("session.get"), nullptr);
  // Lookup takes the exact name; a prefix of a registered one finds nothing.
  EXPECT_EQ(table->find("session.ge"), nullptr);
}

// False here does not by itself admit a name: the table also checks its form and the allow list.
// The pair forget_all and forget shows that a shared beginning does not decide the answer.
TEST(RpcMethodTable, NeverExposedNames) {
  EXPECT_TRUE(names::never_exposed("tunnel.forget_all"));
  EXPECT_FALSE(names::never_exposed("tunnel.forget"));
  EXPECT_TRUE(names::never_exposed("session.get_private"));
  EXPECT_TRUE(names::never_exposed("order.x"));
  EXPECT_FALSE(names::never_exposed("Admin.x"));
  EXPECT_FALSE(names::never_exposed("file.read"));
}

// Value and call are taken by value so that they live in the coroutine's frame; references could
// dangle once the lambda that started it has returned.
Step answer_with(Json value, Call) { co_return value; }

TEST(RpcMethodTable, EveryParameterMustBeTaken) {
  // Takes "a" and, inside "o", "x" only.
  FnMethod partial({"session.get", 1, false, false, false},
                   [](Params& p) -> std::expected<Accepted, RpcError> {
                     // "a" may be absent, but a value of the wrong type ends the first step here.
                     // That is why {"a": 5} below names "a" without reaching the check for members
                     // left over.
                     if (auto a = p.opt_string("a", 10); !a) return std::unexpected(a.error());
                     auto o = p.opt_object("o");
                     if (!o) return std::unexpected(o.error());
                     // The result is dropped on purpose: asking for "x" is what counts as taking
                     // it.
                     if (*o) static_cast<void>((**o).opt_string("x", 10));
                     return Accepted([](Call call) { return answer_with(Json(1), std::move(call)); });
                   });
  EXPECT_TRUE(accepted(partial, Params(Members{{"a", "s"}})).has_value());
  // A member left over is named; one left in a nested object is told by the
  // shared record alone.
  EXPECT_EQ(accepted(partial, Params(Members{{"a", "s"}, {"b", 1}})).error(), RpcError::bad_field("b"));
  EXPECT_EQ(accepted(partial, Params(Members{{"o", Json::parse(R"({"x":"1","y":2})")}})).error(),
            RpcError::bad_request());
  EXPECT_EQ(accepted(partial, Params(Members{{"a", 5}})).error(), RpcError::bad_field("a"));

  // Keeps the nested parameters past its first step.
  auto kept = std::make_shared<std::optional<Params>>();
  // The shared pointer outlives the call, so the nested object moved into it is still alive when
  // the first step has returned.
  FnMethod keeper({"session.get", 1, false, false, false},
                  [kept](Params& p) -> std::expected<Accepted, RpcError> {
                    auto o = p.opt_object("o");
                    *kept = std::move(*o);
                    return Accepted([](Call call) { return answer_with(Json(1), std::move(call)); });
                  });
  common::testing::LogCapture log("mirbex_tunnel::rpc");
  // The nested object is empty, so no member is left untaken and the refusal can only come from
  // its being kept.
  auto r = accepted(keeper, Params(Members{{"o", Json::object()}}));
  ASSERT_FALSE(r);
  // Internal, because the mistake lies in the method and not in the request.
  EXPECT_EQ(r.error().code, ErrorCode::Internal);
  EXPECT_EQ(log.count("cause=a method kept a nested parameter object past its first step"), 1);
}

TEST(RpcHooks, RunOnceInOrderAndLateOnesAtOnce) {
  // Two log targets are captured because a failing hook leaves two messages: the panic's own
  // report and the note that a hook failed.
  common::testing::LogCapture log({"mirbex_tunnel::rpc::method", "mirbex_tunnel::rpc::panics"});
  auto hooks = std::make_shared<AfterAnswer>();
  std::vector<std::string> seen;
  hooks->add([&](bool f) { seen.push_back(std::string("a") + (f ? "1" : "0")); });
  // Placed between two ordinary hooks to show that a panic in one does not stop those after it.
  hooks->add([&](bool) { panics::raise("the secret text of the hook"); });
  hooks->add([&](bool f) { seen.push_back(std::string("b") + (f ? "1" : "0")); });
  {
    AnswerHooks holder(hooks);
    // The hooks get true here. The holder's destructor follows at once and must not run them
    // again, so "a1" and "b1" appear once each.
    holder.run(true);
  }
  // The run is over, so this hook is called during add and with false, although the others were
  // given true: hence "c0".
  hooks->add([&](bool f) { seen.push_back(std::string("c") + (f ? "1" : "0")); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b1", "c0"}));
  EXPECT_EQ(log.count("a hook run once a request was answered panicked"), 1);
  EXPECT_EQ(log.count("a remote call panicked"), 1);
  EXPECT_FALSE(log.contains("secret text"));
  EXPECT_TRUE(log.contains("rpc_method_test.cpp"));
  // The panic was caught inside the run, and the region count must be back at zero afterwards.
  EXPECT_EQ(panics::depth(), 0u);

  auto dropped = std::make_shared<AfterAnswer>();
  // Starts as true so that the false below proves the hook ran: a holder destroyed without run()
  // calls its hooks with false.
  bool flag = true;
  dropped->add([&](bool f) { flag = f; });
  { AnswerHooks holder(dropped); }
  EXPECT_FALSE(flag);
}

TEST(RpcPanics, ForeignExceptionsNameTheGuardAndDepthComesBack) {
  common::testing::LogCapture log("mirbex_tunnel::rpc::panics");
  {
    panics::Region region;
    EXPECT_EQ(panics::depth(), 1u);
    try {
      throw std::runtime_error("private words");
    } catch (...) {
      // Called inside the handler, while the exception is still the current one. A
      // std::runtime_error carries no source position, so the report names this test file, where
      // the guard stands, and leaves out the exception's text.
      panics::caught();
    }
  }
  EXPECT_EQ(panics::depth(), 0u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.contains("a remote call panicked file="));
  EXPECT_TRUE(log.contains("rpc_method_test.cpp line="));
  EXPECT_FALSE(log.contains("private words"));
  // Outside every region the ordinary report is made, not this one.
  try {
    throw std::runtime_error("plain failure");
  } catch (...) {
    panics::caught();
  }
  // Still 1: the second exception was caught at depth 0 and added no remote-call report.
  EXPECT_EQ(log.count("a remote call panicked"), 1);
}

}  // namespace
}  // namespace mirbex::tunnel::rpc
