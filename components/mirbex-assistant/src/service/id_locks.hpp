#pragma once
// One asynchronous lock per assistant id, keyed by the id's folded spelling
// (so that two spellings of one name wait for each other): the writes of
// one assistant that must not interleave (create, update, state change,
// import of an item, delete) take it for their run, so that a delete racing
// an update or a state change can never leave the assistant half there, and
// of two creates of one id only the winner writes its files. Writes of
// different ids never wait for each other.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace mirbex::assistant::detail {

class IdLocks {
 public:
  struct State;

  // Held until the value goes.
  class Guard {
   public:
    Guard() = default;
    Guard(std::shared_ptr<State> state, std::string id) : state_(std::move(state)), id_(std::move(id)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    std::shared_ptr<State> state_;
    std::string id_;
  };

  IdLocks();
  // The lock of the id's folded spelling.
  boost::asio::awaitable<Guard> lock(std::string id);

 private:
  std::shared_ptr<State> state_;
};

// The process's one install lock: package-file installs, market installs,
// updates and uninstalls, and the storing of an accepted catalog hold it.
// Taken after a catalog refresh's own lock and before the catalog check lock.
boost::asio::awaitable<IdLocks::Guard> lock_installs();

}  // namespace mirbex::assistant::detail
