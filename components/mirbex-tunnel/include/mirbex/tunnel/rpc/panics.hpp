#pragma once
// Exceptions escaping remote-call code. Method steps, commit-section bodies
// and after-answer hooks run in "remote-call regions"; the guard around
// each catches what escapes it, answers or logs as its caller says, and logs
// one line "a remote call panicked" naming the file and line where the
// exception was thrown, never its message:
//
//   panics::Region region;
//   try { run_method(); } catch (...) { panics::caught(); answer_internal(); }
//
// The tunnel's own code throws through panics::raise, which records its
// place; an exception from elsewhere is reported at its guard's place.

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>

namespace mirbex::tunnel::rpc::panics {

// The remote-call regions the current thread is inside.
std::uint32_t depth();

// Raises the thread's depth by one (saturating) while it lives.
class Region {
 public:
  Region();
  ~Region();
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
};

// What panics::raise throws: a message and the place it was thrown from.
class Panic : public std::exception {
 public:
  Panic(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::source_location& where() const { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

[[noreturn]] void raise(std::string message, std::source_location where = std::source_location::current());

// Called in a guard's catch block: logs "a remote call panicked" with the
// file and line of the exception being handled (its own for a Panic, the
// guard's otherwise). Outside every region the message goes to the
// previous report instead (panics that are none of the remote calls').
void caught(std::source_location guard = std::source_location::current());

// Installs the process's report for exceptions that escape everything: one
// that escapes inside a region is logged as above before the previous
// handler ends the process. Called once at start-up.
void quiet_remote_panics();

}  // namespace mirbex::tunnel::rpc::panics
