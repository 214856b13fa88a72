#pragma once
// What a parent engine hands to the sub-agents it starts during one tool
// batch, and the slot through which the tools of that batch find it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/engine_agent/confirm.hpp"

namespace mirbex::engine_protocol {
class ToolApprovalManager;
class ProtocolEmitter;
}  // namespace mirbex::engine_protocol

namespace mirbex::engine_agent {

// The identity of a sub-agent: "sub-{n}-" in front of its approval call ids
// and "[sub-agent {n}] " in front of what it shows; both empty for a
// top-level engine.
struct SubAgentTag {
  std::string call_id_prefix;
  std::string label;
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

struct ParentApproval {
  ConfirmerHandle confirmer;  // the parent's own, not a copy
  std::vector<std::string> granted_tools;
  std::shared_ptr<engine_protocol::ToolApprovalManager> approval_manager;  // may be null
  std::shared_ptr<engine_protocol::ProtocolEmitter> protocol_writer;       // may be null
  std::string msg_id;
  SharedFlag quit_flag;  // new for each batch, initially false
  bool grants_refused = false;
};

// The approval record of the tool batch an engine is running. The engine
// fills it for the length of one batch; the tools that start sub-agents hold
// the same slot and read it while they run inside that batch. Outside a batch
// it is empty.
class ApprovalScope {
 public:
  void enter(ParentApproval record) {
    std::lock_guard lock(mutex_);
    value_ = std::move(record);
  }
  void leave() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }
  // A copy of the record of the batch in progress; none outside a batch.
  std::optional<ParentApproval> current() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<ParentApproval> value_;
};

// Enters the scope for one batch and leaves it on every path out, a dropped
// coroutine included.
class ApprovalScopeGuard {
 public:
  ApprovalScopeGuard(std::shared_ptr<ApprovalScope> scope, ParentApproval record) : scope_(std::move(scope)) {
    if (scope_) scope_->enter(std::move(record));
  }
  ~ApprovalScopeGuard() {
    if (scope_) scope_->leave();
  }
  ApprovalScopeGuard(const ApprovalScopeGuard&) = delete;
  ApprovalScopeGuard& operator=(const ApprovalScopeGuard&) = delete;

 private:
  std::shared_ptr<ApprovalScope> scope_;
};

}  // namespace mirbex::engine_agent
