// Pending tools and confirmation cards as phones see them. The rule behind
// every choice here: a phone may allow only what it was shown completely and
// faithfully. Cut text ("oversize"), text that had to be cleaned or cannot
// be shown as it is ("unreadable"), an edit whose content is missing
// ("content_not_shown") or an agent without one allow-once option
// ("no_once_option") leave the approval undecidable on the phone.

#include <algorithm>
#include <limits>

#include "mirbex/common/text.hpp"
#include "mirbex/common/unicode.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/approvals.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/cron/card_view.hpp"
#include "mirbex/tunnel/remote/limits.hpp"
#include "adapters/tunnel/always.hpp"
#include "adapters/tunnel/mapping.hpp"

namespace mirbex::app::tunnel_adapters::mapping {

namespace {

namespace rlimits = mirbex::tunnel::remote::limits;

// Selects how detail_of builds the text: file changes as "- " and "+ " lines, the raw input as
// JSON, the same JSON marked unreadable, or the command followed by what is left of the input.
enum class Shows : std::uint8_t { Changes, Input, InputUnreadable, Command };

struct Presentation {
  remote::ToolKind kind = remote::ToolKind::Other;
  Shows shows = Shows::Input;
  // The key of the raw input that holds the command, set only together with Shows::Command. It
  // views a string literal, so it stays valid after presentation_of returns.
  std::string_view command_key;
};

// Requests with from_acp set are judged by kind alone. For the others kind and action must agree
// before an edit or command view is chosen: kind "execute" with action "ExecCommand" reads the
// command from "cmd", while kind "read" with action "ExecCommand" becomes Other and shows the
// whole input as JSON.
Presentation presentation_of(const conversation::PendingTool& tool) {
  using remote::ToolKind;
  if (tool.from_acp) {
    if (tool.kind == "edit") return {ToolKind::Edit, Shows::Changes, {}};
    if (tool.kind == "read") return {ToolKind::Read, Shows::Input, {}};
    if (tool.kind == "execute") return {ToolKind::Execute, Shows::Command, "command"};
    return {ToolKind::Other, Shows::InputUnreadable, {}};
  }
  const std::string_view name = tool.action ? std::string_view(*tool.action) : std::string_view();
  const bool edits = name == "Edit" || name == "Write";
  if (tool.kind == "edit" && edits) return {ToolKind::Edit, Shows::Changes, {}};
  if (tool.kind == "execute" && name == "ExecCommand") return {ToolKind::Execute, Shows::Command, "cmd"};
  // Must stand before the test for "read": otherwise a request with kind "read" and action "Write"
  // would be labelled a plain read.
  if (edits || name == "ExecCommand") return {ToolKind::Other, Shows::Input, {}};
  if (tool.kind == "read") return {ToolKind::Read, Shows::Input, {}};
  return {ToolKind::Other, Shows::Input, {}};
}

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ASCII letters and digits give false here, so callers test the ASCII range themselves. Combining
// marks are neither letters nor numbers: U+00E9 passes, but U+0301 after an "e" does not.
bool is_letter_or_number_above_a9(char32_t c) {
  return c > 0xA9 && (common::unicode::category_mask(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// A path a phone can be shown as it is: it starts with an ASCII letter or
// digit or one of \ _ ~ . / and holds only printable ASCII and letters and
// numbers.
bool path_readable(std::string_view path) {
  if (path.empty()) return false;
  const char first = path.front();
  // Looks at the first byte only, so a path beginning with a non-ASCII letter is refused though
  // that letter may stand further on. A leading "-" or "+" is refused too; changes_detail puts
  // those before removed and added lines.
  if (!is_ascii_alnum(static_cast<unsigned char>(first)) && first != '\\' && first != '_' && first != '~' &&
      first != '.' && first != '/') {
    return false;
  }
  for (std::size_t i = 0; i < path.size();) {
    const auto step = common::text::decode_utf8(path, i);
    if (!step.ok) return false;
    const char32_t c = step.code_point;
    // Line breaks and tabs fail here, so a path that passes stays on the single line
    // changes_detail gives it.
    if (!(c >= 0x20 && c <= 0x7E) && !is_letter_or_number_above_a9(c)) return false;
    i += step.length;
  }
  return true;
}

// A line a reader notices: it holds a character other than blanks and
// controls.
bool line_visible(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte > 0x20 && byte < 0x7F) return true;
    if (byte < 0x80) {
      ++i;
      continue;
    }
    const auto step = common::text::decode_utf8(line, i);
    const char32_t c = step.code_point;
    if (step.ok && ((c > 0x20 && c <= 0x7E) || is_letter_or_number_above_a9(c))) return true;
    i += step.length;
  }
  return false;
}

// Surrounding blanks and ASCII case are ignored: " Bash " is known, as is an empty name, while
// "fish" or "/bin/bash" is not.
bool shell_known(std::string_view shell) {
  const std::string word = common::text::ascii_lower(common::trim_white_space(shell));
  return word.empty() || word == "auto" || word == "bash" || word == "zsh" || word == "sh" ||
         word == "pwsh" || word == "powershell" || word == "cmd";
}

// Whether the string `value` under `key` only repeats what the changes
// already show.
bool repeats_shown(const conversation::PendingTool& tool, std::string_view key, const std::string& value) {
  const auto any = [&](auto pick) { return std::ranges::any_of(tool.files, pick); };
  // Without from_acp the key plays no part: a string equal to any path, old text or new text
  // counts as shown. With it only the keys below count, so a "description" that happens to equal a
  // path stays in the detail.
  if (!tool.from_acp) {
    return any([&](const conversation::FileChange& c) {
      return c.path == value || c.new_text == value || (c.old_text && *c.old_text == value);
    });
  }
  if (key == "path" || key == "file_path") return any([&](const auto& c) { return c.path == value; });
  if (key == "content" || key == "new_string") return any([&](const auto& c) { return c.new_text == value; });
  if (key == "old_string") return any([&](const auto& c) { return c.old_text && *c.old_text == value; });
  return false;
}

// What detail_of hands to tool_approval: the text before cleaning and the final cut, and two flags
// that each rule out allowing on the phone.
struct Detail {
  std::string text;
  bool unreadable = false;
  bool content_not_shown = false;
};

// push_lines, appending only while `out` holds at most `cap` bytes: the
// first cap + 1 bytes of `out` are those the whole text would give, which is
// all a detail cut to fit can keep. True when the text has a line at all.
bool push_lines_within(std::string& out, std::string_view prefix, std::string_view text, std::size_t cap) {
  if (text.empty()) return false;
  if (out.size() <= cap) {
    // Every line appended carries its bytes and more, so this many bytes of
    // the text take `out` past `cap`.
    const std::size_t needed = cap + 1 - out.size();
    // With cap 32768 and 32760 bytes in `out`, nine bytes of the text are enough, however long it
    // is.
    push_lines(out, prefix, text.substr(0, std::min(text.size(), needed)));
  }
  // Also true when `out` was already past `cap` and nothing was appended, so that a skipped text
  // is not taken for missing content.
  return true;
}

// Renders each file as its path, the old lines and the new lines, then an empty line and whatever
// the input holds beyond that. Path "a.txt", old text "x" and new text "y" give "a.txt\n- x\n+
// y\n".
void changes_detail(const conversation::PendingTool& tool, const Json& input, Detail& d) {
  if (tool.files.empty()) {
    const std::string* path = str_of(input, "file_path");
    if (!path && tool.from_acp) path = str_of(input, "path");
    d.text = path ? *path : std::string();
    d.content_not_shown = true;
    return;
  }
  // Past this many bytes the detail is cut anyway, so the rest is not
  // rendered; unless a text holds U+0000, whose removal moves the cut.
  const bool has_nul = std::ranges::any_of(tool.files, [](const conversation::FileChange& c) {
    return c.path.find('\0') != std::string::npos || c.new_text.find('\0') != std::string::npos ||
           (c.old_text && c.old_text->find('\0') != std::string::npos);
  });
  // The largest value less one leaves every text whole and still lets push_lines_within compute
  // cap + 1 without wrapping to zero.
  const std::size_t cap = has_nul ? std::numeric_limits<std::size_t>::max() - 1 : kToolTextBytes;
  for (const auto& change : tool.files) {
    // Past the cap only the rendering stops; the loop goes on so that the flags below take every
    // file into account.
    if (d.text.size() <= cap) {
      d.text += change.path;
      d.text.push_back('\n');
    }
    bool lines = false;
    if (change.old_text) lines = push_lines_within(d.text, "- ", *change.old_text, cap);
    // The call stands left of `||` on purpose: with `lines` first, a change that has old text
    // would never get its "+ " lines.
    lines = push_lines_within(d.text, "+ ", change.new_text, cap) || lines;
    // An old text that is present but empty gives no "- " line and would look just like a change
    // without old text, so it counts as unreadable.
    if (!path_readable(change.path) || (change.old_text && change.old_text->empty())) d.unreadable = true;
    if (!lines) d.content_not_shown = true;
  }
  // The text is already longer than kToolTextBytes, so tool_approval will cut it and report
  // Oversize; the rest of the input could not appear.
  if (d.text.size() > cap) return;
  if (input.is_object()) {
    Json rest = Json::object();
    for (const auto& [key, value] : input.items()) {
      // Only strings can be dropped as repeats; numbers, flags and nested values are kept for the
      // phone to see.
      if (value.is_string() && repeats_shown(tool, key, value.get_ref<const std::string&>())) continue;
      rest[key] = value;
    }
    if (!rest.empty()) {
      d.text.push_back('\n');
      d.text += common::json::to_text(rest);
    }
  } else if (!input.is_null()) {
    d.text.push_back('\n');
    d.text += common::json::to_text(input);
  }
}

// Shows the command as it stands and, when the input has other keys, an empty line and those keys
// as JSON. Command text that could blur this layout marks the detail unreadable.
void command_detail(const conversation::PendingTool& tool, const Json& input, std::string_view key,
                    Detail& d) {
  const std::string* command = str_of(input, key);
  // Also taken when the input is not an object or holds something other than a string at `key`;
  // past this point `input` is known to be an object.
  if (!command) {
    d.text = common::json::to_text(input);
    d.unreadable = true;
    return;
  }
  for (std::size_t at = command->find('\r'); at != std::string::npos; at = command->find('\r', at + 1)) {
    // "\r" is accepted only as part of "\r\n": "a\r\nb" passes, while "a\rb" or a final "\r" is
    // flagged.
    if (at + 1 == command->size() || (*command)[at + 1] != '\n') d.unreadable = true;
  }
  Json rest = Json::object();
  for (const auto& [name, value] : input.items()) {
    if (name != key) rest[name] = value;
  }
  // An empty line separates the command from the JSON, so a blank-looking line within the command
  // could pass for that separator. Without other keys there is no separator and nothing to check.
  if (!rest.empty()) {
    // The lines between the first and the last ("\r\n" ends a line too).
    const std::string_view text = *command;
    const std::size_t first_end = text.find('\n');
    if (first_end != std::string_view::npos) {
      // For "a\n\nb" first_end is 1 and last_start 3, so the empty line at 2 is checked and
      // flagged. For "a\nb" both the start position and last_start are 2 and the loop does not
      // run.
      const std::size_t last_start = text.rfind('\n') + 1;
      for (std::size_t pos = first_end + 1; pos < last_start;) {
        // Always finds a break: `pos` is below last_start, and the byte just before last_start is
        // "\n".
        const std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line_visible(line)) {
          d.unreadable = true;
          break;
        }
        pos = end + 1;
      }
    }
    if (!tool.from_acp) {
      if (const std::string* shell = str_of(rest, "shell"); shell && !shell_known(*shell))
        d.unreadable = true;
    }
  }
  d.text = *command;
  if (!rest.empty()) {
    d.text += "\n\n";
    d.text += common::json::to_text(rest);
  }
}

Detail detail_of(const conversation::PendingTool& tool, const Presentation& p) {
  Detail d;
  // Without the raw input there is only the description to show, which cannot stand for what the
  // tool would do, so allowing is ruled out.
  if (!tool.raw_input) {
    d.text = tool.description;
    d.unreadable = true;
    return d;
  }
  const Json& input = *tool.raw_input;
  switch (p.shows) {
    case Shows::Input:
      d.text = common::json::to_text(input);
      break;
    case Shows::InputUnreadable:
      d.text = common::json::to_text(input);
      d.unreadable = true;
      break;
    case Shows::Changes:
      changes_detail(tool, input, d);
      break;
    case Shows::Command:
      command_detail(tool, input, p.command_key, d);
      break;
  }
  return d;
}

// Cleans `text` in place; true when that removed something.
bool clean_in_place(std::string& text) {
  if (text.find('\0') == std::string::npos) return false;
  text = rlimits::clean(text);
  return true;
}

void cut_to(std::string& text, std::size_t bytes) {
  text.resize(rlimits::prefix_on_boundary(text, bytes).size());
}

// Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7E.
// An empty text passes.
bool printable_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

std::string folder_shown(const std::filesystem::path& path,
                         const std::optional<std::filesystem::path>& home) {
  if (home) {
    // With home "/home/u", "/home/u//src" becomes "~/src" and home itself, with no components
    // left, "~"; "/home/user2" is no match because whole components are compared.
    if (const auto rest = components_below(path.native(), home->native())) {
      std::string shown = "~";
      for (std::size_t i = 0; i < rest->size(); ++i) {
        shown += "/";
        shown += (*rest)[i];
      }
      return common::text::utf8_lossy(shown);
    }
  }
  return path.native();
}

// Works in a fixed order: build the detail, clean the texts, cut them to their limits, then derive
// the decision from the flags gathered on the way. Cleaning has to come first, since the limits
// apply to the cleaned text.
remote::Approval tool_approval(const conversation::PendingTool& tool,
                               const std::optional<std::filesystem::path>& home) {
  const Presentation p = presentation_of(tool);
  Detail d = detail_of(tool, p);
  bool unreadable = d.unreadable;
  bool oversize = false;

  std::string title = tool.title;
  std::optional<std::string> cwd;
  if (!tool.from_acp && tool.workspace) {
    cwd = folder_shown(*tool.workspace, home);
    // Bytes that are not text cannot be shown as they are.
    std::string lossy = common::text::utf8_lossy(*cwd);
    if (lossy != *cwd) {
      unreadable = true;
      cwd = std::move(lossy);
    }
  }
  if (clean_in_place(title)) unreadable = true;
  if (cwd && clean_in_place(*cwd)) unreadable = true;
  if (clean_in_place(d.text)) unreadable = true;

  // This limit counts characters, while the shared limit below counts bytes, so a title of 500
  // characters may use far more than 500 bytes of it.
  if (common::text::utf8_length(title) > kTitleChars) {
    title = rlimits::truncate_chars(title, kTitleChars);
    oversize = true;
  }
  // A folder that is too long is dropped rather than cut, as a shortened path would name a
  // different folder.
  if (cwd && cwd->size() > kCwdBytes) {
    cwd.reset();
    oversize = true;
  }
  const std::size_t fixed = title.size() + (cwd ? cwd->size() : 0);
  if (fixed + d.text.size() > kToolTextBytes) {
    // Title and folder are served first and the detail gets the remainder: with 150 bytes for both
    // it keeps at most 32618. The comparison keeps the unsigned subtraction from wrapping.
    cut_to(d.text, kToolTextBytes > fixed ? kToolTextBytes - fixed : 0);
    oversize = true;
  }

  remote::Approval a;
  a.id = tool.key;
  a.session_id = tool.conversation_id;
  a.created_at = tool.created_at;
  using conversation::ConversationService;
  using conversation::DeviceDecision;
  const bool once = ConversationService::option_for(tool, DeviceDecision::Allow).has_value();
  // Only one reason is reported, the first that applies: a cut command that also holds a lone "\r"
  // is Oversize, not Unreadable.
  if (oversize) {
    a.undecidable_reason = remote::UndecidableReason::Oversize;
  } else if (!once) {
    a.undecidable_reason = remote::UndecidableReason::NoOnceOption;
  } else if (unreadable) {
    a.undecidable_reason = remote::UndecidableReason::Unreadable;
  } else if (d.content_not_shown) {
    a.undecidable_reason = remote::UndecidableReason::ContentNotShown;
  }
  a.can_allow = !a.undecidable_reason;
  a.can_reject = ConversationService::option_for(tool, DeviceDecision::Deny).has_value();
  // Takes the separate flags instead of the reason, which names just the first obstacle and hides
  // the others.
  a.always = always::always_offer(tool, oversize, unreadable, d.content_not_shown);
  a.body = remote::ToolApproval{std::move(title), std::move(d.text), std::move(cwd), p.kind};
  return remote::Approval::fitted(std::move(a));
}

// Unlike a tool approval, a card has no allow-once option to look for; its size, its readability
// and its expiry decide whether it can be allowed.
remote::Approval cron_approval(const cron::card_view::CronCardView& card) {
  std::string name = card.name;
  std::string schedule = card.schedule;
  std::string description = card.schedule_description;
  std::string message = card.message;
  bool unreadable = card.schedule_invalid;
  for (std::string* text : {&name, &schedule, &description, &message}) {
    if (clean_in_place(*text)) unreadable = true;
  }
  bool oversize = false;
  const auto total = [&] { return name.size() + schedule.size() + description.size() + message.size(); };
  // Cuts the message first and the name last, until the four texts fit together. A message of
  // 40000 bytes beside 200 others exceeds the limit by 7432 and keeps at most 32568; a text
  // shorter than the excess is emptied and the next one gives up the rest.
  for (std::string* text : {&message, &schedule, &description, &name}) {
    const std::size_t now = total();
    if (now <= kCardTextBytes) break;
    const std::size_t excess = now - kCardTextBytes;
    cut_to(*text, text->size() > excess ? text->size() - excess : 0);
    oversize = true;
  }

  remote::CronApproval body;
  body.action = card.action == cron::ConfirmationAction::Update ? remote::CronAction::Update
                                                                : remote::CronAction::Create;
  if (card.job_id) body.job_id = rlimits::clean(*card.job_id);
  if (body.action == remote::CronAction::Update)
    body.job_name = rlimits::truncate_chars(card.current_name.value_or(std::string()), kJobNameChars);
  // A mode that is too long or not plain ASCII is left out whole, neither cut nor cleaned.
  if (card.permission_mode && card.permission_mode->size() <= kPermissionModeBytes &&
      printable_ascii(*card.permission_mode)) {
    body.permission_mode = card.permission_mode;
  }
  // Run times are given only with a schedule that is valid and shown unaltered; otherwise the
  // phone would see times beside a text that does not account for them.
  if (!unreadable) {
    body.next_run_at = card.next_run_at;
    // Taking the smaller count keeps the end iterator within first_runs: five runs give three, two
    // give two.
    const std::size_t runs = std::min(card.first_runs.size(), kCardRuns);
    body.next_runs.assign(card.first_runs.begin(),
                          card.first_runs.begin() + static_cast<std::ptrdiff_t>(runs));
  }
  body.runs_unattended = card.runs_unattended;
  body.schedule_kind = card.schedule_kind;
  body.name = std::move(name);
  body.schedule = std::move(schedule);
  body.schedule_description = std::move(description);
  body.message = std::move(message);

  remote::Approval a;
  a.id = card.artifact_id;
  a.session_id = card.conversation_id;
  a.created_at = card.created_at;
  // The first matching reason wins here as well, so an expired card whose message was cut reports
  // Oversize.
  if (oversize) {
    a.undecidable_reason = remote::UndecidableReason::Oversize;
  } else if (unreadable) {
    a.undecidable_reason = remote::UndecidableReason::Unreadable;
  } else if (card.expired) {
    a.undecidable_reason = remote::UndecidableReason::Expired;
  }
  a.can_allow = !a.undecidable_reason;
  a.can_reject = true;
  a.body = std::move(body);
  return remote::Approval::fitted(std::move(a));
}

}  // namespace mirbex::app::tunnel_adapters::mapping
