// Reading stored messages back over loopback HTTP as a client does: pages in
// both orders and their limits, the compact form and its log event, one
// message in full, and the keyword search with its wildcards, previews and
// masking.

#include <string>
#include <vector>

#include "messages_fixture.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/log_capture.hpp"

namespace conversation_testing {
namespace {

using mirbex::common::testing::LogCapture;

// Handed to every LogCapture in these tests, so each count and field match below concerns this one
// log target.
constexpr const char* kServiceLog = "mirbex_conversation::service";

// {"output":"aaa..."} of exactly `bytes` bytes.
std::string output_of_size(std::size_t bytes) {
  // The wrapping takes 13 bytes, 11 here and 2 in the tail, so `bytes` must be at least 13;
  // anything less wraps the unsigned subtraction. A size of 65536 gives 65523 letters.
  const std::string head = R"({"output":")";
  const std::string tail = R"("})";
  return head + std::string(bytes - head.size() - tail.size(), 'a') + tail;
}

// `n` copies of "é" (two bytes each).
std::string accents(std::size_t n) {
  // The result has n characters but 2n bytes, which tells a limit counted in characters from one
  // counted in bytes.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\xC3\xA9";
  return out;
}

// The marker comes on top of the kept text and is not counted in it: a string cut at 4096
// characters is longer than 4096 in the reply.
std::string cut(const std::string& kept) { return kept + "\n...[truncated]"; }

// Conversation c1 gets nine rows, of which seven may be seen. The two hidden ones share their
// times with m0002 and m0003, so a row filtered only after paging would leave a short page in the
// middle, and one counted in the total would give more than 7.
TEST_F(ConversationRoutesTest, PagesInBothOrdersWithoutScheduledJobAndSkillRows) {
  store_conversation("c1");
  store_conversation("c2");
  store_text_messages("c1", "m", 6);
  store_message("cron", "c1", "cron_trigger", R"({"job":"j"})", 1002);
  store_message("skill", "c1", "skill_suggest", R"({"s":1})", 1003);
  // The tie has to turn round with the order: m0005 then tie-b ascending, tie-b then m0005
  // descending. Otherwise a page boundary between the two could repeat one and lose the other.
  store_message("tie-b", "c1", "text", R"({"content":"b"})", 1005);  // same time as m0005
  // Its time falls among those of c1, so it would show up in the first pages if the listing did
  // not keep to one conversation.
  store_message("elsewhere", "c2", "text", R"({"content":"x"})", 1001);

  struct Case {
    std::string query;
    std::vector<std::string> ids;
    bool has_more;
  };
  // Zero for page or size behaves as if it were not given. With seven rows in threes, page 3 skips
  // six and holds one, and page 4 is empty but no error. Only "desc" and "DESC" reverse the order;
  // "Desc" and "descending" quietly read ascending, and unknown parameters are ignored.
  const std::vector<Case> cases = {
      {"", {"m0000", "m0001", "m0002", "m0003", "m0004", "m0005", "tie-b"}, false},
      {"?page=0&page_size=0", {"m0000", "m0001", "m0002", "m0003", "m0004", "m0005", "tie-b"}, false},
      {"?page=1&page_size=3", {"m0000", "m0001", "m0002"}, true},
      {"?page=3&page_size=3", {"tie-b"}, false},
      {"?page=4&page_size=3", {}, false},
      {"?order=desc&page_size=3", {"tie-b", "m0005", "m0004"}, true},
      {"?order=DESC&page=2&page_size=3", {"m0003", "m0002", "m0001"}, true},
      {"?order=Desc&page_size=2", {"m0000", "m0001"}, true},
      {"?order=descending&page_size=2", {"m0000", "m0001"}, true},
      {"?page_size=2&unknown=1&content_mode=COMPACT", {"m0000", "m0001"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Json page = data_of("/api/conversations/c1/messages" + c.query);
    EXPECT_EQ(ids_of(page), c.ids);
    // The total counts the whole listing, so it stays 7 even on the empty page past the end.
    EXPECT_EQ(page["total"], 7);
    EXPECT_EQ(page["has_more"], c.has_more);
  }
  // Each item is the stored row with its content parsed.
  const Json first = data_of("/api/conversations/c1/messages?page_size=1")["items"][0];
  // Comparing the whole object also catches a field added to the reply, not just a changed one.
  EXPECT_EQ(first, Json::parse(R"({"id":"m0000","conversation_id":"c1","msg_id":"msg-m0000","type":"text",
      "content":{"content":"hello 0"},"position":"left","status":"finish","hidden":false,"created_at":1000})"));
}

// No page holds more than 200 messages: a larger size is refused, naming the
// cap, rather than cut (pages counted in the cut size would skip messages).
// The largest page numbers neither wrap nor fail: an empty page past the end
// with the total.
TEST_F(ConversationRoutesTest, PageSizesAboveTwoHundredAreRefusedAndPagesNeverWrap) {
  store_conversation("c1");
  // 230 is one full page of 200 and a rest of 30, so both sides of the cap's page boundary are
  // seen.
  store_text_messages("c1", "m", 230);
  struct Case {
    std::string query;
    std::size_t items;
    bool has_more;
    std::string first;
  };
  // The last page number is 2^32 - 1. At 200 a page it skips 4294967294 * 200 = 858993458800 rows,
  // which needs a 64-bit offset; at 1 a page the offset still exceeds a signed 32-bit integer.
  const std::vector<Case> cases = {
      {"?page_size=200", 200, true, "m0000"},         {"?page_size=200&page=2", 30, false, "m0200"},
      {"?page_size=100&page=2", 100, true, "m0100"},  {"?page_size=200&page=4294967295", 0, false, ""},
      {"?page_size=1&page=4294967295", 0, false, ""}, {"?page_size=200&order=desc", 200, true, "m0229"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Json page = data_of("/api/conversations/c1/messages" + c.query);
    EXPECT_EQ(page["items"].size(), c.items);
    EXPECT_EQ(page["total"], 230);
    EXPECT_EQ(page["has_more"], c.has_more);
    // An empty `first` means no item is expected. The second check matters because the size
    // expectation above does not stop the test, and [0] must not be read on an empty page.
    if (!c.first.empty() && !page["items"].empty()) {
      EXPECT_EQ(page["items"][0]["id"], c.first);
    }
    // substr(1) drops the "?", since the keyword already opens the query string. Every stored text
    // contains "hello", so the search has the same 230 rows to page through.
    const Json hits = data_of("/api/messages/search?keyword=hello&" + c.query.substr(1));
    EXPECT_EQ(hits["items"].size(), c.items);
    EXPECT_EQ(hits["total"], 230);
  }
  const std::string refused =
      R"({"success":false,"error":"page_size must be at most 200","code":"BAD_REQUEST"})";
  // 201 is the smallest size refused. The others show that neither the page number nor the order
  // changes the answer, and that the listing and the search refuse with the same body.
  for (const std::string query : {"page_size=201", "page=2&page_size=500", "page_size=4294967295",
                                  "page_size=4294967295&page=4294967295", "page_size=500&order=desc"}) {
    SCOPED_TRACE(query);
    const auto page = request("GET", "/api/conversations/c1/messages?" + query);
    EXPECT_EQ(page.status, 400);
    EXPECT_EQ(page.body, refused);
    const auto hits = request("GET", "/api/messages/search?keyword=hello&" + query);
    EXPECT_EQ(hits.status, 400);
    EXPECT_EQ(hits.body, refused);
  }
}

// Three conditions must meet before anything is cut: a tool message type, stored content above
// 65536 bytes, and a string above 4096 characters. Each row below misses or meets them in its own
// way.
TEST_F(ConversationRoutesTest, CompactPagesCutOnlyLongStringsOfLargeToolMessages) {
  store_conversation("c1");
  // Exactly at the limit stays whole; the next line's single extra byte brings the cut.
  const std::string exact = output_of_size(65536);
  const std::string over = output_of_size(65537);
  // "a" has 4097 characters and loses one. "b" has 4000 characters in 8000 bytes and stays whole,
  // which proves that strings are measured in characters. The padding lifts the content to 76218
  // bytes, over the size limit.
  const std::string multibyte = R"({"a":")" + accents(4097) + R"(","b":")" + accents(4000) + R"(","pad":")" +
                                std::string(60000, 'p') + R"("})";
  const std::string array = R"([")" + std::string(70000, 'x') + R"("])";
  std::string short_strings = R"({"parts":[)";
  // Seventeen strings of 4096 characters exceed the size limit together, yet none is long enough
  // to be cut.
  for (int i = 0; i < 17; ++i) short_strings += (i ? ",\"" : "\"") + std::string(4096, 'y') + "\"";
  short_strings += "]}";
  const std::string large_text = R"({"content":")" + std::string(70000, 'z') + R"("})";
  store_message("exact", "c1", "tool_call", exact, 1);
  store_message("over", "c1", "tool_call", over, 2);
  store_message("multibyte", "c1", "acp_tool_call", multibyte, 3);
  store_message("array", "c1", "tool_group", array, 4);
  store_message("short", "c1", "tool_call", short_strings, 5);
  store_message("text", "c1", "text", large_text, 6);

  LogCapture log(kServiceLog);
  const Json page = data_of("/api/conversations/c1/messages?content_mode=compact");
  // Stops the test on a mismatch, because the items are read by index from here on.
  ASSERT_EQ(ids_of(page), (std::vector<std::string>{"exact", "over", "multibyte", "array", "short", "text"}));
  const Json& items = page["items"];
  EXPECT_EQ(items[0]["content"], Json::parse(exact));
  // original_size is the byte length of the stored content, while preview_chars is the limit for
  // each string.
  EXPECT_EQ(items[1]["content"],
            (Json{{"output", cut(std::string(4096, 'a'))},
                  {"_compact", {{"original_size", 65537}, {"preview_chars", 4096}, {"truncated", true}}}}));
  EXPECT_EQ(items[2]["content"],
            (Json{{"a", cut(accents(4096))},
                  {"b", accents(4000)},
                  {"pad", cut(std::string(4096, 'p'))},
                  {"_compact",
                   {{"original_size", multibyte.size()}, {"preview_chars", 4096}, {"truncated", true}}}}));
  // The string is cut as usual, but a top-level array has no key under which "_compact" could
  // stand.
  EXPECT_EQ(items[3]["content"], Json::array({cut(std::string(4096, 'x'))}));
  EXPECT_EQ(items[4]["content"], Json::parse(short_strings));
  EXPECT_EQ(items[5]["content"], Json::parse(large_text));

  // One event for the page: two marked items (the array carries no marker).
  std::size_t original = 0;
  // The byte totals in the event cover all six items of the page, including those returned
  // unchanged.
  for (const std::string* content : std::initializer_list<const std::string*>{
           &exact, &over, &multibyte, &array, &short_strings, &large_text})
    original += content->size();
  std::size_t returned = 0;
  // Serialises the contents again as they came back, so the sum matches the event only while both
  // sides write JSON in the same compact form.
  for (const auto& item : items) returned += mirbex::common::json::to_text(item["content"]).size();
  ASSERT_EQ(log.count("Compacted tool message list response"), 1) << log.text();
  EXPECT_TRUE(
      log.contains("conversation_id=c1 page=1 page_size=50 order=Asc items=6 total=6 compacted=2 "
                   "total_original_content_bytes=" +
                   std::to_string(original) + " total_response_content_bytes=" + std::to_string(returned)))
      << log.text();

  // The full form, and a compact page with nothing cut, log nothing.
  log.clear();
  // In descending order the page runs text, short, array, multibyte, over, exact, which puts
  // "over" at index 4.
  const Json full = data_of("/api/conversations/c1/messages?order=desc&page_size=0");
  EXPECT_EQ(full["items"][4]["content"], Json::parse(over));
  data_of("/api/conversations/c1/messages?content_mode=compact&page_size=1");
  // Page 3 in twos holds "short" and "text", both above 65536 bytes: the event depends on
  // something having been cut, not on size.
  data_of("/api/conversations/c1/messages?content_mode=compact&page=3&page_size=2");
  EXPECT_EQ(log.count("Compacted tool message list response"), 0) << log.text();
}

// A tool message is logged at any size, here as small as 10 bytes, while a text message is logged
// only when large. Nothing is cut on this route.
TEST_F(ConversationRoutesTest, OneMessageIsServedWholeAndLargeOrToolLoadsAreLogged) {
  store_conversation("c1");
  store_conversation("c2");
  const std::string over = output_of_size(65537);
  const std::string large_text = R"({"content":")" + std::string(70000, 'z') + R"("})";
  store_message("over", "c1", "tool_call", over, 1);
  store_message("small-tool", "c1", "acp_tool_call", R"({"id":"t"})", 2);
  store_message("small-text", "c1", "text", R"({"content":"hi"})", 3);
  store_message("large-text", "c1", "text", large_text, 4);
  store_message("cron", "c1", "cron_trigger", R"({"job":"j"})", 5);
  store_message("skill", "c1", "skill_suggest", R"({"s":1})", 6);
  store_message("other", "c2", "text", R"({"content":"x"})", 7);

  struct Case {
    std::string id;
    std::string content;
    std::string logged;  // the fields of the load event; empty: none
  };
  const std::vector<Case> cases = {
      {"over", over, "message_type=ToolCall content_bytes=65537"},
      {"small-tool", R"({"id":"t"})", "message_type=AcpToolCall content_bytes=10"},
      {"small-text", R"({"content":"hi"})", ""},
      {"large-text", large_text, "message_type=Text content_bytes=" + std::to_string(large_text.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh capture for each case, so an event from the previous load cannot satisfy or spoil
    // this one.
    LogCapture log(kServiceLog);
    const Json message = data_of("/api/conversations/c1/messages/" + c.id);
    EXPECT_EQ(message["id"], c.id);
    EXPECT_EQ(message["content"], Json::parse(c.content));
    if (c.logged.empty()) {
      EXPECT_EQ(log.count("Loaded full message content"), 0) << log.text();
    } else {
      EXPECT_TRUE(
          log.contains("Loaded full message content conversation_id=c1 message_id=" + c.id + " " + c.logged))
          << log.text();
    }
  }
  // The first two exist in c1 but are of hidden types, "other" belongs to c2, and "nothing" was
  // never stored. All get the same answer, which does not tell the cases apart.
  for (const std::string id : {"cron", "skill", "other", "nothing"}) {
    SCOPED_TRACE(id);
    const auto reply = request("GET", "/api/conversations/c1/messages/" + id);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body,
              R"({"success":false,"error":"Message )" + id + R"( not found","code":"NOT_FOUND"})");
  }
}

// A listing is not served with the bad rows left out: one unreadable row fails the whole page,
// although "good" is on it.
TEST_F(ConversationRoutesTest, AStoredRowThatCannotBeReadFailsTheRequest) {
  store_conversation("c1");
  store_message("good", "c1", "text", R"({"content":"fine"})", 1);
  store_message("broken", "c1", "text", "{not json", 2);
  // The content parses here and only the type is unknown, so this row fails for a different reason
  // than "broken".
  store_message("future", "c1", "hologram", R"({"content":"fine"})", 3);
  for (const std::string target : {"/api/conversations/c1/messages", "/api/conversations/c1/messages/broken",
                                   "/api/conversations/c1/messages/future"}) {
    SCOPED_TRACE(target);
    const auto reply = request("GET", target);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(body_of(reply)["code"], "INTERNAL_ERROR");
    // The error reply must not carry the stored text that failed to parse.
    EXPECT_EQ(reply.body.find("{not json"), std::string::npos);
  }
  // The bad rows do not affect a neighbour that is loaded by itself.
  EXPECT_EQ(data_of("/api/conversations/c1/messages/good")["content"]["content"], "fine");
}

TEST_F(ConversationRoutesTest, SearchKeepsWildcardsAndSpacesAndReadsAllTheUsersConversations) {
  store_conversation("c1");
  store_conversation("c2");
  const std::string other = store_user("other");
  store_conversation("theirs", other);
  store_message("s1", "c1", "text", "50% off", 1);
  store_message("s2", "c1", "text", "500 items", 2);
  store_message("s3", "c1", "text", "a_c", 3);
  store_message("s4", "c2", "text", "ABC upper", 4);
  store_message("s5", "c2", "text", R"({"b":" x ","a":"y\nz"})", 5);
  store_message("s6", "c1", "text", "{\"n\": 1,\n\t\"m\": [2, 3]}", 6);
  store_message("cron", "c2", "cron_trigger", "abc cron", 7);
  // Matches "50%", "a_c", "abc", "y" and " items", so it would appear in those results if the
  // search were not limited to the user's own conversations.
  store_message("t1", "theirs", "text", "abc 50% a_c y m items", 8);

  struct Case {
    std::string keyword;  // as it stands in the query string
    std::vector<std::string> ids;
  };
  // Hits come newest first. " 500" finds nothing because "500 items" has no space before it; a
  // trimmed keyword would have found s2.
  const std::vector<Case> cases = {
      {"50%25", {"s2", "s1"}},        // "%" matches any text
      {"a_c", {"cron", "s4", "s3"}},  // "_" matches one character, letters in any case
      {"abc", {"cron", "s4"}},        // scheduled-job rows are found too
      {"%20items", {"s2"}},           // the keyword keeps its spaces
      {"%20500", {}},
      {"y", {"s5"}},
      {"%22m%22", {"s6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    const Json page = data_of("/api/messages/search?keyword=" + c.keyword);
    EXPECT_EQ(ids_of(page, "message_id"), c.ids);
    EXPECT_EQ(page["total"], c.ids.size());
    EXPECT_EQ(page["has_more"], false);
  }

  // "a_c" has three hits, cron, s4 and s3, so the second page of one holds s4 and one more
  // follows.
  const Json second = data_of("/api/messages/search?keyword=a_c&page=2&page_size=1");
  EXPECT_EQ(ids_of(second, "message_id"), std::vector<std::string>{"s4"});
  EXPECT_EQ(second["total"], 3);
  EXPECT_EQ(second["has_more"], true);

  // Previews: string leaves in key order, trimmed, white space collapsed; the
  // raw text when there are none.
  const Json hit = data_of("/api/messages/search?keyword=y")["items"][0];
  // "a" comes before "b" although it was stored after it. Its escaped line break becomes a space,
  // " x " is trimmed, and the parts are joined with a space.
  EXPECT_EQ(hit["preview_text"], "y z x");
  EXPECT_EQ(hit["message_type"], "text");
  EXPECT_EQ(hit["message_created_at"], 5);
  EXPECT_EQ(hit["conversation"]["id"], "c2");
  EXPECT_EQ(hit["conversation"]["name"], "conversation c2");
  // This row's leaves are all numbers, so the stored text itself is shown, its line break and tab
  // reduced to one space.
  EXPECT_EQ(data_of("/api/messages/search?keyword=%22m%22")["items"][0]["preview_text"],
            R"({"n": 1, "m": [2, 3]})");

  // The last one is U+3000, the ideographic space: blankness is judged by Unicode white space, not
  // just ASCII. Only a keyword with nothing else in it is refused, since others keep their spaces.
  for (const std::string blank : {"", "%20%20", "%09%0A", "%E3%80%80"}) {
    SCOPED_TRACE(blank);
    const auto reply = request("GET", "/api/messages/search?keyword=" + blank);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"success":false,"error":"keyword must not be empty","code":"BAD_REQUEST"})");
  }
}

TEST_F(ConversationRoutesTest, SearchMasksSessionServerSecretsForClientsOnly) {
  store_conversation("c1");
  const std::string extra =
      R"({"session_mcp_servers":[{"id":"s1","name":"web","transport":{"type":"http","url":"https://x.test",)"
      R"("headers":{"Authorization":"Bearer secret-token-123"}}}],"workspace":"/w"})";
  // Written straight to the column, so the exact text is known for the comparison at the end.
  ASSERT_TRUE(db.value().execute("UPDATE conversations SET extra = ? WHERE id = ?", extra, "c1"));
  store_message("m1", "c1", "text", "findme", 1);

  const Json local = data_of("/api/messages/search?keyword=findme");
  EXPECT_EQ(local["items"][0]["conversation"]["extra"]["session_mcp_servers"][0]["transport"]["headers"]
                 ["Authorization"],
            "Bearer secret-token-123");
  // The same search as above, differing only in this header, which is what turns masking on.
  const auto client = request("GET", "/api/messages/search?keyword=findme", {}, {{"x-mirbex-client", "1"}});
  ASSERT_EQ(client.status, 200) << client.body;
  // Looks through the raw body rather than one field, so the token is found wherever in the reply
  // it might surface.
  EXPECT_EQ(client.body.find("secret-token-123"), std::string::npos) << client.body;
  const Json masked = body_of(client)["data"]["items"][0]["conversation"]["extra"];
  // Masking leaves the rest of the conversation's settings readable, including the server's
  // address beside the masked headers.
  EXPECT_EQ(masked["workspace"], "/w");
  EXPECT_EQ(masked["session_mcp_servers"][0]["transport"]["url"], "https://x.test");
  // The stored row keeps its secret.
  EXPECT_EQ(db.value().query_scalar<std::string>("SELECT extra FROM conversations WHERE id = 'c1'").value(),
            extra);
}

}  // namespace
}  // namespace conversation_testing
