/*
 * Turns stored conversations and messages into what a phone is shown, and parses the small text
 * formats around them. session_of and message_of are the entry points for rows: they parse the
 * row's JSON once and pass it to small helpers that read it through str_of, so a missing or
 * mistyped field becomes a fallback instead of an exception. Texts are cleaned or cut to a length
 * on the way out. The path helpers compare by component and touch no disk, and nothing here keeps
 * state between calls.
 */
#include "adapters/tunnel/mapping.hpp"

#include <charconv>
#include <limits>

#include "mirbex/common/enums.hpp"
#include "mirbex/common/remote_id.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/conversation/remote.hpp"
#include "mirbex/db/models/conversation.hpp"
#include "mirbex/tunnel/remote/limits.hpp"

namespace mirbex::app::tunnel_adapters::mapping {

namespace limits = mirbex::tunnel::remote::limits;

namespace {

constexpr std::size_t kSessionTitleChars = 200;
constexpr std::size_t kSessionNameChars = 80;
constexpr std::size_t kToolTitleChars = 200;
constexpr std::size_t kTipCodeChars = 64;

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The last component of a workspace outside `work_dir`, cut for a phone.
std::optional<std::string> workspace_name_of(const Json& extra, const std::filesystem::path& work_dir) {
  // The name is withheld for folders at or below the work folder, so a temporary workspace shows
  // no name.
  const std::string* workspace = str_of(extra, "workspace");
  if (!workspace || workspace->empty()) return std::nullopt;
  if (components_below(*workspace, work_dir.native())) return std::nullopt;
  const auto parts = path_components(*workspace);
  // A root or a path ending in ".." has no folder name of its own to show.
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return std::nullopt;
  // Path bytes need not be valid UTF-8, so they are repaired before characters are counted.
  return non_empty(limits::truncate_chars(common::text::utf8_lossy(parts.back()), kSessionNameChars));
}

std::optional<std::string> engine_model_name(const std::optional<std::string>& column) {
  if (!column || column->empty()) return std::nullopt;
  const auto model = common::json::parse(*column);
  if (!model) return std::nullopt;
  // The first key that holds a string decides, even an empty one: {"use_model": "", "model": "x"}
  // gives no name. A key with another JSON type is passed over.
  for (const std::string_view key : {"use_model", "useModel", "model"}) {
    const std::string* name = str_of(*model, key);
    if (!name) continue;
    return non_empty(limits::truncate_chars(*name, kSessionNameChars));
  }
  return std::nullopt;
}

remote::TurnOutcome outcome_of(conversation::TurnOutcome outcome) {
  switch (outcome) {
    case conversation::TurnOutcome::Ok:
      return remote::TurnOutcome::Ok;
    case conversation::TurnOutcome::Error:
      return remote::TurnOutcome::Error;
    case conversation::TurnOutcome::Cancelled:
      return remote::TurnOutcome::Cancelled;
  }
  // A value outside the enum is reported as an error, not as success.
  return remote::TurnOutcome::Error;
}

// Leans towards true: a phone is told that tools ask first only when this is established. An
// unknown mode, a mode other than "default", an unlisted conversation type and an "acp" backend
// other than the two named here all count as running unasked.
bool auto_approve_of(const conversation::RemoteConversation& view, const Json& extra, bool runs_unasked) {
  if (view.runs_unasked || view.mode.kind == conversation::RemoteMode::Kind::Unknown ||
      view.mode.mode != "default") {
    return true;
  }
  if (view.row.type == "mirbex") return runs_unasked;
  if (view.row.type == "acp") {
    const std::string* backend = str_of(extra, "backend");
    // A missing backend also gives true.
    return !(backend && (*backend == "claude" || *backend == "codebuddy"));
  }
  return true;
}

// Supplies the tool state when the tool's own status is missing or unknown, for example Running
// for a message still streaming.
remote::ToolState fallback_of(remote::MessageState state) {
  switch (state) {
    case remote::MessageState::Streaming:
      return remote::ToolState::Running;
    case remote::MessageState::Error:
      return remote::ToolState::Failed;
    case remote::MessageState::Done:
      return remote::ToolState::Done;
  }
  return remote::ToolState::Done;
}

bool is_tip_code(std::string_view code) {
  // The length is in bytes, which equals characters here because only ASCII passes below.
  if (code.empty() || code.size() > kTipCodeChars) return false;
  for (const char c : code) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string tool_title_of(const Json& holder) {
  const std::string* name = str_of(holder, "name");
  return limits::truncate_chars(name && !name->empty() ? std::string_view(*name) : "tool", kToolTitleChars);
}

// Returns false when there is no text, which makes message_of drop the whole row; an empty text is
// still shown.
bool text_message(const Json& content, bool from_user, remote::Message& m) {
  const std::string* text = str_of(content, "content");
  if (!text) return false;
  m.text = limits::clean(*text);
  if (!from_user) {
    m.kind = remote::MessageKind::Assistant;
    return true;
  }
  m.kind = remote::MessageKind::User;
  const std::string* origin = str_of(content, "origin");
  // Desktop stands for a missing or unknown origin, and only the two exact words below change it.
  m.origin = remote::MessageOrigin::Desktop;
  if (origin && *origin == "other") m.origin = remote::MessageOrigin::Other;
  if (origin && *origin == "remote") m.origin = remote::MessageOrigin::Remote;
  return true;
}

void tip_message(const Json& content, remote::Message& m) {
  const std::string* text = str_of(content, "content");
  // Unlike a text message, a tip without text is kept, with an empty text.
  m.text = text ? limits::clean(*text) : std::string();
  const std::string* level = str_of(content, "type");
  m.level = remote::NoticeLevel::Info;
  if (level && *level == "error") m.level = remote::NoticeLevel::Error;
  if (level && *level == "success") m.level = remote::NoticeLevel::Success;
  if (level && *level == "warning") m.level = remote::NoticeLevel::Warning;
  // A code with characters outside the accepted set, or one that is too long, is left out while
  // the notice itself stays.
  if (const std::string* code = str_of(content, "code"); code && is_tip_code(*code)) m.code = *code;
}

// Folds a list of tool calls into one entry, titled after the first element. An empty list or a
// value that is not a list is not shown.
bool tool_group_message(const Json& content, remote::Message& m) {
  if (!content.is_array() || content.empty()) return false;
  bool running = false;
  bool failed = false;
  for (const Json& element : content) {
    const auto state = tool_status(str_of(element, "status"), remote::ToolState::Done);
    running = running || state == remote::ToolState::Running;
    failed = failed || state == remote::ToolState::Failed;
  }
  remote::ToolSummary tool;
  tool.title = tool_title_of(content.front());
  // Running outranks failed, and failed outranks done: statuses "success", "error" and "running"
  // give Running, and once the last one ends well the group becomes Failed.
  tool.status = running  ? remote::ToolState::Running
                : failed ? remote::ToolState::Failed
                         : remote::ToolState::Done;
  tool.kind = remote::ToolKind::Other;
  const std::size_t n = content.size();
  // The count is set only when it says something, so a group of one looks like a single tool; a
  // number too large for the field is left out rather than wrapped.
  if (n != 1 && n <= std::numeric_limits<std::uint32_t>::max()) tool.count = static_cast<std::uint32_t>(n);
  m.kind = remote::MessageKind::Tool;
  m.tool = std::move(tool);
  return true;
}

bool acp_tool_message(const Json& content, remote::Message& m) {
  if (!content.is_object() || !content.contains("update")) return false;
  const Json& update = content["update"];
  const std::string* kind = str_of(update, "kind");
  // Reads m.status for the fallback, so the message state must be set before this call. The titles
  // are fixed words chosen by kind; a title in the update is not passed on.
  remote::ToolSummary tool{"Tool", std::nullopt, tool_status(str_of(update, "status"), fallback_of(m.status)),
                           remote::ToolKind::Other};
  if (kind && *kind == "execute") {
    tool.title = "Run command";
    tool.kind = remote::ToolKind::Execute;
  } else if (kind && *kind == "read") {
    tool.title = "Read file";
    tool.kind = remote::ToolKind::Read;
  } else if (kind && *kind == "edit") {
    tool.title = "Edit file";
    tool.kind = remote::ToolKind::Edit;
  }
  m.kind = remote::MessageKind::Tool;
  m.tool = std::move(tool);
  return true;
}

}  // namespace

// Splits without touching the disk: "/a//b/./c" gives "/", "a", "b", "c". A ".." is kept as it
// stands, so callers must deal with it. The views point into the given path and must not outlive
// it.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t start = 0;
  // The bound includes the size itself, so the last part ends the loop by moving start past it; an
  // empty path yields no parts.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Compares whole components, so "/work2" is not below "/work", and "/work/a/b" below "/work" gives
// "a", "b". Equal paths give an empty list, which differs from none; an empty base matches
// nothing.
std::optional<std::vector<std::string_view>> components_below(std::string_view path, std::string_view base) {
  auto parts = path_components(path);
  const auto base_parts = path_components(base);
  if (base_parts.empty() || base_parts.size() > parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < base_parts.size(); ++i) {
    if (parts[i] != base_parts[i]) return std::nullopt;
  }
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(base_parts.size()));
  return parts;
}

// Returns a pointer into the given value, valid only while that value lives unchanged. Null covers
// a value that is no object, a missing key and a non-string, so callers need just one check.
const std::string* str_of(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// Matches exact lower-case words; "Done" or a new word takes the caller's fallback.
remote::ToolState tool_status(const std::string* status, remote::ToolState fallback) {
  if (!status) return fallback;
  const std::string_view s = *status;
  if (s == "done" || s == "success" || s == "completed") return remote::ToolState::Done;
  if (s == "error" || s == "failed") return remote::ToolState::Failed;
  if (s == "running" || s == "pending" || s == "in_progress") return remote::ToolState::Running;
  return fallback;
}

remote::Session session_of(const conversation::RemoteConversation& view, bool scheduled,
                           std::uint64_t extra_pending, const std::filesystem::path& work_dir,
                           bool runs_unasked) {
  const auto& row = view.row;
  // Stays JSON null when the settings do not parse; str_of then finds nothing, so the session is
  // still shown, with its optional fields empty.
  Json extra;
  if (auto parsed = common::json::parse(row.extra)) extra = std::move(*parsed);
  remote::Session s;
  s.id = row.id;
  s.title = limits::truncate_chars(row.name, kSessionTitleChars);
  if (view.assistant_name)
    s.assistant_name = non_empty(limits::truncate_chars(*view.assistant_name, kSessionNameChars));
  s.workspace_name = workspace_name_of(extra, work_dir);
  // Engine conversations keep their model as JSON in the row's own column, while others name it in
  // the extra settings.
  if (row.type == "mirbex") {
    s.model_name = engine_model_name(row.model);
  } else if (const std::string* model = str_of(extra, "current_model_id"); model && !model->empty()) {
    s.model_name = limits::truncate_chars(*model, kSessionNameChars);
  }
  s.turn_id = view.runtime.turn_id;
  if (view.last_turn) {
    s.last_turn = remote::LastTurn{view.last_turn->turn_id, view.last_turn->ended_at,
                                   outcome_of(view.last_turn->outcome)};
  }
  // The limit is tested before adding because unsigned addition would wrap: with a maximum of 10,
  // counts 9 and 2 compare 9 > 8 and give 10, not a small number.
  const std::uint64_t pending =
      view.pending_approvals > std::numeric_limits<std::uint64_t>::max() - extra_pending
          ? std::numeric_limits<std::uint64_t>::max()
          : view.pending_approvals + extra_pending;
  // The field is narrower than the sum, so larger counts stop at its maximum instead of losing
  // their high bits.
  s.pending_approvals =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(pending, std::numeric_limits<std::uint32_t>::max()));
  // Waiting for approval comes before running, since a turn that waits for an answer may still
  // count as processing.
  if (pending > 0) {
    s.status = remote::SessionState::WaitingApproval;
  } else if (view.runtime.is_processing) {
    s.status = remote::SessionState::Running;
  } else {
    s.status = remote::SessionState::Idle;
  }
  s.can_send = !scheduled && !view.held;
  s.auto_approve = auto_approve_of(view, extra, runs_unasked);
  s.scheduled = scheduled;
  s.created_at = row.created_at;
  s.updated_at = row.updated_at;
  s.pinned = row.pinned;
  return s;
}

// Returns none for rows a phone is not shown: hidden ones, those whose id is not a valid remote
// id, unreadable content, unknown types and content that a helper rejects.
std::optional<remote::Message> message_of(const db::MessageRow& row) {
  if (row.hidden || !common::is_remote_id(row.id)) return std::nullopt;
  auto parsed = common::json::parse(row.content);
  if (!parsed) return std::nullopt;
  remote::Message m;
  m.id = row.id;
  m.created_at = row.created_at;
  m.kind = remote::MessageKind::Notice;
  // Kind and state are filled in before the helpers run, because the tool branches derive their
  // fallback from the state and tips rely on the Notice kind.
  m.status = remote::MessageState::Done;
  if (row.status == common::MessageStatus::Pending || row.status == common::MessageStatus::Work) {
    m.status = remote::MessageState::Streaming;
  } else if (row.status == common::MessageStatus::Error) {
    m.status = remote::MessageState::Error;
  }
  bool shown = false;
  if (row.type == "text") {
    shown = text_message(*parsed, row.position == common::MessagePosition::Right, m);
  } else if (row.type == "tips") {
    tip_message(*parsed, m);
    shown = true;
  } else if (row.type == "tool_call") {
    m.kind = remote::MessageKind::Tool;
    m.tool = remote::ToolSummary{tool_title_of(*parsed), std::nullopt,
                                 tool_status(str_of(*parsed, "status"), fallback_of(m.status)),
                                 remote::ToolKind::Other};
    shown = true;
  } else if (row.type == "tool_group") {
    shown = tool_group_message(*parsed, m);
  } else if (row.type == "acp_tool_call") {
    shown = acp_tool_message(*parsed, m);
  }
  if (!shown) return std::nullopt;
  return m;
}

// Reads a cursor of the form "<time>.<id>": "1700.m1" gives 1700 and "m1". The first dot splits,
// so an id may contain dots itself.
std::optional<Before> before_of(std::string_view cursor) {
  const std::size_t dot = cursor.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == cursor.size()) return std::nullopt;
  const std::string_view digits = cursor.substr(0, dot);
  // Checked by hand because from_chars would take a leading minus sign.
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t at = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), at);
  // A number too large for 64 bits is reported by from_chars and refused here.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return Before{at, std::string(cursor.substr(dot + 1))};
}

// Appends each line of the text with the prefix and a newline, and returns how many were added.
// "\r\n", "\n" and a lone "\r" each end a line: "a\r\nb" with prefix "> " adds "> a" and "> b" and
// returns 2.
std::size_t push_lines(std::string& out, std::string_view prefix, std::string_view text) {
  std::size_t count = 0;
  std::size_t start = 0;
  // An empty text adds nothing, and a final line break adds no extra empty line, while empty lines
  // in between are kept with their prefix.
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    out.append(prefix);
    out.append(text.substr(start, end - start));
    out.push_back('\n');
    ++count;
    if (end == text.size()) break;
    // Steps over "\r\n" as one break; the length test keeps the look-ahead inside the text.
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return count;
}

}  // namespace mirbex::app::tunnel_adapters::mapping
