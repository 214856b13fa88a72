/*
 * Pairs scoped enums with the exact strings that stand for them. The enums come first, in
 * mirbex::common; the second half reopens the record namespace and specialises EnumInfo once for
 * each enum, giving its type name and a constexpr table of string and enumerator rows. The using
 * declarations make the conversion functions of record callable from mirbex::common, so users of
 * the enums need not name the inner namespace. An enumerator and its string are written in two
 * places, so adding or removing one means editing both the enum and its table.
 */
#pragma once
// The string enumerations shared by the API, the stored rows and the services.
// Each travels as a JSON string; `to_string` gives it, `from_string<E>` reads
// it (aliases included), `display_name` gives the text messages print.

#include <cstdint>
#include <string_view>

#include "mirbex/common/record_enum.hpp"

namespace mirbex::common {

using record::display_name;
using record::from_string;
using record::to_string;

// The kind of agent behind a conversation.
enum class AgentType : std::uint8_t { Acp, OpenclawGateway, Nanobot, Remote, Mirbex, Gemini, Codex };

// Where a conversation was started.
enum class ConversationSource : std::uint8_t {
  Mirbex,
  Telegram,
  Lark,
  Dingtalk,
  Weixin,
  Slack,
  Discord,
  Wecom
};

// A value-initialised ConversationStatus is Pending, since the first enumerator is 0.
enum class ConversationStatus : std::uint8_t { Pending, Running, Finished };

// The kind of a stored message row.
enum class MessageType : std::uint8_t {
  // Numbers follow declaration order, Text being 0 and CronTrigger 11, so an enumerator inserted
  // in the middle shifts the later ones. The strings are tied to enumerators by name and do not
  // shift.
  Text,
  Tips,
  ToolCall,
  ToolGroup,
  AgentStatus,
  Permission,
  AcpToolCall,
  Plan,
  Thinking,
  AvailableCommands,
  SkillSuggest,
  CronTrigger,
};

// Finish comes first, so a value-initialised MessageStatus reads as finished rather than Pending;
// set the field explicitly where the work is still open.
enum class MessageStatus : std::uint8_t { Finish, Pending, Error, Work };

// Where a message is shown.
enum class MessagePosition : std::uint8_t { Right, Left, Center, Pop };

// What a conversation artifact is: a scheduled job's trigger record or
// confirmation card, or a suggestion to save a job's work as a skill.
enum class ConversationArtifactKind : std::uint8_t { CronTrigger, SkillSuggest };

// Where a conversation artifact stands.
enum class ConversationArtifactStatus : std::uint8_t { Active, Pending, Dismissed, Saved };

// The origin of an MCP server entry.
enum class McpSource : std::uint8_t {
  Claude,
  Gemini,
  Qwen,
  Codex,
  CodeBuddy,
  OpenCode,
  Mirbex,
  Nanobot,
  Host
};

// The connection state of an MCP server.
enum class McpServerStatus : std::uint8_t { Connected, Disconnected, Error, Testing };

// The API dialect detected for a model provider.
enum class ProtocolType : std::uint8_t { Openai, Anthropic, Gemini, Unknown };

// The kind of content an office preview shows.
enum class PreviewContentType : std::uint8_t {
  Markdown,
  Diff,
  Code,
  Html,
  Pdf,
  Ppt,
  Word,
  Excel,
  Image,
  Url
};

// Unknown is 0, so a value-initialised status claims nothing about the connection. In
// McpServerStatus the zero value is Connected instead.
enum class RemoteAgentStatus : std::uint8_t { Unknown, Connected, Pending, Error };

// None is a real value with its own string "none", not the zero value: a value-initialised
// RemoteAgentAuthType is Bearer.
enum class RemoteAgentAuthType : std::uint8_t { Bearer, Password, None };

// Acp here and AgentType::Acp share the string "acp" but are unrelated types, so the enum asked
// for decides what the text means.
enum class RemoteAgentProtocol : std::uint8_t { Openclaw, Zeroclaw, Acp };

}  // namespace mirbex::common

namespace mirbex::common::record {

// An explicit specialisation has to be declared before anything uses EnumInfo for that enum, which
// is why the tables sit in the same header as the enums.
template <>
struct EnumInfo<AgentType> {
  using E = AgentType;
  static constexpr std::string_view name = "AgentType";
  // Two rows lead to E::Mirbex: "tolvrs", flagged true as an alias, and "mirbex", the one
  // unflagged string for it. Keep one unflagged row per enumerator. The gateway string is spelled
  // with a hyphen, unlike the underscores in the MessageType table.
  static constexpr EnumName<E> names[] = {
      {"acp", E::Acp},
      {"openclaw-gateway", E::OpenclawGateway},
      {"nanobot", E::Nanobot},
      {"remote", E::Remote},
      {"tolvrs", E::Mirbex, true},
      {"mirbex", E::Mirbex},
      {"gemini", E::Gemini},
      {"codex", E::Codex},
  };
};

template <>
struct EnumInfo<ConversationSource> {
  using E = ConversationSource;
  static constexpr std::string_view name = "ConversationSource";
  // "zaredo" is a flagged alias of E::Mirbex here, while the McpSource table gives the same text
  // to E::Host, so an alias holds only within its own enum.
  static constexpr EnumName<E> names[] = {
      {"zaredo", E::Mirbex, true}, {"mirbex", E::Mirbex},     {"telegram", E::Telegram},
      {"lark", E::Lark},           {"dingtalk", E::Dingtalk}, {"weixin", E::Weixin},
      {"slack", E::Slack},         {"discord", E::Discord},   {"wecom", E::Wecom},
  };
};

template <>
struct EnumInfo<ConversationStatus> {
  using E = ConversationStatus;
  static constexpr std::string_view name = "ConversationStatus";
  // The string is "finished" here but "finish" in MessageStatus; the two are not interchangeable.
  static constexpr EnumName<E> names[] = {
      {"pending", E::Pending}, {"running", E::Running}, {"finished", E::Finished}};
};

template <>
struct EnumInfo<MessageType> {
  using E = MessageType;
  static constexpr std::string_view name = "MessageType";
  // "skill_suggest" and "cron_trigger" also appear in the ConversationArtifactKind table with
  // other numbers: CronTrigger is 11 here and 0 there. Convert between the two enums by name,
  // never by a cast.
  static constexpr EnumName<E> names[] = {
      {"text", E::Text},
      {"tips", E::Tips},
      {"tool_call", E::ToolCall},
      {"tool_group", E::ToolGroup},
      {"agent_status", E::AgentStatus},
      {"permission", E::Permission},
      {"acp_tool_call", E::AcpToolCall},
      {"plan", E::Plan},
      {"thinking", E::Thinking},
      {"available_commands", E::AvailableCommands},
      {"skill_suggest", E::SkillSuggest},
      {"cron_trigger", E::CronTrigger},
  };
};

template <>
struct EnumInfo<MessageStatus> {
  using E = MessageStatus;
  static constexpr std::string_view name = "MessageStatus";
  // Stored text is matched against these strings, so changing one strands rows written with the
  // old spelling unless that spelling stays as an alias row.
  static constexpr EnumName<E> names[] = {
      {"finish", E::Finish}, {"pending", E::Pending}, {"error", E::Error}, {"work", E::Work}};
};

template <>
struct EnumInfo<MessagePosition> {
  using E = MessagePosition;
  static constexpr std::string_view name = "MessagePosition";
  static constexpr EnumName<E> names[] = {
      {"right", E::Right}, {"left", E::Left}, {"center", E::Center}, {"pop", E::Pop}};
};

template <>
struct EnumInfo<ConversationArtifactKind> {
  using E = ConversationArtifactKind;
  static constexpr std::string_view name = "ConversationArtifactKind";
  static constexpr EnumName<E> names[] = {{"cron_trigger", E::CronTrigger},
                                          {"skill_suggest", E::SkillSuggest}};
};

template <>
struct EnumInfo<ConversationArtifactStatus> {
  using E = ConversationArtifactStatus;
  static constexpr std::string_view name = "ConversationArtifactStatus";
  static constexpr EnumName<E> names[] = {
      {"active", E::Active}, {"pending", E::Pending}, {"dismissed", E::Dismissed}, {"saved", E::Saved}};
};

template <>
struct EnumInfo<McpSource> {
  using E = McpSource;
  static constexpr std::string_view name = "McpSource";
  // These rows also carry display text, the fourth field; the explicit false only fills the alias
  // place before it. The two texts can differ in case, as "codebuddy" and "CodeBuddy" do. "mirbex"
  // and "zaredo" are different sources here, E::Mirbex and E::Host.
  static constexpr EnumName<E> names[] = {
      {"claude", E::Claude, false, "Claude"},
      {"gemini", E::Gemini, false, "Gemini"},
      {"qwen", E::Qwen, false, "Qwen"},
      {"codex", E::Codex, false, "Codex"},
      {"codebuddy", E::CodeBuddy, false, "CodeBuddy"},
      {"opencode", E::OpenCode, false, "OpenCode"},
      {"mirbex", E::Mirbex, false, "Mirbex"},
      {"nanobot", E::Nanobot, false, "Nanobot"},
      {"zaredo", E::Host, true},
      {"host", E::Host, false, "Host"},
  };
};

template <>
struct EnumInfo<McpServerStatus> {
  using E = McpServerStatus;
  static constexpr std::string_view name = "McpServerStatus";
  static constexpr EnumName<E> names[] = {{"connected", E::Connected},
                                          {"disconnected", E::Disconnected},
                                          {"error", E::Error},
                                          {"testing", E::Testing}};
};

template <>
struct EnumInfo<ProtocolType> {
  using E = ProtocolType;
  static constexpr std::string_view name = "ProtocolType";
  // "unknown" is an ordinary string that maps to the last enumerator, while the zero value is
  // Openai, so an undetected dialect has to be set to Unknown explicitly.
  static constexpr EnumName<E> names[] = {
      {"openai", E::Openai}, {"anthropic", E::Anthropic}, {"gemini", E::Gemini}, {"unknown", E::Unknown}};
};

template <>
struct EnumInfo<PreviewContentType> {
  using E = PreviewContentType;
  static constexpr std::string_view name = "PreviewContentType";
  static constexpr EnumName<E> names[] = {
      {"markdown", E::Markdown}, {"diff", E::Diff}, {"code", E::Code},   {"html", E::Html},   {"pdf", E::Pdf},
      {"ppt", E::Ppt},           {"word", E::Word}, {"excel", E::Excel}, {"image", E::Image}, {"url", E::Url},
  };
};

template <>
struct EnumInfo<RemoteAgentStatus> {
  using E = RemoteAgentStatus;
  static constexpr std::string_view name = "RemoteAgentStatus";
  static constexpr EnumName<E> names[] = {
      {"unknown", E::Unknown}, {"connected", E::Connected}, {"pending", E::Pending}, {"error", E::Error}};
};

template <>
struct EnumInfo<RemoteAgentAuthType> {
  using E = RemoteAgentAuthType;
  static constexpr std::string_view name = "RemoteAgentAuthType";
  static constexpr EnumName<E> names[] = {
      {"bearer", E::Bearer}, {"password", E::Password}, {"none", E::None}};
};

template <>
struct EnumInfo<RemoteAgentProtocol> {
  using E = RemoteAgentProtocol;
  static constexpr std::string_view name = "RemoteAgentProtocol";
  static constexpr EnumName<E> names[] = {
      {"openclaw", E::Openclaw}, {"zeroclaw", E::Zeroclaw}, {"acp", E::Acp}};
};

}  // namespace mirbex::common::record
