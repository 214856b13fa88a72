#pragma once
// Per-task tool confirmation state: the tool names that run without asking
// and the approve-all switch. One confirmer serves a top-level engine and
// all its sub-agents, behind one mutex (`LockedConfirmer`), so an "always"
// answer given to any of them holds for the whole family.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::engine_agent {

enum class ConfirmAnswer : std::uint8_t { Allow = 0, Deny = 1, Quit = 2 };

// Where the confirmation prompt is shown and its answer read: the process's
// standard error and standard input unless a test puts its own in place.
class ConfirmTerminal {
 public:
  virtual ~ConfirmTerminal() = default;
  // Writes and flushes the prompt; false when that failed.
  virtual bool write_prompt(std::string_view text) = 0;
  // One line with its line end, if any; none at the end of input or when
  // reading failed.
  virtual std::optional<std::string> read_line() = 0;
};

// Standard error and standard input; the reading holds the standard-input
// lock, so two prompts never share a line.
std::shared_ptr<ConfirmTerminal> process_terminal();

class ToolConfirmer {
 public:
  ToolConfirmer(bool auto_approve, std::vector<std::string> names)
      : allowed_(names.begin(), names.end()), auto_approve_(auto_approve) {}

  bool auto_approve() const { return auto_approve_; }
  bool is_allowed(std::string_view name) const { return allowed_.find(name) != allowed_.end(); }
  // Adds a name that runs without asking from now on.
  void allow(std::string name) { allowed_.insert(std::move(name)); }
  const std::set<std::string, std::less<>>& allowed() const { return allowed_; }

  // Asks the person at the terminal whether the call may run; an "always"
  // answer adds the tool to the allowed names. Callers hold the lock.
  // A prompt that cannot be written counts as a denial.
  ConfirmAnswer check_labeled(std::string_view label, std::string_view tool, std::string_view input_preview);

  // Puts another terminal in place of the process's (tests).
  void set_terminal(std::shared_ptr<ConfirmTerminal> terminal) { terminal_ = std::move(terminal); }

 private:
  std::set<std::string, std::less<>> allowed_;
  bool auto_approve_;
  std::shared_ptr<ConfirmTerminal> terminal_;  // null: the process's
};

// The confirmer with the mutex that guards it, shared by handle.
struct LockedConfirmer {
  explicit LockedConfirmer(ToolConfirmer initial) : confirmer(std::move(initial)) {}
  std::mutex mutex;
  ToolConfirmer confirmer;
};
using ConfirmerHandle = std::shared_ptr<LockedConfirmer>;

}  // namespace mirbex::engine_agent
