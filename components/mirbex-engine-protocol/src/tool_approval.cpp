/*
 * Decides whether a tool call may run without asking and, where it must ask, carries the answer
 * back to whoever waits for it. A request files a sender and its category text under the call id
 * and hands out the matching receiver; approve() or resolve() later takes that entry out and sends
 * one result through it. The mode, the always-allowed categories and the pending requests each
 * have their own mutex and broken flag, reached through with_part(). No function here holds two of
 * these locks at once, so there is no lock order to keep.
 */
#include "mirbex/engine_protocol/tool_approval.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "mirbex/common/log.hpp"

namespace mirbex::engine_protocol {

namespace {

// The static is built on the first call, and C++ makes that initialization thread-safe, so
// concurrent first callers share one logger.
const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> instance = common::component_logger("mirbex_engine_protocol");
  return instance;
}

// Runs `f` on the part's value under its lock. A part already broken gives
// none; an exception from `f` breaks it and gives none.
template <class T, class F>
auto with_part(std::mutex& mutex, bool& broken, T& value, F&& f) -> std::optional<decltype(f(value))> {
  // The lock covers the flag check, the call and the catch, so no other thread can find a
  // half-changed value with the flag still clear. `f` must not enter the same part again, because
  // std::mutex is not recursive.
  std::lock_guard lock(mutex);
  if (broken) return std::nullopt;
  try {
    return f(value);
  } catch (...) {
    // The throw may have come midway through a change, so the value is no longer relied on; no
    // function here clears the flag.
    broken = true;
    return std::nullopt;
  }
}

}  // namespace

std::string_view to_string(ToolCategory category) {
  switch (category) {
    case ToolCategory::Info:
      return "info";
    case ToolCategory::Edit:
      return "edit";
    case ToolCategory::Exec:
      return "exec";
    case ToolCategory::Mcp:
      return "mcp";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "info";
}

namespace commands {

// The match is exact, without trimming or case folding: "YOLO" and " yolo" both give Default, the
// mode that approves nothing by itself.
SessionMode session_mode_from_text(std::string_view text) {
  if (text == "yolo") return SessionMode::Yolo;
  if (text == "auto_edit") return SessionMode::AutoEdit;
  return SessionMode::Default;
}

std::string_view to_string(SessionMode mode) {
  switch (mode) {
    case SessionMode::Default:
      return "default";
    case SessionMode::AutoEdit:
      return "auto_edit";
    case SessionMode::Yolo:
      return "yolo";
  }
  return "default";
}

}  // namespace commands

// ---- the one-shot channel ----

ApprovalReceiver::ApprovalReceiver(common::async::Oneshot<ToolApprovalResult>::Receiver receiver)
    : receiver_(std::move(receiver)) {}
ApprovalReceiver::ApprovalReceiver(ApprovalReceiver&&) noexcept = default;
ApprovalReceiver& ApprovalReceiver::operator=(ApprovalReceiver&&) noexcept = default;
ApprovalReceiver::~ApprovalReceiver() = default;

void ApprovalReceiver::close() { receiver_.close(); }

std::optional<ToolApprovalResult> ApprovalReceiver::try_receive() { return receiver_.try_recv(); }

boost::asio::awaitable<std::optional<ToolApprovalResult>> ApprovalReceiver::receive() {
  return receiver_.recv();
}

ApprovalSender::ApprovalSender(common::async::Oneshot<ToolApprovalResult>::Sender sender)
    : sender_(std::move(sender)) {}
ApprovalSender::ApprovalSender(ApprovalSender&&) noexcept = default;
ApprovalSender& ApprovalSender::operator=(ApprovalSender&&) noexcept = default;
ApprovalSender::~ApprovalSender() = default;

bool ApprovalSender::send(ToolApprovalResult result) { return sender_.send(std::move(result)); }

bool ApprovalSender::is_closed() const { return sender_.is_closed(); }

// ---- the manager ----

std::string ToolApprovalManager::current_mode() const {
  // A broken mode part reads as "default", the same text a new manager gives.
  auto mode =
      with_part(mode_.mutex, mode_.broken, mode_.value, [](const commands::SessionMode& m) { return m; });
  return std::string(commands::to_string(mode.value_or(commands::SessionMode::Default)));
}

void ToolApprovalManager::set_mode(commands::SessionMode mode) {
  with_part(mode_.mutex, mode_.broken, mode_.value, [&](commands::SessionMode& m) {
    m = mode;
    // with_part() wraps the result in an optional, which cannot hold void, so the lambda has to
    // return something.
    return true;
  });
}

void ToolApprovalManager::add_auto_approve(std::string_view category) {
  with_part(auto_approve_.mutex, auto_approve_.broken, auto_approve_.value, [&](auto& set) {
    set.emplace(category);
    return true;
  });
}

bool ToolApprovalManager::remove_auto_approve(std::string_view category) {
  // Two cases end as false: the lambda's own false when the category is not in the set, and the
  // empty optional of a broken part through value_or().
  return with_part(auto_approve_.mutex, auto_approve_.broken, auto_approve_.value,
                   [&](auto& set) {
                     const auto it = set.find(category);
                     if (it == set.end()) return false;
                     set.erase(it);
                     return true;
                   })
      .value_or(false);
}

std::vector<std::string> ToolApprovalManager::auto_approved_categories() const {
  // A std::set is already in ascending byte order.
  return with_part(auto_approve_.mutex, auto_approve_.broken, auto_approve_.value,
                   [](const auto& set) { return std::vector<std::string>(set.begin(), set.end()); })
      .value_or(std::vector<std::string>{});
}

bool ToolApprovalManager::is_auto_approved(std::string_view category) const {
  // The mode is copied out and its lock released before the set is locked. With AutoEdit, "edit"
  // passes by the mode alone, while "exec" passes only if the set holds it.
  const auto mode =
      with_part(mode_.mutex, mode_.broken, mode_.value, [](const commands::SessionMode& m) { return m; });
  // An empty optional equals no mode, so a broken mode part skips both shortcuts and leaves the
  // decision to the set.
  if (mode == commands::SessionMode::Yolo) return true;
  if (mode == commands::SessionMode::AutoEdit && (category == "info" || category == "edit")) return true;
  return with_part(auto_approve_.mutex, auto_approve_.broken, auto_approve_.value,
                   [&](const auto& set) { return set.contains(category); })
      .value_or(false);
}

std::optional<ApprovalReceiver> ToolApprovalManager::try_request_approval(std::string_view call_id,
                                                                          ToolCategory category) {
  // Separates a refusal from a broken part, as both return nullopt but only the refusal is logged,
  // once the lock is released.
  bool refused = false;
  // A stale entry replaced here is destroyed after the lock is released.
  std::optional<PendingApproval> stale;
  auto receiver = with_part(
      pending_.mutex, pending_.broken, pending_.value, [&](auto& pending) -> std::optional<ApprovalReceiver> {
        const auto it = pending.find(call_id);
        if (it != pending.end()) {
          // An open channel means someone still waits on the earlier request, so that request
          // keeps the id and the new one is turned away.
          if (!it->second.reply.is_closed()) {
            refused = true;
            return std::nullopt;
          }
          stale.emplace(std::move(it->second));
          // emplace() does not overwrite an existing key, so the old entry has to go first;
          // otherwise the new sender would be dropped and its receiver left without an answer.
          pending.erase(it);
        }
        auto [sender, receiver] = common::async::Oneshot<ToolApprovalResult>::make();
        // The category is kept as text because approve() passes it to the always-allowed set,
        // whose spelling is_auto_approved() compares: Exec is stored as "exec".
        pending.emplace(std::string(call_id),
                        PendingApproval{std::string(to_string(category)), ApprovalSender(std::move(sender))});
        return ApprovalReceiver(std::move(receiver));
      });
  if (refused) {
    logger()->warn("approval request refused: one under the same call id is still pending call_id={}",
                   call_id);
  }
  // There are two optional layers: the outer is empty when the part is broken, the inner when the
  // request was refused. The last line unwraps the outer and passes the inner on.
  if (!receiver.has_value()) return std::nullopt;
  return std::move(*receiver);
}

// Finding and removing happen under one lock, so of two threads answering the same id only one
// gets the entry. The caller then sends with the lock already released.
std::optional<PendingApproval> ToolApprovalManager::take_pending(std::string_view call_id) {
  auto entry = with_part(pending_.mutex, pending_.broken, pending_.value,
                         [&](auto& pending) -> std::optional<PendingApproval> {
                           const auto it = pending.find(call_id);
                           if (it == pending.end()) return std::nullopt;
                           // Moved out before the erase, which destroys the element.
                           PendingApproval found = std::move(it->second);
                           pending.erase(it);
                           return found;
                         });
  if (!entry.has_value()) return std::nullopt;
  return std::move(*entry);
}

void ToolApprovalManager::approve(std::string_view call_id, bool always) {
  auto entry = take_pending(call_id);
  // An unknown or already answered id ends here, before `always` counts, since the category is
  // known only from the entry.
  if (!entry.has_value()) return;
  // Done before the send, so a waiter that wakes and checks the category again already finds it
  // allowed. It also takes effect when nobody is left to receive the answer.
  if (always) add_auto_approve(entry->category);
  entry->reply.send(approval::Approved{});
}

void ToolApprovalManager::resolve(std::string_view call_id, ToolApprovalResult result) {
  auto entry = take_pending(call_id);
  if (!entry.has_value()) return;
  entry->reply.send(std::move(result));
}

}  // namespace mirbex::engine_protocol
