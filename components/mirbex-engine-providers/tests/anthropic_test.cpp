// The Anthropic-format builders and parser, and whole turns of the Anthropic
// client against a scripted loopback service.

#include "mirbex/engine_providers/anthropic.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "mirbex/common/json.hpp"
#include "mirbex/engine_providers/anthropic_shared.hpp"
#include "provider_fixture.hpp"

namespace mirbex::engine_providers {
namespace {

using namespace provider_testing;
namespace cb = engine_types::content_block;
using engine_config::ProviderCompat;
using engine_types::Message;
using engine_types::Role;

Message amsg(Role role, std::vector<engine_types::ContentBlock> blocks) {
  return Message{role, std::move(blocks), {}};
}

// Writes one message per line, so that a whole list compares with one raw string; the expected
// texts have their keys in alphabetical order.
std::string anthropic_messages_text(const std::vector<Json>& messages) {
  std::string out;
  for (const auto& m : messages) out += common::json::to_text(m) + "\n";
  return out;
}

TEST(AnthropicBuilder, MessagesRolesMergingAlternationAndStripping) {
  struct Case {
    const char* name;
    ProviderCompat compat;
    std::vector<Message> messages;
    std::string expected;
  };
  // Each compat value below turns on one switch, so a case shows the effect of that switch alone.
  ProviderCompat alternate;
  alternate.ensure_alternation = true;
  ProviderCompat merge;
  merge.merge_same_role = true;
  ProviderCompat strip;
  strip.strip_patterns = std::vector<std::string>{"<t>", "</t>", ""};
  // Alternation fills gaps with a "." message of the other role: users 1, 2, 3 become user,
  // assistant, user, assistant, user, and a leading assistant gets a user before it. In the
  // merging case the system message is left out and the tool result goes out under the user role,
  // so it joins "a" in one message. Stripping turns "x<t>y</t>z" into "xyz" but leaves the tool
  // result and the thinking alone. A thinking block whose signature is nullopt is sent without
  // that member.
  const std::vector<Case> cases{
      {"assistant first, alternation on",
       alternate,
       {amsg(Role::Assistant, {cb::Text{"a"}})},
       R"({"content":[{"text":".","type":"text"}],"role":"user"}
{"content":[{"text":"a","type":"text"}],"role":"assistant"}
)"},
      {"three users, alternation on",
       alternate,
       {amsg(Role::User, {cb::Text{"1"}}), amsg(Role::User, {cb::Text{"2"}}),
        amsg(Role::User, {cb::Text{"3"}})},
       R"({"content":[{"text":"1","type":"text"}],"role":"user"}
{"content":[{"text":".","type":"text"}],"role":"assistant"}
{"content":[{"text":"2","type":"text"}],"role":"user"}
{"content":[{"text":".","type":"text"}],"role":"assistant"}
{"content":[{"text":"3","type":"text"}],"role":"user"}
)"},
      {"system skipped, merged",
       merge,
       {amsg(Role::User, {cb::Text{"a"}}), amsg(Role::System, {cb::Text{"s"}}),
        amsg(Role::Tool, {cb::ToolResult{"t", "r", true}})},
       R"({"content":[{"text":"a","type":"text"},{"content":"r","is_error":true,"tool_use_id":"t","type":"tool_result"}],"role":"user"}
)"},
      {"no switches",
       ProviderCompat{},
       {amsg(Role::User, {}), amsg(Role::User, {cb::Text{"b"}}),
        amsg(Role::Assistant, {cb::Thinking{"th", "sig"}, cb::Thinking{"t2", ""},
                               cb::ToolUse{"id1", "N", Json{{"a", 1}}, Json{{"x", 1}}}})},
       R"({"content":[],"role":"user"}
{"content":[{"text":"b","type":"text"}],"role":"user"}
{"content":[{"signature":"sig","thinking":"th","type":"thinking"},{"signature":"","thinking":"t2","type":"thinking"},{"id":"id1","input":{"a":1},"name":"N","type":"tool_use"}],"role":"assistant"}
)"},
      {"stripping touches text only",
       strip,
       {amsg(Role::User, {cb::Text{"x<t>y</t>z"}, cb::ToolResult{"i", "<t>", false}}),
        amsg(Role::Assistant, {cb::Thinking{"<t>", std::nullopt}})},
       R"({"content":[{"text":"xyz","type":"text"},{"content":"<t>","is_error":false,"tool_use_id":"i","type":"tool_result"}],"role":"user"}
{"content":[{"thinking":"<t>","type":"thinking"}],"role":"assistant"}
)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(anthropic_messages_text(anthropic_shared::build_messages(c.messages, c.compat)), c.expected)
        << c.name;
}

TEST(AnthropicBuilder, GeneratedToolUseIdsHaveTheirFormAndStayDistinctWithinOneMillisecond) {
  ProviderCompat compat;
  // With this switch on, the builder puts in an id of its own making, which the pattern below
  // checks.
  compat.auto_tool_id = true;
  auto built = anthropic_shared::build_messages(
      {amsg(Role::Assistant, {cb::ToolUse{"", "N", Json::object(), std::nullopt}})}, compat);
  const std::string id = built[0]["content"][0]["id"];
  // regex_match has to cover the whole id: "toolu_", some lower-case hex digits, an underscore and
  // exactly eight more.
  EXPECT_TRUE(std::regex_match(id, std::regex("toolu_[0-9a-f]+_[0-9a-f]{8}"))) << id;
  std::set<std::string> ids;
  // The set drops duplicates, so it reaches 10000 only when no two ids are equal. A tight loop
  // makes many of them within one millisecond, where a time stamp alone would repeat.
  for (int i = 0; i < 10000; ++i) ids.insert(anthropic_shared::generate_tool_use_id());
  EXPECT_EQ(ids.size(), 10000u);
}

std::string anthropic_parse(const std::vector<std::pair<std::string, std::string>>& events) {
  // One state serves the whole list, because a tool call's JSON and the usage counts build up over
  // several events.
  anthropic_shared::StreamState state;
  std::vector<LlmEvent> out;
  for (const auto& [name, data] : events) anthropic_shared::parse_sse_data(name, data, state, out);
  return events_text(out);
}

TEST(AnthropicParser, EventsByName) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> events;
    std::string expected;
  };
  // Tool input is joined from its pieces and comes out at the block's stop: {"p": and 2} give
  // {"p":2}, and no piece at all gives {}. A "done" line shows the stop reason's number, then
  // input/output/cache creation/cache read. The counts carry over between events: output 4
  // survives a message_delta without `usage`, but an empty `usage` object sets it to 0. The cache
  // read count of -1 is not an unsigned number and counts as 0. Likewise a text of 5 gives no
  // event, and an error message of 3 gives the general text.
  const std::vector<Case> cases{
      {"tool use at its stop",
       {{"content_block_start", R"({"content_block":{"type":"tool_use","id":"t","name":"Read"}})"},
        {"content_block_delta", R"({"delta":{"type":"input_json_delta","partial_json":"{\"p\":"}})"},
        {"content_block_delta", R"({"delta":{"type":"input_json_delta","partial_json":"2}"}})"},
        {"content_block_stop", "{}"}},
       "tool:t:Read:{\"p\":2}\n"},
      {"tool use without input",
       {{"content_block_start", R"({"content_block":{"type":"tool_use"}})"}, {"content_block_stop", "{}"}},
       "tool:::{}\n"},
      {"text block stop is silent",
       {{"content_block_start", R"({"content_block":{"type":"text"}})"},
        {"content_block_delta", R"({"delta":{"type":"text_delta","text":""}})"},
        {"content_block_delta", R"({"delta":{"type":"thinking_delta","thinking":"t"}})"},
        {"content_block_delta", R"({"delta":{"type":"signature_delta","signature":"s"}})"},
        {"content_block_delta", R"({"delta":{"type":"text_delta","text":5}})"},
        {"content_block_stop", "{}"}},
       "text:\nthinking:t\nsignature:s\n"},
      {"usage and stop reasons",
       {{"message_start",
         R"({"message":{"usage":{"input_tokens":9,"cache_creation_input_tokens":2,"cache_read_input_tokens":-1}}})"},
        {"message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":4}})"},
        {"message_delta", R"({"delta":{"stop_reason":"refusal"}})"},
        {"message_delta", R"({"delta":{"stop_reason":"max_tokens"},"usage":{}})"}},
       "done:1:9/4/2/0\ndone:0:9/4/2/0\ndone:2:9/0/2/0\n"},
      {"errors",
       {{"error", R"({"error":{"message":"overloaded"}})"}, {"error", R"({"error":{"message":3}})"}},
       "error:overloaded\nerror:Unknown API error\n"},
      {"ignored", {{"ping", "{}"}, {"", "{}"}, {"content_block_delta", "not json"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(anthropic_parse(c.events), c.expected) << c.name;
}

// ---- whole turns ------------------------------------------------------------

const std::string anthropic_stream =
    "event: message_start\ndata: "
    "{\"message\":{\"usage\":{\"input_tokens\":12,\"cache_read_input_tokens\":3}}}\n\n"
    "event: content_block_start\r\ndata: {\"content_block\":{\"type\":\"text\"}}\r\n\n"
    "event: content_block_delta\ndata: "
    "{\"delta\":{\"type\":\"text_delta\",\"text\":\"\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\"}}\n"
    "data: {\"delta\":{\"type\":\"text_delta\",\"text\":\"!\"}}\n\n"
    ": comment\ndata:{\"delta\":{\"type\":\"text_delta\",\"text\":\"no blank\"}}\n\n"
    "event: content_block_stop\ndata: {}\n\n"
    "event: message_delta\ndata: "
    "{\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":5}}\n\n"
    "event: message_stop\ndata: {}\n\n"
    "event: content_block_delta\ndata: {\"delta\":{\"type\":\"text_delta\",\"text\":\"unfinished\"}}\n";

// What anthropic_stream has to give. Its two data lines under one event name make two text events,
// and the CRLF line ends do no harm. The "no blank" data, which has no event name, gives nothing,
// nor does the last block, which no blank line ends. Input 12 and cache read 3 come from
// message_start, output 5 from message_delta.
const std::string anthropic_expected =
    "text:\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\ntext:!\ndone:0:12/5/0/3\n";

LlmRequest anthropic_request(bool with_tools) {
  LlmRequest req;
  req.model = "claude";
  req.system = "";
  req.max_tokens = 100;
  req.messages = {amsg(Role::User, {cb::Text{"hi"}})};
  // Two tools, so that a test can tell a cache mark on the last one from a mark on every one.
  if (with_tools)
    req.tools = {{"A", "a", Json{{"type", "object"}}, false}, {"B", "b", Json{{"type", "object"}}, false}};
  req.thinking = engine_types::ThinkingSetting::enabled(1024);
  return req;
}

// Gives each test a provider pointed at its own scripted server, with the HTTP client and the
// short settings of the base fixture.
class AnthropicTurnTest : public ProviderTest {
 protected:
  std::shared_ptr<AnthropicProvider> make(const ScriptedServer& server, bool caching,
                                          std::string key = "ak") {
    auto p = std::make_shared<AnthropicProvider>(std::move(key), server.url(), ProviderCompat{}, http_,
                                                 quick_settings());
    p->set_prompt_caching(caching);
    return p;
  }
};

TEST_F(AnthropicTurnTest, SendsTheExactRequestWithAndWithoutCachingAndReadsSingleBytes) {
  struct Case {
    bool caching;
    bool tools;
    std::string body;
  };
  // Caching changes the body in two places: `system` becomes a list holding one block with a cache
  // mark, and the last tool, B, gets a mark while A stays plain. Without caching `system` is a
  // plain string, and a request without tools has no `tools` member.
  const std::vector<Case> cases{
      {true, true,
       R"({"max_tokens":100,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude","stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"","type":"text"}],"thinking":{"budget_tokens":1024,"type":"enabled"},"tools":[{"description":"a","input_schema":{"type":"object"},"name":"A"},{"cache_control":{"type":"ephemeral"},"description":"b","input_schema":{"type":"object"},"name":"B"}]})"},
      {false, false,
       R"({"max_tokens":100,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude","stream":true,"system":"","thinking":{"budget_tokens":1024,"type":"enabled"}})"},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
      // Pieces of one byte split every line and every multi-byte character, such as the four bytes
      // of the emoji, so the reader has to join them again.
      send_in_pieces(conn, "text/event-stream", anthropic_stream, 1);
    });
    auto result = turn(make(server, c.caching), anthropic_request(c.tools));
    ASSERT_FALSE(result.error) << result.error->display();
    EXPECT_EQ(events_text(result.events), anthropic_expected);
    auto seen = server.requests();
    // An ASSERT, because the checks below index seen[0]; it also shows that one turn sent one
    // request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/messages");
    // Compared as text, so key order and spacing count as well as the values.
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].headers.get("x-api-key"), "ak");
    EXPECT_EQ(seen[0].headers.get("anthropic-version"), "2023-06-01");
    EXPECT_EQ(seen[0].headers.get("content-type"), "application/json");
    // The beta header goes with caching; without it the header has to be missing, which is what
    // nullopt stands for.
    EXPECT_EQ(seen[0].headers.get("anthropic-beta"),
              c.caching ? std::optional<std::string_view>("prompt-caching-2024-07-31") : std::nullopt);
  }
}

TEST_F(AnthropicTurnTest, ErrorStatusesAndABadKey) {
  ScriptedServer server([&](const RecordedRequest& req, ScriptedConnection& conn) {
    // The answer depends on the model in the body, so one server plays both statuses: "claude"
    // gets 400 and "limited" gets 429.
    const int status = req.body.find("\"model\":\"limited\"") != std::string::npos ? 429 : 400;
    conn.send(fmt::format("HTTP/1.1 {} X\r\nretry-after: 9\r\ncontent-length: 3\r\n\r\nbad", status));
  });
  auto req = anthropic_request(false);
  auto bad = turn(make(server, false), req);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->display(), "API error 400: bad");
  req.model = "limited";
  auto limited = turn(make(server, false), req);
  ASSERT_TRUE(limited.error);
  // The server says 9 seconds but the error says 5000ms, so the reported delay is not simply the
  // header's value.
  EXPECT_EQ(limited.error->display(), "Rate limited, retry after 5000ms");
  // A line break cannot stand in a header value, so this key is refused before anything is sent.
  auto key = turn(make(server, false, "a\nb"), req);
  ASSERT_TRUE(key.error);
  EXPECT_EQ(key.error->display(), "Connection error: Invalid x-api-key header: failed to parse header value");
  // Three turns but two requests: the bad key never reached the server, and neither error status
  // was tried again within its turn.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(AnthropicTurnTest, ABreakBeforeOutputIsRetriedOnceAfterASignatureOnlyItIsNot) {
  std::atomic<int> calls{0};
  ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
    const int n = calls.fetch_add(1);
    // The first answer promises 9000 bytes and stops after one short event, which the client sees
    // as a break in the middle of the body.
    if (n == 0) {
      // Only an end event before the break: not output, so the turn is sent again.
      conn.send("HTTP/1.1 200 OK\r\ncontent-length: 9000\r\n\r\nevent: message_delta\ndata: {}\n\n");
      return;
    }
    send_in_pieces(conn, "text/event-stream", anthropic_stream, 50);
  });
  auto result = turn(make(server, false), anthropic_request(false));
  // The "done" of the broken attempt has already been passed on and stays in front, with zero
  // counts because its data held no usage. The second attempt then gives the whole stream.
  EXPECT_EQ(events_text(result.events), "done:0:0/0/0/0\n" + anthropic_expected);
  EXPECT_EQ(server.request_count(), 2u);

  // The same break, but after a signature. That counts as output, and a second attempt could
  // repeat what the caller already has, so the break is reported instead.
  ScriptedServer signature([&](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send(
        "HTTP/1.1 200 OK\r\ncontent-length: 9000\r\n\r\nevent: content_block_delta\n"
        "data: {\"delta\":{\"type\":\"signature_delta\",\"signature\":\"s\"}}\n\n");
  });
  auto cut = turn(make(signature, false), anthropic_request(false));
  // An ASSERT, since the lines below index both events. The break arrives as an error event after
  // the signature, not as a failed call.
  ASSERT_EQ(cut.events.size(), 2u) << events_text(cut.events);
  EXPECT_EQ(event_text(cut.events[0]), "signature:s");
  EXPECT_TRUE(event_text(cut.events[1]).starts_with("error:Connection error: "));
  EXPECT_EQ(signature.request_count(), 1u);
}

TEST_F(AnthropicTurnTest, ARefusedConnectionIsAnHttpErrorWithoutRetry) {
  // Nothing listens on this port, so the connection is refused before any stream exists.
  const std::string url = "http://127.0.0.1:" + std::to_string(http::testing::closed_port());
  auto provider = std::make_shared<AnthropicProvider>("k", url, ProviderCompat{}, http_, quick_settings());
  auto result = turn(provider, anthropic_request(false));
  ASSERT_TRUE(result.error);
  // The failure comes back as the turn's error with the kind Http, whereas a break inside a
  // running stream is reported as a "Connection error" event.
  EXPECT_EQ(result.error->kind, ProviderError::Kind::Http);
  EXPECT_TRUE(result.error->display().starts_with("HTTP error: "));
}

}  // namespace
}  // namespace mirbex::engine_providers
