#include <algorithm>

#include "mirbex/tunnel/remote/streams.hpp"

namespace mirbex::tunnel::remote {

namespace {

std::uint64_t accounted_size(const Json& data) {
  try {
    return serialised_size(data) + streams::kEventOverhead;
  } catch (const std::exception&) {
    return streams::kEventOverhead;
  }
}

}  // namespace

std::uint64_t DeviceStream::oldest() const { return events_.empty() ? next_seq_ : events_.front()->seq; }

std::uint64_t DeviceStream::skip_gaps(std::uint64_t s) const {
  bool moved = true;
  while (moved) {
    moved = false;
    for (const auto& [from, to] : gaps_) {
      if (s >= from && s < to) {
        s = to;
        moved = true;
      }
    }
  }
  return s;
}

bool DeviceStream::keep(std::uint32_t sub, rpc::EventKind kind, Json data,
                        std::optional<std::uint64_t> text_size) {
  auto event = std::make_shared<Numbered>();
  event->size = text_size ? *text_size + streams::kEventOverhead : accounted_size(data);
  event->seq = next_seq_;
  event->data = std::move(data);
  event->sub = sub;
  event->kind = kind;
  bytes_ += event->size;
  events_.push_back(std::move(event));
  next_seq_ += 1;

  bool lost = false;
  while (events_.size() >= 2 && (events_.size() > streams::kReplayEvents || bytes_ > streams::kReplayBytes)) {
    const std::uint64_t seq = events_.front()->seq;
    bytes_ -= events_.front()->size;
    events_.pop_front();
    if (live_from_ != streams::kDetached && seq >= sent_) {
      sent_ = seq + 1;
      if (skip_gaps(seq) == seq) lost = true;
    }
  }
  const std::uint64_t first = oldest();
  std::erase_if(gaps_, [first](const auto& range) { return range.second <= first; });
  return lost;
}

bool DeviceStream::push(std::uint32_t sub, rpc::EventKind kind, Json data,
                        std::optional<std::uint64_t> text_size) {
  const bool lost = keep(sub, kind, std::move(data), text_size);
  const std::uint64_t mark = std::max(sent_, live_from_);
  std::size_t pending = 0;
  std::uint64_t pending_bytes = 0;
  for (auto it = events_.rbegin(); it != events_.rend() && (*it)->seq >= mark; ++it) {
    pending += 1;
    pending_bytes += (*it)->size;
  }
  if (lost || pending > streams::kPendingEvents || pending_bytes > streams::kPendingBytes) {
    overflowed();
    return true;
  }
  return false;
}

void DeviceStream::overflowed() {
  const std::uint64_t from = sent_;
  sent_ = next_seq_;
  if (from < next_seq_ && live_from_ != streams::kDetached) gaps_.emplace_back(from, next_seq_);
  keep(0, rpc::EventKind::TunnelGap, Json::object());
}

std::shared_ptr<const Numbered> DeviceStream::next() const {
  const std::uint64_t s = skip_gaps(std::max(sent_, oldest()));
  if (s >= next_seq_ || events_.empty()) return nullptr;
  return events_[s - events_.front()->seq];
}

void DeviceStream::mark_sent() {
  if (auto event = next()) sent_ = event->seq + 1;
}

void DeviceStream::resume_after(std::uint64_t last_seq) {
  sent_ = last_seq + 1;
  live_from_ = next_seq_;
}

std::string_view gap_reason_word(GapReason reason) {
  switch (reason) {
    case GapReason::NoState:
      return "no_state";
    case GapReason::EpochMismatch:
      return "epoch_mismatch";
    case GapReason::OutOfBuffer:
      return "out_of_buffer";
  }
  return "no_state";
}

}  // namespace mirbex::tunnel::remote
