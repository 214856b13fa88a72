/*
 * Runs an engine over scripted provider replies and a recording sink, and checks its inner state
 * through internals(). A test that runs a turn first pushes the replies, which the run takes in
 * order, then drives the run to its end. The other tests set messages, grants or flags by hand and
 * call one engine method. Session tests compare the history in memory with what a separate
 * SessionManager loads from the same temporary folder. Where a test needs the moment between the
 * journal and the session file, it holds the index lock so that the files can't be written yet.
 */
#include "mirbex/engine_agent/agent_engine.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "engine_loop_fakes.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/engine_agent/testing/engine_internals.hpp"

using mirbex::engine_agent::testing::internals;

namespace mirbex::engine_agent {
namespace agent_engine_testing {

using common::testing::run_to_end;
using common::testing::TempDir;
using engine_types::ContentBlock;
using engine_types::ContextModifier;
using engine_types::Message;
using engine_types::PlanModeChange;
using engine_types::Role;
using namespace loop_testing;
namespace block = engine_types::content_block;

using EngineFixture = EngineParts;

// Builds an assistant message whose calls are still open, since no results follow it. The text, if
// there is one, goes in front, then one ToolUse for each pair in the order given, with an empty
// object as its input. That order matters to the abort tests, which expect results in the same
// order.
Message assistant_with_calls(std::vector<std::pair<std::string, std::string>> calls, std::string text = "") {
  Message message{Role::Assistant, {}, {}};
  if (!text.empty()) message.content.emplace_back(block::Text{std::move(text)});
  for (auto& [id, name] : calls) {
    // The pairs are moved from, which is fine because the list was taken by value and belongs to
    // this function.
    message.content.emplace_back(
        block::ToolUse{std::move(id), std::move(name), Json::object(), std::nullopt});
  }
  return message;
}

TEST(AgentEngineTest, ConstructionTakesTheConfiguration) {
  EngineFixture f;
  auto config = test_config();
  // The numbers 7, 1234, 1000, 99 and 4 all differ, so a field filled from the wrong setting would
  // show up below.
  config.max_turns = 7;
  config.max_tokens = 1234;
  config.tools.allow_list = {"Read", "Grep"};
  config.tools.auto_approve = true;
  config.compact.toon = true;
  config.compact.compaction = engine_config::CompactionLevel::Full;
  config.compact.context_window = 1000;
  config.thinking = engine_types::ThinkingSetting::enabled(99);
  config.session.enabled = true;
  config.session.directory = "sessions-here";
  config.session.max_sessions = 4;
  // An absent system prompt has to reach the engine as an empty string, which is checked below.
  config.system_prompt.reset();
  auto engine = f.make(config);

  EXPECT_EQ(internals(engine).max_turns, std::optional<std::uint64_t>(7));
  EXPECT_EQ(internals(engine).max_tokens, 1234u);
  EXPECT_EQ(internals(engine).model, "test-model");
  EXPECT_EQ(internals(engine).system_prompt, "");
  // The allow list has to arrive in two places: the engine's own list of grants and the confirmer.
  EXPECT_EQ(internals(engine).granted_tools, (std::vector<std::string>{"Read", "Grep"}));
  EXPECT_TRUE(internals(engine).confirmer->confirmer.auto_approve());
  EXPECT_TRUE(internals(engine).confirmer->confirmer.is_allowed("Grep"));
  EXPECT_TRUE(internals(engine).toon);
  EXPECT_EQ(internals(engine).compact_output, engine_config::CompactionLevel::Full);
  EXPECT_EQ(internals(engine).compact.context_window, 1000u);
  EXPECT_EQ(internals(engine).thinking, engine_types::ThinkingSetting::enabled(99));
  ASSERT_TRUE(internals(engine).hooks.has_value());
  EXPECT_EQ(internals(engine).hooks->cwd(), "/tmp");
  ASSERT_TRUE(internals(engine).session_manager.has_value());
  EXPECT_EQ(internals(engine).session_manager->folder(), "sessions-here");
  EXPECT_EQ(internals(engine).session_manager->limit(), 4u);
  // Enabling sessions in the configuration creates only the manager. The session itself comes from
  // init_session, so none exists yet.
  EXPECT_FALSE(internals(engine).session.has_value());
  EXPECT_TRUE(internals(engine).messages.empty());
  EXPECT_FALSE(internals(engine).plan.active);
  EXPECT_FALSE(internals(engine).quit_flag);
  // Both pointers start out null. A quit flag appears only once something gives the engine one, as
  // inherit_approval does for a sub-agent.
  EXPECT_FALSE(internals(engine).approval_manager);
  EXPECT_EQ(internals(engine).last_input_tokens, 0u);
  // The comparison covers the order and the help texts too, so adding or moving a command means
  // changing this list.
  EXPECT_EQ(engine.slash_command_list(),
            (std::vector<std::pair<std::string, std::string>>{{"compact", "Compress conversation context"},
                                                              {"clear", "Clear conversation history"},
                                                              {"help", "List available commands"},
                                                              {"quit", "Exit the REPL"}}));
  auto plain = f.make();
  EXPECT_FALSE(internals(plain).session_manager.has_value());  // sessions off in the test configuration
}

TEST(AgentEngineTest, InitSession) {
  EngineFixture f;
  {
    auto engine = f.make();
    // With no session manager the call succeeds and does nothing, so callers need not ask first
    // whether sessions are on.
    EXPECT_TRUE(engine.init_session("openai", "/w", std::nullopt).has_value());
    EXPECT_FALSE(internals(engine).session.has_value());
  }
  TempDir dir;
  // The capture has to be open before the engine is made, because the session starts inside
  // make_with_session.
  common::testing::LogCapture log("mirbex_engine_agent");
  auto engine = f.make_with_session(dir.path);
  ASSERT_TRUE(internals(engine).session.has_value());
  EXPECT_EQ(internals(engine).session->id, "s1");
  EXPECT_EQ(internals(engine).session->provider, "anthropic");
  EXPECT_EQ(internals(engine).session->model, "test-model");
  EXPECT_TRUE(log.contains("session started session_id=s1 provider=anthropic model=test-model"));
  // A taken id fails and leaves the engine's session as it was.
  internals(engine).session->model = "kept";
  // The id s1 is already taken in this folder. Had the failed call put a new session in place, the
  // model would no longer read "kept".
  const auto again = engine.init_session("openai", "/w", "s1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "Session ID 's1' already exists");
  EXPECT_EQ(internals(engine).session->model, "kept");
}

TEST(AgentEngineTest, SessionSavedAndResumedWithTheSameHistory) {
  TempDir dir;
  EngineFixture f;
  auto engine = f.make_with_session(dir.path);
  // This reply ends in a tool call, so the run goes back to the provider and takes the second
  // reply as well. The usage of both adds up: 40 + 60 = 100 input and 4 + 6 = 10 output tokens.
  f.provider->push(reply_of({text_event("one"), call_event("c1", "Read", {{"file_path", "x"}}),
                             done_event(40, 4, engine_types::StopReason::ToolUse)}));
  f.provider->push(reply_of({text_event("two"), done_event(60, 6)}));
  ASSERT_TRUE(run_to_end(engine.run("first", "m1")).has_value());
  // Four messages: the question, the assistant's call, the tool result and the final answer.
  ASSERT_EQ(internals(engine).messages.size(), 4u);

  // A manager of its own, so that what it loads comes from the folder and not from the engine's
  // memory.
  SessionManager store(dir.path, 20);
  auto loaded = store.load("s1");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(loaded->messages, internals(engine).messages);
  EXPECT_TRUE(internals(engine).session->messages.empty());  // the engine holds its history once
  EXPECT_EQ(loaded->total_usage, (engine_types::TokenUsage{100, 10, 0, 0}));
  const auto index = SessionManager::load_index(dir.path);
  ASSERT_TRUE(index.has_value());
  ASSERT_EQ(index->sessions.size(), 1u);
  EXPECT_EQ(index->sessions[0].message_count, 4u);
  EXPECT_EQ(index->sessions[0].summary, "first");

  // The engine is dropped; a new one resumes from the file.
  const auto history = internals(engine).messages;
  { auto gone = std::move(engine); }
  auto config = test_config();
  config.session.enabled = true;
  config.session.directory = dir.path.string();
  engine_tools::ToolRegistry registry;
  // The loaded session is moved into the new engine, so the checks below compare with the copy
  // taken from the old engine and not with *loaded.
  auto resumed = AgentEngine::resume_with_provider(f.provider, config, std::move(registry), f.sink,
                                                   std::move(*loaded), "/tmp");
  EXPECT_EQ(internals(resumed).messages, history);
  EXPECT_EQ(internals(resumed).total_usage, (engine_types::TokenUsage{100, 10, 0, 0}));
  ASSERT_TRUE(internals(resumed).session.has_value());
  EXPECT_EQ(internals(resumed).session->id, "s1");

  f.provider->push(reply_of({text_event("three"), done_event(90, 1)}));
  const auto result = run_to_end(resumed.run("again", "m2"));
  ASSERT_TRUE(result.has_value());
  // The count goes on from the resumed total and does not start at zero: 100 + 90 = 190 input and
  // 10 + 1 = 11 output tokens.
  EXPECT_EQ(result->usage, (engine_types::TokenUsage{190, 11, 0, 0}));
  const auto requests = f.provider->requests();
  // Both engines share one provider. Requests 0 and 1 belong to the first engine, so the resumed
  // run's request is at index 2.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].messages.size(), 5u);  // the whole resumed history and the new message
  // The four resumed messages plus the new question and its answer.
  EXPECT_EQ(store.load("s1")->messages.size(), 6u);
}

// Saves after a change of the history that is not an append are whole: a
// history cleared by a command and grown past its old length before its
// next save, a message removed, a field changed. After each, the session
// loads as the engine holds it, from its files and (a crash before them)
// from its journal alone.
TEST(AgentEngineTest, SavesAfterTheHistoryIsRewrittenHoldTheHistoryAsItStands) {
  TempDir dir;
  EngineFixture f;
  auto engine = f.make_with_session(dir.path, test_config(), {.final_save_awaited = true});
  // Returns a copy, so the history can be edited freely before it is assigned back.
  const auto history_of = [](AgentEngine& e) { return internals(e).messages; };
  // Opens a new manager each time, so nothing remembered from an earlier step can hide a bad save.
  // The ASSERT leaves only this lambda when it fails. The test itself goes on, and the trace names
  // the step that broke.
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    auto loaded = SessionManager(dir.path, 20).load("s1");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(loaded->messages, engine.messages());
  };
  const auto turn = [&](const char* question) {
    f.provider->push(reply_of({text_event("answer"), done_event(10, 1)}));
    ASSERT_TRUE(run_to_end(engine.run(question, "m")).has_value());
    // With final_save_awaited the run can end before its last save is on disk. Without this wait a
    // check could read the files too early.
    run_to_end(engine.session_written());
  };
  turn("first");
  check("one turn");
  // No reply is pushed for the command: it has to empty the history without asking the provider.
  ASSERT_TRUE(run_to_end(engine.run("/clear", "m")).has_value());
  ASSERT_TRUE(engine.messages().empty());
  // Three messages at the save after the tool round, one more than before
  // the clear: a step would have put the last of them after the old two.
  f.provider->push(reply_of({text_event("looking"), call_event("c1", "Read", {{"file_path", "x"}}),
                             done_event(10, 1, engine_types::StopReason::ToolUse)}));
  f.provider->push(reply_of({text_event("done"), done_event(10, 1)}));
  ASSERT_TRUE(run_to_end(engine.run("third", "m")).has_value());
  run_to_end(engine.session_written());
  // The question, the call, its result and the answer. The history before the clear held two
  // messages.
  ASSERT_EQ(engine.messages().size(), 4u);
  check("cleared, then a turn with a tool round");
  turn("fourth");
  check("a turn after it");
  {
    // That turn's save was a step: the journal, started afresh over the
    // file, holds only what it added (its record comes after the header).
    std::ifstream in(dir.path / session_journal_name(session_file_name(*engine.session())), std::ios::binary);
    const std::string journal(std::istreambuf_iterator<char>(in), {});
    // The size is checked first, because the next line reads byte 90, the first one after the
    // header.
    ASSERT_GT(journal.size(), 90u);
    EXPECT_EQ(journal[90], 'A');
  }
  {
    // Takes the second of six messages out of the middle. The next save can't be written as an
    // append to what is on disk, and the changed model has to be saved with it.
    auto history = history_of(engine);
    history.erase(history.begin() + 1);
    internals(engine).messages = history;
    internals(engine).session->model = "renamed";
  }
  std::unique_ptr<TempDir> crashed;
  {
    // While the lock is held the session files stay as they were, so the copy made below can get
    // the new history only from the journal. The block has to end before session_written() is
    // awaited, since that waits for the very files the lock holds back.
    std::lock_guard held(index_lock(dir.path));
    f.provider->push(reply_of({text_event("answer"), done_event(10, 1)}));
    ASSERT_TRUE(run_to_end(engine.run("fifth", "m")).has_value());
    run_to_end(engine.session_saved());
    // Made inside the block but owned by a pointer outside it, because the copied folder is read
    // after the lock is released.
    crashed = std::make_unique<TempDir>();
    std::filesystem::copy(
        dir.path, crashed->path,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }
  run_to_end(engine.session_written());
  check("a message removed and the model renamed");
  // Loads the folder as a crash would have left it. The result still has to match the engine, with
  // the message gone and the new model name.
  auto recovered = SessionManager(crashed->path, 20).load("s1");
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message;
  EXPECT_EQ(recovered->messages, engine.messages());
  EXPECT_EQ(recovered->model, "renamed");
  EXPECT_TRUE(f.sink->with_prefix("error:").empty());
}

// An owner that waits for the run's last save itself gets the result at
// once; once session_saved() has completed the save survives a crash, even
// while its files are still to be written (held up here by the index lock):
// a store opened afresh on the folder as it was then, as after a restart,
// reads the answer.
TEST(AgentEngineTest, TheLastSaveOfARunLastsOnceSessionSavedCompletes) {
  // Reads in binary so that the bytes compare exactly. A file that can't be opened gives an empty
  // string.
  const auto read_text_file = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  TempDir dir;
  TempDir crashed;
  EngineFixture f;
  auto engine = f.make_with_session(dir.path, test_config(), {.final_save_awaited = true});
  f.provider->push(reply_of({text_event("the answer"), done_event(40, 4)}));
  const auto file_name = session_file_name(*internals(engine).session);
  // The file as session creation left it, kept as the mark for "not written yet" and later for
  // "written".
  const std::string created = read_text_file(dir.path / file_name);
  {
    std::lock_guard held(index_lock(dir.path));
    // This thread holds the index lock, so a run that waited for its files would never come to an
    // end here.
    const auto result = run_to_end(engine.run("a question", "m1"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "the answer");
    run_to_end(engine.session_saved());
    std::filesystem::copy(dir.path, crashed.path,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
  }
  EXPECT_EQ(read_text_file(crashed.path / file_name), created);  // the file was not written yet
  // Reads only the copied folder, where the session file is still the old one. The question and
  // the answer have to come from the journal.
  SessionManager restarted(crashed.path, 20);
  auto loaded = restarted.load("s1");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(loaded->messages, internals(engine).messages);
  ASSERT_EQ(loaded->messages.size(), 2u);

  // The lock is free again, so the files can be finished. Only after this wait may the folder's
  // file and index be compared.
  run_to_end(engine.session_written());
  EXPECT_NE(read_text_file(dir.path / file_name), created);
  const auto index = SessionManager::load_index(dir.path);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->sessions.at(0).message_count, 2u);
  EXPECT_TRUE(f.sink->with_prefix("error:").empty());
}

TEST(AgentEngineTest, AbortCurrentTurnWithoutOpenCallsChangesNothing) {
  TempDir dir;
  EngineFixture f;
  // Three histories with no open call: an empty one, one ending with the user, and one ending with
  // an assistant message that holds only text.
  const std::vector<std::vector<Message>> histories = {
      {},
      {Message::now(Role::User, {block::Text{"hi"}})},
      {Message::now(Role::User, {block::Text{"hi"}}), Message::now(Role::Assistant, {block::Text{"hello"}})},
  };
  auto engine = f.make_with_session(dir.path);
  // Taken before the aborts. A save by any of them would show as a newer time at the end.
  const auto before = SessionManager(dir.path, 20).load("s1")->updated_at;
  for (const auto& history : histories) {
    internals(engine).messages = history;
    engine.abort_current_turn("stop");
    EXPECT_EQ(internals(engine).messages, history);
  }
  EXPECT_EQ(SessionManager(dir.path, 20).load("s1")->updated_at, before);  // never saved
  EXPECT_TRUE(f.sink->events().empty());
}

TEST(AgentEngineTest, AbortCurrentTurnClosesEveryCallInOrder) {
  TempDir dir;
  EngineFixture f;
  auto engine = f.make_with_session(dir.path);
  // The text block in front of the three calls must not get a result of its own.
  internals(engine).messages = {
      Message::now(Role::User, {block::Text{"go"}}),
      assistant_with_calls({{"a", "Read"}, {"b", "Write"}, {"c", "Grep"}}, "calling")};
  common::testing::LogCapture log("mirbex_engine_agent");
  engine.abort_current_turn("Tool execution canceled by user");

  // All three calls are closed by one user message with a result for each, not by a message per
  // call. Each result carries the abort's reason and is marked as an error.
  ASSERT_EQ(internals(engine).messages.size(), 3u);
  const auto& closing = internals(engine).messages[2];
  EXPECT_EQ(closing.role, Role::User);
  EXPECT_TRUE(closing.timestamp.has_value());
  EXPECT_EQ(closing.content, (std::vector<ContentBlock>{
                                 block::ToolResult{"a", "Tool execution canceled by user", true},
                                 block::ToolResult{"b", "Tool execution canceled by user", true},
                                 block::ToolResult{"c", "Tool execution canceled by user", true},
                             }));
  // The events name the tool as well, which the results in the history don't, so the name has to
  // be taken from the call.
  EXPECT_EQ(f.sink->events(),
            (std::vector<std::string>{"result:a:Read:error:Tool execution canceled by user",
                                      "result:b:Write:error:Tool execution canceled by user",
                                      "result:c:Grep:error:Tool execution canceled by user"}));
  EXPECT_EQ(log.count("closing pending tool_use after abort"), 3);
  EXPECT_TRUE(log.contains("tool_use_id=b tool=Write"));
  // No save is asked for here: the abort itself writes the session once it has closed the calls.
  EXPECT_EQ(SessionManager(dir.path, 20).load("s1")->messages, internals(engine).messages);
}

TEST(AgentEngineTest, EndAsQuit) {
  EngineFixture f;
  {
    auto engine = f.make();  // no session store
    // The engine starts without a quit flag, so one is set by hand to see that end_as_quit raises
    // it.
    internals(engine).quit_flag = std::make_shared<std::atomic<bool>>(false);
    internals(engine).messages = {assistant_with_calls({{"a", "Read"}})};
    // Ending as a quit also closes the open call, so the history grows from one message to two,
    // with a reason of its own in the result.
    const auto error = engine.end_as_quit();
    EXPECT_EQ(error.kind, AgentError::Kind::UserAborted);
    EXPECT_EQ(error.display(), "User aborted the session");
    EXPECT_TRUE(internals(engine).quit_flag->load());
    ASSERT_EQ(internals(engine).messages.size(), 2u);
    EXPECT_EQ(std::get<block::ToolResult>(internals(engine).messages[1].content[0]).content,
              "Tool execution stopped: the user quit");
  }
  TempDir dir;
  auto engine = f.make_with_session(dir.path);
  internals(engine).messages = {assistant_with_calls({{"a", "Read"}})};
  EXPECT_EQ(engine.end_as_quit().kind, AgentError::Kind::UserAborted);
  // With a session the closed history is saved as well, so a session resumed after a quit has no
  // call without a result.
  EXPECT_EQ(SessionManager(dir.path, 20).load("s1")->messages, internals(engine).messages);
}

TEST(AgentEngineTest, SaveSessionReportsEachFailure) {
  struct Case {
    const char* name;
    bool block_file;
    bool block_index;
    std::vector<std::string> errors;
  };
  // Every combination of the two failures. The last row shows that a failed session file does not
  // keep the index from being tried, and that each failure is reported, the file's first.
  const Case cases[] = {
      {"none", false, false, {}},
      {"file", true, false, {"error:Failed to save session: "}},
      {"index", false, true, {"error:Failed to update session index: "}},
      {"both", true, true, {"error:Failed to save session: ", "error:Failed to update session index: "}},
  };
  // Both forms: the plain save and the one of the turn loop, which writes on
  // the blocking pool.
  for (const bool off_thread : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(off_thread ? "off the thread" : "in place");
      TempDir dir;
      EngineFixture f;
      auto engine = f.make_with_session(dir.path);
      // A folder where a file must go makes that write fail.
      if (c.block_file) {
        // The file has to go first, because a folder can't be created over it. The entry x keeps
        // the new folder from being empty, so a plain remove can't clear it away.
        std::filesystem::remove(dir.path / session_file_name(*internals(engine).session));
        std::filesystem::create_directories(dir.path / session_file_name(*internals(engine).session) / "x");
      }
      if (c.block_index) {
        std::filesystem::remove(dir.path / "index.json");
        std::filesystem::create_directories(dir.path / "index.json" / "x");
      }
      internals(engine).messages = {Message::now(Role::User, {block::Text{"hi"}})};
      if (off_thread) {
        run_to_end(engine.save_session_off_thread());
      } else {
        engine.save_session();
      }
      std::vector<std::string> errors;
      for (const auto& event : f.sink->with_prefix("error:")) {
        // Cuts off the system's own wording, which may differ between machines. In "error:Failed
        // to save session: ..." the first colon followed by a space is the one after "session", so
        // the prefix stays whole up to there.
        errors.push_back(event.substr(0, event.find(": ") + 2));
      }
      EXPECT_EQ(errors, c.errors) << c.name;
      EXPECT_EQ(internals(engine).messages.size(), 1u) << c.name;  // the history is back after a failed save
      if (!c.block_file) {
        // What was written is the session as it stands.
        const auto loaded = SessionManager(dir.path, 20).load(internals(engine).session->id);
        // With the index blocked the load itself may fail, so a missing session is accepted in
        // that case only.
        ASSERT_TRUE(loaded.has_value() || c.block_index) << c.name;
        if (loaded) {
          EXPECT_EQ(loaded->messages, internals(engine).messages) << c.name;
        }
      }
    }
}

TEST(AgentEngineTest, SaveSessionWithoutSessionDoesNothing) {
  TempDir dir;
  EngineFixture f;
  // Sessions are on and the folder is named but doesn't exist, and init_session is never called. A
  // save that went ahead would create the folder.
  auto config = test_config();
  config.session.enabled = true;
  config.session.directory = (dir.path / "sessions").string();
  auto engine = f.make(config);
  internals(engine).messages = {Message::now(Role::User, {block::Text{"hi"}})};
  engine.save_session();
  EXPECT_FALSE(std::filesystem::exists(dir.path / "sessions"));
  EXPECT_TRUE(f.sink->events().empty());
}

TEST(AgentEngineTest, ContextModifiersGrantsModelAndEffort) {
  EngineFixture f;
  auto engine = f.make();
  internals(engine).granted_tools = {"Read"};
  // The empty entry is passed over, and a tool named twice is added once: Read, then Read and
  // Bash, then Bash and Edit give Read, Bash, Edit. The second modifier has no model or effort, so
  // those of the first stay.
  engine.apply_context_modifiers(
      {std::nullopt, ContextModifier{{"Read", "Bash"}, "other-model", engine_types::EffortLevel::High, {}},
       ContextModifier{{"Bash", "Edit"}, {}, {}, {}}});
  EXPECT_EQ(internals(engine).granted_tools, (std::vector<std::string>{"Read", "Bash", "Edit"}));
  EXPECT_EQ(internals(engine).model, "other-model");
  EXPECT_EQ(internals(engine).effort, std::optional<std::string>("high"));
  for (const char* name : {"Read", "Bash", "Edit"})
    EXPECT_TRUE(internals(engine).confirmer->confirmer.is_allowed(name));

  // A grant already in the list still reaches the confirmer.
  auto other = f.make();
  // Set straight into the list, so the confirmer has not heard of it. Skipping a duplicate in the
  // list must not also skip telling the confirmer.
  internals(other).granted_tools = {"Special"};
  other.apply_context_modifiers({ContextModifier{{"Special"}, {}, {}, {}}});
  EXPECT_EQ(internals(other).granted_tools, std::vector<std::string>{"Special"});
  EXPECT_TRUE(internals(other).confirmer->confirmer.is_allowed("Special"));
}

TEST(AgentEngineTest, PlanModeRestoresTheGrantsHeldAtEntry) {
  EngineFixture f;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto engine = f.make(test_config(), {.plan_active_flag = flag});
  internals(engine).granted_tools = {"Read"};
  // The grant comes in the same modifier as the entry and is applied first, so the saved list
  // already holds Grep.
  engine.apply_context_modifiers({ContextModifier{{"Grep"}, {}, {}, PlanModeChange::enter()}});
  EXPECT_TRUE(internals(engine).plan.active);
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(internals(engine).plan.saved_tools, (std::vector<std::string>{"Read", "Grep"}));
  // Granted during plan mode, so it is in the list now but not in the saved one. The exit below
  // takes it away again.
  engine.apply_context_modifiers({ContextModifier{{"Write"}, {}, {}, {}}});
  EXPECT_EQ(internals(engine).granted_tools, (std::vector<std::string>{"Read", "Grep", "Write"}));
  engine.apply_context_modifiers({ContextModifier{{}, {}, {}, PlanModeChange::exit("plan")}});
  EXPECT_FALSE(internals(engine).plan.active);
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(internals(engine).granted_tools, (std::vector<std::string>{"Read", "Grep"}));

  auto never_entered = f.make();
  // An exit with no entry before it must not bring in any grants.
  never_entered.apply_context_modifiers({ContextModifier{{}, {}, {}, PlanModeChange::exit(std::nullopt)}});
  EXPECT_TRUE(internals(never_entered).granted_tools.empty());
}

TEST(AgentEngineTest, RefusedGrants) {
  EngineFixture f;
  auto engine = f.make();
  // Refusal covers tool grants only. The model, the effort and the plan mode change of a modifier
  // still take effect, as the last checks show.
  internals(engine).grants_refused = true;
  internals(engine).granted_tools = {"Read"};
  common::testing::LogCapture log("mirbex_engine_agent", spdlog::level::debug);
  engine.apply_context_modifiers(
      {ContextModifier{{}, "m2", engine_types::EffortLevel::Low, PlanModeChange::enter()}});
  // A modifier that names no tools has nothing to refuse, so it must not log a refusal.
  EXPECT_FALSE(log.contains("skill tool grants refused"));
  engine.apply_context_modifiers({ContextModifier{{"Bash", "Edit"}, {}, {}, {}}});
  EXPECT_EQ(log.count("skill tool grants refused for this task tools=[Bash, Edit]"), 1);
  EXPECT_EQ(internals(engine).granted_tools, std::vector<std::string>{"Read"});
  EXPECT_FALSE(internals(engine).confirmer->confirmer.is_allowed("Bash"));
  EXPECT_EQ(internals(engine).model, "m2");
  EXPECT_EQ(internals(engine).effort, std::optional<std::string>("low"));
  EXPECT_TRUE(internals(engine).plan.active);
}

TEST(AgentEngineTest, SubAgentsInheritTheParentsApprovals) {
  EngineFixture f;
  auto parent = f.make();
  internals(parent).grants_refused = true;
  internals(parent).granted_tools = {"Read", "Grep"};
  internals(parent).msg_id = "m9";
  // The record holds what a sub-agent takes over: the same confirmer object, the grants, the
  // refusal, the message id and a quit flag that starts out lowered.
  auto record = parent.parent_approval();
  EXPECT_EQ(record.confirmer, internals(parent).confirmer);
  EXPECT_EQ(record.msg_id, "m9");
  EXPECT_FALSE(record.quit_flag->load());
  EXPECT_NE(record.quit_flag, parent.parent_approval().quit_flag);  // new for each batch

  auto child = f.make();
  // Kept aside because the record is moved into the child on the next line.
  const auto flag = record.quit_flag;
  child.inherit_approval(std::move(record), SubAgentTag{"sub-1-", "[sub-agent 1] "});
  // The confirmer and the quit flag are shared by pointer, so a change made through one engine is
  // seen by the other.
  EXPECT_EQ(internals(child).confirmer, internals(parent).confirmer);
  EXPECT_EQ(internals(child).granted_tools, internals(parent).granted_tools);
  EXPECT_TRUE(internals(child).grants_refused);
  EXPECT_EQ(internals(child).quit_flag, flag);
  EXPECT_EQ(internals(child).sub_agent_tag.call_id_prefix, "sub-1-");
  EXPECT_TRUE(child.slash_command_list().empty());

  // A grant in the child does not reach the parent's list, but the shared
  // confirmer learns it.
  internals(child).grants_refused = false;
  // The inherited refusal had to be lifted first, or this grant would have been dropped.
  child.apply_context_modifiers({ContextModifier{{"Write"}, {}, {}, {}}});
  EXPECT_EQ(internals(parent).granted_tools, (std::vector<std::string>{"Read", "Grep"}));
  EXPECT_TRUE(internals(parent).confirmer->confirmer.is_allowed("Write"));

  // A refusal anywhere up the line holds for every descendant.
  internals(child).grants_refused = true;
  auto grandchild = f.make();
  // The record comes from the child, so the refusal and the confirmer pass down one level at a
  // time.
  grandchild.inherit_approval(child.parent_approval(), SubAgentTag{"sub-2-", "[sub-agent 2] "});
  EXPECT_TRUE(internals(grandchild).grants_refused);
  EXPECT_EQ(internals(grandchild).confirmer, internals(parent).confirmer);
}

}  // namespace agent_engine_testing
}  // namespace mirbex::engine_agent
