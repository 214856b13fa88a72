#pragma once
// The always rules that paired phones granted ("allow_always" or
// "deny_always" answers to approvals), with the device that granted each, so
// that the desktop user can see and withdraw them, also after the device was
// removed. Kept in memory only: a restart starts empty.
//
// One record per tunnel service, shared by reference count. A newer grant
// for the same session and category replaces the older one, whoever granted
// it; at most 1024 grants are kept (the oldest goes first).
//
// One mutex around the list. The change callback, given at construction,
// runs after it is released, so it may call back into the record.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/tunnel/proto/ident.hpp"
#include "mirbex/tunnel/remote/model.hpp"

namespace mirbex::tunnel::remote {

inline constexpr std::size_t kMaxAlwaysGrants = 1024;

// One granted rule.
struct AlwaysGrant {
  std::string session;      // the session the rule was granted for
  DeviceId device;          // the device whose decision granted it
  std::int64_t set_at = 0;  // when it was recorded, ms since the Unix epoch
  std::uint64_t grant = 0;  // the application's grant value, handed back when the rule is withdrawn
  bool deny = false;        // "deny_always" (else "allow_always")
  AlwaysScope scope = AlwaysScope::Exec;

  bool operator==(const AlwaysGrant&) const = default;
};

class AlwaysGrants {
 public:
  using OnChange = std::function<void()>;

  // `on_change` (may be empty) hears of every change to the list.
  explicit AlwaysGrants(OnChange on_change = {}) : on_change_(std::move(on_change)) {}

  // Replaces any grant of the same session and scope, appends `grant`
  // (dropping the oldest past 1024), then runs `changed`.
  void record(AlwaysGrant grant);

  // Copies, in the order recorded (oldest first).
  std::vector<AlwaysGrant> of_session(std::string_view session) const;
  std::vector<AlwaysGrant> of_device(const DeviceId& device) const;
  std::vector<AlwaysGrant> all() const;

  // Removes every grant equal to `grant` in all its fields; runs `changed`
  // only when one was removed.
  void forget_grant(const AlwaysGrant& grant);

  // Calls the change callback, if there is one, outside the lock.
  void changed() const;

 private:
  const OnChange on_change_;
  mutable std::mutex records_mutex_;
  std::vector<AlwaysGrant> records_;
};

}  // namespace mirbex::tunnel::remote
