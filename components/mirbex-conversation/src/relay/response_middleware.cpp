// The reply middleware: think blocks out, scheduled-job commands found,
// removed and carried out. Every scanner walks the text once from left to
// right with plain searches, so a reply of any length costs linear time and
// constant stack.

#include "mirbex/conversation/relay/response_middleware.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::conversation {

namespace {

// Turns a finished reply into the text to show and a list of system answers.
// MessageMiddleware::process removes think blocks first, then looks for cron commands in what is
// left, collects them, cuts them out of the text and runs them one after another through the cron
// service. Detection and removal share the same next_* scanners, so both agree on what counts as a
// block. The scanners return views into the text they were given, which must outlive each match.
// SharedCronService passes every call on to the service it holds.
constexpr auto npos = std::string_view::npos;

constexpr std::string_view kCreateOpen = "[CRON_CREATE]";
constexpr std::string_view kCreateClose = "[/CRON_CREATE]";
// The update and delete openings stop at the colon because an id and a "]" follow; the other
// markers are complete as written.
constexpr std::string_view kUpdateOpen = "[CRON_UPDATE:";
constexpr std::string_view kUpdateClose = "[/CRON_UPDATE]";
constexpr std::string_view kList = "[CRON_LIST]";
constexpr std::string_view kDeleteOpen = "[CRON_DELETE:";

// One occurrence of a block or marker: [begin, end) in the text, the id part
// and the body (both as found, not trimmed).
struct Match {
  std::size_t begin = 0;
  std::size_t end = 0;
  // Both views point into the scanned text and are empty for kinds that have no such part.
  std::string_view id;
  std::string_view body;
};

// The earliest "<{prefix}>" or "<{prefix}ing>" at or after `from` (prefix
// "think" or "/think"); `tag_end` receives the position after it.
std::size_t find_tag(std::string_view text, std::string_view prefix, std::size_t from, std::size_t& tag_end) {
  // A hit that is neither form is stepped over and the search goes on. In "<thinker><think>" the
  // prefix at 0 fails, the one at 9 matches, and tag_end becomes 9 + 6 + 1 = 16.
  for (std::size_t at = text.find(prefix, from); at != npos; at = text.find(prefix, at + 1)) {
    const auto rest = text.substr(at + prefix.size());
    if (rest.starts_with(">")) {
      tag_end = at + prefix.size() + 1;
      return at;
    }
    if (rest.starts_with("ing>")) {
      tag_end = at + prefix.size() + 4;
      return at;
    }
  }
  return npos;
}

// The next create (or update) block at or after `from`.
std::optional<Match> next_block(std::string_view text, std::size_t from, std::string_view open,
                                std::string_view close) {
  const auto begin = text.find(open, from);
  if (begin == npos) return std::nullopt;
  const auto body_begin = begin + open.size();
  // No closing marker after this opening one means none after any later one.
  const auto closer = text.find(close, body_begin);
  if (closer == npos) return std::nullopt;
  // The first closing marker ends the block, so a second opening before it is plain body text. For
  // "[CRON_CREATE]a[/CRON_CREATE]" the body starts at 13, the closer is at 14 and the end is 28.
  return Match{begin, closer + close.size(), {}, text.substr(body_begin, closer - body_begin)};
}

// The next "<open> id ]" marker at or after `from` whose id part is not
// empty; `id_end` receives the position of its "]".
std::optional<Match> next_marker(std::string_view text, std::size_t from, std::string_view open) {
  // An empty id, as in "[CRON_DELETE:]", is passed over and the search continues. An id of blanks
  // still matches here; callers trim it and test again. "[CRON_DELETE: 7 ]" gives the id " 7 " and
  // the end 17.
  for (auto begin = text.find(open, from); begin != npos; begin = text.find(open, begin + 1)) {
    const auto id_begin = begin + open.size();
    const auto bracket = text.find(']', id_begin);
    // Without a "]" after this opening there is none after a later one, so the search can stop.
    if (bracket == npos) return std::nullopt;
    if (bracket > id_begin) return Match{begin, bracket + 1, text.substr(id_begin, bracket - id_begin), {}};
  }
  return std::nullopt;
}

// An update is a marker with an id, followed by a body up to the closing marker. Without a closing
// marker the opening stays in the text as ordinary words.
std::optional<Match> next_update(std::string_view text, std::size_t from) {
  for (auto marker = next_marker(text, from, kUpdateOpen); marker;
       marker = next_marker(text, marker->begin + 1, kUpdateOpen)) {
    const auto closer = text.find(kUpdateClose, marker->end);
    if (closer == npos) return std::nullopt;
    // Until the next line, end is the position after the "]", which is where the body starts. The
    // body must be cut before end moves past the closing marker.
    marker->body = text.substr(marker->end, closer - marker->end);
    marker->end = closer + kUpdateClose.size();
    return marker;
  }
  return std::nullopt;
}

// Copies the text between matches and leaves the matches out; blanks and line feeds around them
// stay. The scanner must return a begin not before the position it was given and an end after it,
// or the loop would not advance. "a[CRON_LIST]b" becomes "ab".
template <class Next>
std::string remove_all(std::string_view text, Next next) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (auto match = next(text, at)) {
    out.append(text.substr(at, match->begin - at));
    at = match->end;
  }
  out.append(text.substr(at));
  return out;
}

// Wraps the block search in the (text, from) form that remove_all expects, as do the two functions
// below.
std::optional<Match> next_create(std::string_view text, std::size_t from) {
  return next_block(text, from, kCreateOpen, kCreateClose);
}
std::optional<Match> next_list(std::string_view text, std::size_t from) {
  const auto at = text.find(kList, from);
  if (at == npos) return std::nullopt;
  return Match{at, at + kList.size(), {}, {}};
}
std::optional<Match> next_delete(std::string_view text, std::size_t from) {
  return next_marker(text, from, kDeleteOpen);
}

std::string trimmed(std::string_view text) { return std::string(common::trim_white_space(text)); }

// Only quotes and backslashes are escaped; a line feed in the value goes through as it is.
void quote_into(std::string& out, std::string_view value) {
  out += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

// Either closing form ends either opening form, so "x<think>y</thinking>z" gives "xz". Blocks do
// not nest: the first closing tag ends the block, and a second one stays in the text. A closing
// tag without an opening stays as well.
std::string strip_think_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    std::size_t open_end = 0;
    const auto open = find_tag(text, "<think", at, open_end);
    if (open == npos) break;
    std::size_t close_end = 0;
    // An opening tag without a closing one stays, and so does every later one.
    if (find_tag(text, "</think", open_end, close_end) == npos) break;
    out.append(text.substr(at, open - at));
    at = close_end;
  }
  out.append(text.substr(at));
  return out;
}

// True means that there is something to cut out, not that a command will run: a create block
// without a schedule counts here but gives no command in detect_cron_commands.
bool has_cron_commands(std::string_view text) {
  return next_create(text, 0) || next_update(text, 0) || next_list(text, 0) || next_delete(text, 0);
}

// Reads one "key: value" pair per line. Lines with no known key are ignored, so a value cannot
// continue on the next line. A repeated key keeps its last value, and a key with nothing after it
// is set to an empty string, which callers treat as given.
CronCommandBody parse_cron_command_body(std::string_view body) {
  static constexpr std::string_view kKeys[] = {"name:", "schedule_description:", "schedule:", "message:"};
  CronCommandBody parsed;
  // The slots must stay in the order of kKeys, since both are indexed by k. The order of the keys
  // themselves is free: "schedule:" does not match a "schedule_description:" line, as the colon
  // meets an underscore.
  std::optional<std::string>* slots[] = {&parsed.name, &parsed.schedule_description, &parsed.schedule,
                                         &parsed.message};
  std::size_t at = 0;
  while (at <= body.size()) {
    auto lf = body.find('\n', at);
    const bool last = lf == npos;
    if (last) lf = body.size();
    auto line = body.substr(at, lf - at);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    line = common::trim_white_space(line);
    for (std::size_t k = 0; k < std::size(kKeys); ++k) {
      if (line.starts_with(kKeys[k])) {
        *slots[k] = trimmed(line.substr(kKeys[k].size()));
        break;
      }
    }
    if (last) break;
    at = lf + 1;
    if (at == body.size()) break;  // nothing follows a final line feed
  }
  return parsed;
}

// Commands come out grouped by kind, not in the order of the text: creates, updates, at most one
// list, then deletes. A delete written before a create therefore runs after it.
std::vector<CronCommand> detect_cron_commands(std::string_view text) {
  std::vector<CronCommand> commands;
  for (auto m = next_create(text, 0); m; m = next_create(text, m->end)) {
    auto body = parse_cron_command_body(common::trim_white_space(m->body));
    // The schedule is the one field a create cannot lack; the others default to empty strings.
    if (!body.schedule) continue;
    commands.emplace_back(
        cron_command::Create{{body.name.value_or(""), *body.schedule, body.schedule_description.value_or(""),
                              body.message.value_or("")}});
  }
  for (auto m = next_update(text, 0); m; m = next_update(text, m->end)) {
    auto id = trimmed(m->id);
    if (id.empty()) continue;
    auto body = parse_cron_command_body(common::trim_white_space(m->body));
    // An update must name all four fields, though a field may be empty. One with a field missing
    // gives no command, yet its block is still cut from the text.
    if (!body.name || !body.schedule || !body.schedule_description || !body.message) continue;
    commands.emplace_back(cron_command::Update{
        {std::move(id), *body.name, *body.schedule, *body.schedule_description, *body.message}});
  }
  if (next_list(text, 0)) commands.emplace_back(cron_command::List{});
  for (auto m = next_delete(text, 0); m; m = next_delete(text, m->end)) {
    auto id = trimmed(m->id);
    if (id.empty()) continue;
    commands.emplace_back(cron_command::Delete{std::move(id)});
  }
  return commands;
}

// Whole blocks go first. Were deletes removed first, an unclosed "[CRON_DELETE:" inside a create
// body would reach to the "]" of the closing marker and leave the create block without its end.
std::string strip_cron_commands(std::string_view text) {
  auto out = remove_all(text, next_create);
  // Reading from out while assigning to it works because remove_all builds a new string and
  // returns it before the assignment.
  out = remove_all(out, next_update);
  out = remove_all(out, next_list);
  return remove_all(out, next_delete);
}

// Gives the text used in the warning about a failed command, such as Delete("7") or Create { name:
// "a", schedule: "b", ... }.
std::string describe(const CronCommand& command) {
  std::string out;
  auto field = [&out](std::string_view name, std::string_view value, bool first = false) {
    out += first ? " " : ", ";
    out += name;
    out += ": ";
    quote_into(out, value);
  };
  if (const auto* create = std::get_if<cron_command::Create>(&command)) {
    out = "Create {";
    field("name", create->params.name, true);
    field("schedule", create->params.schedule);
    field("schedule_description", create->params.schedule_description);
    field("message", create->params.message);
    out += " }";
  } else if (const auto* update = std::get_if<cron_command::Update>(&command)) {
    out = "Update {";
    field("job_id", update->params.job_id, true);
    field("name", update->params.name);
    field("schedule", update->params.schedule);
    field("schedule_description", update->params.schedule_description);
    field("message", update->params.message);
    out += " }";
  } else if (const auto* del = std::get_if<cron_command::Delete>(&command)) {
    out = "Delete(";
    quote_into(out, del->job_id);
    out += ')';
  } else {
    out = "List";
  }
  return out;
}

boost::asio::awaitable<MiddlewareResult> MessageMiddleware::process(std::string text,
                                                                    std::string conversation_id) {
  MiddlewareResult result;
  // Think blocks must go before detection, or a command the model merely considered while thinking
  // would be carried out.
  result.text = strip_think_tags(text);
  if (!has_cron_commands(result.text)) co_return result;
  // Detection needs the text with its commands still in it, so it comes before the stripping.
  auto commands = detect_cron_commands(result.text);
  result.text = strip_cron_commands(result.text);
  result.system_responses = co_await execute_cron_commands(std::move(commands), std::move(conversation_id));
  co_return result;
}

boost::asio::awaitable<std::vector<std::string>> MessageMiddleware::execute_cron_commands(
    std::vector<CronCommand> commands, std::string conversation_id) {
  std::vector<std::string> answers;
  // Without a service there is one answer for the whole reply, however many commands it held.
  if (!cron_service_) {
    middleware_logger()->debug("Cron commands detected but no cron service configured");
    answers.emplace_back(kCronServiceStartingUp);
    co_return answers;
  }
  std::size_t parked = 0;   // cards this turn parked
  std::size_t refused = 0;  // create and update commands the card limits refused
  for (const auto& command : commands) {
    CronCommandResult result;
    const bool parks = std::holds_alternative<cron_command::Create>(command) ||
                       std::holds_alternative<cron_command::Update>(command);
    // Only successful creates and updates use up the limit; failed ones do not. Once it is
    // reached, further creates and updates are answered without calling the service, while lists
    // and deletes still run.
    if (parks && parked >= kMaxCronCardsPerTurn) {
      result.message = fmt::format(
          "Not parked: one turn parks at most {} confirmation cards. Wait for the user's decision on them "
          "before sending more commands.",
          kMaxCronCardsPerTurn);
      result.refused = true;
    } else if (const auto* create = std::get_if<cron_command::Create>(&command)) {
      result = co_await cron_service_->create_job(conversation_id, create->params);
    } else if (const auto* update = std::get_if<cron_command::Update>(&command)) {
      result = co_await cron_service_->update_job(conversation_id, update->params);
    } else if (const auto* del = std::get_if<cron_command::Delete>(&command)) {
      result = co_await cron_service_->delete_job(conversation_id, del->job_id);
    } else {
      result = co_await cron_service_->list_jobs(conversation_id);
    }
    if (parks && result.success) ++parked;
    // Counts both the refusals made above and those the service reports itself.
    if (result.refused) ++refused;
    if (result.success) {
      answers.push_back(fmt::format("[System: {}]", result.message));
    } else {
      common::log_event(*middleware_logger(), spdlog::level::warn, "Cron command execution failed",
                        {{"command", describe(command)}, {"error", result.message}});
      answers.push_back(fmt::format("[System Error: {}]", result.message));
    }
  }
  // The refusals are reported once per turn with their total, after the last command has been
  // answered.
  if (refused > 0) co_await cron_service_->report_refused_cards(conversation_id, refused);
  co_return answers;
}

// The default does nothing, so a service that has no use for the count need not override it.
boost::asio::awaitable<void> ICronService::report_refused_cards(std::string /*conversation_id*/,
                                                                std::size_t /*count*/) {
  co_return;
}

// The parameters are taken by reference and used across a suspension, so the caller must keep them
// alive until the result is there. execute_cron_commands does so through its own commands vector.
// inner_ is used without a test and must be set.
boost::asio::awaitable<CronCommandResult> SharedCronService::create_job(std::string conversation_id,
                                                                        const CronCreateParams& params) {
  co_return co_await inner_->create_job(std::move(conversation_id), params);
}
boost::asio::awaitable<CronCommandResult> SharedCronService::update_job(std::string conversation_id,
                                                                        const CronUpdateParams& params) {
  co_return co_await inner_->update_job(std::move(conversation_id), params);
}
boost::asio::awaitable<CronCommandResult> SharedCronService::list_jobs(std::string conversation_id) {
  co_return co_await inner_->list_jobs(std::move(conversation_id));
}
boost::asio::awaitable<CronCommandResult> SharedCronService::delete_job(std::string conversation_id,
                                                                        std::string job_id) {
  co_return co_await inner_->delete_job(std::move(conversation_id), std::move(job_id));
}
// This must be forwarded explicitly: the inherited default would drop the count without reaching
// the inner service.
boost::asio::awaitable<void> SharedCronService::report_refused_cards(std::string conversation_id,
                                                                     std::size_t count) {
  co_await inner_->report_refused_cards(std::move(conversation_id), count);
}

}  // namespace mirbex::conversation
