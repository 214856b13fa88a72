#include "mirbex/common/enums.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mirbex/common/record.hpp"

namespace mirbex::common {
namespace {

template <class E>
std::string read_error(const char* text) {
  auto r = record::read_json<E>(Json(text));
  return r.has_value() ? "ok" : r.error().message;
}

TEST(Enums, AliasesReadAsTheirValueAndWriteTheMainString) {
  EXPECT_EQ(record::read_json<AgentType>(Json("tolvrs")), AgentType::Mirbex);
  EXPECT_EQ(record::write_text(AgentType::Mirbex), "\"mirbex\"");
  EXPECT_EQ(record::read_json<ConversationSource>(Json("zaredo")), ConversationSource::Mirbex);
  EXPECT_EQ(to_string(ConversationSource::Mirbex), "mirbex");
  EXPECT_EQ(record::read_json<McpSource>(Json("zaredo")), McpSource::Host);
  EXPECT_EQ(to_string(McpSource::Host), "host");
  EXPECT_EQ(display_name(McpSource::CodeBuddy), "CodeBuddy");
  EXPECT_EQ(from_string<AgentType>("openclaw-gateway"), AgentType::OpenclawGateway);
  EXPECT_FALSE(from_string<AgentType>("openclaw_gateway").has_value());
}

TEST(Enums, UnknownValuesListTheAcceptedNames) {
  const std::string agent =
      "expected one of `acp`, `openclaw-gateway`, `nanobot`, `remote`, `tolvrs`, `mirbex`, `gemini`, `codex`";
  for (const char* bad : {"Acp", "ACP", " acp", "openclaw_gateway"}) {
    EXPECT_EQ(read_error<AgentType>(bad), "unknown variant `" + std::string(bad) + "`, " + agent);
  }
  EXPECT_EQ(
      read_error<ConversationSource>("x"),
      "unknown variant `x`, expected one of `zaredo`, `mirbex`, `telegram`, `lark`, `dingtalk`, `weixin`, "
      "`slack`, `discord`, `wecom`");
  EXPECT_EQ(read_error<McpSource>("Claude"),
            "unknown variant `Claude`, expected one of `claude`, `gemini`, `qwen`, `codex`, `codebuddy`, "
            "`opencode`, `mirbex`, `nanobot`, `zaredo`, `host`");
  EXPECT_EQ(read_error<MessageStatus>("finished"),
            "unknown variant `finished`, expected one of `finish`, `pending`, `error`, `work`");
  EXPECT_EQ(read_error<ConversationStatus>("finish"),
            "unknown variant `finish`, expected one of `pending`, `running`, `finished`");
  EXPECT_EQ(read_error<ConversationArtifactKind>("cron"),
            "unknown variant `cron`, expected `cron_trigger` or `skill_suggest`");
  EXPECT_EQ(read_error<ConversationArtifactStatus>("finished"),
            "unknown variant `finished`, expected one of `active`, `pending`, `dismissed`, `saved`");
  EXPECT_EQ(read_error<RemoteAgentProtocol>("gemini"),
            "unknown variant `gemini`, expected one of `openclaw`, `zeroclaw`, `acp`");
  EXPECT_EQ(read_error<ProtocolType>("acp"),
            "unknown variant `acp`, expected one of `openai`, `anthropic`, `gemini`, `unknown`");
  // Expectation lists of one and two names.
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  EXPECT_EQ(record::unknown_variant("x", one, 1), "unknown variant `x`, expected `a`");
  EXPECT_EQ(record::unknown_variant("x", two, 2), "unknown variant `x`, expected `a` or `b`");
}

TEST(Enums, OneKeyObjectFormAndWrongTypes) {
  EXPECT_EQ(record::read_json<AgentType>(Json::parse(R"({"acp":null})")), AgentType::Acp);
  EXPECT_EQ(record::read_text<PreviewContentType>(R"( {"excel" : null} )"), PreviewContentType::Excel);
  EXPECT_EQ(record::read_json<AgentType>(Json::parse(R"({"acp":1})")).error().message,
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(record::read_json<AgentType>(Json(1)).error().message,
            "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(record::read_json<AgentType>(Json(nullptr)).error().message,
            "invalid type: null, expected string or map");
}

TEST(Enums, EveryValueRoundTrips) {
  auto check = [](auto value) {
    using E = decltype(value);
    auto back = from_string<E>(to_string(value));
    EXPECT_EQ(back, value) << to_string(value);
  };
  for (int i = 0; i < 12; ++i) check(static_cast<MessageType>(i));
  EXPECT_EQ(to_string(MessageType::AvailableCommands), "available_commands");
  for (int i = 0; i < 10; ++i) check(static_cast<PreviewContentType>(i));
  for (int i = 0; i < 9; ++i) check(static_cast<McpSource>(i));
  for (int i = 0; i < 7; ++i) check(static_cast<AgentType>(i));
  for (int i = 0; i < 2; ++i) check(static_cast<ConversationArtifactKind>(i));
  for (int i = 0; i < 4; ++i) check(static_cast<ConversationArtifactStatus>(i));
  EXPECT_EQ(to_string(ConversationArtifactKind::SkillSuggest), "skill_suggest");
  EXPECT_EQ(to_string(ConversationArtifactStatus::Dismissed), "dismissed");
  EXPECT_EQ(to_string(MessagePosition::Pop), "pop");
  EXPECT_EQ(to_string(RemoteAgentAuthType::None), "none");
  EXPECT_EQ(to_string(McpServerStatus::Testing), "testing");
  EXPECT_EQ(to_string(RemoteAgentStatus::Unknown), "unknown");
}

}  // namespace
}  // namespace mirbex::common
