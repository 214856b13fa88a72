/*
 * Connects one Weixin bot account to the channel framework. A successful check builds the API
 * client and picks the account's state; loop and send_message then work with that client until
 * release drops it. Replies carry a context token, looked up by chat and then by the message they
 * answer. Media take a longer way through send_media_file: the file is opened, hashed and
 * announced, then encrypted and uploaded, and last a message refers to the upload. The descriptor
 * opened at the start serves all of these steps, so they read the same file even if its path is
 * replaced meanwhile.
 */
#include "plugins/weixin/plugin.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mirbex/common/async/periodic.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/url_log.hpp"
#include "plugins/weixin/cdn.hpp"

namespace asio = boost::asio;

namespace mirbex::channel::plugins::weixin {

namespace {

constexpr auto kStopLimit = std::chrono::seconds(5);
// Files are hashed and encrypted in pieces of 1 MiB, which bounds the plaintext in memory whatever
// the file's size.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

}  // namespace

WeixinPlugin::WeixinPlugin(WeixinSettings settings)
    : ConnectedPlugin({.tasks_name = "weixin",
                       .loop_name = "weixin-poll",
                       .display_name = "WeChat",
                       .logger = &weixin_logger,
                       .not_initialized = ChannelError::platform_api("Plugin not initialized"),
                       .stop_limit = kStopLimit}),
      settings_(std::move(settings)) {}

// Every refusal returns before a member is changed, so a failed check leaves the earlier client,
// bot info and tokens in place.
asio::awaitable<CheckResult> WeixinPlugin::check(PluginConfig config) {
  CheckResult out;
  const auto& creds = config.credentials;
  if (!creds.bot_token || creds.bot_token->empty()) {
    out = std::unexpected(
        CheckRefusal{ChannelError::invalid_config("Missing WeChat bot_token"), "Missing WeChat bot_token"});
    co_return out;
  }
  if (!creds.account_id || creds.account_id->empty()) {
    out = std::unexpected(
        CheckRefusal{ChannelError::invalid_config("Missing WeChat account_id"), "Missing WeChat account_id"});
    co_return out;
  }
  std::string base = settings_.api_base;
  // Without a baseUrl the default is used silently. One that is not a string or not https does not
  // fail the check: it is logged and the default stays.
  if (auto it = creds.extra.find("baseUrl"); it != creds.extra.end()) {
    // The bot token goes only to an https host.
    if (it->second.is_string() && is_https_url(it->second.get<std::string>())) {
      base = it->second.get<std::string>();
    } else {
      weixin_logger()->warn("WeChat baseUrl is not an https URL, using the default base_url={}",
                            common::url_for_log(settings_.api_base));
    }
  }
  if (!settings_.http) {
    const std::string text = "HTTP client init failed: no HTTP client";
    out = std::unexpected(CheckRefusal{ChannelError::connection_failed(text), text});
    co_return out;
  }
  // (A loop of an earlier initialisation keeps its own client until it ends.)
  api_ = std::make_shared<const WeixinApi>(settings_.http, base, *creds.bot_token, settings_.connection_wait);
  bot_info_ = BotInfo{.bot_id = *creds.account_id,
                      .bot_name = "WeChat Bot (" + *creds.account_id + ")",
                      .bot_username = std::nullopt};
  // A new token is asked afresh.
  {
    // Refusal, account and tokens change under one lock, so a reader that takes it cannot see the
    // new account with the old tokens.
    std::lock_guard hold(refusal_mutex_);
    // A new object, not a reset of the old one: whoever still holds the earlier pointer keeps the
    // earlier token's record.
    refusal_ = std::make_shared<TokenRefusal>();
    account_ = *creds.account_id;
    // The tokens its users gave this account, in this instance or before.
    if (settings_.contexts) tokens_ = settings_.contexts->of(account_);
  }
  weixin_logger()->info("WeChat bot initialized account_id={}", *creds.account_id);
  co_return out;
}

asio::awaitable<void> WeixinPlugin::loop(PluginCallbacks callbacks,
                                         std::shared_ptr<common::async::Event> stop) {
  // The inputs are gathered when loop is called, so check must have set api_ before. The poll gets
  // its own reference to the client, and a later check or release does not take it away.
  return poll_loop(PollInputs{.api = api_,
                              .incoming_tx = std::move(callbacks.message_tx),
                              .stop = std::move(stop),
                              .tokens = tokens(),
                              .media = MediaSettings{.cdn_base = settings_.cdn_base,
                                                     .dir = settings_.media_dir,
                                                     .limit = settings_.inbound_media_limit,
                                                     .user_authorized = settings_.user_authorized},
                              .clock = settings_.clock,
                              .jitter = settings_.jitter,
                              .shared = shared(),
                              .refusal = refusal(),
                              .connection_lost = std::move(callbacks.connection_lost),
                              .cursor = std::move(callbacks.cursor),
                              .account = account().value_or(std::string())});
}

// Adds an hourly sweep of the media directory beside the poll; without a configured directory
// there is nothing to sweep.
std::vector<CompanionLoop> WeixinPlugin::companions(const std::shared_ptr<common::async::Event>& stop) {
  std::vector<CompanionLoop> out;
  if (settings_.media_dir.empty()) return out;
  // The directory is captured by value, so the sweep does not depend on the plugin object. It is
  // tested in each round because it may not exist yet.
  std::function<void()> sweep = [dir = settings_.media_dir] {
    if (std::filesystem::is_directory(dir)) sweep_media_dir(dir, kMediaRetention);
  };
  out.push_back({common::async::run_periodic(std::chrono::hours(1), std::move(sweep), stop),
                 "weixin-media-sweep", kStopLimit});
  return out;
}

// From here on new sends are refused as not initialized. Sends already running hold their own
// reference to the client and can finish.
void WeixinPlugin::release() {
  api_.reset();
  // Tokens kept for the account outlive the instance.
  if (!settings_.contexts) tokens()->clear();
}

asio::awaitable<ChannelResult<std::string>> WeixinPlugin::send_message(std::string chat_id,
                                                                       UnifiedOutgoingMessage message) {
  // A local copy keeps the client alive across the suspensions below, even if release or a new
  // check replaces the member.
  auto api = api_;
  if (!api) co_return std::unexpected(ChannelError::platform_api("Plugin not initialized"));
  // The sender's latest context; without one (nothing came since the
  // start), the one of the message the reply answers (stored with it, else
  // remembered of it).
  const auto tokens = this->tokens();
  std::optional<std::string> token = tokens->get(chat_id);
  if (!token && message.reply_context && !message.reply_context->empty()) token = message.reply_context;
  if (!token && message.reply_to) token = tokens->get_for_message(*message.reply_to);
  // An image wins when both paths are set. The pointer is dereferenced only inside the branch that
  // knows one of them is.
  const std::optional<std::string>* media_path =
      message.image_path ? &message.image_path : &message.file_path;
  if (message.image_path || message.file_path) {
    // The text goes ahead as a message of its own. If it fails the media is not sent; if the media
    // fails afterwards, the text has already gone out and the caller still gets an error.
    if (message.text && !message.text->empty()) {
      ChannelResult<void> sent;
      sent = co_await api->send_message(chat_id, *message.text, token);
      if (!sent) co_return std::unexpected(sent.error());
    }
    ChannelResult<void> sent;
    sent = co_await send_media_file(api, settings_.cdn_base, chat_id, **media_path,
                                    message.image_path.has_value(), message.file_name, token,
                                    settings_.send_file_limit);
    if (!sent) co_return std::unexpected(sent.error());
    // Success is reported with an empty string, as the send calls give no message id.
    co_return std::string();
  }
  ChannelResult<void> sent;
  sent = co_await api->send_message(chat_id, message.text.value_or(""), token);
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::string();
}

// Sends the new content as a further message. The id of the earlier one is ignored, and that
// message stays as it was.
asio::awaitable<ChannelResult<void>> WeixinPlugin::edit_message(std::string chat_id, std::string,
                                                                UnifiedOutgoingMessage message) {
  ChannelResult<std::string> sent = std::unexpected(ChannelError::platform_api(""));
  sent = co_await send_message(std::move(chat_id), std::move(message));
  if (!sent) co_return std::unexpected(sent.error());
  co_return ChannelResult<void>{};
}

namespace {

// Opens a regular file reached without any link on its way.
ChannelResult<common::UniqueFd> open_plain_file(const std::string& path) {
  const std::filesystem::path p(path);
  std::filesystem::path walked;
  // Looks at each step of the path in turn: for "/a/b/c.png" these are "/a", "/a/b" and
  // "/a/b/c.png". The root and the empty part after a trailing slash are passed over.
  for (const auto& part : p) {
    walked /= part;
    if (part == "/" || part.empty()) continue;
    struct stat st {};
    // lstat describes a link itself, where stat would follow it and hide it from the test below.
    if (::lstat(walked.c_str(), &st) != 0) {
      return std::unexpected(ChannelError::send_failed("read media file " + path + ": " +
                                                       std::system_category().message(errno)));
    }
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(
          ChannelError::send_failed("read media file " + path + ": a symbolic link is on its path"));
    }
  }
  auto fd = common::open_private_file(p, O_RDONLY);
  if (!fd)
    return std::unexpected(ChannelError::send_failed("read media file " + path + ": " + fd.error().reason()));
  return std::move(*fd);
}

// The ciphertext of the whole file, read piece by piece from its start.
ChannelResult<std::string> encrypt_file(int fd, std::uint64_t size, const std::string& key,
                                        const std::string& path) {
  EcbCipher cipher(true, key);
  std::string out;
  // The exact size of the result, so the string does not grow and copy itself on the way. A size
  // of 100 gives 112, and 16 gives 32 because padding is always added.
  out.reserve(static_cast<std::size_t>((size / 16 + 1) * 16));
  std::string piece(kReadPiece, '\0');
  std::uint64_t offset = 0;
  for (;;) {
    // pread with an offset of its own leaves the descriptor's position alone, so each attempt
    // starts at the file's beginning.
    const auto n = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ChannelError::send_failed("read media file " + path + ": " +
                                                       std::system_category().message(errno)));
    }
    if (n == 0) break;
    offset += static_cast<std::uint64_t>(n);
    out += cipher.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  }
  // The upload was announced with the size taken earlier; a file that has grown or shrunk since
  // would no longer match it.
  if (offset != size)
    return std::unexpected(ChannelError::send_failed("read media file " + path + ": it changed"));
  out += *cipher.finish();
  return out;
}

}  // namespace

// Sends one file as an image or file message. Each step needs the one before: size and hash go
// into the request for the upload address, that address is needed for the upload, and the upload's
// answer goes into the message. The first failure ends it, so no message refers to an upload that
// did not succeed.
asio::awaitable<ChannelResult<void>> send_media_file(std::shared_ptr<const WeixinApi> api,
                                                     std::string cdn_base, std::string to_user_id,
                                                     std::string path, bool image,
                                                     std::optional<std::string> file_name,
                                                     std::optional<std::string> context_token,
                                                     std::uint64_t limit) {
  auto opened = open_plain_file(path);
  if (!opened) co_return std::unexpected(opened.error());
  // Shared because the hash and the body maker each keep a reference; the file closes when the
  // last of them is gone.
  auto fd = std::make_shared<common::UniqueFd>(std::move(*opened));
  struct stat st {};
  // Measures the open file and not the path, so the size belongs to what is read later.
  if (::fstat(fd->get(), &st) != 0) {
    co_return std::unexpected(
        ChannelError::send_failed("read media file " + path + ": " + std::system_category().message(errno)));
  }
  const auto rawsize = static_cast<std::uint64_t>(st.st_size);
  // Tested before any content is read; a file of exactly `limit` bytes still passes.
  if (rawsize > limit) {
    co_return std::unexpected(ChannelError::send_failed("media file too large: " + std::to_string(rawsize) +
                                                        " bytes (max " + std::to_string(limit) + ")"));
  }
  // The hash is taken in pieces on the blocking pool: the file is not held.
  auto hash = [fd, &path]() -> ChannelResult<std::string> {
    Md5 md5;
    std::string piece(kReadPiece, '\0');
    std::uint64_t offset = 0;
    for (;;) {
      const auto n = ::pread(fd->get(), piece.data(), piece.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return std::unexpected(ChannelError::send_failed("read media file " + path + ": " +
                                                         std::system_category().message(errno)));
      }
      if (n == 0) break;
      offset += static_cast<std::uint64_t>(n);
      md5.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    return md5.hex();
  };
  ChannelResult<std::string> md5 = std::unexpected(ChannelError::send_failed(""));
  // The hash refers to `path` in this coroutine's frame, which stays in place while it is
  // suspended here.
  md5 = co_await common::async::run_blocking(hash);
  if (!md5) co_return std::unexpected(md5.error());

  // The ciphertext's size, computed ahead because the request announces it before anything is
  // encrypted. It has to agree with what encrypt_file produces.
  const std::uint64_t filesize = (rawsize / 16 + 1) * 16;
  const std::string filekey = hex_lower(random_bytes(16));
  // A fresh key for each file. The upload request carries it as hex digits, the cipher uses the
  // raw bytes.
  const std::string aes_key = random_bytes(16);
  const std::string aeskey_hex = hex_lower(aes_key);
  GetUploadUrlRequest request;
  request.filekey = filekey;
  // The upload request and the message item number the kinds differently: an image is 1 here and 2
  // below, a file is 3 here and 4 below.
  request.media_type = image ? 1 : 3;
  request.to_user_id = to_user_id;
  request.rawsize = rawsize;
  request.rawfilemd5 = *md5;
  request.filesize = filesize;
  request.aeskey = aeskey_hex;
  ChannelResult<std::string> upload_param = std::unexpected(ChannelError::send_failed(""));
  upload_param = co_await api->get_upload_url(std::move(request));
  if (!upload_param) co_return std::unexpected(upload_param.error());

  // Each attempt encrypts the file again from disk: the request takes its
  // body whole, so keeping one copy for a retry would hold two.
  BodyMaker body = [fd, rawsize, aes_key, path] { return encrypt_file(fd->get(), rawsize, aes_key, path); };
  ChannelResult<std::string> uploaded = std::unexpected(ChannelError::send_failed(""));
  uploaded = co_await upload_buffer_to_cdn(api->client(), std::move(cdn_base), *upload_param, filekey,
                                           std::move(body));
  if (!uploaded) co_return std::unexpected(uploaded.error());

  SendCdnMedia media{.encrypt_query_param = std::move(*uploaded),
                     .aes_key = common::base64::encode(aeskey_hex),
                     .encrypt_type = 1};
  SendMessageItem item;
  if (image) {
    item.type = 2;
    // An image states the size of its ciphertext, while a file item below states the plaintext's
    // size as decimal text.
    item.image_item = SendImageItem{.media = std::move(media), .mid_size = filesize};
  } else {
    std::string name;
    if (file_name) {
      name = *file_name;
    } else {
      // The path's last part serves as the name. File names on disk may hold any bytes but JSON
      // text must be UTF-8, so an unusable one becomes "file.bin".
      name = std::filesystem::path(path).filename().string();
      if (name.empty() || !common::text::is_valid_utf8(name)) name = "file.bin";
    }
    item.type = 4;
    item.file_item =
        SendFileItem{.media = std::move(media), .file_name = std::move(name), .len = std::to_string(rawsize)};
  }
  ChannelResult<void> sent;
  sent = co_await api->send_item(std::move(to_user_id), std::move(item), std::move(context_token));
  co_return sent;
}

}  // namespace mirbex::channel::plugins::weixin
