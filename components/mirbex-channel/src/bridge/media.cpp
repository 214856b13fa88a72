/*
 * Takes file-send blocks out of a text, checks file paths against a workspace and holds sends in
 * queues until they are drained. Parsing splits a text into what stays visible and a list of
 * sends, and a send turns into an outgoing message by giving up its fields. Parsing does not look
 * at the file system, so a parsed path is unchecked until confined_send_path has accepted it. The
 * queues are the one shared state: every access takes the store's mutex.
 */
#include "mirbex/channel/bridge/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::channel::bridge {

// The JSON body of one send block.
struct SendBlock {
  std::string type;
  std::string path;
  std::optional<std::string> fileName;  // NOLINT(readability-identifier-naming): the key's name
  std::optional<std::string> caption;
};
MIRBEX_RECORD_DECL(SendBlock);
MIRBEX_RECORD(SendBlock, field("type", &Self::type).required(), field("path", &Self::path).required(),
              field("fileName", &Self::fileName).default_none(),
              field("caption", &Self::caption).default_none());

// Callable on an rvalue only, since path, name and caption are moved out and the send is spent.
// The caption becomes the message's text.
UnifiedOutgoingMessage MediaSend::into_outgoing_message() && {
  UnifiedOutgoingMessage message;
  message.text = std::move(caption);
  message.file_name = std::move(file_name);
  if (is_image) {
    message.message_type = OutgoingMessageType::Image;
    message.image_path = std::move(path);
  } else {
    message.message_type = OutgoingMessageType::File;
    message.file_path = std::move(path);
  }
  return message;
}

// Works through the text marker by marker: "a", a block, then "b" gives the text "ab" and one
// send, in the order of the blocks.
ParsedSends parse_channel_sends(std::string_view text) {
  ParsedSends out;
  std::string visible;
  std::string_view rest = text;
  for (;;) {
    const std::size_t start = rest.find(kSendStartMarker);
    if (start == std::string_view::npos) {
      visible.append(rest);
      break;
    }
    visible.append(rest.substr(0, start));
    const std::size_t body_from = start + kSendStartMarker.size();
    const std::size_t end = rest.find(kSendEndMarker, body_from);
    if (end == std::string_view::npos) {
      // A start marker without an end marker is no block, so it stays visible with all that
      // follows it.
      visible.append(rest.substr(start));
      break;
    }
    const std::string_view body = common::trim_white_space(rest.substr(body_from, end - body_from));
    auto block = common::record::read_text<SendBlock>(body);
    // A body that does not read as a send block yields no send, yet it is still cut from the
    // visible text.
    if (block) {
      MediaSend send;
      // Case does not matter here, and any type other than "image" is sent as a file.
      send.is_image = common::text::ascii_lower(block->type) == "image";
      send.path = std::move(block->path);
      send.file_name = std::move(block->fileName);
      send.caption = std::move(block->caption);
      out.sends.push_back(std::move(send));
    }
    rest = rest.substr(end + kSendEndMarker.size());
  }
  out.text = std::string(common::trim_white_space(visible));
  return out;
}

std::optional<std::string> confined_send_path(std::string_view path, std::string_view workspace) {
  namespace fs = std::filesystem;
  // A path with a NUL inside would be cut short at that byte by the C calls below, so another file
  // than the one named would be tested.
  if (path.empty() || workspace.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(workspace), ec);
  if (ec) return std::nullopt;
  fs::path wanted(path);
  if (wanted.is_relative()) wanted = root / wanted;
  // Resolving symbolic links and ".." before the comparison means that a link inside the workspace
  // is judged by its target. A path that does not exist fails here.
  const fs::path resolved = fs::canonical(wanted, ec);
  if (ec) return std::nullopt;
  // Below the root, never the workspace itself.
  if (!common::lies_strictly_under(resolved, root)) return std::nullopt;
  struct stat st {};
  // Directories, sockets and devices are refused; only a regular file can be sent.
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return resolved.string();
}

std::string PendingMediaStore::key(std::string_view plugin_id, std::string_view chat_id) {
  std::string k(plugin_id);
  k.push_back(':');
  k.append(chat_id);
  return k;
}

bool PendingMediaStore::has(const std::string& key) const {
  std::lock_guard hold(mutex_);
  auto it = queues_.find(key);
  return it != queues_.end() && !it->second.empty();
}

std::size_t PendingMediaStore::len(const std::string& key) const {
  std::lock_guard hold(mutex_);
  auto it = queues_.find(key);
  return it == queues_.end() ? 0 : it->second.size();
}

void PendingMediaStore::set(const std::string& key, std::vector<MediaSend> items) {
  std::lock_guard hold(mutex_);
  // An empty list removes the key, so the map keeps no empty queue.
  if (items.empty()) {
    queues_.erase(key);
    return;
  }
  queues_[key] =
      std::deque<MediaSend>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

std::vector<MediaSend> PendingMediaStore::drain(const std::string& key, std::size_t max) {
  std::vector<MediaSend> out;
  std::lock_guard hold(mutex_);
  auto it = queues_.find(key);
  if (it == queues_.end()) return out;
  while (out.size() < max && !it->second.empty()) {
    out.push_back(std::move(it->second.front()));
    it->second.pop_front();
  }
  if (it->second.empty()) queues_.erase(it);
  return out;
}

void PendingMediaStore::requeue_front(const std::string& key, std::vector<MediaSend> items) {
  if (items.empty()) return;
  std::lock_guard hold(mutex_);
  auto& queue = queues_[key];
  // Pushed in reverse to keep the order: a, b put back before c gives a, b, c.
  for (auto it = items.rbegin(); it != items.rend(); ++it) queue.push_front(std::move(*it));
}

}  // namespace mirbex::channel::bridge
