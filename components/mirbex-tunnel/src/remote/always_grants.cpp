/*
 * Keeps a bounded list of grants in memory, oldest first, with one record for each pair of session
 * and scope. Readers get copies made under the mutex, while changes are reported through
 * on_change_ after it is released, so the callback can read the list again.
 */
#include "mirbex/tunnel/remote/always_grants.hpp"

#include <algorithm>

#include "log.hpp"

namespace mirbex::tunnel::remote {

void AlwaysGrants::record(AlwaysGrant grant) {
  bool dropped = false;
  {
    std::lock_guard lock(records_mutex_);
    std::erase_if(records_,
                  [&](const AlwaysGrant& g) { return g.session == grant.session && g.scope == grant.scope; });
    // Measured after the erase, so replacing a record in a full list pushes out no other. A new
    // pair in a full list briefly makes it one too long, and then the front goes.
    const bool full = records_.size() >= kMaxAlwaysGrants;
    records_.push_back(std::move(grant));
    if (full) {
      records_.erase(records_.begin());
      dropped = true;
    }
  }
  if (dropped) logger()->debug("the oldest record of an always rule was dropped to keep the records bounded");
  changed();
}

std::vector<AlwaysGrant> AlwaysGrants::of_session(std::string_view session) const {
  std::lock_guard lock(records_mutex_);
  std::vector<AlwaysGrant> out;
  for (const auto& g : records_) {
    if (g.session == session) out.push_back(g);
  }
  return out;
}

std::vector<AlwaysGrant> AlwaysGrants::of_device(const DeviceId& device) const {
  std::lock_guard lock(records_mutex_);
  std::vector<AlwaysGrant> out;
  for (const auto& g : records_) {
    if (g.device == device) out.push_back(g);
  }
  return out;
}

std::vector<AlwaysGrant> AlwaysGrants::all() const {
  std::lock_guard lock(records_mutex_);
  return records_;
}

void AlwaysGrants::forget_grant(const AlwaysGrant& grant) {
  std::size_t removed = 0;
  {
    std::lock_guard lock(records_mutex_);
    // Removes only records equal in full; if none match, no change is reported.
    removed = std::erase(records_, grant);
  }
  if (removed > 0) changed();
}

void AlwaysGrants::changed() const {
  if (on_change_) on_change_();
}

}  // namespace mirbex::tunnel::remote
