// The lanes of the frames the plugin queued (connection_parts.hpp).

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "mirbex/common/json.hpp"
#include "plugins/wecom/connection_parts.hpp"

namespace mirbex::channel::plugins::wecom {

namespace {

// What the frame `text` is.
Written written_of(std::string text) {
  Written out;
  auto frame = common::json::parse(text);
  if (!frame || !frame->is_object()) return out;
  const Json& f = *frame;
  if (auto headers = f.find("headers"); headers != f.end() && headers->is_object()) {
    if (auto id = headers->find("req_id"); id != headers->end() && id->is_string())
      out.req_id = id->get<std::string>();
  }
  const auto cmd = f.find("cmd");
  const std::string command = cmd != f.end() && cmd->is_string() ? cmd->get<std::string>() : std::string();
  bool last = command == "aibot_send_msg";
  if (command == "aibot_respond_msg") {
    const auto body = f.find("body");
    if (body != f.end() && body->is_object()) {
      const auto stream = body->find("stream");
      if (stream != body->end() && stream->is_object()) {
        const auto finish = stream->find("finish");
        last = finish != stream->end() && finish->is_boolean() && finish->get<bool>();
        out.closes = last;
        if (const auto id = stream->find("id"); id != stream->end() && id->is_string())
          out.stream_id = id->get<std::string>();
      }
    }
  }
  out.last = last;
  out.text = std::move(text);
  return out;
}

// The sender of the lane's frame on the wire, when it is a reply's last, is
// told how it ended.
void settle_last(const Resends& resends, const Lane& lane, LastFrames::End end) {
  if (lane.on_wire && lane.on_wire->last && resends.last_frames)
    resends.last_frames->settle(lane.on_wire->text, end);
}

// Its sender goes on while the lane's last frame on the wire is written
// again.
void pend_last(const Resends& resends, const Lane& lane) {
  if (lane.on_wire && lane.on_wire->last && resends.last_frames)
    resends.last_frames->pend(lane.on_wire->text);
}

// The stream of `frame` is over: nothing of it is written any more, and
// the frames of it still waiting in the lane go (a closing one's sender
// hears it taken).
void close_stream(Resends* resends, Lane& lane, const Written& frame) {
  if (frame.stream_id.empty()) return;
  const auto now = resends->clock->now();
  auto& order = resends->closed_order;
  while (!order.empty() && now - order.front().first > kClosedStreamsKept) {
    resends->closed.erase(order.front().second);
    order.pop_front();
  }
  if (resends->closed.insert(frame.stream_id).second) order.emplace_back(now, frame.stream_id);
  std::erase_if(lane.waiting, [&](const Written& w) {
    if (w.stream_id != frame.stream_id) return false;
    if (w.last && resends->last_frames) resends->last_frames->settle(w.text, LastFrames::End::Taken);
    return true;
  });
}

}  // namespace

void release(Lane& lane, const Resends& resends) {
  for (; lane.unanswered > 0; --lane.unanswered)
    lane.owed.push_back(Owed{.text = lane.on_wire ? lane.on_wire->text : std::string(),
                             .code = std::nullopt,
                             .written_at = lane.answer_by - kAnswerWait});
  lane.on_wire.reset();
  lane.due.reset();
  lane.late = false;
  lane.retry = DeliveryRetry(resends.retry_random);
}

void carry_over(Resends* resends) {
  resends->doubled = false;
  resends->subscribe_id.clear();
  for (auto& [req_id, lane] : resends->lanes) {
    // The answers the connection gone owed will never come: they are not
    // awaited, and nothing that comes here is taken for them.
    lane.owed.clear();
    const bool unanswered = lane.unanswered > 0;
    lane.unanswered = 0;
    std::optional<Written> again;
    if (lane.on_wire && lane.on_wire->last) {
      // Not taken there (refused for now, or its answer went with the
      // connection): written again, first, on this one.
      again = std::move(*lane.on_wire);
    }
    release(lane, *resends);
    lane.dropped_unanswered = again && unanswered;
    if (again) lane.waiting.push_front(std::move(*again));
  }
}

namespace {

bool late_answer(const Owed& owed) { return !owed.code.has_value(); }

// Whether the answer of another frame of the lane, still owed on this
// connection, holds `frame` (it closes its stream): the close goes once
// every earlier write of its id is answered, however late, so that the
// first answer after it is its own.
bool held_by_owed(const Lane& lane, const Written& frame) {
  if (!frame.closes) return false;
  return std::ranges::any_of(
      lane.owed, [&frame](const Owed& owed) { return late_answer(owed) && owed.text != frame.text; });
}

// The lane's frame is written now (again, or for the first time).
std::string write_on_wire(Lane& lane, std::chrono::steady_clock::time_point now) {
  lane.due.reset();
  lane.late = false;
  lane.dropped_unanswered = false;
  lane.answer_by = now + kAnswerWait;
  ++lane.unanswered;
  return lane.on_wire->text;
}

// WeCom takes a frame again: every last frame waiting after a refusal for
// now goes at once, its wait counted only as far as it lasted.
void wake_refused(Resends* resends, std::chrono::steady_clock::time_point now) {
  std::size_t woken = 0;
  for (auto& [req_id, lane] : resends->lanes) {
    if (!lane.due || *lane.due <= now) continue;
    const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(now - lane.due_from);
    lane.retry.ended_after(lane.due_wait, passed);
    lane.due = now;
    ++woken;
  }
  if (woken > 0)
    wecom_logger()->info("WeCom takes replies again, writing the refused ones now frames={}", woken);
}

void note_doubled(Resends* resends, const std::string& req_id) {
  if (std::exchange(resends->doubled, true)) return;
  wecom_logger()->info("WeCom answers every write twice on this connection req_id={}", req_id);
}

// What an answer of the frame on the wire says of WeCom taking replies.
void tell_health(const Resends& resends, std::int64_t errcode, const std::string& errmsg) {
  if (!resends.health) return;
  if (errcode == 0) {
    resends.health->taken();
  } else if (may_pass_later(errcode)) {
    resends.health->refused("WeCom refuses replies for now (errcode " + std::to_string(errcode) +
                            "): " + errmsg);
  }
}

// The answer `errcode` is the frame on the wire's.
void take_answer(Resends* resends, const std::string& req_id, Lane& lane, std::int64_t errcode,
                 const std::string& errmsg) {
  --lane.unanswered;
  if (resends->doubled) lane.owed.push_back(Owed{.text = std::string(), .code = errcode});
  // Taken once is taken: a write again that is due, or out, is not needed
  // (its answer, if one comes, is owed).
  if (errcode != 0 && (lane.due || lane.unanswered > 0)) return;
  tell_health(*resends, errcode, errmsg);
  const auto now = resends->clock->now();
  if (errcode == 0) wake_refused(resends, now);
  LastFrames::End end = errcode == 0 ? LastFrames::End::Taken : LastFrames::End::Refused;
  if (may_pass_later(errcode) && lane.on_wire->last) {
    const auto wait = lane.retry.next_transient(std::nullopt);
    if (wait) {
      wecom_logger()->info(
          "WeCom reply refused for now, writing it again req_id={} errcode={} attempt={} wait_ms={}", req_id,
          errcode, lane.retry.failures(), wait->count());
      // From its write, which WeCom judged: an answer that came late has
      // spent that much of the wait already.
      const auto written_at = std::min(now, lane.answer_by - kAnswerWait);
      lane.due = std::max(now, written_at + *wait);
      lane.due_from = written_at;
      lane.due_wait = *wait;
      lane.late = false;
      pend_last(*resends, lane);
      return;
    }
    wecom_logger()->warn("WeCom reply still refused, given up req_id={} errcode={} attempts={}", req_id,
                         errcode, lane.retry.failures());
    end = LastFrames::End::Later;
  }
  settle_last(*resends, lane, end);
  if (errcode == 0 && lane.on_wire->closes) close_stream(resends, lane, *lane.on_wire);
  release(lane, *resends);
}

}  // namespace

void on_answer(Resends* resends, const std::string& req_id, std::int64_t errcode, const std::string& errmsg) {
  auto& lanes = resends->lanes;
  const auto it = lanes.find(req_id);
  if (it == lanes.end()) {
    // The subscription was answered before the session began.
    if (!req_id.empty() && req_id == resends->subscribe_id) note_doubled(resends, req_id);
    return;
  }
  Lane& lane = it->second;
  const auto echo =
      std::ranges::find_if(lane.owed, [errcode](const Owed& owed) { return owed.code == errcode; });
  if (echo != lane.owed.end()) {
    // The second answer of a write answered already.
    lane.owed.erase(echo);
    wecom_logger()->debug("WeCom second answer of a write req_id={} errcode={}", req_id, errcode);
    return;
  }
  if (!lane.on_wire || lane.unanswered == 0) {
    // No write of this lane left to answer: the late answer of a write
    // before, or the connection answers twice.
    if (const auto late = std::ranges::find_if(lane.owed, late_answer); late != lane.owed.end()) {
      lane.owed.erase(late);
    } else {
      note_doubled(resends, req_id);
      return;
    }
    wecom_logger()->debug("WeCom late answer of an earlier write req_id={} errcode={}", req_id, errcode);
    return;
  }
  const auto late = std::ranges::find_if(lane.owed, late_answer);
  if (late != lane.owed.end()) {
    // A write before may be answered late. A frame taken by either of its
    // writes is taken. Anything else waits for an answer that can only be
    // the frame's own; a closing frame is never on the wire with another
    // frame's answer owed (held_by_owed), so this is one of its own earlier
    // writes.
    const auto same = std::ranges::find_if(lane.owed, [&lane](const Owed& owed) {
      return late_answer(owed) && owed.text == lane.on_wire->text;
    });
    if (errcode == 0 && same != lane.owed.end()) {
      lane.owed.erase(same);
    } else {
      lane.owed.erase(late);
      wecom_logger()->debug("WeCom answer taken for an earlier write req_id={} errcode={}", req_id, errcode);
      return;
    }
  }
  take_answer(resends, req_id, lane, errcode, errmsg);
}

std::optional<std::string> admit(Resends* resends, std::string text) {
  Written frame = written_of(std::move(text));
  if (!frame.stream_id.empty() && resends->closed.contains(frame.stream_id)) {
    // Its stream's closing frame was taken: WeCom would take this one as
    // the reply again.
    wecom_logger()->debug("WeCom frame of a closed stream not written req_id={}", frame.req_id);
    if (frame.last && resends->last_frames) resends->last_frames->settle(frame.text, LastFrames::End::Taken);
    return std::nullopt;
  }
  if (frame.req_id.empty()) return std::move(frame.text);
  Lane& lane = resends->lanes[frame.req_id];
  if (!lane.on_wire && lane.waiting.empty() && !held_by_owed(lane, frame)) {
    release(lane, *resends);
    lane.on_wire = std::move(frame);
    return write_on_wire(lane, resends->clock->now());
  }
  // A lane whose answers are slow drops its oldest streaming frames (each
  // later one carries the whole text); a last frame always stays.
  if (lane.waiting.size() >= kLaneDepth) {
    const auto streaming = std::ranges::find_if(lane.waiting, [](const Written& w) { return !w.last; });
    if (streaming != lane.waiting.end()) lane.waiting.erase(streaming);
  }
  lane.waiting.push_back(std::move(frame));
  return std::nullopt;
}

void unwritten(Resends* resends, const std::string& text) {
  for (auto& [req_id, lane] : resends->lanes) {
    if (lane.on_wire && lane.unanswered > 0 && lane.on_wire->text == text) {
      --lane.unanswered;
      return;
    }
  }
}

LaneStep step_lanes(Resends* resends, bool write) {
  const auto now = resends->clock->now();
  LaneStep out;
  auto& lanes = resends->lanes;
  if (write) {
    // A reply's last frame whose connection dropped before its answer goes
    // first, before any frame never written.
    for (auto& [req_id, lane] : lanes) {
      if (!lane.dropped_unanswered || lane.on_wire || lane.waiting.empty()) continue;
      lane.on_wire = std::move(lane.waiting.front());
      lane.waiting.pop_front();
      out.text = write_on_wire(lane, now);
      break;
    }
  }
  for (auto it = lanes.begin(); it != lanes.end();) {
    Lane& lane = it->second;
    if (lane.on_wire && !lane.due && !lane.late && now >= lane.answer_by) {
      if (lane.on_wire->last) {
        // A late answer is not a lost one: the frame is not written again on
        // this connection (both writes could be taken, the reply shown
        // twice). Its sender goes on; the answer, however late, ends it, and
        // a connection that went without it writes it again on the next.
        wecom_logger()->info("WeCom answer of a reply's last frame late, waiting on for it req_id={}",
                             it->first);
        lane.late = true;
        pend_last(*resends, lane);
      } else {
        // A streaming frame: the next one carries the whole text. Its answer
        // is owed (a closing frame waits for it).
        wecom_logger()->info("WeCom answer not received, going on req_id={}", it->first);
        release(lane, *resends);
      }
    }
    // The next frame waits while it closes its stream and an earlier
    // write's answer is still owed (its answer, when it comes, moves it on).
    const bool held = !lane.on_wire && !lane.waiting.empty() && held_by_owed(lane, lane.waiting.front());
    if (write && !out.text && lane.due && now >= *lane.due) {
      out.text = write_on_wire(lane, now);
    } else if (write && !out.text && !lane.on_wire && !lane.waiting.empty() && !held) {
      lane.on_wire = std::move(lane.waiting.front());
      lane.waiting.pop_front();
      out.text = write_on_wire(lane, now);
    }
    if (!lane.on_wire && lane.waiting.empty() && lane.owed.empty()) {
      it = lanes.erase(it);
      continue;
    }
    std::optional<std::chrono::steady_clock::time_point> at;
    if (lane.on_wire && lane.due) {
      if (write || *lane.due > now) at = *lane.due;
    } else if (lane.on_wire && !lane.late) {
      at = lane.answer_by;
    }
    if (at && (!out.next_due || *at < *out.next_due)) out.next_due = at;
    ++it;
  }
  return out;
}

Awaited answers_awaited(const Resends& resends) {
  Awaited out;
  const auto note = [&out](std::chrono::steady_clock::time_point at) {
    if (!out.oldest || at < *out.oldest) out.oldest = at;
    if (!out.youngest || at > *out.youngest) out.youngest = at;
  };
  for (const auto& [req_id, lane] : resends.lanes) {
    if (lane.on_wire && lane.unanswered > 0) note(lane.answer_by - kAnswerWait);
    for (const auto& owed : lane.owed) {
      if (late_answer(owed)) note(owed.written_at);
    }
  }
  return out;
}

bool awaits_last_answers(const Resends& resends) {
  return std::ranges::any_of(resends.lanes, [](const auto& item) {
    const Lane& lane = item.second;
    return lane.on_wire && lane.on_wire->last && lane.unanswered > 0;
  });
}

void give_up_unwritten(Resends* resends) {
  for (auto& [req_id, lane] : resends->lanes) {
    for (const auto& frame : lane.waiting) {
      if (frame.last && resends->last_frames)
        resends->last_frames->settle(frame.text, LastFrames::End::TaskEnded);
    }
    lane.waiting.clear();
    // A frame whose write still waits for its answer stays for it; one
    // refused for now and due again is not written again.
    if (lane.on_wire && (lane.unanswered == 0 || !lane.on_wire->last)) {
      settle_last(*resends, lane, LastFrames::End::TaskEnded);
      release(lane, *resends);
    }
  }
}

void not_written(Resends* resends, std::string text) {
  const Written frame = written_of(std::move(text));
  if (frame.last && resends->last_frames)
    resends->last_frames->settle(frame.text, LastFrames::End::TaskEnded);
}

}  // namespace mirbex::channel::plugins::wecom
