// Whole engines, built as the server builds them, talking to the loopback
// stand-in LLM through the real provider clients in both wire formats, with
// the real tools in a temporary workspace.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/bootstrap.hpp"
#include "mirbex/engine_agent/testing/engine_internals.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/engine_protocol/tool_approval.hpp"
#include "mirbex/http/client.hpp"
#include "tool_call_fakes.hpp"

using mirbex::engine_agent::testing::internals;

namespace mirbex::engine_agent {
namespace engine_e2e {

namespace fs = std::filesystem;
namespace cb = engine_types::content_block;
namespace event = engine_protocol::protocol_event;
using common::testing::TempDir;
using common::testing::wait_until;
using engine_config::ProviderKind;
using engine_types::Message;
using engine_types::Role;
using testing::ScriptedReply;
using testing::StandInLlm;

// What the engine showed its user: text, tool calls and their results.
class E2eSink final : public OutputSink {
 public:
  // The engine calls the sink from the runtime's threads while the test reads from its own, so
  // access to the recorded fields goes through the mutex.
  void emit_text_delta(std::string_view text, std::string_view) override {
    std::lock_guard lock(mutex_);
    text_ += text;
  }
  void emit_thinking(std::string_view, std::string_view) override {}
  void emit_tool_call(std::string_view id, std::string_view, std::string_view) override {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(id);
  }
  // Id and outcome are joined into one string, such as "r1:ok", so a single vector comparison
  // checks order and success together.
  void emit_tool_result(std::string_view id, std::string_view, bool is_error, std::string_view) override {
    std::lock_guard lock(mutex_);
    results_.push_back(std::string(id) + (is_error ? ":error" : ":ok"));
  }
  void emit_stream_start(std::string_view) override {}
  void emit_stream_end() override {}
  void emit_error(std::string_view) override {}
  void emit_info(std::string_view) override {}

  std::string text() const { return locked_copy(text_); }
  std::vector<std::string> calls() const { return locked_copy(calls_); }
  std::vector<std::string> results() const { return locked_copy(results_); }

 private:
  // Returns a copy made under the lock. Handing out a reference would let the caller read the
  // field while the engine is still adding to it.
  template <class T>
  T locked_copy(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }

  mutable std::mutex mutex_;
  std::string text_;
  std::vector<std::string> calls_, results_;
};

// One tool result as the model received it.
struct SentResult {
  std::string id;
  std::string content;
  bool operator==(const SentResult&) const = default;
};

// Content is either a plain string or an array of parts, depending on the format. Parts without a
// text string are skipped, and any other shape gives an empty string.
std::string e2e_text_of(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& part : content)
      if (part.is_object() && part.contains("text") && part["text"].is_string())
        out += part["text"].get<std::string>();
  }
  return out;
}

// The tool results of a request body, in order (both formats).
std::vector<SentResult> e2e_sent_results(const Json& body) {
  std::vector<SentResult> out;
  for (const auto& m : body["messages"]) {
    // In the OpenAI format each result is a message of its own with the role "tool", naming the
    // call in tool_call_id.
    if (m["role"] == "tool") {
      out.push_back({m["tool_call_id"].get<std::string>(), e2e_text_of(m["content"])});
      continue;
    }
    // In the Anthropic format results are parts of a user message, and one message may hold
    // several. A user message with plain string content has none.
    if (m["role"] != "user" || !m["content"].is_array()) continue;
    for (const auto& part : m["content"])
      if (part.value("type", "") == "tool_result")
        out.push_back({part["tool_use_id"].get<std::string>(), e2e_text_of(part["content"])});
  }
  return out;
}

// The texts of the user's own messages in a request body (tool results left out).
std::vector<std::string> e2e_user_texts(const Json& body) {
  std::vector<std::string> out;
  for (const auto& m : body["messages"]) {
    if (m["role"] != "user") continue;
    const std::string text = e2e_text_of(m["content"]);
    // An Anthropic message holding only tool results has no text part at its top level, so it
    // comes out empty here and is left out. That gives both formats the same list.
    if (!text.empty()) out.push_back(text);
  }
  return out;
}

// Anthropic bodies carry the system text in a field of their own; OpenAI bodies carry it as the
// first message. Without either the result is empty.
std::string e2e_system_text(const Json& body) {
  if (body.contains("system")) return e2e_text_of(body["system"]);
  const Json& first = body["messages"][0];
  return first["role"] == "system" ? e2e_text_of(first["content"]) : "";
}

std::string e2e_read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// co_spawn needs a result it can default-construct; an engine has none.
boost::asio::awaitable<std::optional<std::expected<BootstrapOutput, AgentBootstrapError>>> e2e_build(
    AgentBootstrap builder) {
  // Building consumes the builder, hence the move.
  co_return co_await std::move(builder).build();
}

// Polls `done` every few milliseconds, for at most a minute (a failure bound).
boost::asio::awaitable<void> e2e_poll_until(std::function<bool()> done) {
  // Waiting on a timer, not in a sleep, gives the thread back to the runtime between two checks,
  // so the engine can go on working meanwhile.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Running out of time ends the loop just as success does and reports nothing, so callers must
  // check the condition again themselves.
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// Runs one message until it finishes or the condition holds. A result means the run ended by
// itself; nullopt means it was cut short. The engine is passed by pointer and must outlive the
// coroutine.
boost::asio::awaitable<std::optional<RunResult>> e2e_run_until(AgentEngine* engine, std::string input,
                                                               std::function<bool()> stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The first side to finish wins and the other is cancelled. When the condition is met first,
  // this cancels the run wherever it is waiting, for instance in the middle of a stream.
  auto raced = co_await (engine->run(std::move(input), "m-abort") || e2e_poll_until(std::move(stop)));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

class EngineE2eTest : public ::testing::TestWithParam<ProviderKind> {
 protected:
  common::async::Runtime runtime_{2};
  TempDir workspace_;
  TempDir sessions_;
  StandInLlm llm_;
  std::shared_ptr<http::HttpClient> http_ = std::make_shared<http::HttpClient>();
  std::shared_ptr<E2eSink> sink_ = std::make_shared<E2eSink>();

  bool anthropic() const { return GetParam() == ProviderKind::Anthropic; }

  engine_config::Config config() const {
    auto config = llm_.config(GetParam());
    config.shell.default_ = "sh";
    config.tools.auto_approve = true;
    config.session.directory = sessions_.path.string();
    return config;
  }

  // Builds an engine through the bootstrap, optionally from a saved session and with extra wiring.
  // Only the engine is kept from the bootstrap's output.
  AgentEngine build(engine_config::Config config, std::optional<Session> resume = std::nullopt,
                    AgentEngineWiring wiring = {}) {
    AgentBootstrap builder(std::move(config), workspace_.path.string(), sink_, http_);
    if (resume) builder.resume(std::move(*resume));
    builder.wiring(std::move(wiring));
    // The outer optional exists only for the coroutine's result and always holds a value here; the
    // expected inside it carries success or the error.
    auto built = std::move(*runtime_.block_on(e2e_build(std::move(builder))));
    EXPECT_TRUE(built.has_value()) << built.error().message;
    return std::move(built->engine);
  }
  AgentEngine build() { return build(config()); }

  // Blocks the calling thread until the message is fully handled, tool calls included. A test that
  // must act in the meantime has to call it from another thread.
  RunResult run(AgentEngine& engine, std::string input) {
    return runtime_.block_on(engine.run(std::move(input), "m1"));
  }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream(workspace_.path / name) << text;
  }
};

TEST_P(EngineE2eTest, ToolCallsInOneBatchAndInSequenceAcrossTwoMessages) {
  write("a.txt", "alpha\n");
  // Without the read cache, a Read after a Write reads the file again.
  auto config = this->config();
  config.file_cache.enabled = false;
  auto engine = build(config);
  // Replies are queued before the run and taken one for each request, so their order here is the
  // order of the conversation.
  llm_.push(ScriptedReply::tools(
      {{"r1", "Read", {{"file_path", "a.txt"}}}, {"g1", "Glob", {{"pattern", "*.txt"}}}}));
  llm_.push(ScriptedReply::tools({{"w1", "Write", {{"file_path", "c.txt"}, {"content", "gamma\n"}}}}));
  llm_.push(ScriptedReply::tools({{"r2", "Read", {{"file_path", "c.txt"}}}}));
  llm_.push(ScriptedReply::text_reply("all done", {.input_tokens = 900, .output_tokens = 12}));
  auto first = run(engine, "look around");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->text, "all done");
  // Four turns for four replies: three that call tools and one with the closing text.
  EXPECT_EQ(first->turns, 4u);
  EXPECT_EQ(e2e_read_file(workspace_.path / "c.txt"), "gamma\n");

  auto requests = llm_.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The batch's two results come back together, in call order.
  const auto batch = e2e_sent_results(requests[1].body);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].id, "r1");
  EXPECT_NE(batch[0].content.find("alpha"), std::string::npos) << batch[0].content;
  EXPECT_EQ(batch[1].id, "g1");
  EXPECT_NE(batch[1].content.find("a.txt"), std::string::npos) << batch[1].content;
  // In sequence: each request adds the result of the answer before it.
  const auto after_write = e2e_sent_results(requests[2].body);
  // The history grows with each request: two results after the batch, three after the write and
  // four after the second read.
  ASSERT_EQ(after_write.size(), 3u);
  EXPECT_EQ(after_write[2].id, "w1");
  const auto after_read = e2e_sent_results(requests[3].body);
  ASSERT_EQ(after_read.size(), 4u);
  EXPECT_EQ(after_read[3].id, "r2");
  EXPECT_NE(after_read[3].content.find("gamma"), std::string::npos) << after_read[3].content;
  EXPECT_EQ(sink_->results(), (std::vector<std::string>{"r1:ok", "g1:ok", "w1:ok", "r2:ok"}));

  // The second message carries the whole conversation before it.
  llm_.push(ScriptedReply::text_reply("bye"));
  auto second = run(engine, "thanks");
  ASSERT_TRUE(second.has_value()) << second.error().display();
  // The list fetched earlier is a copy and does not include the newest request.
  requests = llm_.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(e2e_user_texts(requests[4].body), (std::vector<std::string>{"look around", "thanks"}));
  EXPECT_EQ(e2e_sent_results(requests[4].body), after_read);
  // The first run leaves 8 messages: the user's text, three pairs of tool calls and results, and
  // the answer. The batch's two results share one message. The second run adds a question and an
  // answer, 8 + 2 = 10.
  EXPECT_EQ(internals(engine).messages.size(), 10u);
}

TEST_P(EngineE2eTest, ApprovalAskedAndAnsweredEachWay) {
  auto config = this->config();
  config.tools.auto_approve = false;
  auto manager = std::make_shared<engine_protocol::ToolApprovalManager>();
  auto emitter = std::make_shared<tool_call_fakes::RecordingEmitter>();
  auto engine = build(config, std::nullopt, {.protocol_writer = emitter, .approval_manager = manager});
  // The bootstrap hands the engine the caller's wiring with its own parts.
  EXPECT_EQ(internals(engine).approval_manager, manager);
  EXPECT_EQ(internals(engine).protocol_writer, emitter);
  EXPECT_NE(internals(engine).approval_scope, nullptr);
  EXPECT_NE(internals(engine).plan_active_flag, nullptr);
  llm_.push(ScriptedReply::tools({{"w1", "Write", {{"file_path", "yes.txt"}, {"content", "kept"}}},
                                  {"w2", "Write", {{"file_path", "no.txt"}, {"content", "refused"}}}}));
  llm_.push(ScriptedReply::text_reply("understood"));

  // The run waits inside the first Write until it is answered, so it gets its own thread and this
  // one plays the user.
  auto running = std::async(std::launch::async, [&] { return run(engine, "write two files"); });
  // Requests arrive from another thread, so the test waits for the wanted number before it indexes
  // into the list.
  const auto asked = [&](std::size_t n) {
    return wait_until([&] { return emitter->of<event::ToolApprovalRequest>().size() >= n; });
  };
  ASSERT_TRUE(asked(1));
  EXPECT_EQ(emitter->of<event::ToolApprovalRequest>()[0].call_id, "w1");
  EXPECT_EQ(emitter->of<event::ToolApprovalRequest>()[0].tool_name, "Write");
  manager->approve("w1", false);
  // Approving w1 this way covers that call alone; the second Write is asked about again.
  ASSERT_TRUE(asked(2));
  EXPECT_EQ(emitter->of<event::ToolApprovalRequest>()[1].call_id, "w2");
  manager->resolve("w2", engine_protocol::approval::Denied{"not now"});
  auto result = running.get();
  ASSERT_TRUE(result.has_value()) << result.error().display();

  EXPECT_EQ(e2e_read_file(workspace_.path / "yes.txt"), "kept");
  // The denied call must leave nothing on disk.
  EXPECT_FALSE(fs::exists(workspace_.path / "no.txt"));
  const auto requests = llm_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto sent = e2e_sent_results(requests[1].body);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, "w1");
  // The reason given by the user reaches the model as the result of the call, so that each call in
  // the history has its answer.
  EXPECT_EQ(sent[1], (SentResult{"w2", "Tool denied: not now"}));
  EXPECT_EQ(emitter->of<event::ToolRejected>().size(), 1u);
}

TEST_P(EngineE2eTest, SubAgentInsideABatchTalksToTheSameService) {
  write("a.txt", "alpha\n");
  auto engine = build();
  // Spawn and Read share one answer. Read needs no model, so the next request can only come from
  // the sub-agent and the queued replies are handed out in a fixed order: parent, sub-agent,
  // parent.
  llm_.push(ScriptedReply::tools(
      {{"s1", "Spawn", {{"tasks", Json::array({Json{{"name", "scout"}, {"prompt", "find the answer"}}})}}},
       {"r1", "Read", {{"file_path", "a.txt"}}}}));
  llm_.push(ScriptedReply::text_reply("forty-two", {.input_tokens = 300, .output_tokens = 7}));
  llm_.push(ScriptedReply::text_reply("the scout found it"));
  auto result = run(engine, "send a scout");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->text, "the scout found it");

  const auto requests = llm_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The sub-agent's own conversation starts from its prompt alone.
  EXPECT_EQ(e2e_user_texts(requests[1].body), std::vector<std::string>{"find the answer"});
  EXPECT_TRUE(e2e_sent_results(requests[1].body).empty());
  const auto sent = e2e_sent_results(requests[2].body);
  // The sub-agent's answer returns as the ordinary result of call s1, under a heading with its
  // name, and the results keep the order of the calls.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, "s1");
  EXPECT_TRUE(sent[0].content.starts_with("## scout [")) << sent[0].content;
  EXPECT_NE(sent[0].content.find("forty-two"), std::string::npos) << sent[0].content;
  EXPECT_EQ(sent[1].id, "r1");
  EXPECT_NE(sent[1].content.find("alpha"), std::string::npos);
}

// A reply in the tagged shape that the compaction prompt asks for. The line inside the summary
// block is what the later checks look for.
constexpr const char* e2e_summary_answer =
    "<analysis>\nweighing\n</analysis>\n\n<summary>\n1. The user reads a.txt.\n</summary>";

TEST_P(EngineE2eTest, AutomaticCompactionCrossesItsThreshold) {
  write("a.txt", "alpha\n");
  auto config = this->config();
  // Half of 10000 is 5000. The first answer reports 6000 input tokens, which is over that, so the
  // history is compacted before the next request.
  config.compact.context_window = 10000;
  config.compact.autocompact_threshold_pct = 50;
  auto engine = build(config);
  llm_.push(ScriptedReply::tools({{"r1", "Read", {{"file_path", "a.txt"}}}}, {.input_tokens = 6000}));
  // Taken by the compaction's own request, which comes between the tool call and the continued
  // conversation. Without this reply in the middle, "carrying on" would be used up as the summary.
  llm_.push(ScriptedReply::text_reply(e2e_summary_answer));
  llm_.push(ScriptedReply::text_reply("carrying on", {.input_tokens = 400}));
  auto result = run(engine, "read a.txt");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->text, "carrying on");

  const auto requests = llm_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(e2e_system_text(requests[1].body),
            "You are a helpful AI assistant tasked with summarizing conversations.");
  // The summary request offers no tools, in line with a prompt that forbids calling them.
  EXPECT_FALSE(requests[1].body.contains("tools"));
  // The request after it carries the summary instead of the history.
  const auto texts = e2e_user_texts(requests[2].body);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(texts[0].starts_with("[Conversation compacted]\n")) << texts[0];
  EXPECT_NE(texts[1].find("1. The user reads a.txt."), std::string::npos) << texts[1];
  EXPECT_TRUE(e2e_sent_results(requests[2].body).empty());
  // Two user messages, the marker and the summary, replace the earlier history, and the new answer
  // follows them: 2 + 1 = 3.
  ASSERT_EQ(internals(engine).messages.size(), 3u);
  EXPECT_EQ(internals(engine).messages[2].role, Role::Assistant);
  // The count now comes from the newest answer and no longer from the 6000 that set off the
  // compaction.
  EXPECT_EQ(internals(engine).last_input_tokens, 400u);
}

TEST_P(EngineE2eTest, SlashCommandsNeverReachTheModel) {
  auto engine = build();
  llm_.push(ScriptedReply::text_reply("one", {.input_tokens = 5000}));
  llm_.push(ScriptedReply::text_reply("two", {.input_tokens = 6000}));
  ASSERT_TRUE(run(engine, "first").has_value());
  ASSERT_TRUE(run(engine, "second").has_value());

  llm_.push(ScriptedReply::text_reply(e2e_summary_answer));
  ASSERT_TRUE(run(engine, "/compact").has_value());
  // The command causes exactly one request, for the summary: two for the messages before it and
  // one more make 3.
  ASSERT_EQ(llm_.request_count(), 3u);
  EXPECT_EQ(e2e_system_text(llm_.requests()[2].body),
            "You are a helpful AI assistant tasked with summarizing conversations.");
  // The four messages of the two exchanges shrink to the marker and the summary.
  EXPECT_EQ(internals(engine).messages.size(), 2u);

  ASSERT_TRUE(run(engine, "/clear").has_value());
  EXPECT_TRUE(internals(engine).messages.empty());
  // Clearing is done locally; the request count does not move.
  EXPECT_EQ(llm_.request_count(), 3u);

  llm_.push(ScriptedReply::text_reply("fresh"));
  ASSERT_TRUE(run(engine, "third").has_value());
  const auto requests = llm_.requests();
  ASSERT_EQ(requests.size(), 4u);
  // After the clear neither the old messages nor the summary may come back, so the new message
  // stands alone.
  EXPECT_EQ(e2e_user_texts(requests[3].body), std::vector<std::string>{"third"});
  // Goes through each request, the one for the summary included, because a command kept in the
  // history could also slip out there.
  for (const auto& request : requests) {
    for (const auto& text : e2e_user_texts(request.body)) {
      EXPECT_FALSE(text.starts_with("/compact")) << text;
      EXPECT_FALSE(text.starts_with("/clear")) << text;
    }
  }
}

TEST_P(EngineE2eTest, SessionSavedDroppedAndResumedWithTheSameHistory) {
  write("a.txt", "alpha\n");
  // Declared outside the block so that the copy outlives the first engine. The engine is destroyed
  // at the end of the block, and the second one can only get its history from the saved session.
  std::vector<Message> history;
  {
    auto engine = build();
    ASSERT_TRUE(engine.init_session("stand-in", workspace_.path.string(), "e2e-1").has_value());
    llm_.push(ScriptedReply::tools({{"r1", "Read", {{"file_path", "a.txt"}}}}));
    llm_.push(ScriptedReply::text_reply("noted: alpha"));
    ASSERT_TRUE(run(engine, "remember a.txt").has_value());
    history = internals(engine).messages;
  }
  // The request, the tool call, its result and the answer.
  ASSERT_EQ(history.size(), 4u);

  SessionManager store(sessions_.path, 20);
  auto saved = store.load("e2e-1");
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(saved->messages, history);
  auto engine = build(config(), std::move(*saved));
  EXPECT_EQ(internals(engine).messages, history);

  llm_.push(ScriptedReply::text_reply("it said alpha"));
  ASSERT_TRUE(run(engine, "what did it say?").has_value());
  const auto requests = llm_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(e2e_user_texts(requests[2].body),
            (std::vector<std::string>{"remember a.txt", "what did it say?"}));
  // The tool result must survive saving and loading unchanged, with its id and its content.
  EXPECT_EQ(e2e_sent_results(requests[2].body), e2e_sent_results(requests[1].body));
  // The resumed engine keeps saving into the same session.
  auto again = store.load("e2e-1");
  ASSERT_TRUE(again.has_value());
  // The 4 loaded messages plus the new question and answer.
  EXPECT_EQ(again->messages.size(), 6u);
}

TEST_P(EngineE2eTest, UserAbortMidStreamClosesEveryOpenToolCall) {
  write("a.txt", "alpha\n");
  auto engine = build();
  ASSERT_TRUE(engine.init_session("stand-in", workspace_.path.string(), "e2e-abort").has_value());
  // The answer carries text and two calls but its stream is held open, so the run stays stuck in
  // the middle of the answer until the test cuts it short.
  ScriptedReply held = ScriptedReply::tools(
      {{"r1", "Read", {{"file_path", "a.txt"}}}, {"r2", "Read", {{"file_path", "b.txt"}}}});
  held.text = {"Let me look"};
  held.hold_open = true;
  llm_.push(held);

  // The OpenAI format names its calls only when the answer finishes, so
  // there the user has seen no call yet.
  const std::size_t announced = anthropic() ? 2 : 0;
  // The lambda shares ownership of the sink through this local copy, so it does not depend on the
  // fixture's pointer.
  auto sink = sink_;
  // Waiting for the text and the announced calls fixes the moment of the abort. Stopping earlier
  // would leave a different number of calls open from one run to the next.
  std::function<bool()> stalled = [sink, announced] {
    return sink->text() == "Let me look" && sink->calls().size() == announced;
  };
  auto outcome = runtime_.block_on(e2e_run_until(&engine, "look", stalled));
  // Nullopt alone does not prove that the stall was reached, since the poll also ends at its time
  // limit. The count of calls is therefore checked again on the next line.
  ASSERT_FALSE(outcome.has_value()) << "the run ended by itself";
  ASSERT_EQ(sink_->calls().size(), announced);
  // The service's stream is closed at once, long before any idle limit.
  EXPECT_TRUE(wait_until([&] { return llm_.hung_up_streams() == 1; }));

  // Comes after the run has been cancelled. It gives each announced call an error result with this
  // text, because both services expect a result for each tool call in the history.
  engine.abort_current_turn("Tool execution canceled by user");
  if (announced > 0) {
    // The question, the cut-off answer with its two calls, and one user message holding both
    // closing results.
    ASSERT_EQ(internals(engine).messages.size(), 3u);
    EXPECT_EQ(internals(engine).messages[1].role, Role::Assistant);
    const Message& closing = internals(engine).messages.back();
    EXPECT_EQ(closing.role, Role::User);
    ASSERT_EQ(closing.content.size(), 2u);
    EXPECT_EQ(closing.content[0],
              (engine_types::ContentBlock{cb::ToolResult{"r1", "Tool execution canceled by user", true}}));
    EXPECT_EQ(closing.content[1],
              (engine_types::ContentBlock{cb::ToolResult{"r2", "Tool execution canceled by user", true}}));
    EXPECT_EQ(sink_->results(), (std::vector<std::string>{"r1:error", "r2:error"}));
    SessionManager store(sessions_.path, 20);
    auto saved = store.load("e2e-abort");
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    // The closing results must be on disk too; otherwise a resumed session would start with calls
    // left open.
    EXPECT_EQ(saved->messages, internals(engine).messages);
  } else {
    // No call was shown to the user in this format, so no result may be shown either.
    EXPECT_TRUE(sink_->results().empty());
  }

  // The engine goes on normally.
  llm_.push(ScriptedReply::text_reply("ok, stopped"));
  auto next = run(engine, "never mind");
  ASSERT_TRUE(next.has_value()) << next.error().display();
  EXPECT_EQ(next->text, "ok, stopped");
  const auto requests = llm_.requests();
  // One request was cut off and one is new; the abort itself sends nothing.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(e2e_user_texts(requests[1].body).back(), "never mind");
  const auto closed = e2e_sent_results(requests[1].body);
  // Two closing results in the Anthropic format and none in the OpenAI format, where the loop
  // below has nothing to check.
  ASSERT_EQ(closed.size(), announced);
  for (const auto& result : closed) EXPECT_EQ(result.content, "Tool execution canceled by user");
}

// Runs each test of the suite once for each wire format.
INSTANTIATE_TEST_SUITE_P(BothFormats, EngineE2eTest,
                         ::testing::Values(ProviderKind::Anthropic, ProviderKind::OpenAI),
                         [](const auto& info) {
                           // The returned name becomes the last part of the test's name, so a
                           // failure shows at once which format it belongs to. The framework
                           // accepts only letters, digits and underscores here.
                           return std::string(info.param == ProviderKind::Anthropic ? "Anthropic" : "OpenAI");
                         });

}  // namespace engine_e2e
}  // namespace mirbex::engine_agent
