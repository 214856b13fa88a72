// A chat message whose turn ran a tool and was cut by a stop (SIGTERM) or a
// crash (SIGKILL) while the model's next answer streamed, on the real
// mirbex-core with Telegram's stand-in: the model service answers the tool
// call first, then streams part of an answer and holds it open, so the
// signal lands mid-stream on purpose. After the start the turn is continued
// once from what it kept: the tool has run once (one tool-call row, one line
// of its side effect), the conversation holds what the turn wrote, the model
// is given the kept call and its result and asked to go on (never the
// message alone again), and the chat gets one answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "chat_road_platforms.hpp"
#include "chat_road_telegram.hpp"
#include "mirbex/common/timestamp.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::app::testing::e2e;
using namespace mirbex::app::testing::e2e::road;
using mirbex::app::testing::backend_log_text;
using namespace std::chrono_literals;

// The lines of `path` (none when it does not exist).
int lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// The stored rows of the chats' conversations of type `type` whose content
// holds `text` (any, when empty).
int stored_rows(const ChatRoad& road, const std::string& type, const std::string& text = {}) {
  int n = 0;
  road.for_each_stored_message([&](const Json&, const Json& item) {
    if (item.value("type", "") != type) return;
    const Json& content = item["content"];
    const std::string body = content.is_string() ? content.get<std::string>() : content.dump();
    if (text.empty() || body.find(text) != std::string::npos) ++n;
  });
  return n;
}

// Where a start after the cut began: the model's requests and the
// platform's calls so far.
struct Restart {
  std::size_t asked = 0;
  std::size_t from = 0;
};

// The server ended by `sig` mid-stream, then started on its folder with
// `reply` as the model's next answer: `restart` says where the start began.
void end_and_start(ChatRoad& road, int sig, const std::string& reply, Restart& restart) {
  end_server(road, sig);
  road.llm.push(ScriptedReply::text_reply(reply));
  restart.asked = road.llm.request_count();
  restart.from = road.platform->mark();
  road.platform->after_stop(road);
  ASSERT_NO_FATAL_FAILURE(road.server.start());
  ASSERT_NO_FATAL_FAILURE(road.platform->expect_back(road));
}

// How many texts shown in the chat from `from` on hold `text`.
long shown(const ChatRoad& road, std::size_t from, const std::string& text) {
  return std::ranges::count_if(road.platform->texts_from(from),
                               [&](const std::string& t) { return t.find(text) != std::string::npos; });
}

constexpr std::string_view kContinueAsk = "The server stopped while you were answering the message below";

TEST(ChatRoadCutTurn, ATurnThatRanAToolAndWasCutMidStreamIsContinuedOnceAfterAStopOrACrash) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    const std::string tag = sig == SIGTERM ? "term" : "kill";
    SCOPED_TRACE(tag);
    const std::string name = "telegram-cut-" + tag;
    ChatRoad road(chat_row<TelegramPlatform>(name.c_str()));
    ChatPlatform& platform = *road.platform;
    road.llm.set_fallback(ScriptedReply::text_reply("ok"));
    ASSERT_NO_FATAL_FAILURE(road.bring_up());
    ASSERT_NO_FATAL_FAILURE(road.pair());
    ASSERT_TRUE(road.replies_closed()) << road.open_replies_text();

    const auto count = road.tmp.path / "count.txt";
    const std::string message = "count-" + tag;
    const auto asked = road.llm.request_count();
    road.llm.push(ScriptedReply::tools(
        {{"call_1", "ExecCommand", {{"cmd", "echo run >> '" + count.string() + "'"}, {"shell", "sh"}}}}));
    // Enough pieces for the stream's text to be stored as it comes.
    ScriptedReply streaming;
    for (int i = 0; i < 30; ++i) streaming.text.push_back("partial answer of " + tag + " ");
    streaming.hold_open = true;
    road.llm.push(streaming);
    platform.say(message);
    // The tool ran, the model's next answer is streaming, and what it wrote
    // so far is stored: the signal lands in the middle of it.
    ASSERT_TRUE(wait_until(
        [&] {
          return road.llm.request_count() >= asked + 2 && stored_rows(road, "text", "partial answer of") > 0;
        },
        60s))
        << backend_log_text(road.server.data() / "logs");
    EXPECT_EQ(lines_of(count), 1);
    Restart restart;
    ASSERT_NO_FATAL_FAILURE(end_and_start(road, sig, "continued-" + tag, restart));
    const std::size_t before_start = restart.asked;
    const std::size_t from = restart.from;
    const auto answered = [&] { return shown(road, from, "continued-" + tag); };
    ASSERT_TRUE(wait_until([&] { return answered() > 0 && road.replies_closed(); }, 90s))
        << backend_log_text(road.server.data() / "logs");

    // The tool ran once, and once is stored.
    EXPECT_EQ(lines_of(count), 1);
    EXPECT_EQ(stored_rows(road, "tool_call"), 1);
    // What the cut turn wrote is kept, and the message stored once.
    EXPECT_GE(stored_rows(road, "text", "partial answer of " + tag), 1);
    EXPECT_EQ(road.stored_user_texts()[message], 1);
    // One model call after the start: the continuation, which carries the
    // kept call and its result, never the message alone as a new ask.
    const auto requests = road.llm.requests();
    ASSERT_EQ(requests.size(), before_start + 1);
    const Json& body = requests.back().body;
    const std::string said = last_user_text(body);
    EXPECT_NE(said.find(kContinueAsk), std::string::npos) << said;
    EXPECT_NE(said.find(message), std::string::npos) << said;
    EXPECT_NE(said.find("ExecCommand"), std::string::npos) << said;
    EXPECT_NE(body.dump().find("call_1"), std::string::npos) << body.dump();
    for (std::size_t i = before_start; i < requests.size(); ++i)
      EXPECT_NE(last_user_text(requests[i].body), message);
    // The chat was told its reply was cut, and got one answer.
    const auto texts = platform.texts_from(from);
    EXPECT_TRUE(std::ranges::any_of(texts, [](const std::string& t) {
      return t.find("This reply was interrupted") != std::string::npos;
    }));
    EXPECT_EQ(platform.tally(from).finals, 2);  // the cut reply's note, the continued answer
    EXPECT_TRUE(platform.tally(from).errors.empty()) << platform.tally(from).errors.front();
    road.server.stop();
  }
}

// A scheduled job whose answer goes to a chat (its notify target), on the
// real mirbex-core with Telegram's stand-in: its timed run ran a tool and
// was cut by a stop (SIGTERM) or a crash (SIGKILL) while the model's next
// answer streamed, held open. After the start the run's turn is continued
// once with the run's follow-ups, so the continuation's answer reaches the
// chat, once, as the run's answer would have, after the note that the cut
// reply was interrupted; the tool has run once.
TEST(ChatRoadCutTurn, AScheduledRunWhoseAnswerGoesToAChatIsAnsweredThereOnceAfterAStopOrACrash) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    const std::string tag = sig == SIGTERM ? "term" : "kill";
    SCOPED_TRACE(tag);
    const std::string name = "telegram-cron-cut-" + tag;
    ChatRoad road(chat_row<TelegramPlatform>(name.c_str()));
    ChatPlatform& platform = *road.platform;
    road.llm.set_fallback(ScriptedReply::text_reply("ok"));
    ASSERT_NO_FATAL_FAILURE(road.bring_up());
    ASSERT_NO_FATAL_FAILURE(road.pair());
    const Json providers = data_of(road.server.send(RequestBuilder::get("/api/providers")));
    ASSERT_TRUE(providers.is_array() && !providers.empty()) << providers.dump();
    const std::string provider = providers[0].value("id", "");
    const std::string conversation = road.server.create_conversation(Json{
        {"type", "mirbex"},
        {"name", "jobs"},
        {"model", {{"provider_id", provider}, {"model", "stand-in-model"}}},
        {"extra", Json::object()}}.dump());
    ASSERT_FALSE(conversation.empty());

    const auto count = road.tmp.path / "count.txt";
    const auto asked = road.llm.request_count();
    road.llm.push(ScriptedReply::tools(
        {{"call_1", "ExecCommand", {{"cmd", "echo run >> '" + count.string() + "'"}, {"shell", "sh"}}}}));
    ScriptedReply streaming;
    for (int i = 0; i < 30; ++i) streaming.text.push_back("partial digest of " + tag + " ");
    streaming.hold_open = true;
    road.llm.push(streaming);
    Json job = Json::object();
    job["name"] = "digest";
    job["schedule"] = Json{{"kind", "at"}, {"at_ms", mirbex::common::now_ms() + 1000}};
    job["message"] = "Write the morning digest.";
    job["conversation_id"] = conversation;
    job["agent_type"] = "mirbex";
    job["created_by"] = "user";
    job["execution_mode"] = "existing";
    job["notify_target"] = Json{{"plugin_id", platform.type()}, {"chat_id", platform.chat_key(0, 0)}};
    job["agent_config"] =
        Json{{"backend", provider}, {"name", "engine"}, {"model_id", "stand-in-model"}, {"mode", "yolo"}};
    const auto created = road.server.send(RequestBuilder::post("/api/cron/jobs").json(job.dump()));
    ASSERT_EQ(created.status, 201) << created.body;
    ASSERT_TRUE(wait_until(
        [&] {
          return road.llm.request_count() >= asked + 2 &&
                 road.server.messages(conversation).dump().find("partial digest of") != std::string::npos;
        },
        60s))
        << backend_log_text(road.server.data() / "logs");
    EXPECT_EQ(lines_of(count), 1);
    Restart restart;
    ASSERT_NO_FATAL_FAILURE(end_and_start(road, sig, "digest continued " + tag, restart));
    const std::size_t before_start = restart.asked;
    const std::size_t from = restart.from;
    const auto answered = [&] { return shown(road, from, "digest continued " + tag); };
    // The run's record goes once its continuation has ended.
    const auto in_flight = [&] {
      auto left = road.server.database().query_scalar<std::int64_t>("SELECT count(*) FROM cron_runs");
      return left && *left ? **left : -1;
    };
    ASSERT_TRUE(wait_until(
        [&] { return answered() > 0 && platform.tally(from).finals > 0 && in_flight() == 0; }, 90s))
        << backend_log_text(road.server.data() / "logs");
    // The chat was told the run's reply was cut, and got the answer once.
    const auto texts = platform.texts_from(from);
    EXPECT_TRUE(std::ranges::any_of(texts, [](const std::string& t) {
      return t.find("This reply was interrupted") != std::string::npos;
    })) << Json(texts).dump();
    EXPECT_EQ(answered(), 1) << Json(texts).dump();
    EXPECT_EQ(platform.tally(from).finals, 2) << Json(texts).dump();  // the cut reply's note, the answer
    EXPECT_EQ(lines_of(count), 1);
    EXPECT_EQ(road.llm.requests().size(), before_start + 1);
    EXPECT_TRUE(platform.tally(from).errors.empty()) << platform.tally(from).errors.front();
    road.server.stop();
  }
}

}  // namespace
