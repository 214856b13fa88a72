// What a turn records beside its messages: the resolved workspace and the
// ACP model clears after model-not-found (rewrites of a conversation's extra
// that keep unreadable settings and never undo each other), and the agent's
// authentication outcome in the catalogue.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "turn_fixture.hpp"

namespace turn_testing {
namespace {

using mirbex::api_types::agent_error::AgentErrorCode;
using relay_testing::text;

// Each row goes through the database and back, and the stored text is compared exactly. An extra
// that is rewritten comes out compact with its keys sorted, while one that is left alone keeps its
// own spacing, so the comparison also shows whether a write took place.
TEST_F(TurnTest, ResolvedWorkspaceRewritesOnlyTheWorkspace) {
  struct Case {
    const char* name;
    std::string extra;
    // The two paths decide the write together: the resolved one must be non-empty and differ from
    // the requested one. With "/w1" requested and "/w2" resolved the workspace is stored; with
    // "/w" for both, or nothing resolved, the text stays as it was.
    std::string requested;
    std::string resolved;
    std::string after;  // the stored extra afterwards
  };
  const std::vector<Case> cases = {
      {"empty request", "{}", "", "/w", R"({"workspace":"/w"})"},
      {"null extra", "null", "", "/w", R"({"workspace":"/w"})"},
      {"spaced, unsorted", R"({ "z": [1, 2], "workspace": 5, "a": {"y": 1, "b": 2} })", "/x", "/w",
       R"({"a":{"b":2,"y":1},"workspace":"/w","z":[1,2]})"},
      {"same length, other bytes", R"({"a":1})", "/w1", "/w2", R"({"a":1,"workspace":"/w2"})"},
      {"equal to the request", R"({ "a":1 })", "/w", "/w", R"({ "a":1 })"},
      {"nothing resolved", R"({ "a":1 })", "/w", "", R"({ "a":1 })"},
      // Settings that are not an object are kept, not replaced by the
      // workspace alone. (Text that is not JSON never reaches the row: the
      // database's JSON index refuses it.)
      {"an array", "[1]", "", "/w", "[1]"},
      {"a string", R"("text")", "", "/w", R"("text")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_extra(c.extra);
    auto done = run(service->maybe_persist_workspace(kConversation, c.requested, c.resolved));
    // The streamed part is evaluated when the check fails and not otherwise, so error() is not
    // called on a result that holds a value.
    EXPECT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(extra_of(), c.after);
  }
}

// Two ways of not writing are told apart here: a turn being cancelled skips the write and still
// reports success, while a conversation without a row is an error the caller gets back.
TEST_F(TurnTest, ResolvedWorkspaceIsNotWrittenWhileCancellingAndFailsForAMissingRow) {
  set_extra("{}");
  // The cancel mark takes hold for the turn that holds the claim, so the claim comes first and is
  // kept until the skipped write has been checked.
  auto claim = state->try_claim_turn(kConversation, kTurn);
  ASSERT_TRUE(claim);
  ASSERT_TRUE(state->mark_cancelling_if_turn(kConversation, kTurn));
  EXPECT_TRUE(run(service->maybe_persist_workspace(kConversation, "", "/w")));
  EXPECT_EQ(extra_of(), "{}");
  claim->release_report();

  auto missing = run(service->maybe_persist_workspace("nobody", "", "/w"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            conv::ConversationError::internal("Conversation vanished during workspace sync"));
}

// The presence of the key decides, not its value: an empty, null or numeric current_model_id is
// removed like a proper one. An extra that is no object, or has no such key, stays as it is.
TEST_F(TurnTest, ModelSeedClearKeepsWhatItCannotRead) {
  struct Case {
    const char* name;
    std::string extra;
    std::optional<AgentErrorCode> code;
    std::string after;
    // True where a key was removed. Clients are told of a real change, so a clear that finds
    // nothing to remove sends no list event.
    bool announced;
  };
  constexpr auto kMissing = AgentErrorCode::UserLlmProviderModelNotFound;
  const std::vector<Case> cases = {
      {"string model", R"({ "workspace": "/w", "current_model_id": "gpt-x" })", kMissing,
       R"({"workspace":"/w"})", true},
      {"empty model", R"({"current_model_id":""})", kMissing, "{}", true},
      {"malformed model", R"({"current_model_id":null,"a":1})", kMissing, R"({"a":1})", true},
      {"numeric model", R"({"current_model_id":7})", kMissing, "{}", true},
      {"no model", R"({"a":1})", kMissing, R"({"a":1})", false},
      {"array", "[]", kMissing, "[]", false},
      {"null", "null", kMissing, "null", false},
      {"a number", "3", kMissing, "3", false},
      {"another code", R"({"current_model_id":"m"})", AgentErrorCode::UserLlmProviderRateLimited,
       R"({"current_model_id":"m"})", false},
      {"no code", R"({"current_model_id":"m"})", std::nullopt, R"({"current_model_id":"m"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_extra(c.extra);
    // Events of earlier rows are still in ws_out, so each row is judged by how many it adds. After
    // the four announcing rows, "no model" must leave the count where it stood.
    const auto before = ws_out->named("conversation.listChanged").size();
    run(service->clear_conversation_model_seed_after_model_not_found(kConversation, c.code));
    EXPECT_EQ(extra_of(), c.after);
    const auto changed = ws_out->named("conversation.listChanged");
    // Stops the test on a wrong count, so that back() below is not called on an empty list.
    ASSERT_EQ(changed.size(), before + (c.announced ? 1 : 0));
    if (c.announced) {
      EXPECT_EQ(changed.back()["action"], "updated");
    }
  }
}

// The model is stored in two places, the extra of the conversation and the runtime state of its
// ACP session. One failed turn has to clear both, or the missing model would still be on record in
// one of them.
TEST_F(TurnTest, ModelNotFoundOnAnAcpTurnEvictsAndClearsBothStoredModels) {
  ASSERT_TRUE(
      run(service->acp_session_repo()->create({kConversation, "claude", "builtin", "builtin-claude"})));
  mirbex::db::SaveRuntimeStateParams stored;
  stored.current_model_id = std::string("gpt-x");
  // The mode is stored beside the model to show that the clear takes out one field and does not
  // reset the whole runtime state.
  stored.current_mode_id = std::string("plan");
  ASSERT_TRUE(run(service->acp_session_repo()->save_runtime_state(kConversation, stored)));
  set_extra(R"({"current_model_id":"gpt-x","workspace":"/tmp"})");
  auto agent = scripted_agent();
  agent->script(
      {Step{{text("..."), coded_error("model gone", AgentErrorCode::UserLlmProviderModelNotFound)}}});

  EXPECT_TRUE(run_turn(input()));

  EXPECT_EQ(extra_of(), R"({"workspace":"/tmp"})");
  auto runtime = run(service->acp_session_repo()->load_runtime_state(kConversation));
  // Two layers are checked before the double dereference below: the load itself worked, and it
  // found a state.
  ASSERT_TRUE(runtime && *runtime);
  EXPECT_FALSE((*runtime)->current_model_id.has_value());
  EXPECT_EQ((*runtime)->current_mode_id, "plan");
  ASSERT_EQ(turn_tasks->kills().size(), 1u);
  EXPECT_FALSE(turn_tasks->get_task(kConversation).has_value());
  EXPECT_EQ(ws_out->named("conversation.listChanged").size(), 1u);
  EXPECT_EQ(completed()["outcome"], "error");

  // Without an acp_session row the seed is still cleared.
  ASSERT_TRUE(run(service->acp_session_repo()->remove(kConversation)));
  set_extra(R"({"current_model_id":"gpt-y"})");
  // Both clears are called directly, without a turn. The first finds no session row to change, and
  // that must not keep the second from removing "gpt-y".
  run(service->clear_persisted_acp_model_after_model_not_found(kConversation,
                                                               AgentErrorCode::UserLlmProviderModelNotFound));
  run(service->clear_conversation_model_seed_after_model_not_found(
      kConversation, AgentErrorCode::UserLlmProviderModelNotFound));
  EXPECT_EQ(extra_of(), "{}");
}

// A workspace record and a model clear of one conversation, started together
// again and again: each keeps the other's change.
TEST_F(TurnTest, TwoRewritesOfOneExtraNeverUndoEachOther) {
  // One round may happen to run the two rewrites one after the other, so the pair is repeated to
  // give them many chances to overlap. For i = 3 the extra must go from model "m" and keep 3 to
  // keep 3 and workspace "/w3". A lost update would show as a model that came back or a workspace
  // that is gone.
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    set_extra(fmt::format(R"({{"current_model_id":"m","keep":{}}})", i));
    const std::string workspace = fmt::format("/w{}", i);
    // use_future starts the coroutine and returns at once, so the second rewrite can start before
    // the first has ended. Waiting for the first one here would leave nothing to overlap.
    auto first =
        boost::asio::co_spawn(rt.executor(), service->maybe_persist_workspace(kConversation, "", workspace),
                              boost::asio::use_future);
    auto second = boost::asio::co_spawn(rt.executor(),
                                        service->clear_conversation_model_seed_after_model_not_found(
                                            kConversation, AgentErrorCode::UserLlmProviderModelNotFound),
                                        boost::asio::use_future);
    // Both futures are waited for before the extra is read, as either rewrite may be the last to
    // write. get() also passes on an exception thrown in the coroutine.
    EXPECT_TRUE(first.get());
    second.get();
    EXPECT_EQ(extra_of(), fmt::format(R"({{"keep":{},"workspace":"{}"}})", i, workspace));
  }
}

TEST_F(TurnTest, AuthOutcomeWritesOnlyTransitions) {
  // Two rows share the backend "codex", and the one stored second carries the lower number. The
  // outcome must land on a-first, so the order of insertion does not pick the row.
  store_builtin_agent("b-second", "codex", 2);
  store_builtin_agent("a-first", "codex", 1);
  // The checks inside are EXPECT because ASSERT needs a function returning void. A failed lookup
  // is therefore reported and then read as "no mark".
  auto marked_at = [&](const char* id) {
    auto got = run(service->agent_metadata_repo()->get(id));
    EXPECT_TRUE(got && *got);
    return got && *got ? (*got)->auth_failed_at : std::nullopt;
  };

  run(service->record_agent_auth_outcome("codex", true));
  const auto first = marked_at("a-first");
  ASSERT_TRUE(first.has_value());
  run(service->record_agent_auth_outcome("codex", true));
  // The same time stamp as before shows that a repeated failure does not move the mark: it keeps
  // telling when the failures began.
  EXPECT_EQ(marked_at("a-first"), first);
  EXPECT_FALSE(marked_at("b-second").has_value());
  run(service->record_agent_auth_outcome("codex", false));
  EXPECT_FALSE(marked_at("a-first").has_value());
  run(service->record_agent_auth_outcome("codex", false));
  EXPECT_FALSE(marked_at("a-first").has_value());
  // No built-in row, or no backend: nothing happens and nothing fails.
  run(service->record_agent_auth_outcome("unknown", true));
  run(service->record_agent_auth_outcome("", true));
}

}  // namespace
}  // namespace turn_testing
