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
  lane.unsure.reset();
  for (; lane.unanswered > 0; --lane.unanswered)
    lane.owed.push_back(Owed{.text = lane.on_wire ? lane.on_wire->text : std::string(),
                             .code = std::nullopt,
                             .until = lane.answer_by});
  lane.on_wire.reset();
  lane.due.reset();
  lane.retry = DeliveryRetry(resends.retry_random);
}

void carry_over(Resends* resends, std::chrono::steady_clock::duration subscribed_in) {
  resends->doubled = false;
  resends->subscribe_id.clear();
  resends->answer_times.assign(1, subscribed_in);
  for (auto& [req_id, lane] : resends->lanes) {
    // The answers the connection gone owed will never come: they are not
    // awaited, and nothing that comes here is taken for them.
    lane.owed.clear();
    lane.unanswered = 0;
    lane.given_up = 0;
    std::optional<Written> again;
    if (lane.on_wire && lane.on_wire->last) {
      // Not taken there (refused for now, or its answer went with the
      // connection): written again, first, on this one.
      again = std::move(*lane.on_wire);
      again->rewritten_unanswered = false;
    }
    release(lane, *resends);
    if (again) lane.waiting.push_front(std::move(*again));
  }
}

namespace {

bool late_answer(const Owed& owed) { return !owed.code.has_value(); }

// The writes of other frames of the lane whose answers are still awaited
// hold `frame` when it closes its stream: when they may be written, or none
// when nothing holds it.
std::optional<std::chrono::steady_clock::time_point> held_until(const Lane& lane, const Written& frame,
                                                                std::chrono::steady_clock::time_point now) {
  if (!frame.closes) return std::nullopt;
  std::optional<std::chrono::steady_clock::time_point> out;
  for (const auto& owed : lane.owed) {
    if (!late_answer(owed) || owed.text == frame.text || owed.until <= now) continue;
    if (!out || owed.until > *out) out = owed.until;
  }
  return out;
}

// Answers of earlier writes given up are forgotten; any that comes after
// all is counted off `given_up`.
void forget_owed(Lane& lane, const std::function<bool(const Owed&)>& which) {
  lane.given_up +=
      std::erase_if(lane.owed, [&](const Owed& owed) { return late_answer(owed) && which(owed); });
}

// The lane's frame is written now (again, or for the first time). A
// closing frame goes only once no other frame's answer is awaited: the
// first answer after it is its own.
std::string write_on_wire(Lane& lane, std::chrono::steady_clock::time_point now) {
  if (lane.on_wire->closes) {
    const std::string& text = lane.on_wire->text;
    forget_owed(lane, [&text](const Owed& owed) { return owed.text != text; });
  }
  lane.due.reset();
  lane.answer_by = now + kAnswerWait;
  ++lane.unanswered;
  return lane.on_wire->text;
}

void note_answer_time(Resends* resends, std::chrono::steady_clock::duration took) {
  auto& times = resends->answer_times;
  times.push_back(took);
  while (times.size() > kAnswerTimesKept) times.pop_front();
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
  LastFrames::End end = errcode == 0 ? LastFrames::End::Taken : LastFrames::End::Refused;
  if (may_pass_later(errcode) && lane.on_wire->last) {
    const auto wait = lane.retry.next_transient(std::nullopt);
    if (wait) {
      wecom_logger()->info(
          "WeCom reply refused for now, writing it again req_id={} errcode={} attempt={} wait_ms={}", req_id,
          errcode, lane.retry.failures(), wait->count());
      lane.due = resends->clock->now() + *wait;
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
    // before (awaited, or given up), or the connection answers twice.
    if (const auto late = std::ranges::find_if(lane.owed, late_answer); late != lane.owed.end()) {
      lane.owed.erase(late);
    } else if (lane.given_up > 0) {
      --lane.given_up;
    } else {
      note_doubled(resends, req_id);
      return;
    }
    wecom_logger()->debug("WeCom late answer of an earlier write req_id={} errcode={}", req_id, errcode);
    return;
  }
  note_answer_time(resends, resends->clock->now() - (lane.answer_by - kAnswerWait));
  const auto late = std::ranges::find_if(lane.owed, late_answer);
  if (late != lane.owed.end()) {
    // A write before may be answered late. A frame taken by either of its
    // writes is taken. Anything else waits for an answer that can only be
    // the frame's own (or the answer wait); a closing frame is never on the
    // wire with another frame's answer awaited (write_on_wire), so this is
    // one of its own earlier writes.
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
  if (lane.on_wire->last && lane.given_up > 0) {
    if (!lane.unsure) {
      // The close's own answer, or the late one of a write given up: the
      // next answer, or the answer wait, tells.
      lane.unsure = Lane::Heard{.errcode = errcode, .errmsg = errmsg};
      wecom_logger()->debug(
          "WeCom answer of a reply's last frame or of a write given up req_id={} errcode={}", req_id,
          errcode);
      return;
    }
    // Both came: one is the write given up's, the other the close's. Of
    // two that differ the refusal is taken for the close's, so the reply is
    // written again rather than lost.
    --lane.given_up;
    const Lane::Heard first = *std::exchange(lane.unsure, std::nullopt);
    Lane::Heard heard{.errcode = errcode, .errmsg = errmsg};
    if (first.errcode != errcode) {
      wecom_logger()->info(
          "WeCom answered a reply's last frame and a write given up differently, the refusal taken for the "
          "reply's req_id={} errcodes={},{}",
          req_id, first.errcode, errcode);
      if (heard.errcode == 0) heard = first;
    }
    take_answer(resends, req_id, lane, heard.errcode, heard.errmsg);
    return;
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
  if (!lane.on_wire && lane.waiting.empty() && !held_until(lane, frame, resends->clock->now())) {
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

LaneStep step_lanes(Resends* resends) {
  const auto now = resends->clock->now();
  LaneStep out;
  auto& lanes = resends->lanes;
  for (auto it = lanes.begin(); it != lanes.end();) {
    Lane& lane = it->second;
    if (lane.on_wire && !lane.due && now >= lane.answer_by && lane.unsure) {
      // One answer came for the close and none after it: the writes given
      // up were never answered (nor awaited any longer), and the answer was
      // the close's.
      Lane::Heard heard = *std::exchange(lane.unsure, std::nullopt);
      lane.given_up = 0;
      take_answer(resends, it->first, lane, heard.errcode, heard.errmsg);
    } else if (lane.on_wire && !lane.due && now >= lane.answer_by) {
      // The answers of the writes before are not coming any more.
      forget_owed(lane, [](const Owed&) { return true; });
      // A reply's last frame without an answer may not have been taken: it
      // is written again once (the reply would never close). Without an
      // answer to that write either, this connection does not answer: it
      // is replaced, and the frame goes again on the next one. Only an
      // answer that takes it ends the reply.
      if (lane.on_wire->last && lane.on_wire->rewritten_unanswered) {
        if (!out.not_answering) {
          wecom_logger()->warn(
              "WeCom answer not received for a reply's last frame written twice, replacing the connection "
              "req_id={}",
              it->first);
          out.not_answering = "no answer to a reply's last frame written twice";
        }
      } else if (lane.on_wire->last) {
        const auto wait = lane.retry.next_transient(std::nullopt).value_or(std::chrono::milliseconds(0));
        wecom_logger()->warn(
            "WeCom answer not received, writing the reply's last frame again req_id={} wait_ms={}", it->first,
            wait.count());
        lane.on_wire->rewritten_unanswered = true;
        lane.due = now + wait;
        pend_last(*resends, lane);
      } else {
        wecom_logger()->warn("WeCom answer not received, going on req_id={}", it->first);
        settle_last(*resends, lane, LastFrames::End::Later);
        release(lane, *resends);
      }
    }
    // The next frame waits while it closes its stream and an earlier
    // write's answer is still awaited.
    const auto held =
        !lane.on_wire && !lane.waiting.empty() ? held_until(lane, lane.waiting.front(), now) : std::nullopt;
    if (!out.text && lane.due && now >= *lane.due) {
      out.text = write_on_wire(lane, now);
    } else if (!out.text && !lane.on_wire && !lane.waiting.empty() && !held) {
      lane.on_wire = std::move(lane.waiting.front());
      lane.waiting.pop_front();
      out.text = write_on_wire(lane, now);
    }
    if (!lane.on_wire && lane.waiting.empty() && lane.owed.empty()) {
      it = lanes.erase(it);
      continue;
    }
    std::optional<std::chrono::steady_clock::time_point> at;
    if (lane.on_wire) {
      at = lane.due ? *lane.due : lane.answer_by;
    } else if (held) {
      at = *held;
    }
    if (at && (!out.next_due || *at < *out.next_due)) out.next_due = at;
    ++it;
  }
  return out;
}

std::chrono::steady_clock::duration answer_time(const Resends& resends,
                                                std::chrono::steady_clock::time_point now) {
  std::chrono::steady_clock::duration out{0};
  for (const auto took : resends.answer_times) out = std::max(out, took);
  for (const auto& [req_id, lane] : resends.lanes) {
    if (lane.on_wire && lane.unanswered > 0) out = std::max(out, now - (lane.answer_by - kAnswerWait));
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
