#pragma once
// The stand-ins of one test's peers (TLS fronts, scripted servers), taken in
// as they are made, so that a test can wait, once the program that spoke to
// them has ended, until they have taken in all it sent: every connection it
// opened accepted and read to its end or to a request, and every request
// recorded. A call the ended program made a moment before its end may reach
// a stand-in's records after the test has gone on (a busy machine runs the
// stand-in's threads late): without the wait, the next start's first calls
// and the last run's late ones are told apart by luck.
//
//   StandInGroup group;          // opened: what this thread makes now joins
//   make the platform's and the model service's stand-ins
//   group.close();               // what is made later does not join
//   ... the server killed ...
//   if (auto left = group.settle(60s); !left.empty()) ADD_FAILURE() << left;

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace mirbex::http::testing {

// What a stand-in tells of itself: whether all that reached it was taken in
// (`settled`), and a name for a wait that ran out.
class SettlingStandIn {
 public:
  virtual bool settled() const = 0;
  virtual std::string describe() const = 0;

 protected:
  SettlingStandIn();
  ~SettlingStandIn();
  SettlingStandIn(const SettlingStandIn&) = delete;
  SettlingStandIn& operator=(const SettlingStandIn&) = delete;

 private:
  friend class StandInGroup;
  class StandInGroup* group_ = nullptr;
};

class StandInGroup {
 public:
  StandInGroup();
  ~StandInGroup();
  StandInGroup(const StandInGroup&) = delete;
  StandInGroup& operator=(const StandInGroup&) = delete;

  // Stand-ins made on this thread from now on no longer join.
  void close();
  // Waits until each stand-in of the group has settled; empty when they all
  // did within `limit`, else which had not.
  std::string settle(std::chrono::milliseconds limit) const;

 private:
  friend class SettlingStandIn;
  mutable std::mutex mutex_;
  std::vector<const SettlingStandIn*> members_;
  StandInGroup* outer_ = nullptr;  // the group open on this thread before this one
  bool open_ = true;
};

}  // namespace mirbex::http::testing
