// The stored form of a message kept whole (OpenReply::message): its text,
// buttons, keyboard and format.
#include <array>
#include <map>
#include <utility>

#include "bridge/outbox_messages.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/record_impl.hpp"

namespace mirbex::channel::bridge {

// What a message kept whole holds (OpenReply::message).
struct KeptButton {
  std::string label;
  std::string action;
  std::optional<std::map<std::string, std::string>> params;
};
MIRBEX_RECORD_DECL(KeptButton);
// Each field is optional and left out of the text when none, so a plain message with a mode is
// stored as just `text` and `parse_mode`.
struct KeptMessage {
  std::optional<std::string> text;
  std::optional<std::vector<std::vector<KeptButton>>> buttons;
  std::optional<std::vector<std::vector<KeptButton>>> keyboard;
  std::optional<std::string> parse_mode;
};
MIRBEX_RECORD_DECL(KeptMessage);
MIRBEX_RECORD(KeptButton, MIRBEX_FIELD(label), MIRBEX_FIELD(action), MIRBEX_FIELD(params).omit_when_none());
MIRBEX_RECORD(KeptMessage, MIRBEX_FIELD(text).omit_when_none(), MIRBEX_FIELD(buttons).omit_when_none(),
              MIRBEX_FIELD(keyboard).omit_when_none(), MIRBEX_FIELD(parse_mode).omit_when_none());

namespace {

// Read in both directions, by kept_message_text and kept_message_of. The names end up in stored
// text: if one is changed here, messages stored under the old name come back without their mode.
constexpr std::array<std::pair<ParseMode, std::string_view>, 3> kParseModes{
    {{ParseMode::Html, "html"}, {ParseMode::MarkdownV2, "markdown_v2"}, {ParseMode::Markdown, "markdown"}}};

// No rows and an empty list of rows stay distinct: none gives none, an empty list an empty list.
// Rows of two and one buttons keep that shape and order.
std::optional<std::vector<std::vector<KeptButton>>> kept_rows(const std::optional<ButtonRows>& rows) {
  if (!rows) return std::nullopt;
  std::vector<std::vector<KeptButton>> out;
  for (const auto& row : *rows) {
    auto& kept = out.emplace_back();
    // Filled by position: `label` and `action` are both strings, so swapping them would still
    // compile.
    for (const auto& button : row) kept.push_back({button.label, button.action, button.params});
  }
  return out;
}

std::optional<ButtonRows> rows_of(const std::optional<std::vector<std::vector<KeptButton>>>& kept) {
  if (!kept) return std::nullopt;
  ButtonRows out;
  for (const auto& row : *kept) {
    auto& buttons = out.emplace_back();
    for (const auto& button : row) buttons.push_back({button.label, button.action, button.params});
  }
  return out;
}

}  // namespace

// Carries four fields only; one added here must also be restored in kept_message_of, or it is lost
// on the way back.
std::string kept_message_text(const UnifiedOutgoingMessage& message) {
  KeptMessage kept{message.text, kept_rows(message.buttons), kept_rows(message.keyboard), std::nullopt};
  // A mode that is not in the table leaves `parse_mode` none, and the text is still written.
  for (const auto& [mode, name] : kParseModes) {
    if (message.parse_mode == mode) kept.parse_mode = std::string(name);
  }
  return common::record::write_text(kept);
}

// None when the text cannot be read as a record; left_send then logs the reply and drops it.
std::optional<UnifiedOutgoingMessage> kept_message_of(std::string_view text) {
  auto kept = common::record::read_text<KeptMessage>(text);
  if (!kept) return std::nullopt;
  UnifiedOutgoingMessage message;
  message.text = std::move(kept->text);
  message.buttons = rows_of(kept->buttons);
  message.keyboard = rows_of(kept->keyboard);
  // An unknown or absent name is no failure: the message keeps its default mode.
  for (const auto& [mode, name] : kParseModes) {
    if (kept->parse_mode == name) message.parse_mode = mode;
  }
  return message;
}

}  // namespace mirbex::channel::bridge
