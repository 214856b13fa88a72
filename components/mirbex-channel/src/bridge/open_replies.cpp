#include "mirbex/channel/bridge/open_replies.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "bridge/log.hpp"
#include "mirbex/channel/bridge/formatter.hpp"
#include "mirbex/channel/bridge/media.hpp"
#include "mirbex/channel/bridge/message_service.hpp"
#include "mirbex/channel/delivery_retry.hpp"
#include "mirbex/channel/platforms.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/relay/response_middleware.hpp"

namespace mirbex::channel::bridge {
namespace {

using common::log_event;

// The file never grows past what kOpenRepliesCap entries take.
constexpr std::size_t kOpenRepliesFileLimit = std::size_t{4} << 20;

std::string open_text_of(const Json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool open_flag_of(const Json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_boolean() && it->get<bool>();
}

// A kept file as the file names it: a plain name in the folder of the kept
// files (nothing else is ever read or removed through it).
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// What stands at `path` goes to "<path>.refused-<n>" (nothing there is
// replaced, nothing it points to is touched), told in the log; false when it
// could not be moved.
bool move_aside(const std::filesystem::path& path, std::string_view what, std::string_view found) {
  for (int n = 1; n <= 100; ++n) {
    const auto aside = std::filesystem::path(path).concat(".refused-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      log_event(*stream_relay_logger(), spdlog::level::warn, fmt::format("{} moved aside", what),
                {{"path", path.string()}, {"found", std::string(found)}, {"aside", aside.string()}});
      return true;
    }
    if (errno != EEXIST) break;
  }
  log_event(*stream_relay_logger(), spdlog::level::err, fmt::format("{} could not be moved aside", what),
            {{"path", path.string()}, {"found", std::string(found)}, {"error", std::strerror(errno)}});
  return false;
}

// What is at `path`, named for the log, when it is not of the kind `wanted`
// (a link counts as a link, never as what it points to); empty when it is,
// or when nothing is there.
std::string_view stands_instead(const std::filesystem::path& path, std::filesystem::file_type wanted) {
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(path, ec).type();
  if (ec || type == wanted || type == std::filesystem::file_type::not_found) return {};
  switch (type) {
    case std::filesystem::file_type::symlink:
      return "a link";
    case std::filesystem::file_type::directory:
      return "a folder";
    case std::filesystem::file_type::regular:
      return "a file";
    case std::filesystem::file_type::fifo:
      return "a pipe";
    default:
      return "a special file";
  }
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) {
    log_event(*stream_relay_logger(), spdlog::level::warn, "kept chat file not removed",
              {{"path", path.string()}, {"error", ec.message()}});
  }
}

}  // namespace

std::shared_ptr<common::async::Event> OutboxPace::next_answer(const std::string& plugin_id) {
  std::lock_guard hold(mutex_);
  auto& signal = answers_[plugin_id];
  if (!signal) signal = std::make_shared<common::async::Event>();
  return signal;
}

void OutboxPace::answered(const std::string& plugin_id) {
  std::shared_ptr<common::async::Event> signal;
  {
    std::lock_guard hold(mutex_);
    auto it = answers_.find(plugin_id);
    if (it == answers_.end()) return;
    signal = std::move(it->second);
    answers_.erase(it);
  }
  signal->set();
}

boost::asio::awaitable<void> OutboxPace::take_turn(std::shared_ptr<common::async::Clock> clock) {
  std::chrono::steady_clock::duration wait{};
  {
    std::lock_guard hold(mutex_);
    const auto now = clock->now();
    const auto turn = next_free_ && *next_free_ > now ? *next_free_ : now;
    next_free_ = turn + step_;
    wait = turn - now;
  }
  if (wait > std::chrono::steady_clock::duration::zero()) co_await clock->sleep(wait);
}

std::filesystem::path OpenReplies::files_dir() const {
  return file_.parent_path() / (file_.stem().string() + "-files");
}

bool OpenReplies::files_dir_is_own() const {
  const auto dir = files_dir();
  const std::string_view found = stands_instead(dir, std::filesystem::file_type::directory);
  if (found.empty()) return true;
  // Never followed (a link to a folder elsewhere would have its files
  // swept): moved aside, and a folder of its own is made when one is needed.
  return move_aside(dir, "held chat files' place", found);
}

std::vector<OpenReply> OpenReplies::take_left() {
  std::vector<OpenReply> out;
  // A folder in the file's place would refuse every write: moved aside (a
  // link or a pipe there is replaced by the first write, never followed).
  if (stands_instead(file_, std::filesystem::file_type::regular) == "a folder")
    (void)move_aside(file_, "open chat replies' place", "a folder");
  auto text = common::read_private_file(file_, kOpenRepliesFileLimit);
  if (!text) {
    if (!text.error().not_found())
      log_event(*stream_relay_logger(), spdlog::level::warn, "open chat replies unreadable",
                {{"error", text.error().to_string()}});
    sweep_files(out);
    return out;
  }
  auto parsed = common::json::parse(*text);
  if (parsed && parsed->is_array()) {
    for (const auto& item : *parsed) {
      if (!item.is_object() || out.size() >= kOpenRepliesCap) continue;
      OpenReply reply{open_text_of(item, "plugin_id"),     open_text_of(item, "chat_id"),
                      open_text_of(item, "message_id"),    open_text_of(item, "conversation_id"),
                      open_flag_of(item, "undelivered"),   open_text_of(item, "reply_to"),
                      open_text_of(item, "reply_context"), open_flag_of(item, "moved")};
      reply.turn_key = open_text_of(item, "turn_key");
      reply.user_id = open_text_of(item, "user_id");
      if (reply.plugin_id.empty() || reply.chat_id.empty()) continue;
      if (const std::string name = open_text_of(item, "file"); !name.empty()) {
        std::error_code ec;
        const auto path = files_dir() / name;
        if (!plain_file_name(name) ||
            !std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
          log_event(*stream_relay_logger(), spdlog::level::warn, "kept chat file gone, its send dropped",
                    {{"plugin_id", reply.plugin_id}, {"chat_id", reply.chat_id}, {"file", name}});
          continue;
        }
        reply.file = path.string();
        reply.image = open_flag_of(item, "image");
        reply.file_name = open_text_of(item, "file_name");
        reply.caption = open_text_of(item, "caption");
      }
      out.push_back(std::move(reply));
    }
  } else {
    log_event(*stream_relay_logger(), spdlog::level::warn, "open chat replies unreadable",
              {{"error", parsed ? std::string("not a list") : parsed.error()}});
  }
  // Emptied only when there was something (a start with none writes nothing).
  if (!out.empty() || !parsed || !parsed->is_array() || !parsed->empty()) write_now();
  sweep_files(out);
  return out;
}

void OpenReplies::sweep_files(const std::vector<OpenReply>& left) const {
  if (!files_dir_is_own()) return;
  std::set<std::string> named;
  for (const auto& reply : left) {
    if (!reply.file.empty()) named.insert(std::filesystem::path(reply.file).filename().string());
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(files_dir(), ec)) {
    std::error_code kind;
    if (entry.is_symlink(kind) || entry.is_regular_file(kind)) {
      if (!named.contains(entry.path().filename().string())) remove_quietly(entry.path());
    }
  }
}

std::expected<std::string, std::string> OpenReplies::copy_in(const std::string& path) {
  auto source = common::open_private_file(path, O_RDONLY);
  if (!source) return std::unexpected(source.error().to_string());
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::lock_guard hold(files_mutex_);
  if (!files_dir_is_own())
    return std::unexpected(std::string("the held files' place is not a folder of its own"));
  const auto dir = files_dir();
  std::uint64_t used = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code size_error;
    if (!entry.is_regular_file(size_error)) continue;
    const auto bytes = entry.file_size(size_error);
    if (!size_error) used += bytes;
  }
  if (used + size > files_limit_) {
    return std::unexpected(fmt::format("it takes {} bytes, and {} of the {} bytes for held files are free",
                                       size, used < files_limit_ ? files_limit_ - used : 0, files_limit_));
  }
  auto made = common::create_private_directories(dir);
  if (!made) return std::unexpected(made.error().to_string());
  auto temp = common::create_private_temp(dir, "held");
  if (!temp) return std::unexpected(temp.error().to_string());
  std::vector<char> buffer(std::size_t{64} << 10);
  std::uint64_t copied = 0;
  std::string failure;
  for (;;) {
    const ssize_t n = ::read(source->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // Never past the room counted for it.
    if (copied > size) {
      failure = "the file grew while it was copied";
      break;
    }
    auto written =
        common::write_fully(temp->fd.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!written) {
      failure = std::strerror(written.error());
      break;
    }
  }
  if (failure.empty() && ::fsync(temp->fd.get()) != 0) failure = std::strerror(errno);
  temp->fd.reset();
  if (!failure.empty()) {
    remove_quietly(temp->path);
    return std::unexpected(std::move(failure));
  }
  (void)common::sync_directory(dir);
  return temp->path.string();
}

boost::asio::awaitable<std::optional<std::string>> OpenReplies::keep_file(std::string path) {
  std::expected<std::string, std::string> copied = std::unexpected(std::string());
  auto job = [this, &path, &copied] { copied = copy_in(path); };
  co_await common::async::run_blocking(job);
  std::optional<std::string> out;
  if (copied) {
    out = std::move(*copied);
  } else {
    log_event(*stream_relay_logger(), spdlog::level::warn,
              "chat file not kept on disk for the outbox, held for this run only",
              {{"path", path}, {"error", copied.error()}});
  }
  co_return out;
}

void OpenReplies::write_now() {
  std::lock_guard writing(write_mutex_);
  Json all = Json::array();
  {
    std::lock_guard hold(mutex_);
    for (const auto& [key, reply] : open_) {
      Json item{{"plugin_id", reply.plugin_id},
                {"chat_id", reply.chat_id},
                {"message_id", reply.message_id},
                {"conversation_id", reply.conversation_id}};
      if (reply.undelivered) item["undelivered"] = true;
      if (!reply.reply_to.empty()) item["reply_to"] = reply.reply_to;
      if (!reply.reply_context.empty()) item["reply_context"] = reply.reply_context;
      if (reply.moved) item["moved"] = true;
      if (!reply.turn_key.empty()) item["turn_key"] = reply.turn_key;
      if (!reply.user_id.empty()) item["user_id"] = reply.user_id;
      if (!reply.file.empty()) {
        item["file"] = std::filesystem::path(reply.file).filename().string();
        if (reply.image) item["image"] = true;
        if (!reply.file_name.empty()) item["file_name"] = reply.file_name;
        if (!reply.caption.empty()) item["caption"] = reply.caption;
      }
      all.push_back(std::move(item));
    }
  }
  std::string text;
  common::json::write(text, all);
  auto written = common::replace_private_file(file_, text);
  if (!written) {
    log_event(*stream_relay_logger(), spdlog::level::warn, "open chat replies not written",
              {{"error", written.error().to_string()}});
  }
}

boost::asio::awaitable<std::uint64_t> OpenReplies::open(OpenReply reply) {
  std::uint64_t key = 0;
  std::vector<std::string> dropped;  // the kept files of replies pushed out
  {
    std::lock_guard hold(mutex_);
    key = ++next_;
    open_.emplace(key, std::move(reply));
    while (open_.size() > kOpenRepliesCap) {
      if (!open_.begin()->second.file.empty()) dropped.push_back(open_.begin()->second.file);
      open_.erase(open_.begin());
    }
  }
  auto job = [this, &dropped] {
    write_now();
    for (const auto& file : dropped) remove_quietly(file);
  };
  co_await common::async::run_blocking(job);
  co_return key;
}

boost::asio::awaitable<void> OpenReplies::close(std::uint64_t key) {
  std::string file;
  {
    std::lock_guard hold(mutex_);
    const auto it = open_.find(key);
    if (it == open_.end()) co_return;
    file = std::move(it->second.file);
    open_.erase(it);
  }
  // Its file goes once the file no longer names it.
  auto job = [this, &file] {
    write_now();
    if (!file.empty()) remove_quietly(file);
  };
  co_await common::async::run_blocking(job);
}

boost::asio::awaitable<void> OpenReplies::change(std::uint64_t key,
                                                 const std::function<bool(OpenReply&)>& apply) {
  {
    std::lock_guard hold(mutex_);
    auto it = open_.find(key);
    if (it == open_.end() || !apply(it->second)) co_return;
  }
  auto job = [this] { write_now(); };
  co_await common::async::run_blocking(job);
}

boost::asio::awaitable<void> OpenReplies::mark_undelivered(std::uint64_t key) {
  const std::function<bool(OpenReply&)> apply = [](OpenReply& reply) {
    return !std::exchange(reply.undelivered, true);
  };
  co_await change(key, apply);
}

boost::asio::awaitable<void> OpenReplies::set_message_id(std::uint64_t key, std::string message_id) {
  const std::function<bool(OpenReply&)> apply = [&message_id](OpenReply& reply) {
    reply.message_id = std::move(message_id);
    return true;
  };
  co_await change(key, apply);
}

boost::asio::awaitable<void> OpenReplies::mark_moved(std::uint64_t key) {
  const std::function<bool(OpenReply&)> apply = [](OpenReply& reply) {
    return !std::exchange(reply.moved, true);
  };
  co_await change(key, apply);
}

boost::asio::awaitable<common::async::WriteGate::SharedHold> OpenReplies::hold_end() {
  co_return co_await ends_.lock_shared();
}

boost::asio::awaitable<bool> OpenReplies::let_ends_finish(std::chrono::steady_clock::duration limit) {
  const std::size_t under_way = ends_.shared_holders();
  if (under_way > 0) {
    log_event(*stream_relay_logger(), spdlog::level::info, "waiting for the chat replies that are ending",
              {{"ends", under_way}});
  }
  bool finished = false;
  finished = co_await ends_.drain_within(limit);
  if (!finished) {
    log_event(*stream_relay_logger(), spdlog::level::warn, "chat replies still ending at the stop",
              {{"ends", ends_.shared_holders()}});
  } else if (under_way > 0) {
    log_event(*stream_relay_logger(), spdlog::level::info, "chat replies ended before the stop",
              {{"ends", under_way}});
  }
  co_return finished;
}

std::vector<OpenReply> OpenReplies::now() const {
  std::vector<OpenReply> out;
  std::lock_guard hold(mutex_);
  for (const auto& [key, reply] : open_) out.push_back(reply);
  return out;
}

namespace {

// What the conversation stored of a reply, as the chat shows it (empty when
// nothing was stored).
std::string stored_for_chat(const std::optional<std::string>& stored, PluginType platform) {
  std::optional<std::string> shown = stored;
  // A whole reply is sent without the file blocks and job commands in it.
  if (shown && reply_style_of(platform) == ReplyStyle::Whole)
    shown = std::string(
        common::trim_white_space(conversation::strip_cron_commands(parse_channel_sends(*shown).text)));
  if (!shown || common::is_blank(*shown)) return {};
  return format_text_for_platform(*shown, platform);
}

UnifiedOutgoingMessage final_of(std::string text, PluginType platform) {
  UnifiedOutgoingMessage message = build_final_message(std::move(text));
  if (auto mode = parse_mode_of(platform)) message.parse_mode = *mode;
  return message;
}

// One try: the placeholder edited, or (without one) a new message. An edit
// the plugin has not got taken yet and writes again itself (WeCom's closing
// frame refused for now) is waited for until it ends: sent as a new message
// meanwhile, the reply would come twice.
boost::asio::awaitable<ChannelResult<void>> edit_or_send(ChannelSender& sender, const OpenReply& reply,
                                                         UnifiedOutgoingMessage message) {
  ChannelResult<void> out;
  if (reply.message_id.empty()) {
    // In answer to the message the reply was for, with its context.
    if (!message.reply_to && !reply.reply_to.empty()) message.reply_to = reply.reply_to;
    if (!message.reply_context && !reply.reply_context.empty()) message.reply_context = reply.reply_context;
    ChannelResult<std::string> sent;
    sent = co_await sender.send_message(reply.plugin_id, reply.chat_id, std::move(message));
    if (!sent) out = std::unexpected(std::move(sent.error()));
  } else {
    out = co_await sender.edit_message(reply.plugin_id, reply.chat_id, reply.message_id, std::move(message));
    if (!out && out.error().is_edit_pending())
      out = co_await sender.edit_settled(reply.plugin_id, reply.chat_id, reply.message_id);
  }
  co_return out;
}

}  // namespace

UnifiedOutgoingMessage interrupted_reply(const std::optional<std::string>& stored, PluginType platform) {
  std::string text = stored_for_chat(stored, platform);
  if (!text.empty()) text += "\n\n";
  text += kInterruptedText;
  return final_of(std::move(text), platform);
}

UnifiedOutgoingMessage undelivered_reply(const std::string& stored, PluginType platform) {
  return final_of(stored_for_chat(stored, platform), platform);
}

UnifiedOutgoingMessage kept_file_message(const OpenReply& reply) {
  MediaSend send{.path = reply.file,
                 .file_name = reply.file_name.empty() ? std::nullopt : std::optional(reply.file_name),
                 .caption = reply.caption.empty() ? std::nullopt : std::optional(reply.caption),
                 .is_image = reply.image};
  return std::move(send).into_outgoing_message();
}

UnifiedOutgoingMessage moved_reply_note() {
  UnifiedOutgoingMessage note;
  note.text = std::string(kMovedReplyText);
  note.buttons = ButtonRows{};
  return note;
}

namespace {

// What the start's log says of a reply left by the last run.
struct LeftLines {
  const char* done;
  const char* failed;
};
LeftLines left_lines(const OpenReply& reply, bool whole) {
  if (!reply.file.empty()) return {"held chat file delivered", "held chat file not delivered"};
  if (reply.moved) return {"placeholder note made", "placeholder note not made"};
  if (whole) return {"undelivered chat reply delivered", "undelivered chat reply not delivered"};
  return {"interrupted chat reply marked", "interrupted chat reply not marked"};
}

// The outbox's wait of `wait`: true when it passed, false when `back` or
// `answered` was set first.
boost::asio::awaitable<void> sleep_unless_back(std::shared_ptr<common::async::Clock> clock,
                                               std::chrono::steady_clock::duration wait,
                                               std::shared_ptr<common::async::Event> back, bool& slept) {
  slept = co_await common::async::sleep_or_stop(std::move(clock), wait, std::move(back));
}
boost::asio::awaitable<bool> sleep_unless_woken(std::shared_ptr<common::async::Clock> clock,
                                                std::chrono::steady_clock::duration wait,
                                                std::shared_ptr<common::async::Event> back,
                                                const std::shared_ptr<common::async::Event>& answered) {
  bool slept = false;
  bool first = false;
  first = co_await common::async::unless_stopped(
      sleep_unless_back(std::move(clock), wait, std::move(back), slept), answered);
  co_return first&& slept;
}

// Whether the reply's user is still bound; one whose binding was revoked is
// logged as dropped.
boost::asio::awaitable<bool> still_bound(const RetryPlan& plan, const OpenReply& reply) {
  if (reply.user_id.empty() || !plan.user_bound) co_return true;
  bool bound = true;
  std::string user_id = reply.user_id;
  bound = co_await plan.user_bound(std::move(user_id));
  if (!bound) {
    log_event(*stream_relay_logger(), spdlog::level::warn, "held chat reply dropped: its user was revoked",
              {{"plugin_id", reply.plugin_id}, {"chat_id", reply.chat_id}, {"user_id", reply.user_id}});
  }
  co_return bound;
}

// The kept file of a reply that is over.
boost::asio::awaitable<void> drop_kept_file(const OpenReply& reply) {
  if (reply.file.empty()) co_return;
  auto job = [&reply] { remove_quietly(reply.file); };
  co_await common::async::run_blocking(job);
}

}  // namespace

boost::asio::awaitable<void> tell_interrupted(std::shared_ptr<ChannelSender> sender,
                                              std::vector<OpenReply> left, StoredTurnReply stored_reply,
                                              RetryPlan plan) {
  if (!plan.clock) plan.clock = common::async::steady_clock_source();
  for (auto& reply : left) {
    const auto platform = plugin_type_from_str(reply.plugin_id);
    if (!platform || !co_await still_bound(plan, reply)) {
      co_await drop_kept_file(reply);
      continue;
    }
    // A file of a whole reply is sent from its copy, as it was.
    const bool file_send = !reply.file.empty();
    // Only the reply's own turn's text: one whose turn is not known gets
    // none (the newest stored reply may be another turn's).
    std::optional<std::string> stored;
    if (!file_send && stored_reply && !reply.conversation_id.empty() && !reply.turn_key.empty() &&
        !reply.moved) {
      std::string conversation_id = reply.conversation_id;
      std::string turn_key = reply.turn_key;
      stored = co_await stored_reply(std::move(conversation_id), std::move(turn_key));
    }
    const bool nothing_stored = !stored || common::is_blank(*stored);
    // With nothing in the chat to mend and nothing stored, there is nothing
    // to say, unless the turn ended and its final never went out: the chat
    // is told its reply was interrupted.
    if (!file_send && reply.message_id.empty() && (reply.moved || (nothing_stored && !reply.undelivered)))
      continue;
    // A turn that ended (its final undelivered) is sent whole, not told
    // interrupted; one whose final went out as a new message only has its
    // placeholder's note to make.
    const bool whole = reply.undelivered && !nothing_stored;
    UnifiedOutgoingMessage message = file_send     ? kept_file_message(reply)
                                     : reply.moved ? moved_reply_note()
                                     : whole       ? undelivered_reply(*stored, *platform)
                                                   : interrupted_reply(stored, *platform);
    const LeftLines lines = left_lines(reply, whole);
    ChannelResult<void> edited;
    DeliveryRetry retry(plan.random);
    for (;;) {
      edited = co_await edit_or_send(*sender, reply, message);
      if (edited) break;
      const auto wait = retry.next(edited.error());
      if (!wait) break;
      co_await plan.clock->sleep(*wait);
    }
    if (edited) {
      log_event(*stream_relay_logger(), spdlog::level::info, lines.done,
                {{"plugin_id", reply.plugin_id}, {"chat_id", reply.chat_id}});
    } else if (outbox_keeps(edited.error()) && plan.keep && plan.outbox) {
      // The platform is still out (or the bot's login expired): kept (also
      // for the start after this one, a file with its copy) and sent by the
      // outbox once it takes it.
      log_event(
          *stream_relay_logger(), spdlog::level::warn, "chat reply of the last run kept for the outbox",
          {{"plugin_id", reply.plugin_id}, {"chat_id", reply.chat_id}, {"error", edited.error().display()}});
      std::uint64_t key = 0;
      key = co_await plan.keep->open(reply);
      UndeliveredReply item{.key = key,
                            .reply = reply,
                            .message = std::move(message),
                            .plain = std::nullopt,
                            .note_only = reply.moved};
      plan.outbox->spawn(deliver_undelivered(sender, plan.keep, std::move(item), plan), "channel-outbox");
      continue;
    } else {
      log_event(*stream_relay_logger(), spdlog::level::warn, lines.failed,
                {{"plugin_id", reply.plugin_id},
                 {"chat_id", reply.chat_id},
                 {"attempts", retry.failures()},
                 {"error", edited.error().display()}});
    }
    co_await drop_kept_file(reply);
  }
}

boost::asio::awaitable<void> deliver_undelivered(std::shared_ptr<ChannelSender> sender,
                                                 std::shared_ptr<OpenReplies> replies, UndeliveredReply item,
                                                 RetryPlan plan) {
  if (!plan.clock) plan.clock = common::async::steady_clock_source();
  const auto deadline = plan.clock->now() + kUndeliveredKeep;
  common::async::Backoff backoff(kUndeliveredBackoff, plan.random);
  OpenReply target = item.reply;
  std::optional<ChannelError> failed;
  bool delivered = false;
  bool revoked = false;
  // Set when the plugin may take replies again (a new login, the platform
  // answering again): read before each wait, so that one coming during a
  // try is not missed.
  std::shared_ptr<common::async::Event> back = sender->next_return(target.plugin_id);
  OutboxPace* pace = replies ? &replies->pace() : nullptr;
  std::shared_ptr<common::async::Event> answered = pace ? pace->next_answer(target.plugin_id) : nullptr;
  for (;;) {
    const auto wait = backoff.next();
    if (plan.clock->now() + wait > deadline) break;
    bool slept = true;
    slept = co_await sleep_unless_woken(plan.clock, wait, back, answered);
    if (!slept) {
      // Tried at its turn, the waits after it short again.
      log_event(*stream_relay_logger(), spdlog::level::info, "plugin back, trying the held chat reply now",
                {{"plugin_id", target.plugin_id}, {"chat_id", target.chat_id}});
      backoff.reset();
      if (pace) co_await pace->take_turn(plan.clock);
    }
    back = sender->next_return(target.plugin_id);
    if (pace) answered = pace->next_answer(target.plugin_id);
    if (!co_await still_bound(plan, target)) {
      revoked = true;
      break;
    }
    ChannelResult<void> tried;
    tried = co_await edit_or_send(*sender, target, item.message);
    if (!tried && tried.error().markup_refused() && item.plain) {
      item.message.text = std::move(*item.plain);
      item.message.parse_mode.reset();
      item.plain.reset();
      tried = co_await edit_or_send(*sender, target, item.message);
    }
    if (tried) {
      delivered = true;
      // The platform answers: the other replies held for it go now.
      if (pace) pace->answered(target.plugin_id);
      break;
    }
    failed = tried.error();
    if (outbox_keeps(tried.error())) continue;
    // The placeholder cannot be edited (gone, too old): a new message instead
    // (a note has nothing to say anywhere else).
    if (!target.message_id.empty() && !item.note_only) {
      target.message_id.clear();
      backoff.reset();
      continue;
    }
    break;
  }
  if (revoked) {
    // Logged by still_bound.
  } else if (delivered) {
    log_event(
        *stream_relay_logger(), spdlog::level::info,
        item.note_only ? "placeholder note made" : "undelivered chat reply delivered",
        {{"plugin_id", target.plugin_id}, {"chat_id", target.chat_id}, {"attempts", backoff.failures()}});
  } else {
    log_event(*stream_relay_logger(), spdlog::level::err,
              item.note_only ? "placeholder note given up" : "undelivered chat reply given up",
              {{"plugin_id", target.plugin_id},
               {"chat_id", target.chat_id},
               {"attempts", backoff.failures()},
               {"error", failed ? failed->display() : std::string("kept for a day")}});
  }
  if (replies) co_await replies->close(item.key);
}

}  // namespace mirbex::channel::bridge
