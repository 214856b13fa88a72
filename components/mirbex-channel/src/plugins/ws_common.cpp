#include "mirbex/channel/plugins/ws_common.hpp"

#include <mutex>

namespace mirbex::channel::plugins {
namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte,
// so that broken text is still walked byte by byte).
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Byte offset after the first `count` characters of `text` (its size when it
// has fewer), and how many characters it holds in all, up to `count` + 1.
std::size_t offset_after_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    at += utf8_sequence_length(static_cast<unsigned char>(text[at]));
  }
  return at < text.size() ? at : text.size();
}

std::size_t count_characters(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); ++n) {
    at += utf8_sequence_length(static_cast<unsigned char>(text[at]));
  }
  return n;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

DedupWindow::DedupWindow(std::size_t capacity) : capacity_(capacity) { seen_.reserve(capacity); }

bool DedupWindow::insert(std::string_view key) {
  std::string owned(key);
  if (seen_.contains(owned)) return false;
  if (!order_.empty() && order_.size() >= capacity_) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  seen_.insert(owned);
  order_.push_back(std::move(owned));
  return true;
}

void SharedState::set_fatal(std::string_view message) {
  {
    std::unique_lock hold(mutex_);
    fatal_ = message;
  }
  set_status(PluginStatus::Error);
}

std::optional<std::string_view> SharedState::fatal_error() const {
  std::shared_lock hold(mutex_);
  return fatal_;
}

std::string truncate_message(std::string_view text, std::size_t max, LengthUnit unit) {
  constexpr std::string_view kEllipsis = "...";
  const std::size_t room = max >= kEllipsis.size() ? max - kEllipsis.size() : max;
  const bool with_ellipsis = max >= kEllipsis.size();
  std::size_t cut = 0;
  if (unit == LengthUnit::Bytes) {
    if (text.size() <= max) return std::string(text);
    cut = room;
    while (cut > 0 && is_continuation_byte(text[cut])) --cut;
  } else {
    if (count_characters(text) <= max) return std::string(text);
    cut = offset_after_characters(text, room);
  }
  std::string out(text.substr(0, cut));
  if (with_ellipsis) out += kEllipsis;
  return out;
}

std::string append_button_labels(std::string_view text, const std::optional<ButtonRows>& buttons) {
  std::string out(text);
  if (!buttons) return out;
  std::string labels;
  bool any = false;
  for (const auto& row : *buttons) {
    for (const auto& button : row) {
      if (any) labels += " / ";
      labels += button.label;
      any = true;
    }
  }
  if (!any) return out;
  out += "\n\n[";
  out += labels;
  out += "]";
  return out;
}

std::uint64_t chrono_seconds(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t chrono_now() { return chrono_seconds(std::chrono::system_clock::now()); }

}  // namespace mirbex::channel::plugins
