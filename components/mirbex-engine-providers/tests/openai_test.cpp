// The OpenAI-compatible client: chunk parser, request body, and whole turns
// against a scripted loopback service.

#include "mirbex/engine_providers/openai.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "provider_fixture.hpp"

namespace mirbex::engine_providers {
namespace {

using namespace provider_testing;
namespace ev = engine_types::llm_event;
namespace cb = engine_types::content_block;
using engine_types::Message;
using engine_types::Role;
using engine_types::StopReason;

// Runs the chunks through one StreamState, so tool calls and token counts build up across them,
// and returns the events as text, one per line. The done event comes only from the final flush;
// that is how usage arriving after the finish reason still gets into it. Without a known finish
// reason the flush yields nothing.
std::string openai_parse_all(const std::vector<std::string>& chunks, bool auto_id = false) {
  openai::StreamState state;
  std::vector<LlmEvent> out;
  for (const auto& c : chunks) openai::parse_sse_chunk(c, state, auto_id, out);
  if (auto done = state.flush_done()) out.push_back(*done);
  return events_text(out);
}

TEST(OpenAiChunkParser, TurnsChunksIntoEvents) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // A tool line reads id, name, arguments. A done line reads stop reason (0 for stop, 1 for tool
    // calls, 2 for length), then the token counts, prompt tokens first and completion tokens
    // second.
    std::string expected;
  };
  // Cache hits are added to the prompt count: 100 and 40 give 140, and a later chunk with only 5
  // hits turns 3 into 8. A count of the wrong type leaves the earlier one, so 7 survives -1. A
  // call at index 1 alone makes an empty call at index 0, and calls leave in index order.
  // Arguments that do not parse, such as a lone brace, or that nest 200 deep become {}. Open calls
  // turn a plain stop into reason 1, while length drops them, as their arguments may be cut short.
  const std::vector<Case> cases{
      {"text pieces",
       {R"({"choices":[{"delta":{"content":"Hel"}}]})", R"({"choices":[{"delta":{"content":"lo"}}]})",
        R"({"choices":[{"delta":{"content":null}}]})", R"({"choices":[{"delta":{"content":""}}]})"},
       "text:Hel\ntext:lo\n"},
      {"thinking before text",
       {R"({"choices":[{"delta":{"content":"b","reasoning_content":"a"}}]})"},
       "thinking:a\ntext:b\n"},
      {"tool call in three pieces",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"Read","arguments":""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"pa"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":1}"}}]}}]})",
        R"({"choices":[{"finish_reason":"tool_calls"}]})"},
       "tool:c1:Read:{\"path\":1}\ndone:1:0/0/0/0\n"},
      {"a gap in the indices",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"X","arguments":"{"}}]},"finish_reason":"tool_calls"}]})"},
       "tool:::{}\ntool:b:X:{}\ndone:1:0/0/0/0\n"},
      {"stop with open calls",
       {R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"N"}}]},"finish_reason":"stop"}]})"},
       "tool:a:N:{}\ndone:1:0/0/0/0\n"},
      {"length leaves calls",
       {R"({"choices":[{"delta":{"tool_calls":[{"id":"a"}]},"finish_reason":"length"}]})"},
       "done:2:0/0/0/0\n"},
      {"unknown finish reason", {R"({"choices":[{"finish_reason":"content_filter"}]})"}, ""},
      {"usage after finish",
       {R"({"choices":[{"finish_reason":"stop"}]})",
        R"({"usage":{"prompt_tokens":100,"prompt_cache_hit_tokens":40,"completion_tokens":7}})"},
       "done:0:140/7/0/0\n"},
      {"cache hits alone add",
       {R"({"usage":{"prompt_tokens":3}})", R"({"usage":{"prompt_cache_hit_tokens":5}})",
        R"({"choices":[{"finish_reason":"stop"}]})"},
       "done:0:8/0/0/0\n"},
      {"not JSON", {"{", "plain words"}, ""},
      {"not an object", {"[1]", "\"x\"", "5", "null"}, ""},
      {"escapes", {R"({"choices":[{"delta":{"content":"a\"b\n\u00e9"}}]})"}, "text:a\"b\n\xC3\xA9\n"},
      {"members of the wrong type count as absent",
       {R"({"choices":[{"delta":{"content":5,"reasoning_content":"r","tool_calls":"x"},"finish_reason":7}]})",
        R"({"choices":[{"delta":[],"finish_reason":"stop"},{"delta":"second choice ignored"}]})"},
       "thinking:r\ndone:0:0/0/0/0\n"},
      {"counts of the wrong type",
       {R"({"usage":{"prompt_tokens":7}})", R"({"usage":{"prompt_tokens":-1,"prompt_cache_hit_tokens":"2"}})",
        R"({"usage":{"completion_tokens":1.5}})", R"({"usage":null})",
        R"({"choices":[{"finish_reason":"stop"}]})"},
       "done:0:7/0/0/0\n"},
      {"a key given twice refuses the chunk",
       {R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})"},
       ""},
      {"arguments nested past the limit",
       {R"({"choices":[{"delta":{"tool_calls":[{"id":"c","function":{"name":"N","arguments":")" +
        std::string(200, '[') + std::string(200, ']') + R"("}}]},"finish_reason":"tool_calls"}]})"},
       "tool:c:N:{}\ndone:1:0/0/0/0\n"},
      {"members nested past the limit are stepped over",
       {R"({"extra":)" + std::string(5000, '[') + std::string(5000, ']') +
        R"(,"choices":[{"delta":{"content":"kept"}}]})"},
       "text:kept\n"},
  };
  // Each case starts from a new StreamState, so no open call or count leaks into the next one.
  for (const auto& c : cases) EXPECT_EQ(openai_parse_all(c.chunks), c.expected) << c.name;
}

TEST(OpenAiChunkParser, GeneratedIdsHaveTheirFormAndStayDistinctWithinOneTick) {
  // The call carries no id, and auto_id is on, so the parser has to supply one: "call_" and
  // sixteen lowercase hex digits.
  const auto text = openai_parse_all(
      {R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"N"}}]},"finish_reason":"tool_calls"}]})"},
      true);
  EXPECT_TRUE(std::regex_search(text, std::regex("^tool:call_[0-9a-f]{16}:N:")));
  // A set drops duplicates, so its size equals the number of calls only if no id repeats. Ids made
  // in so tight a loop can share a clock reading, so time alone would not keep them apart.
  std::set<std::string> ids;
  for (int i = 0; i < 10000; ++i) ids.insert(openai::generate_tool_call_id());
  EXPECT_EQ(ids.size(), 10000u);
}

Message msg(Role role, std::vector<engine_types::ContentBlock> blocks) {
  return Message{role, std::move(blocks), {}};
}

// Compares the message list first with no compatibility option set, then with four of them on,
// because the passes affect each other's input: which messages merge, which calls count as orphans
// and which text is left.
TEST(OpenAiRequest, MessagesFollowTheCompatibilityPasses) {
  ProviderCompat none;
  // Thinking anywhere: every assistant message carries reasoning_content.
  auto with_thinking = OpenAIProvider::build_messages(
      {msg(Role::User, {cb::Text{"a"}, cb::Text{"b"}}),
       msg(Role::Assistant, {cb::Thinking{"hm", std::nullopt}, cb::Text{"x"}}),
       msg(Role::Assistant, {cb::ToolUse{"t1", "Read", Json{{"p", 1}}, Json{{"k", "v"}}}}),
       msg(Role::User, {cb::ToolResult{"t1", "ok", false}, cb::Text{"dropped"}}),
       msg(Role::System, {cb::Text{"s"}})},
      "sys", none);
  // Text blocks of one message join with a line break, giving "a\nb". A tool result inside a user
  // message becomes a message of role tool, and the text beside it is not sent. The system message
  // in the list is not sent either; only the separate system argument is, as the first message.
  // Extra data on a tool call travels as extra_content.
  std::string text;
  for (auto& m : with_thinking) text += common::json::to_text(m) + "\n";
  EXPECT_EQ(text,
            R"({"content":"sys","role":"system"}
{"content":"a\nb","role":"user"}
{"content":"x","reasoning_content":"hm","role":"assistant"}
{"reasoning_content":"","role":"assistant","tool_calls":[{"extra_content":{"k":"v"},"function":{"arguments":"{\"p\":1}","name":"Read"},"id":"t1","type":"function"}]}
{"content":"ok","role":"tool","tool_call_id":"t1"}
)");

  // The three assistant messages in a row become one, their texts joined without a separator once
  // "<a>" is stripped: "HelloWorld". The call "orphan" has no result and goes, while "k" keeps
  // only its last result, "3". The final assistant message is stripped to nothing but stays with
  // empty content, and it is not merged because a user message stands before it. An empty system
  // argument adds no message.
  ProviderCompat all;
  all.dedup_tool_results = true;
  all.clean_orphan_tool_calls = true;
  all.merge_assistant_messages = true;
  all.strip_patterns = std::vector<std::string>{"<a>", "</a>"};
  auto passed = OpenAIProvider::build_messages(
      {msg(Role::Assistant, {cb::Text{"Hello<a>"}}),
       msg(Role::Assistant, {cb::ToolUse{"k", "N", Json::object(), std::nullopt},
                             cb::ToolUse{"orphan", "N", Json::object(), std::nullopt}}),
       msg(Role::Assistant, {cb::Text{"World"}}), msg(Role::Tool, {cb::ToolResult{"k", "1", false}}),
       msg(Role::Tool, {cb::ToolResult{"k", "2", false}}), msg(Role::Tool, {cb::ToolResult{"k", "3", false}}),
       msg(Role::User, {cb::Text{"<a>x</a>y"}}), msg(Role::Assistant, {cb::Text{"<a></a>"}})},
      "", all);
  text.clear();
  for (auto& m : passed) text += common::json::to_text(m) + "\n";
  EXPECT_EQ(
      text,
      R"({"content":"HelloWorld","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"N"},"id":"k","type":"function"}]}
{"content":"3","role":"tool","tool_call_id":"k"}
{"content":"xy","role":"user"}
{"content":"","role":"assistant"}
)");
}

TEST(OpenAiRequest, BodyUrlAndLimitKey) {
  ProviderCompat compat;
  compat.max_tokens_field = "max_completion_tokens";
  auto http = std::make_shared<http::HttpClient>();
  // Address and path are joined exactly as given, so a base that ends in a slash yields two
  // slashes in the URL.
  OpenAIProvider provider("k", "http://h/", compat, http);
  EXPECT_EQ(provider.url(), "http://h//v1/chat/completions");
  compat.api_path = "/chat";
  EXPECT_EQ(OpenAIProvider("k", "http://h", compat, http).url(), "http://h/chat");

  // The limit goes out under the key named in compat instead of max_tokens. With tools present,
  // this model's effort "high" is sent as "none". The deferred tool shows only the first paragraph
  // of its description, marked as deferred, and an empty object schema in place of a full one.
  LlmRequest req;
  req.model = "GPT-5.6-mini";
  req.max_tokens = 100;
  req.reasoning_effort = "high";
  req.tools = {{"Read", "Reads.", Json{{"type", "object"}}, false},
               {"Later", "First para.\n\nMore.", Json::object(), true}};
  EXPECT_EQ(
      common::json::to_text(provider.build_body(req)),
      R"({"max_completion_tokens":100,"messages":[],"model":"GPT-5.6-mini","reasoning_effort":"none","stream":true,"stream_options":{"include_usage":true},"tools":[{"function":{"description":"Reads.","name":"Read","parameters":{"type":"object"}},"type":"function"},{"function":{"description":"(Deferred) First para.… — Use ToolSearch to load full schema before calling.","name":"Later","parameters":{"properties":{},"type":"object"}},"type":"function"}]})");
  // The same model and effort without tools: the configured "high" now goes through, so the
  // override depends on the tools.
  req.tools.clear();
  EXPECT_EQ(provider.build_body(req)["reasoning_effort"], "high");
}

// ---- whole turns ------------------------------------------------------------

const std::string openai_stream =
    "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\xC3\xA9\"}}]}\n\n"
    ": keep-alive\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}}]}\r\n\n"
    "data:{\"choices\":[{\"delta\":{\"content\":\"skipped\"}}]}\n"
    "data: "
    "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"function\":{\"name\":\"Read\","
    "\"arguments\":\"{\\\"a\\\":\"}}]}}]}\n"
    "data: "
    "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"1}\"}}]},\"finish_"
    "reason\":\"tool_calls\"}]}\n"
    "data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":4}}\n"
    "data: [DONE]  \r\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\n";

// What must be left of the stream above: the keep-alive comment, the "data:" line with no space
// after the colon and everything behind [DONE] give no event. Carriage returns and blanks at a
// line's end do no harm, even after [DONE]. The two argument pieces join to {"a":1}, and the usage
// that follows the finish reason still fills in 10/4.
const std::string openai_expected =
    "thinking:r\xC3\xA9\ntext:caf\xC3\xA9 \xF0\x9F\x98\x80\ntool:c:Read:{\"a\":1}\ndone:1:10/4/0/0\n";

// The exact-body check below spells out every field set here, so a change to this request must be
// made there too.
LlmRequest openai_request() {
  LlmRequest req;
  req.model = "m";
  req.system = "be brief";
  req.max_tokens = 64;
  req.messages = {msg(Role::User, {cb::Text{"hi"}})};
  return req;
}

class OpenAiTurnTest : public ProviderTest {
 protected:
  // Uses the default compatibility settings, hence the path /v1/chat/completions and the key
  // max_tokens in the requests checked below. Tests that need another idle limit build their
  // provider themselves.
  std::shared_ptr<LlmProvider> make(const ScriptedServer& server, std::string key = "sk-1") {
    return std::make_shared<OpenAIProvider>(std::move(key), server.url(), ProviderCompat{}, http_,
                                            quick_settings());
  }
};

TEST_F(OpenAiTurnTest, SendsTheExactRequestAndReadsAStreamCutIntoSingleBytes) {
  // Single bytes cut inside the multi-byte characters, the line endings and the word "data", seven
  // bytes cut at uneven places, and the full size leaves one piece. The events must be the same
  // each time. Every size has its own server, so one recorded request means no retry took place.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, openai_stream.size()}) {
    ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
      send_in_pieces(conn, "text/event-stream", openai_stream, piece);
    });
    auto result = turn(make(server), openai_request());
    ASSERT_FALSE(result.error) << result.error->display();
    EXPECT_EQ(events_text(result.events), openai_expected) << "piece " << piece;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    EXPECT_EQ(seen[0].headers.get("authorization"), "Bearer sk-1");
    EXPECT_EQ(seen[0].headers.get("content-type"), "application/json");
    // Compared as exact text, so the absence of keys is checked too: no tools and no
    // reasoning_effort appear when the request sets none.
    EXPECT_EQ(
        seen[0].body,
        R"({"max_tokens":64,"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})");
  }
}

TEST_F(OpenAiTurnTest, ErrorStatusesBecomeTheirErrors) {
  struct Case {
    int status;
    std::string body;
    std::string display;
  };
  // The 429 answer says retry-after 1, yet the error reports 5000 ms, so the header's value is not
  // passed on as it stands. A 400 counts as a prompt that is too long only if its body speaks of
  // the maximum context length, in upper or lower case; "bad field" stays a plain API error. The
  // byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, whose bytes are EF BF BD.
  const std::vector<Case> cases{
      {429, "slow down", "Rate limited, retry after 5000ms"},
      {400, "This model's MAXIMUM CONTEXT length is 8k",
       "Prompt too long: This model's MAXIMUM CONTEXT length is 8k"},
      {400, "bad field", "API error 400: bad field"},
      {404, "", "API error 404: "},
      {500, "bad \xFF byte", "API error 500: bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
      conn.send(fmt::format("HTTP/1.1 {} X\r\nretry-after: 1\r\ncontent-length: {}\r\n\r\n{}", c.status,
                            c.body.size(), c.body));
    });
    // A status refused before any stream began is the turn's own error, not an event. It is sent
    // once, even for 429 and 500.
    auto result = turn(make(server), openai_request());
    ASSERT_TRUE(result.error) << c.status;
    EXPECT_EQ(result.error->display(), c.display);
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// A header value cannot contain a line break, so the key "bad\nkey" fails while the request is
// being built. The error has the kind Connection although no connection was made, and the count of
// zero at the end shows that nothing reached the server.
TEST_F(OpenAiTurnTest, AKeyThatCannotBeAHeaderIsRefusedBeforeSending) {
  ScriptedServer server([](const RecordedRequest&, ScriptedConnection&) {});
  auto result = turn(make(server, "bad\nkey"), openai_request());
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->kind, ProviderError::Kind::Connection);
  EXPECT_TRUE(result.error->display().starts_with("Connection error: Invalid authorization header: "));
  EXPECT_EQ(server.request_count(), 0u);
}

// Three tries are the first one and max_retries=2 more, with one warning ahead of each retry.
// Unlike the refused key above, the failure keeps the kind Http and can be recognised by
// is_connect_failure.
TEST_F(OpenAiTurnTest, ARefusedConnectionIsTriedThreeTimes) {
  const std::string url = "http://127.0.0.1:" + std::to_string(http::testing::closed_port());
  auto provider = std::make_shared<OpenAIProvider>("k", url, ProviderCompat{}, http_, quick_settings());
  common::testing::LogCapture log("mirbex_engine_providers", spdlog::level::warn);
  auto result = turn(provider, openai_request());
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->kind, ProviderError::Kind::Http);
  EXPECT_TRUE(result.error->is_connect_failure());
  EXPECT_EQ(log.count("retrying initial provider request after connect failure attempt=1 max_retries=2 "
                      "error=HTTP error: "),
            1u);
  EXPECT_EQ(log.count("retrying initial provider request after connect failure attempt=2 max_retries=2 "
                      "error=HTTP error: "),
            1u);
  // The shorter text matches every retry warning, so a total of 2 rules out any beyond the two
  // counted above.
  EXPECT_EQ(log.count("retrying initial provider request"), 2);
}

// A stream broken before output is sent again; one broken after output is not.
TEST_F(OpenAiTurnTest, ABreakBeforeOutputIsRetriedAndOneAfterOutputIsNot) {
  // fetch_add returns the value before the addition, so 0 picks out the first request and later
  // ones get the full stream. The first answer promises 5000 bytes and sends one comment line,
  // which makes its end a break and not a clean finish.
  std::atomic<int> calls{0};
  ScriptedServer before([&](const RecordedRequest&, ScriptedConnection& conn) {
    if (calls.fetch_add(1) == 0) {
      conn.send("HTTP/1.1 200 OK\r\ncontent-length: 5000\r\n\r\n: waiting\n");  // then cut
      return;
    }
    send_in_pieces(conn, "text/event-stream", openai_stream, 64);
  });
  // The result must equal that of an undisturbed turn: the broken attempt leaves no event behind.
  auto retried = turn(make(before), openai_request());
  ASSERT_FALSE(retried.error);
  EXPECT_EQ(events_text(retried.events), openai_expected);
  EXPECT_EQ(before.request_count(), 2u);

  // This answer also falls short of its 5000 bytes, but "par" has already been delivered. Sending
  // the request again would deliver the reply's start twice, so the break follows the text as an
  // error event and the count stays at one.
  ScriptedServer after([&](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send(
        "HTTP/1.1 200 OK\r\ncontent-length: 5000\r\n\r\ndata: "
        "{\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n");
  });
  auto cut = turn(make(after), openai_request());
  ASSERT_FALSE(cut.error);
  ASSERT_EQ(cut.events.size(), 2u) << events_text(cut.events);
  EXPECT_EQ(event_text(cut.events[0]), "text:par");
  EXPECT_TRUE(event_text(cut.events[1]).starts_with("error:Connection error: ")) << events_text(cut.events);
  EXPECT_EQ(after.request_count(), 1u);
}

// The first answer breaks before output, which starts the re-sends; both then get a 500. That
// makes three requests in all, and the last failure is the one reported. A 500 to the very first
// request, by contrast, is not sent again.
TEST_F(OpenAiTurnTest, RetriesThatFailEndWithTheLastError) {
  std::atomic<int> calls{0};
  ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
    if (calls.fetch_add(1) == 0) {
      conn.send("HTTP/1.1 200 OK\r\ncontent-length: 5000\r\n\r\n");
      return;
    }
    conn.send("HTTP/1.1 500 Oops\r\ncontent-length: 4\r\n\r\nboom");
  });
  auto result = turn(make(server), openai_request());
  // Since a stream had already been opened, the failure arrives as an event and the turn itself
  // has no error.
  ASSERT_FALSE(result.error);
  EXPECT_EQ(events_text(result.events), "error:API error 500: boom\n");
  EXPECT_EQ(server.request_count(), 3u);
}

// The content-length matches the body, so the end of the connection is a clean end. The tests of
// broken streams announce 5000 bytes for the opposite effect.
std::string whole_body(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: {}\r\n\r\n{}",
                     body.size(), body);
}

// A body that ends cleanly without "[DONE]": a finish reason still ends the
// reply; without one, the output already delivered is the reply (with a
// warning), and a body that brought no output is one failed request: sending
// it again would be billed again.
TEST_F(OpenAiTurnTest, ABodyThatEndsWithoutDone) {
  struct Case {
    const char* name;
    std::string body;
    std::string events;
    std::size_t warnings;
  };
  const std::string no_reply = "error:Connection error: the stream ended without a reply\n";
  // Text and thinking both count as output, so each is kept, without a done event and with one
  // warning. An open tool call does not count: with no finish reason it is never handed out, and
  // the body is treated like an empty one. Usage, comments and lines that are not stream data make
  // no reply either. The warning belongs to the kept partial replies alone.
  const std::vector<Case> cases{
      {"output, no finish reason", "data: {\"choices\":[{\"delta\":{\"content\":\"half\"}}]}\n",
       "text:half\n", 1},
      {"thinking only", "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"hm\"}}]}\n\n",
       "thinking:hm\n", 1},
      {"finish reason", "data: {\"choices\":[{\"delta\":{\"content\":\"x\"},\"finish_reason\":\"stop\"}]}\n",
       "text:x\ndone:0:0/0/0/0\n", 0},
      {"empty body", "", no_reply, 0},
      {"usage and comments only", ": ping\ndata: {\"usage\":{\"prompt_tokens\":3}}\n\n", no_reply, 0},
      {"an open tool call only",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"c\",\"function\":{\"name\":\"N\"}}]}}]}\n",
       no_reply, 0},
      {"not a stream", "<html>busy</html>", no_reply, 0},
  };
  for (const auto& c : cases) {
    ScriptedServer server(
        [&](const RecordedRequest&, ScriptedConnection& conn) { conn.send(whole_body(c.body)); });
    // Made anew for each case and before the turn, so that it counts the warnings of this case
    // only.
    common::testing::LogCapture log("mirbex_engine_providers", spdlog::level::warn);
    auto result = turn(make(server), openai_request());
    ASSERT_FALSE(result.error) << c.name;
    EXPECT_EQ(events_text(result.events), c.events) << c.name;
    EXPECT_EQ(server.request_count(), 1u) << c.name;
    EXPECT_EQ(log.count("stream ended without a finish reason; the reply so far counts as finished"),
              c.warnings)
        << c.name;
  }
}

// An error object in the stream is the service's error: its message, and the
// status its code names; never sent again.
TEST_F(OpenAiTurnTest, AnErrorObjectInTheStreamIsTheServicesError) {
  struct Case {
    std::string body;
    std::string events;
  };
  // Only the code 502 is taken over as a status. The word "insufficient_quota" and the number 7
  // are not, and the error then shows 200, which is also the status of the HTTP answer. An error
  // given as a bare string is its own message, and one without a message gets "Unknown API error".
  // Text before the error is kept, and nothing after it is read. An error member that is null is
  // no error, so that chunk is parsed as usual.
  const std::vector<Case> cases{
      {"data: {\"error\":{\"message\":\"Upstream overloaded\",\"code\":502,\"type\":\"server\"}}\n",
       "error:API error 502: Upstream overloaded\n"},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
       "data: {\"error\":{\"message\":\"quota used up\",\"code\":\"insufficient_quota\"}}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"never read\"}}]}\ndata: [DONE]\n",
       "text:a\nerror:API error 200: quota used up\n"},
      {"data: {\"error\":\"bad gateway\"}\n", "error:API error 200: bad gateway\n"},
      {"data: {\"error\":{\"code\":7}}\n", "error:API error 200: Unknown API error\n"},
      {"data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n"
       "data: [DONE]\n",
       "text:ok\ndone:0:0/0/0/0\n"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(
        [&](const RecordedRequest&, ScriptedConnection& conn) { conn.send(whole_body(c.body)); });
    auto result = turn(make(server), openai_request());
    ASSERT_FALSE(result.error);
    EXPECT_EQ(events_text(result.events), c.events) << c.body;
    EXPECT_EQ(server.request_count(), 1u) << c.body;
  }
}

// A request that received nothing for the idle limit is not sent again: a
// slow model would be billed again and time out again. This holds for the
// first answer and for a re-send after a break.
TEST_F(OpenAiTurnTest, ARequestThatTimedOutIdleIsNeverSentAgain) {
  // The servers here hold the connection for up to 60 seconds, far beyond the 500 ms limit, so it
  // is the client that gives up and the message names its limit.
  auto settings = quick_settings();
  settings.idle_timeout = std::chrono::milliseconds(500);
  const std::string idle = "error:Connection error: no data received for 500 ms\n";
  std::atomic<int> calls{0};
  ScriptedServer stalls([&](const RecordedRequest&, ScriptedConnection& conn) {
    calls.fetch_add(1);
    // The comment line is received but gives no event. The turn is thus still without output, a
    // state in which a broken stream would be sent again; a stalled one must not be.
    conn.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n\r\n: thinking\n");
    conn.wait_peer_closed(std::chrono::seconds(60));
  });
  auto provider = std::make_shared<OpenAIProvider>("k", stalls.url(), ProviderCompat{}, http_, settings);
  auto result = turn(provider, openai_request());
  ASSERT_FALSE(result.error);
  EXPECT_EQ(events_text(result.events), idle);
  EXPECT_EQ(stalls.request_count(), 1u);

  std::atomic<int> second{0};
  // The break uses up the first request and is retried as usual; the second request then stalls.
  // Two requests, not the three that other failures may take, show that the idle limit ends the
  // retries as well.
  ScriptedServer breaks_then_stalls([&](const RecordedRequest&, ScriptedConnection& conn) {
    if (second.fetch_add(1) == 0) {
      conn.send("HTTP/1.1 200 OK\r\ncontent-length: 5000\r\n\r\n: waiting\n");  // then cut
      return;
    }
    conn.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n\r\n");
    conn.wait_peer_closed(std::chrono::seconds(60));
  });
  provider =
      std::make_shared<OpenAIProvider>("k", breaks_then_stalls.url(), ProviderCompat{}, http_, settings);
  result = turn(provider, openai_request());
  EXPECT_EQ(events_text(result.events), idle);
  EXPECT_EQ(breaks_then_stalls.request_count(), 2u);

  // The re-send gets no answer at all: that too is the last request.
  std::atomic<int> third{0};
  // Here the second answer lacks even its headers, so the idle limit has to cover the wait for the
  // response itself and end with the same message.
  ScriptedServer breaks_then_silent([&](const RecordedRequest&, ScriptedConnection& conn) {
    if (third.fetch_add(1) == 0) {
      conn.send("HTTP/1.1 200 OK\r\ncontent-length: 5000\r\n\r\n: waiting\n");  // then cut
      return;
    }
    conn.wait_peer_closed(std::chrono::seconds(60));
  });
  provider =
      std::make_shared<OpenAIProvider>("k", breaks_then_silent.url(), ProviderCompat{}, http_, settings);
  result = turn(provider, openai_request());
  EXPECT_EQ(events_text(result.events), idle);
  EXPECT_EQ(breaks_then_silent.request_count(), 2u);
}

// Output before the stall does not change the outcome: the text already delivered stays, and the
// idle error follows it as the last event. The server keeps the connection open, so only the
// client's limit can end this turn in time.
TEST_F(OpenAiTurnTest, AStalledStreamEndsTheTurnWithAnError) {
  ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send(
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n\r\ndata: "
        "{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n");
    conn.wait_peer_closed(std::chrono::seconds(60));
  });
  auto settings = quick_settings();
  settings.idle_timeout = std::chrono::milliseconds(1000);
  auto provider = std::make_shared<OpenAIProvider>("k", server.url(), ProviderCompat{}, http_, settings);
  auto result = turn(provider, openai_request());
  ASSERT_FALSE(result.error);
  EXPECT_EQ(events_text(result.events), "text:a\nerror:Connection error: no data received for 1000 ms\n");
}

}  // namespace
}  // namespace mirbex::engine_providers
