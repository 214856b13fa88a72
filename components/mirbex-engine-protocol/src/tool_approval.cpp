#include "mirbex/engine_protocol/tool_approval.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/log.hpp"

namespace mirbex::engine_protocol {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> instance = common::component_logger("mirbex_engine_protocol");
  return instance;
}

// Runs `f` on the part's value under its lock. A part already broken gives
// none; an exception from `f` breaks it and gives none.
template <class T, class F>
auto with_part(std::mutex& mutex, bool& broken, T& value, F&& f) -> std::optional<decltype(f(value))> {
  std::lock_guard lock(mutex);
  if (broken) return std::nullopt;
  try {
    return f(value);
  } catch (...) {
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
  return "info";
}

namespace commands {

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

namespace detail {
struct ReplyState {
  std::mutex mutex;
  std::optional<ToolApprovalResult> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  common::async::Event ready;  // set once a value arrives or the sender goes
};
}  // namespace detail

ApprovalReceiver::ApprovalReceiver(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
ApprovalReceiver::ApprovalReceiver(ApprovalReceiver&&) noexcept = default;
ApprovalReceiver& ApprovalReceiver::operator=(ApprovalReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
ApprovalReceiver::~ApprovalReceiver() { close(); }

void ApprovalReceiver::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
}

std::optional<ToolApprovalResult> ApprovalReceiver::try_receive() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->value, std::nullopt);
}

boost::asio::awaitable<std::optional<ToolApprovalResult>> ApprovalReceiver::receive() {
  // The state stays alive across the wait even if this receiver is moved.
  const std::shared_ptr<detail::ReplyState> state = state_;
  if (!state) co_return std::nullopt;
  co_await state->ready.wait();
  std::lock_guard lock(state->mutex);
  co_return std::exchange(state->value, std::nullopt);
}

ApprovalSender::ApprovalSender(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
ApprovalSender::ApprovalSender(ApprovalSender&&) noexcept = default;
ApprovalSender& ApprovalSender::operator=(ApprovalSender&& other) noexcept {
  if (this != &other) {
    if (state_) {
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
      }
      state_->ready.set();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}
ApprovalSender::~ApprovalSender() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->ready.set();
}

bool ApprovalSender::send(ToolApprovalResult result) {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->sender_gone) return false;
    state_->value = std::move(result);
    state_->sender_gone = true;
  }
  state_->ready.set();
  state_.reset();
  return true;
}

bool ApprovalSender::is_closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->receiver_gone;
}

// ---- the manager ----

std::string ToolApprovalManager::current_mode() const {
  auto mode =
      with_part(mode_.mutex, mode_.broken, mode_.value, [](const commands::SessionMode& m) { return m; });
  return std::string(commands::to_string(mode.value_or(commands::SessionMode::Default)));
}

void ToolApprovalManager::set_mode(commands::SessionMode mode) {
  with_part(mode_.mutex, mode_.broken, mode_.value, [&](commands::SessionMode& m) {
    m = mode;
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
  const auto mode =
      with_part(mode_.mutex, mode_.broken, mode_.value, [](const commands::SessionMode& m) { return m; });
  if (mode == commands::SessionMode::Yolo) return true;
  if (mode == commands::SessionMode::AutoEdit && (category == "info" || category == "edit")) return true;
  return with_part(auto_approve_.mutex, auto_approve_.broken, auto_approve_.value,
                   [&](const auto& set) { return set.contains(category); })
      .value_or(false);
}

std::optional<ApprovalReceiver> ToolApprovalManager::try_request_approval(std::string_view call_id,
                                                                          ToolCategory category) {
  bool refused = false;
  // A stale entry replaced here is destroyed after the lock is released.
  std::optional<PendingApproval> stale;
  auto receiver = with_part(
      pending_.mutex, pending_.broken, pending_.value, [&](auto& pending) -> std::optional<ApprovalReceiver> {
        const auto it = pending.find(call_id);
        if (it != pending.end()) {
          if (!it->second.reply.is_closed()) {
            refused = true;
            return std::nullopt;
          }
          stale.emplace(std::move(it->second));
          pending.erase(it);
        }
        auto state = std::make_shared<detail::ReplyState>();
        pending.emplace(std::string(call_id),
                        PendingApproval{std::string(to_string(category)), ApprovalSender(state)});
        return ApprovalReceiver(std::move(state));
      });
  if (refused) {
    logger()->warn("approval request refused: one under the same call id is still pending call_id={}",
                   call_id);
  }
  if (!receiver.has_value()) return std::nullopt;
  return std::move(*receiver);
}

std::optional<PendingApproval> ToolApprovalManager::take_pending(std::string_view call_id) {
  auto entry = with_part(pending_.mutex, pending_.broken, pending_.value,
                         [&](auto& pending) -> std::optional<PendingApproval> {
                           const auto it = pending.find(call_id);
                           if (it == pending.end()) return std::nullopt;
                           PendingApproval found = std::move(it->second);
                           pending.erase(it);
                           return found;
                         });
  if (!entry.has_value()) return std::nullopt;
  return std::move(*entry);
}

void ToolApprovalManager::approve(std::string_view call_id, bool always) {
  auto entry = take_pending(call_id);
  if (!entry.has_value()) return;
  if (always) add_auto_approve(entry->category);
  entry->reply.send(approval::Approved{});
}

void ToolApprovalManager::resolve(std::string_view call_id, ToolApprovalResult result) {
  auto entry = take_pending(call_id);
  if (!entry.has_value()) return;
  entry->reply.send(std::move(result));
}

}  // namespace mirbex::engine_protocol
