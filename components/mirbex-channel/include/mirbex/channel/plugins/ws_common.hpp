#pragma once
// Small helpers that the platform plugins share: the state through which a
// connection loop reports that it gave up, reply text cut to a platform's
// limit, button labels as plain text, and the current time in seconds.
// (What a plugin takes in twice is judged by intake's journal alone: a
// plugin keeps no window of events seen lately, which would acknowledge a
// redelivery before its first copy is kept.)

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "mirbex/channel/types.hpp"

namespace mirbex::channel::plugins {

// Shared by a plugin object and its connection loop. The fatal message is
// why the loop gave up (a fixed text of the program, or the platform's own
// reason for refusing the credentials); once set it stays (a later one
// replaces it).
//
// While the loop's attempts fail (the platform is out) the state is failing:
// status Error, with the platform's reason of the last failure; the first
// attempt that works sets it back to Running. A fatal message outranks both.
class SharedState {
 public:
  void set_fatal(std::string_view message);
  std::optional<std::string> fatal_error() const;
  void set_failing(std::string_view reason);
  // Running again after failures (nothing changes when none came before,
  // or once the loop gave up); the hook of set_on_working hears it.
  void set_working();
  // Called (outside the state's lock, on the loop's thread) each time the
  // state goes from failing back to working: the platform answers again.
  void set_on_working(std::function<void()> hook);
  // The reason of the failure that made the state failing, while it is.
  std::optional<std::string> failing_reason() const;
  void set_status(PluginStatus status) { status_.store(static_cast<std::uint8_t>(status)); }
  void set_status_byte(std::uint8_t value) { status_.store(value); }
  // Error for any byte of 7 or more.
  PluginStatus status() const { return plugin_status_from_byte(status_.load()); }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> fatal_;    // guarded by mutex_
  std::optional<std::string> failing_;  // guarded by mutex_
  std::function<void()> on_working_;    // guarded by mutex_
  std::atomic<std::uint8_t> status_{0};
};

// How a platform counts the length of a message.
// Utf16Units: a character beyond the Basic Multilingual Plane (an emoji)
// counts two, as Telegram counts.
enum class LengthUnit : std::uint8_t { Bytes, Characters, Utf16Units };

// The length of `text` in `unit`.
std::size_t text_length(std::string_view text, LengthUnit unit);
// How many bytes of `text` its first characters take that fit into `max`
// units (never a split character).
std::size_t fitting_prefix(std::string_view text, std::size_t max, LengthUnit unit);

// The text when it holds at most `max` units; else its first `max` - 3 units
// (never a split character) followed by "...", at most `max` units in all
// (below 3 units of room the cut text has no "..."). Text that was not cut
// never gets "...". WeCom counts bytes, Discord and Slack characters,
// Telegram UTF-16 units.
std::string truncate_message(std::string_view text, std::size_t max, LengthUnit unit);

// The text with the labels of its buttons appended (as append_button_labels),
// the text cut first so that text and labels together hold at most `max`
// units: the labels are what a platform without buttons shows of them. When
// the labels alone do not fit, the whole is cut as truncate_message does.
std::string text_with_button_labels(std::string_view text, const std::optional<ButtonRows>& buttons,
                                    std::size_t max, LengthUnit unit);

// The text, a blank line and "[a / b / c]" with the labels of every button,
// row by row; unchanged without buttons (none, or only empty rows).
std::string append_button_labels(std::string_view text, const std::optional<ButtonRows>& buttons);

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t chrono_now();
std::uint64_t chrono_seconds(std::chrono::system_clock::time_point at);

}  // namespace mirbex::channel::plugins
