#pragma once
// The lines of an event that one thread logs again and again, only its time
// changing (a burst of the same request): each sink formats the event once,
// keeps its line after the time stamp in a LogLineReuse and, for each
// repeat, writes the new time stamp before the kept text, so that the lines
// are the same byte for byte as if each had been formatted anew. The caller
// logs with log_event_at(..., reuse) (log_at.hpp) and says when the next
// event is not the same (its message, fields, level or logger differ).

#include <cstdint>
#include <string>
#include <vector>

namespace mirbex::common {

// Used by one thread at a time.
class LogLineReuse {
 public:
  // The next event is not the one before.
  void next_differs() { ++generation_; }
  // What `sink` kept of the current event, or null when it kept nothing of it.
  const std::string* kept(const void* sink) const {
    for (const auto& slot : slots_) {
      if (slot.sink == sink) return slot.generation == generation_ ? &slot.text : nullptr;
    }
    return nullptr;
  }
  // Where `sink` keeps (emptied first) what it makes of the current event.
  std::string& keep(const void* sink) {
    for (auto& slot : slots_) {
      if (slot.sink != sink) continue;
      slot.generation = generation_;
      slot.text.clear();
      return slot.text;
    }
    slots_.push_back({sink, generation_, {}});
    return slots_.back().text;
  }

 private:
  struct Slot {
    const void* sink;
    std::uint64_t generation;
    std::string text;
  };
  std::uint64_t generation_ = 1;
  std::vector<Slot> slots_;
};

// The reuse of the event this thread is handing to its sinks now (see
// log_event_at), or null.
LogLineReuse* log_line_reuse_now();

// Appends what `format(out)` makes of the event being logged after its
// time stamp to `line`: for a repeat, the text `sink` kept of it.
template <class Format>
void append_reusable(std::string& line, const void* sink, Format&& format) {
  auto* reuse = log_line_reuse_now();
  if (reuse == nullptr) {
    format(line);
    return;
  }
  if (const auto* kept = reuse->kept(sink)) {
    line += *kept;
    return;
  }
  auto& kept = reuse->keep(sink);
  format(kept);
  line += kept;
}

}  // namespace mirbex::common
