/*
 * Keeps one log output within its daily byte cap and folds repeated lines into a count. A line
 * enters through take, which either counts it as a repeat or passes it to emit; emit compares the
 * day's bytes with the limit of the line's level, and write hands it to the sink and adds its
 * size. The tier only rises during a day, and start_day sets it anew. The functions of a
 * LogLineStyle read and build lines, so the same bounds serve JSON and text. end_day has to run
 * before the next start_day, which drops pending counts unwritten.
 */
#include "bootstrap/log_bounds.hpp"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>

#include <utility>

#include "mirbex/common/json.hpp"
#include "mirbex/common/log.hpp"

namespace mirbex::app {

// Levels above err share "ERROR", so a critical line written under this name reads back as err in
// json_level.
std::string_view upper_log_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    default:
      return "ERROR";
  }
}

namespace {

// These two match the exact bytes a JSON line begins with. The second starts with the quote that
// closes the time stamp, because split_json leaves that quote at the head of the rest.
constexpr std::string_view kTimePrefix = "{\"timestamp\":\"";
constexpr std::string_view kLevelPrefix = "\",\"level\":\"";

// ---- JSON lines ----

LogLineParts split_json(std::string_view line) {
  // A line of another shape is returned whole as the rest with an empty time, so it folds only
  // with a line that is identical in full.
  if (!line.starts_with(kTimePrefix)) return {{}, line};
  const auto end = line.find('"', kTimePrefix.size());
  if (end == std::string_view::npos) return {{}, line};
  return {line.substr(kTimePrefix.size(), end - kTimePrefix.size()), line.substr(end)};
}

// Works by position and does not parse the JSON: the level has to follow the time stamp directly,
// otherwise the line counts as info and is among the first to be left out.
spdlog::level::level_enum json_level(std::string_view line) {
  auto rest = split_json(line).rest;
  if (!rest.starts_with(kLevelPrefix)) return spdlog::level::info;
  rest.remove_prefix(kLevelPrefix.size());
  const auto end = rest.find('"');
  const auto name = rest.substr(0, end);
  if (name == "TRACE") return spdlog::level::trace;
  if (name == "DEBUG") return spdlog::level::debug;
  if (name == "WARN") return spdlog::level::warn;
  if (name == "ERROR") return spdlog::level::err;
  return spdlog::level::info;
}

// Falls back to the bounds' own target when the line is empty, is not a JSON object or has no text
// under "target".
std::string json_target(std::string_view line) {
  std::string target(kLogBoundsTarget);
  if (line.empty()) return target;
  auto parsed = common::json::parse(line);
  if (!parsed || !parsed->is_object()) return target;
  if (auto it = parsed->find("target"); it != parsed->end() && it->is_string())
    target = it->get<std::string>();
  return target;
}

// The time stamp and the level come first and without spaces, since split_json and json_level find
// them by their place. A given time is copied unescaped, as it was cut from a line already
// written.
std::string json_note(std::string_view time, spdlog::level::level_enum level, std::uint64_t count,
                      std::string_view message, std::string_view about) {
  std::string out(kTimePrefix);
  if (time.empty()) {
    common::append_log_time(out, spdlog::log_clock::now());
  } else {
    out.append(time);
  }
  out += "\",\"level\":";
  common::json::write_string(out, upper_log_level(level));
  out += ",\"fields\":{\"count\":";
  common::json::write_uint(out, count);
  out += ",\"message\":";
  common::json::write_string(out, message);
  out += "},\"target\":";
  common::json::write_string(out, json_target(about));
  out += "}\n";
  return out;
}

// The warnings about a reached step also have this target and a count, so a match here does not
// yet mean a count of left-out lines; start_day compares the message as well.
std::optional<std::pair<std::uint64_t, std::string>> read_json_note(std::string_view line) {
  auto parsed = common::json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto target = parsed->find("target");
  const auto fields = parsed->find("fields");
  if (target == parsed->end() || *target != kLogBoundsTarget || fields == parsed->end() ||
      !fields->is_object())
    return std::nullopt;
  const auto count = fields->find("count");
  const auto message = fields->find("message");
  if (count == fields->end() || !count->is_number_unsigned() || message == fields->end() ||
      !message->is_string())
    return std::nullopt;
  return std::pair{count->get<std::uint64_t>(), message->get<std::string>()};
}

// ---- text lines ----

// The words after the time stamp: the level (its colour codes skipped) and
// the target, which ends at ": ".
struct TextHead {
  std::string_view level;
  std::string_view target;
};

// Removes any number of colour codes in a row. A code without its closing "m" is left in place,
// and the return keeps the loop from running forever on it.
void skip_colour(std::string_view& text) {
  while (text.starts_with("\033[")) {
    const auto end = text.find('m');
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// For "T \033[33mwarning\033[m app::x: text" the level is "warning" and the target "app::x": the
// "::" does not end the target because no space follows it. Whatever cannot be found stays empty.
TextHead text_head(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return {};
  auto rest = line.substr(space + 1);
  skip_colour(rest);
  const auto level_end = rest.find_first_of(" \033");
  TextHead head;
  head.level = rest.substr(0, level_end);
  if (level_end == std::string_view::npos) return head;
  rest.remove_prefix(level_end);
  skip_colour(rest);
  if (!rest.starts_with(' ')) return head;
  rest.remove_prefix(1);
  const auto colon = rest.find(": ");
  if (colon != std::string_view::npos) head.target = rest.substr(0, colon);
  return head;
}

// Only a line that starts with a digit is taken to have a time stamp. The rest keeps its leading
// space.
LogLineParts split_text(std::string_view line) {
  const auto space = line.find(' ');
  if (line.empty() || line.front() < '0' || line.front() > '9' || space == std::string_view::npos)
    return {{}, line};
  return {line.substr(0, space), line.substr(space)};
}

// Compares with the lower-case names spdlog prints, so "warning" here stands where a JSON line has
// "WARN".
spdlog::level::level_enum text_level(std::string_view line) {
  const auto name = text_head(line).level;
  if (name == "trace") return spdlog::level::trace;
  if (name == "debug") return spdlog::level::debug;
  if (name == "warning") return spdlog::level::warn;
  if (name == "error" || name == "critical") return spdlog::level::err;
  return spdlog::level::info;
}

std::string text_note(std::string_view time, spdlog::level::level_enum level, std::uint64_t count,
                      std::string_view message, std::string_view about) {
  std::string out;
  if (time.empty()) {
    common::append_log_time(out, spdlog::log_clock::now());
  } else {
    out.append(time);
  }
  out += ' ';
  const auto name = spdlog::level::to_string_view(level);
  out.append(name.data(), name.size());
  out += ' ';
  // The target of the line told of is used when it can be read; an empty result falls back to the
  // bounds' own target.
  const auto target = about.empty() ? std::string_view() : text_head(about).target;
  out.append(target.empty() ? kLogBoundsTarget : target);
  out += ": ";
  out.append(message);
  out += fmt::format(" count={}\n", count);
  return out;
}

}  // namespace

const LogLineStyle kJsonLogLines{split_json, json_level, json_note, read_json_note};
// Has no read_note, so start_day never finds an earlier count on such an output.
const LogLineStyle kTextLogLines{split_text, text_level, text_note};

// The style is kept by reference and must outlive the object, as the two constants above do.
// Outputs given the same `shared` counter add to one total, but each has its own tier and its own
// counts.
LogLineBounds::LogLineBounds(const LogLineStyle& style, std::size_t day_cap, Sink sink,
                             std::shared_ptr<std::size_t> shared, Unwrite unwrite)
    : style_(style),
      cap_(day_cap),
      sink_(std::move(sink)),
      unwrite_(std::move(unwrite)),
      day_bytes_(shared ? std::move(shared) : std::make_shared<std::size_t>(0)) {}

// Tests the highest step first. With a cap of 1048576 bytes the note room is 1024, so the tier is
// Warnings from 983040 bytes, Errors from 1015808 and Closed from 1047552.
LogLineBounds::Tier LogLineBounds::tier_for(std::size_t bytes) const {
  if (bytes + note_room() >= cap_) return Tier::Closed;
  if (bytes >= warnings_limit()) return Tier::Errors;
  if (bytes >= below_warnings_limit()) return Tier::Warnings;
  return Tier::All;
}

// Uses the same thresholds as tier_for, so a line refused here and a restart at that size lead to
// the same steps.
std::size_t LogLineBounds::limit_of(spdlog::level::level_enum level) const {
  if (level >= spdlog::level::err) return cap_ - note_room();
  if (level == spdlog::level::warn) return warnings_limit();
  return below_warnings_limit();
}

// `bytes` overwrites the counter, so with a shared one it must be the total of all outputs that
// share it.
void LogLineBounds::start_day(std::size_t bytes, std::string_view last_line) {
  *day_bytes_ = bytes;
  // A day an earlier run ended with its count: a later count may fold into
  // it.
  last_count_.reset();
  if (!last_line.empty() && style_.read_note != nullptr) {
    // The message is built again from the count read and must be equal to it. As the text also
    // names the cap, a count written under a different cap is not folded. The size kept includes
    // the line feed, since that many bytes are to be taken back later.
    auto note = style_.read_note(last_line);
    if (note && note->second == count_message(note->first))
      last_count_ = DayCount{note->first, last_line.size()};
  }
  // A day an earlier run took past a step stays there (its warning stands).
  tier_ = tier_for(bytes);
  refused_ = 0;
  refused_time_.clear();
  last_.clear();
  repeats_ = 0;
  raised_past_warnings_ = false;
}

// Of three equal lines at T1, T2 and T3 followed by another, the first is written, two are
// counted, and the note carries T3 and "2 times" before the new line follows.
void LogLineBounds::take(std::string_view line) {
  const auto parts = style_.split(line);
  if (!last_.empty() && style_.split(last_).rest == parts.rest) {
    ++repeats_;
    repeat_time_.assign(parts.time);
    return;
  }
  // Has to come before the new line is written and before last_ changes: the note takes its level
  // and target from last_.
  end_fold();
  emit(line);
  // Set even when emit refused the line, so repeats of a refused line are folded too and reach the
  // refused count through end_fold.
  last_.assign(line);
}

void LogLineBounds::idle() {
  // Folding is for bursts: after a pause the next line is written whole.
  end_fold();
  last_.clear();
}

// `allowed` is the last tier in which the line's level is still written. An info line that would
// take the day past below_warnings_limit raises the tier to Warnings and is then refused itself; a
// shorter info line that would still fit is refused from then on as well.
bool LogLineBounds::emit(std::string_view line) {
  const auto level = style_.level(line);
  const Tier allowed = level >= spdlog::level::err    ? Tier::Errors
                       : level == spdlog::level::warn ? Tier::Warnings
                                                      : Tier::All;
  if (tier_ <= allowed && *day_bytes_ + line.size() > limit_of(level)) {
    // The line would pass its level's limit: the step after it is reached.
    raise_to(static_cast<Tier>(static_cast<int>(allowed) + 1), style_.split(line).time);
  }
  if (tier_ > allowed) {
    ++refused_;
    refused_time_.assign(style_.split(line).time);
    return false;
  }
  write(line);
  return true;
}

// Goes up one tier at a time, so a warning that jumps from All to Errors leaves a note for both
// steps. The notes go straight to write, since emit would hold them to the limits they report.
void LogLineBounds::raise_to(Tier tier, std::string_view time) {
  while (tier_ < tier) {
    tier_ = static_cast<Tier>(static_cast<int>(tier_) + 1);
    if (tier_ >= Tier::Errors) raised_past_warnings_ = true;
    const auto step = [&](std::size_t reached, std::string_view kept) {
      return fmt::format(
          "the log files of this day reached {} bytes; from now on only {} are written, the other lines are "
          "counted (the day's cap is {} bytes)",
          reached, kept, cap_);
    };
    std::uint64_t reached = cap_;
    std::string message;
    if (tier_ == Tier::Warnings) {
      reached = below_warnings_limit();
      message = step(reached, "warnings and errors");
    } else if (tier_ == Tier::Errors) {
      reached = warnings_limit();
      message = step(reached, "errors");
    } else {
      message = fmt::format(
          "the log files of this day reached their cap of {} bytes; the day's further lines are counted, not "
          "written",
          cap_);
    }
    // Dated with the time of the line that caused the step. If the note does not fit under the cap
    // it is dropped, but the new tier stays.
    const auto note = style_.note(time, spdlog::level::warn, reached, message, {});
    // Within the room kept for the notes.
    if (*day_bytes_ + note.size() <= cap_) write(note);
  }
}

// The note goes through emit with the level of the repeated line, so it obeys the same limits.
// When it is refused, emit counts one line and the rest is added here: for 5 repeats, 1 + 4 = 5.
void LogLineBounds::end_fold() {
  if (repeats_ == 0) return;
  const std::uint64_t count = std::exchange(repeats_, 0);
  const std::string note = style_.note(
      repeat_time_, style_.level(last_), count,
      fmt::format("(the last line was repeated {} {})", count, count == 1 ? "time" : "times"), last_);
  // Refused, the note stands for every repeat it counts.
  if (!emit(note)) refused_ += count - 1;
}

// start_day recognises an earlier run's count by comparing with this text, so a change of wording
// stops it from folding counts written before the change.
std::string LogLineBounds::count_message(std::uint64_t count) const {
  return fmt::format(
      "({} lines of this day were not written to keep the day's log under its cap of {} bytes)", count, cap_);
}

std::string LogLineBounds::count_note(std::uint64_t count) const {
  return style_.note(refused_time_, spdlog::level::warn, count, count_message(count), {});
}

void LogLineBounds::end_day() {
  // Comes first because a refused fold note still adds to refused_, which is read just below.
  end_fold();
  last_.clear();
  if (refused_ > 0) {
    // Within the room kept below the cap for the notes, whichever run took
    // the day past its steps (a run that started past one counts the lines
    // it left out too).
    const std::string note = count_note(refused_);
    if (*day_bytes_ + note.size() <= cap_) {
      write(note);
      // Set after write, which clears last_count_.
      last_count_ = DayCount{refused_, note.size()};
    } else if (last_count_ && unwrite_) {
      // The runs before used that room up, the last of them ending the day
      // with its count: this run's count is folded into it, the line
      // written again with both.
      const DayCount earlier = *last_count_;
      // An earlier count of 40 and 7 lines left out by this run become one line that says 47.
      const std::uint64_t total = earlier.count + refused_;
      const std::string folded = count_note(total);
      // The size is checked before unwrite_ is called, so the earlier line is taken back only when
      // its replacement fits. If unwrite_ returns false, the earlier line and the byte count stay
      // as they were.
      if (*day_bytes_ - earlier.bytes + folded.size() <= cap_ && unwrite_(earlier.bytes)) {
        *day_bytes_ -= earlier.bytes;
        write(folded);
        last_count_ = DayCount{total, folded.size()};
      }
    }
  }
  // With the count back at zero, a second end_day without new lines writes nothing.
  refused_ = 0;
  raised_past_warnings_ = false;
}

// Every byte for the sink passes through here, which keeps day_bytes_ in step with the output.
void LogLineBounds::write(std::string_view text) {
  sink_(text);
  *day_bytes_ += text.size();
  // Whatever was just written is now the last line, so an earlier count can no longer be taken
  // back; end_day sets the value again after writing a count.
  last_count_.reset();
}

}  // namespace mirbex::app
