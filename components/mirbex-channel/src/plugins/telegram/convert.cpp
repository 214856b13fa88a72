// Telegram records to the channel's records and back: ids, text length,
// keyboards, callback data and message content.

#include <cctype>
#include <charconv>
#include <vector>

#include "mirbex/channel/plugins/button_value.hpp"
#include "mirbex/common/text.hpp"
#include "plugins/telegram/plugin.hpp"

namespace mirbex::channel::plugins::telegram {

std::optional<std::int64_t> parse_decimal_id(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with the sign so that the lowest value fits.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

ChannelResult<std::int64_t> parse_chat_id(std::string_view text) {
  auto id = parse_decimal_id(text);
  if (!id) return std::unexpected(ChannelError::invalid_config("Invalid chat_id: " + std::string(text)));
  return *id;
}

std::string truncate_text(std::string_view text) {
  return truncate_message(text, kMessageLimit, LengthUnit::Utf16Units);
}

namespace {

// One piece of Telegram HTML: a tag, an entity or one character.
struct HtmlPiece {
  enum class Kind : std::uint8_t { Open, Close, Shown };
  Kind kind = Kind::Shown;
  std::size_t size = 0;   // bytes
  std::size_t units = 0;  // UTF-16 units shown
  std::string_view name;  // of a tag
};

HtmlPiece next_html_piece(std::string_view html, std::size_t at) {
  HtmlPiece piece;
  const char c = html[at];
  if (c == '<') {
    const auto end = html.find('>', at);
    if (end != std::string_view::npos) {
      const bool closing = at + 1 < html.size() && html[at + 1] == '/';
      const std::size_t name_at = at + (closing ? 2 : 1);
      const auto name_end = html.find_first_of(" \t\n>", name_at);
      piece.kind = closing ? HtmlPiece::Kind::Close : HtmlPiece::Kind::Open;
      piece.size = end + 1 - at;
      piece.name = html.substr(name_at, name_end - name_at);
      return piece;
    }
  } else if (c == '&') {
    // A character reference shows as one character (two for a numeric
    // one beyond the Basic Multilingual Plane).
    const auto end = html.find(';', at);
    if (end != std::string_view::npos && end - at <= 10) {
      const std::string_view body = html.substr(at + 1, end - at - 1);
      bool word = !body.empty();
      for (char b : body) word = word && (std::isalnum(static_cast<unsigned char>(b)) || b == '#');
      if (word) {
        std::uint32_t code = 0;
        if (body.starts_with("#x") || body.starts_with("#X")) {
          std::from_chars(body.data() + 2, body.data() + body.size(), code, 16);
        } else if (body.starts_with('#')) {
          std::from_chars(body.data() + 1, body.data() + body.size(), code, 10);
        }
        piece.size = end + 1 - at;
        piece.units = code > 0xFFFF ? 2 : 1;
        return piece;
      }
    }
  }
  // One character.
  if (static_cast<unsigned char>(c) < 0x80) {
    piece.size = 1;
    piece.units = 1;
    return piece;
  }
  const auto step = common::text::decode_utf8(html, at);
  piece.size = step.length;
  piece.units = step.ok && step.code_point > 0xFFFF ? 2 : 1;
  return piece;
}

}  // namespace

std::string truncate_html(std::string_view html) {
  constexpr std::string_view kEllipsis = "...";
  // No text shows more UTF-16 units than it has bytes.
  if (html.size() <= kMessageLimit) return std::string(html);
  const std::size_t room = kMessageLimit - kEllipsis.size();
  // One pass: the shown length, and where the last character that leaves
  // room for "..." ends.
  std::size_t shown = 0;
  std::size_t cut = 0;
  for (std::size_t at = 0; at < html.size();) {
    const HtmlPiece piece = next_html_piece(html, at);
    at += piece.size;
    if (piece.kind != HtmlPiece::Kind::Shown) continue;
    shown += piece.units;
    if (shown <= room) cut = at;
  }
  if (shown <= kMessageLimit) return std::string(html);
  // The elements open at the cut, in order. Tags after the last character
  // kept are left out with it: no element is opened only to be closed empty.
  std::vector<std::string_view> open;
  for (std::size_t at = 0; at < cut;) {
    const HtmlPiece piece = next_html_piece(html, at);
    if (piece.kind == HtmlPiece::Kind::Open) {
      open.push_back(piece.name);
    } else if (piece.kind == HtmlPiece::Kind::Close && !open.empty() && open.back() == piece.name) {
      open.pop_back();
    }
    at += piece.size;
  }
  std::string out(html.substr(0, cut));
  out += kEllipsis;
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    out += "</";
    out += *it;
    out += '>';
  }
  return out;
}

std::string fit_text(std::string_view text, std::optional<ParseMode> mode) {
  if (mode == ParseMode::Html) return truncate_html(text);
  return truncate_text(text);
}

std::string format_callback_data(const ActionButton& button) {
  return encode_button_value(button.action, button.params);
}

std::optional<ParsedCallback> parse_callback_data(std::string_view data) {
  auto value = parse_button_value(data);
  if (!value) return std::nullopt;
  return ParsedCallback{.action = std::move(value->action), .params = std::move(value->params),
                        .category = value->category};
}

std::optional<ReplyMarkup> build_inline_markup(const UnifiedOutgoingMessage& message) {
  if (!message.buttons || message.buttons->empty()) return std::nullopt;
  std::vector<std::vector<InlineKeyboardButton>> rows;
  for (const auto& row : *message.buttons) {
    auto& out = rows.emplace_back();
    for (const auto& button : row) {
      std::string data = format_callback_data(button);
      if (data.size() > kCallbackDataLimit) {
        telegram_logger()->warn("Telegram button left out: callback data too long action={} bytes={}",
                                button.action, data.size());
        continue;
      }
      out.push_back({.text = button.label, .callback_data = std::move(data), .url = std::nullopt});
    }
  }
  ReplyMarkup markup;
  markup.inline_keyboard = std::move(rows);
  return markup;
}

std::optional<ReplyMarkup> build_send_markup(const UnifiedOutgoingMessage& message) {
  auto markup = build_inline_markup(message);
  if (markup || !message.keyboard || message.keyboard->empty()) return markup;
  std::vector<std::vector<KeyboardButton>> rows;
  for (const auto& row : *message.keyboard) {
    auto& out = rows.emplace_back();
    for (const auto& button : row) out.push_back({.text = button.label});
  }
  ReplyMarkup reply;
  reply.keyboard = std::move(rows);
  reply.resize_keyboard = true;
  return reply;
}

UnifiedMessageContent extract_content(const TgMessage& message) {
  UnifiedMessageContent content;
  const std::string caption = message.caption.value_or("");
  auto one = [&](MessageContentType type, UnifiedAttachment attachment) {
    content.text = caption;
    content.content_type = type;
    content.attachments = std::vector<UnifiedAttachment>{std::move(attachment)};
  };
  if (message.photo) {
    const TgPhotoSize* best = nullptr;
    std::int64_t best_area = -1;
    for (const auto& size : *message.photo) {
      const std::int64_t area = std::int64_t{size.width} * std::int64_t{size.height};
      if (area >= best_area) {
        best = &size;
        best_area = area;
      }
    }
    content.text = caption;
    content.content_type = MessageContentType::Image;
    if (best != nullptr) {
      content.attachments = std::vector<UnifiedAttachment>{{.size = best->file_size,
                                                            .file_id = best->file_id,
                                                            .file_name = std::nullopt,
                                                            .mime_type = "image/jpeg",
                                                            .local_path = std::nullopt}};
    }
  } else if (message.document) {
    const auto& d = *message.document;
    one(MessageContentType::File, {.size = d.file_size,
                                   .file_id = d.file_id,
                                   .file_name = d.file_name,
                                   .mime_type = d.mime_type,
                                   .local_path = std::nullopt});
  } else if (message.voice) {
    const auto& v = *message.voice;
    one(MessageContentType::Voice, {.size = v.file_size,
                                    .file_id = v.file_id,
                                    .file_name = std::nullopt,
                                    .mime_type = v.mime_type,
                                    .local_path = std::nullopt});
  } else if (message.audio) {
    const auto& a = *message.audio;
    one(MessageContentType::Audio, {.size = a.file_size,
                                    .file_id = a.file_id,
                                    .file_name = a.file_name,
                                    .mime_type = a.mime_type,
                                    .local_path = std::nullopt});
  } else if (message.video) {
    const auto& v = *message.video;
    one(MessageContentType::Video, {.size = v.file_size,
                                    .file_id = v.file_id,
                                    .file_name = v.file_name,
                                    .mime_type = v.mime_type,
                                    .local_path = std::nullopt});
  } else if (message.sticker) {
    content.text = message.sticker->emoji.value_or("");
    content.content_type = MessageContentType::Sticker;
    content.attachments = std::vector<UnifiedAttachment>{{.size = std::nullopt,
                                                          .file_id = message.sticker->file_id,
                                                          .file_name = std::nullopt,
                                                          .mime_type = std::nullopt,
                                                          .local_path = std::nullopt}};
  } else {
    content.text = message.text.value_or("");
    content.content_type = !content.text.empty() && content.text.front() == '/' ? MessageContentType::Command
                                                                                : MessageContentType::Text;
  }
  return content;
}

std::string_view telegram_parse_mode(ParseMode mode) {
  switch (mode) {
    case ParseMode::Html:
      return "HTML";
    case ParseMode::MarkdownV2:
      return "MarkdownV2";
    case ParseMode::Markdown:
      return "Markdown";
  }
  return "HTML";
}

std::string display_name(const TgUser& user) {
  if (user.last_name && !user.last_name->empty()) return user.first_name + " " + *user.last_name;
  return user.first_name;
}

namespace {

UnifiedUser unified_user(const TgUser& user) {
  return {.id = std::to_string(user.id), .display_name = display_name(user), .username = user.username};
}

}  // namespace

std::optional<UnifiedIncomingMessage> message_to_incoming(const TgMessage& message) {
  if (!message.from) return std::nullopt;
  UnifiedIncomingMessage out;
  out.id = std::to_string(message.message_id);
  out.chat_id = std::to_string(message.chat.id);
  out.user = unified_user(*message.from);
  out.content = extract_content(message);
  if (message.reply_to_message)
    out.reply_to_message_id = std::to_string(message.reply_to_message->message_id);
  out.timestamp = message.date < 0 ? 0 : static_cast<std::uint64_t>(message.date);
  out.platform = PluginType::Telegram;
  return out;
}

UnifiedIncomingMessage callback_to_incoming(const TgCallbackQuery& query,
                                            const std::optional<ParsedCallback>& parsed) {
  UnifiedIncomingMessage out;
  out.id = query.id;
  const std::int64_t chat = query.message ? query.message->chat.id : query.from.id;
  out.chat_id = std::to_string(chat);
  out.user = unified_user(query.from);
  out.content.text = query.data.value_or("");
  out.content.content_type = MessageContentType::Callback;
  if (parsed) {
    UnifiedAction action;
    action.action = parsed->action;
    action.context.user_id = std::to_string(query.from.id);
    action.context.chat_id = out.chat_id;
    if (query.message) action.context.message_id = std::to_string(query.message->message_id);
    action.params = parsed->params;
    action.category = parsed->category;
    out.action = std::move(action);
  }
  out.timestamp = chrono_now();
  out.platform = PluginType::Telegram;
  // An update not confirmed by the next poll's offset comes again with it.
  if (!query.id.empty()) out.delivery_id = query.id;
  return out;
}

}  // namespace mirbex::channel::plugins::telegram
