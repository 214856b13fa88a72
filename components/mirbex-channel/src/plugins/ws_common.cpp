#include "mirbex/channel/plugins/ws_common.hpp"

#include <mutex>

#include "mirbex/common/text.hpp"

namespace mirbex::channel::plugins {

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
  std::string_view kept;
  if (unit == LengthUnit::Bytes) {
    if (text.size() <= max) return std::string(text);
    kept = common::text::utf8_prefix(text, room);
  } else {
    if (common::text::utf8_length(text) <= max) return std::string(text);
    kept = common::text::utf8_first_chars(text, room);
  }
  std::string out(kept);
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
