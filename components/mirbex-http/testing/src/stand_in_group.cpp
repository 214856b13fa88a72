#include "mirbex/http/testing/stand_in_group.hpp"

#include <algorithm>

#include "mirbex/common/testing/wait.hpp"

namespace mirbex::http::testing {

namespace {
// The group that takes in what this thread makes (null: none).
thread_local StandInGroup* open_group = nullptr;
}  // namespace

SettlingStandIn::SettlingStandIn() : group_(open_group) {
  if (group_ == nullptr) return;
  std::lock_guard hold(group_->mutex_);
  group_->members_.push_back(this);
}

SettlingStandIn::~SettlingStandIn() {
  if (group_ == nullptr) return;
  std::lock_guard hold(group_->mutex_);
  std::erase(group_->members_, this);
}

StandInGroup::StandInGroup() : outer_(open_group) { open_group = this; }

StandInGroup::~StandInGroup() {
  close();
  // A member that outlives its group (made before it in the same scope)
  // leaves it here, so that its own end touches nothing of it.
  std::lock_guard hold(mutex_);
  for (const auto* member : members_) const_cast<SettlingStandIn*>(member)->group_ = nullptr;
}

void StandInGroup::close() {
  if (!open_) return;
  open_ = false;
  if (open_group == this) open_group = outer_;
}

std::string StandInGroup::settle(std::chrono::milliseconds limit) const {
  std::string left;
  const bool settled = common::testing::wait_until(
      [&] {
        left.clear();
        // Held while they are asked: a member ends only after it has left.
        std::lock_guard hold(mutex_);
        for (const auto* member : members_)
          if (!member->settled()) left += (left.empty() ? "" : "; ") + member->describe();
        return left.empty();
      },
      limit);
  return settled ? std::string() : "stand-ins not settled: " + left;
}

}  // namespace mirbex::http::testing
