#pragma once
// The approval policy of one built-in engine agent and the tool calls waiting
// for the user's answer.
//
// For one tool call: `is_auto_approved(category)`; when false,
// `try_request_approval(call_id, category)` and wait on the receiver while
// another task answers with `approve` or `resolve` under the same call id.
// The mode, the "always" set and the pending requests have a lock each; no
// operation holds two, and none is held while anyone waits.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirbex/common/async/channel.hpp"

namespace mirbex::engine_protocol {

// The kind of effect of a tool call; its text form is what the "always" set
// holds and compares.
enum class ToolCategory : std::uint8_t { Info, Edit, Exec, Mcp };
std::string_view to_string(ToolCategory category);  // "info", "edit", "exec", "mcp"

namespace commands {

enum class SessionMode : std::uint8_t { Default, AutoEdit, Yolo };

// Exactly "yolo" and "auto_edit" name those modes; any other text is "default".
SessionMode session_mode_from_text(std::string_view text);
std::string_view to_string(SessionMode mode);  // "default", "auto_edit", "yolo"

}  // namespace commands

namespace approval {
struct Approved {
  bool operator==(const Approved&) const = default;
};
struct Denied {
  std::string reason;
  bool operator==(const Denied&) const = default;
};
}  // namespace approval

using ToolApprovalResult = std::variant<approval::Approved, approval::Denied>;

// The receiving end of one call's one-shot answer channel. Dropping it (or
// closing it) tells the manager that nobody waits any more.
class ApprovalReceiver {
 public:
  explicit ApprovalReceiver(common::async::Oneshot<ToolApprovalResult>::Receiver receiver);
  ApprovalReceiver(ApprovalReceiver&&) noexcept;
  ApprovalReceiver& operator=(ApprovalReceiver&&) noexcept;
  ~ApprovalReceiver();

  // The answer, or none when the sending end went away without one. A
  // cancelled wait ends with boost::asio::error::operation_aborted.
  boost::asio::awaitable<std::optional<ToolApprovalResult>> receive();
  // The answer if one is there already (none otherwise; does not wait).
  std::optional<ToolApprovalResult> try_receive();
  void close();

 private:
  common::async::Oneshot<ToolApprovalResult>::Receiver receiver_;
};

// The sending end; dropping it without a value closes the channel.
class ApprovalSender {
 public:
  explicit ApprovalSender(common::async::Oneshot<ToolApprovalResult>::Sender sender);
  ApprovalSender(ApprovalSender&&) noexcept;
  ApprovalSender& operator=(ApprovalSender&&) noexcept;
  ~ApprovalSender();

  // False (the value dropped) when the receiver has gone.
  bool send(ToolApprovalResult result);
  bool is_closed() const;

 private:
  common::async::Oneshot<ToolApprovalResult>::Sender sender_;
};

struct PendingApproval {
  std::string category;  // text form of the call's ToolCategory
  ApprovalSender reply;
};

class ToolApprovalManager {
 public:
  ToolApprovalManager() = default;
  ToolApprovalManager(const ToolApprovalManager&) = delete;
  ToolApprovalManager& operator=(const ToolApprovalManager&) = delete;

  // "default", "auto_edit" or "yolo".
  std::string current_mode() const;
  void set_mode(commands::SessionMode mode);

  void add_auto_approve(std::string_view category);
  // True when the text was in the set.
  bool remove_auto_approve(std::string_view category);
  // The set, ascending by bytes.
  std::vector<std::string> auto_approved_categories() const;

  // "yolo" approves every text; "auto_edit" approves "info" and "edit";
  // otherwise the text must be in the "always" set (exact match).
  bool is_auto_approved(std::string_view category) const;

  // Registers a pending request and gives its receiver; none while another
  // request under the same call id still has a live waiter.
  std::optional<ApprovalReceiver> try_request_approval(std::string_view call_id, ToolCategory category);

  // Answers "approved"; with `always` the request's category is allowed from
  // now on. An unknown call id changes nothing.
  void approve(std::string_view call_id, bool always);
  // Answers with `result`; an unknown call id drops it.
  void resolve(std::string_view call_id, ToolApprovalResult result);

 private:
  // One part of the state behind its own lock. A part whose update failed
  // midway is broken for good, and every later access falls back.
  // Removes and gives the pending request of `call_id`, if any.
  std::optional<PendingApproval> take_pending(std::string_view call_id);

  template <class T>
  struct Guarded {
    mutable std::mutex mutex;
    mutable bool broken = false;
    T value{};
  };

  Guarded<commands::SessionMode> mode_;
  Guarded<std::set<std::string, std::less<>>> auto_approve_;
  Guarded<std::map<std::string, PendingApproval, std::less<>>> pending_;
};

}  // namespace mirbex::engine_protocol
