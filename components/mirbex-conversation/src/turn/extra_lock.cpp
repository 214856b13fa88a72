// The process-wide table of per-conversation extra locks. An entry lives as
// long as a guard or a waiter holds it; expired entries are swept when the
// table has grown to twice its size after the last sweep.

#include "mirbex/conversation/turn/extra_lock.hpp"

#include <map>
#include <mutex>

namespace mirbex::conversation {
namespace {

struct Table {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<ExtraRewriteGuard::Entry>, std::less<>> entries;
  std::size_t sweep_at = 64;
};

Table& table() {
  static Table instance;
  return instance;
}

std::shared_ptr<ExtraRewriteGuard::Entry> entry_for(const std::string& conversation_id) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto& slot = t.entries[conversation_id];
  auto entry = slot.lock();
  if (!entry) {
    entry = std::make_shared<ExtraRewriteGuard::Entry>();
    slot = entry;
  }
  if (t.entries.size() >= t.sweep_at) {
    std::erase_if(t.entries, [](const auto& item) { return item.second.expired(); });
    t.sweep_at = std::max<std::size_t>(64, t.entries.size() * 2);
  }
  return entry;
}

}  // namespace

boost::asio::awaitable<ExtraRewriteGuard> lock_conversation_extra(std::string conversation_id) {
  auto entry = entry_for(conversation_id);
  auto guard = co_await entry->mutex.lock();
  co_return ExtraRewriteGuard(std::move(entry), std::move(guard));
}

}  // namespace mirbex::conversation
