/*
 * Keeps a plugin's failure state and measures or shortens outgoing text against a platform's
 * length limit. set_failing and set_working move the status between Error and Running as the
 * connection breaks and recovers; once set_fatal has stored a message, both return without effect.
 * The failure texts and the hook are guarded by mutex_. The text functions count in the LengthUnit
 * they are given and step through whole characters, so a cut never falls inside one.
 */
#include "mirbex/channel/plugins/ws_common.hpp"

#include <algorithm>
#include <mutex>

#include "mirbex/common/text.hpp"

namespace mirbex::channel::plugins {

void SharedState::set_fatal(std::string_view message) {
  {
    std::unique_lock hold(mutex_);
    // Stored before the status changes, so that whoever sees the Error set here also finds its
    // reason. From here on set_working cannot put Running back.
    fatal_ = std::string(message);
  }
  set_status(PluginStatus::Error);
}

std::optional<std::string> SharedState::fatal_error() const {
  std::shared_lock hold(mutex_);
  return fatal_;
}

void SharedState::set_failing(std::string_view reason) {
  std::unique_lock hold(mutex_);
  if (fatal_) return;
  // The newest reason replaces the one before it, and it is kept even when the status is left
  // alone below.
  failing_ = std::string(reason);
  // (A stop under way keeps its own status.)
  const auto now = status();
  if (now == PluginStatus::Running || now == PluginStatus::Error) set_status(PluginStatus::Error);
}

void SharedState::set_working() {
  std::function<void()> hook;
  {
    std::unique_lock hold(mutex_);
    // Without an earlier set_failing there is nothing to recover from, so the hook runs once per
    // recovery and not on each success.
    if (fatal_ || !failing_) return;
    failing_.reset();
    if (status() == PluginStatus::Error) set_status(PluginStatus::Running);
    hook = on_working_;
  }
  // Called on a copy after the lock is released: the hook may call back into this object, which
  // would deadlock while mutex_ is held.
  if (hook) hook();
}

void SharedState::set_on_working(std::function<void()> hook) {
  std::unique_lock hold(mutex_);
  on_working_ = std::move(hook);
}

std::optional<std::string> SharedState::failing_reason() const {
  std::shared_lock hold(mutex_);
  return failing_;
}

namespace {

// The units of the character of the step.
std::size_t character_units(const common::text::Utf8Step& step, LengthUnit unit) {
  if (unit == LengthUnit::Bytes) return step.length;
  // UTF-16 needs a surrogate pair above U+FFFF. U+1F600 counts as 4 in bytes, 2 in UTF-16 units
  // and 1 otherwise; a malformed sequence counts as 1 here.
  if (unit == LengthUnit::Utf16Units) return step.ok && step.code_point > 0xFFFF ? 2 : 1;
  return 1;
}

}  // namespace

std::size_t text_length(std::string_view text, LengthUnit unit) {
  if (unit == LengthUnit::Bytes) return text.size();
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto step = common::text::decode_utf8(text, i);
    units += character_units(step, unit);
    i += step.length;
  }
  return units;
}

// Returns a byte offset, though max is in units. For "a" followed by U+1F600 and max 2 in UTF-16
// units, the second character would make 3, so the result is 1.
std::size_t fitting_prefix(std::string_view text, std::size_t max, LengthUnit unit) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto step = common::text::decode_utf8(text, i);
    const std::size_t more = character_units(step, unit);
    if (units + more > max) break;
    units += more;
    i += step.length;
  }
  return i;
}

// The ellipsis counts towards max: "abcdefgh" with max 6 gives "abc...", while with max 2 there is
// no room for it and "ab" is left. A text of exactly max units is returned whole.
std::string truncate_message(std::string_view text, std::size_t max, LengthUnit unit) {
  constexpr std::string_view kEllipsis = "...";
  const std::size_t room = max >= kEllipsis.size() ? max - kEllipsis.size() : max;
  const bool with_ellipsis = max >= kEllipsis.size();
  if (text_length(text, unit) <= max) return std::string(text);
  std::string out(text.substr(0, fitting_prefix(text, room, unit)));
  if (with_ellipsis) out += kEllipsis;
  return out;
}

std::string text_with_button_labels(std::string_view text, const std::optional<ButtonRows>& buttons,
                                    std::size_t max, LengthUnit unit) {
  const std::string labels = append_button_labels("", buttons);
  const std::size_t label_units = text_length(labels, unit);
  // The labels alone fill the limit, so text and labels are joined and cut as one.
  if (label_units >= max) return truncate_message(append_button_labels(text, buttons), max, unit);
  // Only the text is shortened and the labels stay whole. Buttons Yes and No give 12 units of
  // labels; with max 20 the text gets 8, and "Hello world" becomes "Hello..." before them.
  return truncate_message(text, max - label_units, unit) + labels;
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
  // Rows without a single button add nothing, not even empty brackets.
  if (!any) return out;
  out += "\n\n[";
  out += labels;
  out += "]";
  return out;
}

std::uint64_t chrono_seconds(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  // A time before the epoch would wrap to a huge unsigned number; it becomes 0.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t chrono_now() { return chrono_seconds(std::chrono::system_clock::now()); }

}  // namespace mirbex::channel::plugins
