#include "plugins/weixin/poll.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "mirbex/channel/intake.hpp"
#include "mirbex/channel/plugins/reconnect_policy.hpp"
#include "mirbex/channel/plugins/ws_common.hpp"
#include "mirbex/channel/store_retry.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "plugins/weixin/cdn.hpp"

namespace asio = boost::asio;

namespace mirbex::channel::plugins::weixin {

void ContextTokens::set(const std::string& user, std::string token) {
  std::lock_guard hold(mutex_);
  map_[user] = std::move(token);
}
std::optional<std::string> ContextTokens::get(const std::string& user) const {
  std::lock_guard hold(mutex_);
  auto it = map_.find(user);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}
void ContextTokens::set_for_message(const std::string& message_id, std::string token) {
  std::lock_guard hold(mutex_);
  if (by_message_.insert_or_assign(message_id, std::move(token)).second) message_order_.push_back(message_id);
  while (message_order_.size() > kMessageTokens) {
    by_message_.erase(message_order_.front());
    message_order_.pop_front();
  }
}
std::optional<std::string> ContextTokens::get_for_message(const std::string& message_id) const {
  std::lock_guard hold(mutex_);
  auto it = by_message_.find(message_id);
  if (it == by_message_.end()) return std::nullopt;
  return it->second;
}
std::shared_ptr<ContextTokens> AccountContexts::of(const std::string& account) {
  std::lock_guard hold(mutex_);
  auto& tokens = accounts_[account];
  if (!tokens) tokens = std::make_shared<ContextTokens>();
  return tokens;
}

void ContextTokens::clear() {
  std::lock_guard hold(mutex_);
  map_.clear();
  by_message_.clear();
  message_order_.clear();
}

namespace {

std::string_view trim_view(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<PendingMedia> pending_media(const std::optional<MediaItemData>& item, MediaKind kind) {
  if (!item || !item->media || !item->media->encrypt_query_param) return std::nullopt;
  PendingMedia out;
  out.download_ref = *item->media->encrypt_query_param;
  out.item_key = item->aeskey;
  out.media_key = item->media->aes_key;
  out.file_name = item->file_name;
  out.kind = kind;
  return out;
}

ExtractedContent extract_content(const std::vector<WeixinRawItem>& items) {
  ExtractedContent out;
  std::vector<std::string> parts;
  for (const auto& item : items) {
    if (!item.type) continue;
    const auto add_text = [&](const std::optional<TextItem>& t) {
      if (!t || !t->text) return;
      const auto trimmed = trim_view(*t->text);
      if (!trimmed.empty()) parts.emplace_back(trimmed);
    };
    switch (*item.type) {
      case 1:
        add_text(item.text_item);
        break;
      case 3:
        add_text(item.voice_item);
        break;
      case 2:
        if (auto m = pending_media(item.image_item, MediaKind::Image)) out.media.push_back(std::move(*m));
        break;
      case 4:
        if (auto m = pending_media(item.file_item, MediaKind::File)) out.media.push_back(std::move(*m));
        break;
      default:
        break;
    }
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.text += "\n\n";
    out.text += parts[i];
  }
  if (!out.text.empty()) {
    out.content_type = out.text.starts_with('/') ? MessageContentType::Command : MessageContentType::Text;
  } else if (std::any_of(out.media.begin(), out.media.end(),
                         [](auto& m) { return m.kind == MediaKind::Image; })) {
    out.content_type = MessageContentType::Image;
  } else if (!out.media.empty()) {
    out.content_type = MessageContentType::File;
  }
  return out;
}

std::string sanitize_file_name(const std::optional<std::string>& name, MediaKind kind) {
  if (name) {
    std::string trimmed(trim_view(*name));
    if (!trimmed.empty()) {
      for (auto& c : trimmed) {
        if (c == '/' || c == '\\' || c == '\0') c = '_';
      }
      // "." and ".." would name a folder, not a file of the media folder.
      if (trimmed == "." || trimmed == "..") trimmed = "_";
      return trimmed;
    }
  }
  return kind == MediaKind::Image ? "image.jpg" : "file.bin";
}

std::optional<std::string> guess_mime(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kTable[] = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"pdf", "application/pdf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"txt", "text/plain"},
      {"zip", "application/zip"},
      {"mp4", "video/mp4"},
  };
  for (const auto& [e, mime] : kTable) {
    if (ext == e) return std::string(mime);
  }
  return std::nullopt;
}

ChannelResult<void> ensure_media_dir(const std::filesystem::path& dir) {
  if (auto made = common::create_private_directories(dir); !made) {
    return std::unexpected(ChannelError::platform_api("create media dir: " + made.error().reason()));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(
        ChannelError::platform_api("create media dir: " + std::system_category().message(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(ChannelError::platform_api("create media dir: not a folder of this user"));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(
        ChannelError::platform_api("create media dir: " + std::system_category().message(errno)));
  }
  return {};
}

std::size_t sweep_media_dir(const std::filesystem::path& dir,
                            std::chrono::system_clock::duration older_than) {
  std::size_t removed = 0;
  std::error_code ec;
  const auto cutoff = std::chrono::system_clock::now() - older_than;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (changed < cutoff && ::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

asio::awaitable<ChannelResult<UnifiedAttachment>> materialize_media(std::shared_ptr<const WeixinApi> api,
                                                                    MediaSettings media,
                                                                    PendingMedia pending) {
  auto key = resolve_aes_key(pending.item_key, pending.media_key);
  if (!key) co_return std::unexpected(key.error());
  if (auto dir = ensure_media_dir(media.dir); !dir) co_return std::unexpected(dir.error());
  const std::string stored = sanitize_file_name(pending.file_name, pending.kind);
  const auto path = media.dir / (hex_lower(random_bytes(16)) + "-" + stored);
  auto fd = common::open_private_file(path, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd)
    co_return std::unexpected(ChannelError::platform_api("write media temp file: " + fd.error().reason()));
  ChannelResult<std::uint64_t> size = std::unexpected(ChannelError::platform_api(""));
  size = co_await download_and_decrypt(api->client(), media.cdn_base, pending.download_ref, *key, fd->get(),
                                       media.limit);
  fd->reset();
  if (!size) {
    ::unlink(path.c_str());
    co_return std::unexpected(size.error());
  }
  UnifiedAttachment attachment;
  attachment.file_name = stored;
  attachment.mime_type = guess_mime(stored);
  attachment.local_path = path.string();
  attachment.size = *size;
  co_return attachment;
}

asio::awaitable<void> handle_message(WeixinRawMessage message, PollInputs* in) {
  const std::string from = message.from_user_id.value_or("");
  if (from.empty()) co_return;
  if (message.context_token && !message.context_token->empty()) {
    in->tokens->set(from, *message.context_token);
    if (message.msg_id && !message.msg_id->empty())
      in->tokens->set_for_message(*message.msg_id, *message.context_token);
  }
  static const std::vector<WeixinRawItem> kNoItems;
  auto content = extract_content(message.item_list ? *message.item_list : kNoItems);
  std::vector<UnifiedAttachment> attachments;
  if (!content.media.empty()) {
    // Media is fetched only for a paired sender, into the server's own folder.
    bool allowed = false;
    if (in->media.user_authorized && !in->media.dir.empty()) {
      allowed = co_await in->media.user_authorized(PluginType::Weixin, from);
    }
    if (!allowed) {
      weixin_logger()->info("WeChat inbound media not fetched: sender not authorised user_id={}", from);
    } else {
      for (auto& pending : content.media) {
        ChannelResult<UnifiedAttachment> got = std::unexpected(ChannelError::platform_api(""));
        got = co_await materialize_media(in->api, in->media, std::move(pending));
        if (got) {
          attachments.push_back(std::move(*got));
        } else {
          weixin_logger()->warn("WeChat inbound media download failed error={}", got.error().display());
        }
      }
    }
  }
  std::string text = content.text;
  if (trim_view(text).empty()) {
    if (!attachments.empty()) {
      text.clear();
      for (std::size_t i = 0; i < attachments.size(); ++i) {
        const auto& a = attachments[i];
        if (i > 0) text += "\n";
        const bool image = a.mime_type && a.mime_type->starts_with("image/");
        text += "[用户发来" + std::string(image ? "图片" : "文件") + " " + a.file_name.value_or("") +
                "] 本地路径: " + a.local_path.value_or("");
      }
    } else if (!content.media.empty()) {
      text = "[收到一条媒体消息,但下载失败]";
    } else {
      co_return;
    }
  }
  UnifiedIncomingMessage out;
  out.id = message.msg_id.value_or("");
  out.chat_id = from;
  out.user.id = from;
  // The last six characters (code points) of the id.
  out.user.display_name = std::string(common::text::utf8_last_chars(from, 6));
  out.content.text = std::move(text);
  out.content.content_type = content.content_type;
  if (!attachments.empty()) out.content.attachments = std::move(attachments);
  out.timestamp = chrono_now();
  out.platform = PluginType::Weixin;
  // Stored with the message: its reply carries it also after a restart.
  if (message.context_token && !message.context_token->empty())
    out.raw = Json{{std::string(kReplyContextKey), *message.context_token}};
  // Kept before the next poll moves the cursor on past it.
  in->taken.push_back(std::move(out));
}

std::string kept_cursor_text(const std::string& account, const std::string& cursor) {
  return Json{{"version", 1}, {"account", account}, {"cursor", cursor}}.dump();
}

std::optional<std::string> cursor_of_account(const std::string& stored, const std::string& account) {
  if (!stored.starts_with('{')) return stored;
  const auto record = common::json::parse(stored);
  if (!record || !record->is_object()) return std::nullopt;
  const auto version = record->find("version");
  const auto of = record->find("account");
  const auto cursor = record->find("cursor");
  if (version == record->end() || !version->is_number_integer() || version->get<std::int64_t>() != 1 ||
      of == record->end() || !of->is_string() || cursor == record->end() || !cursor->is_string())
    return std::nullopt;
  if (of->get<std::string>() != account) return std::string();
  return cursor->get<std::string>();
}

std::vector<WeixinRawMessage> read_message_batch(const Json& msgs) {
  std::vector<WeixinRawMessage> out;
  if (!msgs.is_array()) {
    if (!msgs.is_null()) weixin_logger()->warn("WeChat getupdates msgs is not a list, skipped");
    return out;
  }
  out.reserve(msgs.size());
  for (const auto& item : msgs) {
    auto message = common::record::read_json<WeixinRawMessage>(item);
    if (!message) {
      weixin_logger()->warn("WeChat message unreadable, skipped error={}", message.error().message);
      continue;
    }
    out.push_back(std::move(*message));
  }
  return out;
}

namespace {

// The cursor kept last, read before the first poll: the platform hands out
// again what came after it (from the empty cursor, only what comes from
// now on). A store failing for a while is waited for under StoreRetry; a
// row that cannot be read is set aside and the poll starts from the empty
// cursor. None when the loop was stopped meanwhile.
asio::awaitable<std::optional<std::string>> kept_cursor(PollInputs* in) {
  std::optional<std::string> out;
  if (!in->cursor.load) {
    out.emplace();
    co_return out;
  }
  StoreRetry retry(in->clock);
  ChannelResult<std::optional<std::string>> kept;
  const StoreAttempt read = [&]() -> asio::awaitable<StoreTry> {
    kept = co_await in->cursor.load(in->account);
    std::optional<std::string> unreadable;  // why
    if (kept) {
      if (!*kept) {
        out.emplace();
        co_return StoreTry::Done;
      }
      out = cursor_of_account(**kept, in->account);
      if (out) {
        if (out->empty() && (*kept)->starts_with('{') && **kept != kept_cursor_text(in->account, ""))
          weixin_logger()->info(
              "WeChat kept cursor is another account's, polling from the start account_id={}", in->account);
        co_return StoreTry::Done;
      }
      unreadable = "a cursor of another version";
    } else if (!is_store_failure(kept.error())) {
      unreadable = kept.error().display();
    }
    if (!unreadable) co_return StoreTry::Again;
    weixin_logger()->warn("WeChat kept cursor cannot be read, set aside; polling from the start error={}",
                          *unreadable);
    if (in->cursor.set_aside) {
      ChannelResult<void> moved;
      moved = co_await in->cursor.set_aside(in->account);
      // (The first cursor kept replaces it all the same.)
      if (!moved) weixin_logger()->warn("WeChat kept cursor not set aside error={}", moved.error().display());
    }
    out.emplace();
    co_return StoreTry::Done;
  };
  const StoreWaits waits{
      .stop = in->stop, .told = [&](std::chrono::milliseconds delay) {
        weixin_logger()->warn("WeChat poll waits for its kept cursor error={} failures={} wait_ms={}",
                              kept.error().display(), retry.failures(), delay.count());
        if (in->shared)
          in->shared->set_failing("the kept position cannot be read: " + kept.error().display());
      }};
  bool read_it = false;
  read_it = co_await retry_store(retry, read, waits);
  if (!read_it) out.reset();
  co_return out;
}

// Keeps the cursor once the messages before it are kept. A failed write is
// logged and the poll goes on: a start then asks from an older cursor, and
// the journal knows the messages delivered again.
asio::awaitable<bool> keep_cursor(PollInputs* in, std::string cursor) {
  ChannelResult<void> saved;
  saved = co_await in->cursor.save(in->account, kept_cursor_text(in->account, cursor));
  if (!saved) weixin_logger()->warn("WeChat cursor not kept error={}", saved.error().display());
  co_return saved.has_value();
}

}  // namespace

asio::awaitable<void> poll_loop(PollInputs in) {
  if (!in.clock) in.clock = common::async::steady_clock_source();
  common::async::Backoff backoff(kReconnectPolicy, in.jitter);
  weixin_logger()->debug("WeChat poll loop started");
  std::optional<std::string> start;
  start = co_await kept_cursor(&in);
  if (!start) {
    weixin_logger()->debug("WeChat poll loop exited");
    co_return;
  }
  std::string cursor = std::move(*start);
  std::string kept = cursor;  // the cursor in the store
  for (;;) {
    if (in.stop->is_set()) {
      weixin_logger()->debug("WeChat poll loop received shutdown signal");
      break;
    }
    GetUpdatesRequest request;
    request.get_updates_buf = cursor;
    std::string body = common::record::write_text(request);
    std::string path = "ilink/bot/getupdates";
    ChannelResult<std::string> reply = std::unexpected(ChannelError::platform_api(""));
    reply = co_await in.api->authenticated_post(path, std::move(body), kPollTimeout);
    std::optional<GetUpdatesResponse> updates;
    std::optional<std::string> refused;
    std::string failure;  // why the poll failed
    if (!reply) {
      const std::string& why = reply.error().text();
      if (why.find(" HTTP 401") != std::string::npos || why.find(" HTTP 403") != std::string::npos)
        refused = reply.error().display();
    }
    if (reply) {
      if (auto read = common::record::read_text<GetUpdatesResponse>(*reply);
          read && (read->ret == kTokenExpiredCode || read->errcode == kTokenExpiredCode)) {
        refused =
            "getupdates errcode " + std::to_string(kTokenExpiredCode) + ": " + read->errmsg.value_or("");
      }
    }
    if (refused) {
      // Asking again with the same token only repeats the refusal.
      const std::string reason = "WeChat bot token refused: " + *refused;
      weixin_logger()->error("WeChat bot token refused, polling stopped error={}", *refused);
      if (in.refusal) in.refusal->set(reason);
      if (in.connection_lost) in.connection_lost(reason);
      break;
    }
    const unsigned failures = backoff.failures() + 1;  // should this poll fail
    if (!reply) {
      failure = reply.error().display();
      weixin_logger()->warn("WeChat poll error error={} consecutive_failures={}", failure, failures);
    } else if (auto read = common::record::read_text<GetUpdatesResponse>(*reply); !read) {
      failure = ChannelError::platform_api(path + " parse failed: " + read.error().message).display();
      weixin_logger()->warn("WeChat poll error error={} consecutive_failures={}", failure, failures);
    } else if ((read->ret && *read->ret != 0) || (read->errcode && *read->errcode != 0)) {
      const std::string ret = read->ret ? std::to_string(*read->ret) : std::string("none");
      const std::string errcode = read->errcode ? std::to_string(*read->errcode) : std::string("none");
      failure = "getupdates API error ret=" + ret + " errcode=" + errcode;
      weixin_logger()->warn("WeChat getupdates API error ret={} errcode={} consecutive_failures={}", ret,
                            errcode, failures);
    } else {
      updates = std::move(*read);
    }
    if (updates) {
      backoff.reset();
      if (in.shared) in.shared->set_working();
      if (updates->get_updates_buf) cursor = *updates->get_updates_buf;
      if (updates->msgs) {
        std::vector<WeixinRawMessage> messages = read_message_batch(*updates->msgs);
        for (auto& message : messages) co_await handle_message(std::move(message), &in);
        std::vector<UnifiedIncomingMessage> taken = std::exchange(in.taken, {});
        bool all_kept = false;
        all_kept = co_await in.incoming_tx.keep_all(std::move(taken));
        if (!all_kept) {
          // The intake stopped before they were kept: the cursor moves no
          // further, and the loop ends with the run.
          weixin_logger()->warn("WeChat poll loop ends with messages not kept");
          break;
        }
      }
      if (in.cursor.save && cursor != kept) {
        bool saved = false;
        saved = co_await keep_cursor(&in, cursor);
        if (saved) kept = cursor;
      }
      continue;
    }
    // The platform may be out for long: the loop polls on at the longest wait.
    // (A poll that never reached it, no connection free, says nothing of it.)
    if (in.shared && (reply || !reply.error().unreached())) in.shared->set_failing(failure);
    const auto wait = backoff.next();
    const bool long_wait = backoff.failures() >= 3;
    bool slept = false;
    slept = co_await common::async::sleep_or_stop(in.clock, wait, in.stop);
    if (!slept) {
      weixin_logger()->debug(long_wait ? "WeChat poll loop shutdown during backoff"
                                       : "WeChat poll loop shutdown during retry");
      break;
    }
  }
  weixin_logger()->debug("WeChat poll loop exited");
}

}  // namespace mirbex::channel::plugins::weixin
