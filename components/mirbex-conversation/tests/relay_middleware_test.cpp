// The reply middleware: think blocks, the five command forms, body parsing,
// stripping, and the answers of the scheduled-job port.

#include <gtest/gtest.h>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/conversation/relay/response_middleware.hpp"
#include "relay_fixture.hpp"

namespace relay_testing {
namespace {

using conv::CronCommand;
namespace cmd = conv::cron_command;

struct TextCase {
  std::string name;
  std::string input;
  std::string expected;
};

// Either closing tag ends either opening tag, and the first one found wins: in
// "<think>a<think>b</think>c</think>d" the block stops after "b", so the later closing tag stays
// as plain text. Nothing around a block is trimmed.
TEST(ReplyMiddleware, StripThinkTags) {
  const std::vector<TextCase> cases = {
      {"think then greeting", "<think>plan</think>\nHello", "\nHello"},
      {"thinking closed by think", "a<thinking>x\ny</think>b", "ab"},
      {"two blocks", "<think>1</think>a<think>2</thinking>b", "ab"},
      {"first closing tag ends the block", "<think>a<think>b</think>c</think>d", "c</think>d"},
      {"capital letters stay", "<THINK>x</THINK>y", "<THINK>x</THINK>y"},
      {"attributes are no tag", "<think a>x</think>y", "<think a>x</think>y"},
      {"unclosed stays", "keep <think>forever", "keep <think>forever"},
      {"closed then unclosed", "<think>x</think>a<think>b", "a<think>b"},
      {"nothing to do", "plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(conv::strip_think_tags(c.input), c.expected) << c.name;
}

// Removal follows the marker's shape, not its validity: a delete with a blank id goes although it
// yields no command. In the overlap case the create block ends at its own closing tag and takes
// the update's opening with it, so "body[/CRON_UPDATE]" is left with nothing to pair with.
TEST(ReplyMiddleware, StripCronCommands) {
  const std::vector<TextCase> cases = {
      {"list only", "[CRON_LIST]", ""},
      {"two lists", "a[CRON_LIST]b[CRON_LIST]c", "abc"},
      {"create block multi-line", "x\n[CRON_CREATE]\nname: a\nschedule: b\n[/CRON_CREATE]\ny", "x\n\ny"},
      {"update without closing stays", "[CRON_UPDATE: j1]\nname: a", "[CRON_UPDATE: j1]\nname: a"},
      {"delete", "ok [CRON_DELETE: j9] done", "ok  done"},
      {"blank delete id still removed", "[CRON_DELETE:   ]z", "z"},
      {"empty delete id is no marker", "[CRON_DELETE:]z", "[CRON_DELETE:]z"},
      {"empty create block", "[CRON_CREATE][/CRON_CREATE]", ""},
      {"update overlapping create loses its start",
       "[CRON_CREATE][CRON_UPDATE: j][/CRON_CREATE]body[/CRON_UPDATE]", "body[/CRON_UPDATE]"},
  };
  for (const auto& c : cases) EXPECT_EQ(conv::strip_cron_commands(c.input), c.expected) << c.name;
}

// Commands come out as creates, updates, one list, then deletes, whatever their place in the text:
// the reply opens with the delete of d1, yet it is fourth. Within a kind, text order holds, as d1
// before d2.
TEST(ReplyMiddleware, DetectOrdersByKindThenText) {
  const std::string reply =
      "[CRON_DELETE: d1]\n"
      "[CRON_CREATE]\n  name:daily  \nschedule: 0 9 * * *\nschedule_description: every day\n"
      "message: hi\nmore text\n[/CRON_CREATE]\n"
      "[CRON_LIST][CRON_LIST]\n"
      "[CRON_UPDATE: u1 ]\r\nname: n\r\nschedule: s\r\nschedule_description: d\r\nmessage: "
      "m\r\n[/CRON_UPDATE]\n"
      "[CRON_UPDATE: u2]\nname: n\nschedule: s\n[/CRON_UPDATE]\n"  // lacks keys: skipped
      "[CRON_CREATE]\nname: no schedule\n[/CRON_CREATE]\n"         // skipped
      "[CRON_DELETE: d2]";
  const auto commands = conv::detect_cron_commands(reply);
  // The message is "hi" because "more text" has no key and is not joined to the line above. Blanks
  // around the name and in "u1 " are trimmed, and the two list markers give a single List.
  const std::vector<CronCommand> expected = {
      cmd::Create{{"daily", "0 9 * * *", "every day", "hi"}},
      cmd::Update{{"u1", "n", "s", "d", "m"}},
      cmd::List{},
      cmd::Delete{"d1"},
      cmd::Delete{"d2"},
  };
  EXPECT_EQ(commands, expected);
  EXPECT_TRUE(conv::has_cron_commands(reply));
  EXPECT_EQ(conv::describe(commands[3]), R"(Delete("d1"))");
  EXPECT_EQ(conv::describe(commands[2]), "List");
}

// The expected members are name, schedule, description and message. An empty optional means the
// key was absent, while "" means it was given without a value. Keys match whole, so
// "schedule_description:" does not fill the schedule.
TEST(ReplyMiddleware, BodyParsing) {
  struct BodyCase {
    std::string name;
    std::string body;
    conv::CronCommandBody expected;
  };
  const std::vector<BodyCase> cases = {
      {"last line wins", "name: a\nname: b", {"b", {}, {}, {}}},
      {"capital key ignored", "Name: a\nschedule: s", {{}, "s", {}, {}}},
      {"space before colon ignored", "name : a", {}},
      {"empty value is given", "message:", {{}, {}, {}, ""}},
      {"description before schedule", "schedule_description: x\nschedule: y", {{}, "y", "x", {}}},
      {"crlf", "name: a\r\nmessage: b\r\n", {"a", {}, {}, "b"}},
      {"unicode blanks trimmed", "\xE3\x80\x80name:\xC2\xA0v\xE3\x80\x80", {"v", {}, {}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(conv::parse_cron_command_body(c.body), c.expected) << c.name;
}

TEST(ReplyMiddleware, UnclosedMarkersAreNoCommands) {
  EXPECT_FALSE(conv::has_cron_commands("[CRON_UPDATE: j1] name: a"));
  EXPECT_FALSE(conv::has_cron_commands("[CRON_CREATE] schedule: x"));
  EXPECT_FALSE(conv::has_cron_commands("[CRON_DELETE: no end"));
  // This marker is closed, but its blank id leaves no command to run.
  EXPECT_TRUE(conv::detect_cron_commands("[CRON_DELETE:  ]").empty());
}

class MiddlewareRun : public ::testing::Test {
 protected:
  conv::MiddlewareResult process(std::string text, std::shared_ptr<StandInCron> cron) {
    std::unique_ptr<conv::ICronService> port;
    if (cron) port = std::make_unique<conv::SharedCronService>(cron);
    conv::MessageMiddleware middleware(std::move(port));
    // Blocks until the coroutine is done, which keeps the local middleware alive for as long as it
    // is used.
    return rt.block_on(middleware.process(std::move(text), "c-1"));
  }
  mirbex::common::async::Runtime rt{1};
};

// Answers follow the detected order, so the list runs before the delete that precedes it in the
// text. The failed delete becomes an answer of its own kind and does not discard the list's.
TEST_F(MiddlewareRun, AnswersEachCommandInOrder) {
  auto cron = std::make_shared<StandInCron>();
  cron->fail_delete = true;
  const auto result = process("<think>[CRON_LIST] not this</think>Done.[CRON_DELETE: j1][CRON_LIST]", cron);
  EXPECT_EQ(result.text, "Done.");
  ASSERT_EQ(result.system_responses.size(), 2u);
  EXPECT_EQ(result.system_responses[0], "[System: No cron jobs found for conversation 'c-1'.]");
  EXPECT_EQ(result.system_responses[1], "[System Error: Cron job not found: j1]");
  EXPECT_EQ(cron->calls, (std::vector<std::string>{"list c-1", "delete c-1 j1"}));
}

// Three markers share one answer instead of one each, and they are still cut from the text.
TEST_F(MiddlewareRun, WithoutAServiceOneStartingUpAnswer) {
  const auto result = process("[CRON_LIST][CRON_DELETE: a][CRON_CREATE][/CRON_CREATE]", nullptr);
  EXPECT_EQ(result.text, "");
  ASSERT_EQ(result.system_responses.size(), 1u);
  EXPECT_EQ(result.system_responses[0], conv::kCronServiceStartingUp);
}

// An update without its closing tag is ordinary text, so the service is not called; the think
// block is removed all the same.
TEST_F(MiddlewareRun, ReplyWithoutCommandsGetsNoAnswer) {
  auto cron = std::make_shared<StandInCron>();
  const auto result = process("<think>x</think>Hi [CRON_UPDATE: a] there", cron);
  EXPECT_EQ(result.text, "Hi [CRON_UPDATE: a] there");
  EXPECT_TRUE(result.system_responses.empty());
  EXPECT_TRUE(cron->calls.empty());
}

TEST_F(MiddlewareRun, LongRepliesStayCheap) {
  // An unclosed think block at the start of 1 MB, and a megabyte of opening
  // markers without their closing ones: one pass each, no deep recursion.
  std::string unclosed = "<think>" + std::string(1 << 20, 'a');
  // With no closing tag the input must come back byte for byte, including the opening tag.
  EXPECT_EQ(conv::strip_think_tags(unclosed), unclosed);
  // The repeated piece is 36 bytes, so the loop stops after 29,128 copies, at 1,048,608 bytes.
  // Looking for a closing tag anew from each opening would rescan the rest of the text every time
  // and grow with the square of its length.
  std::string markers;
  while (markers.size() < (1u << 20)) markers += "[CRON_CREATE][CRON_UPDATE: x]<think>";
  // The full run covers think stripping, detection and command stripping on the same input, and
  // none may alter it.
  const auto result = process(markers, std::make_shared<StandInCron>());
  EXPECT_EQ(result.text, markers);
  EXPECT_TRUE(result.system_responses.empty());
}

}  // namespace
}  // namespace relay_testing
