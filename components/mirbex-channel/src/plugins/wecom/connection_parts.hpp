#pragma once
// What the files of the WeCom connection share: the lanes of the frames the
// plugin queued, kept by the loop over the bot's connections. One file per
// concern:
//
//   connection.cpp   the state shared with the plugin, subscribing, and
//                    the loop over the sessions
//   session.cpp      one session: reads, heartbeat, the writes, and how the
//                    connection answers (its liveness, the stop under way)
//   callbacks.cpp    the callbacks handed to intake (bounded by the bytes
//                    they hold) and the other frames WeCom sends
//   lanes.cpp        the frames written, one on the wire per request id,
//                    matched to WeCom's answers (never to an answer owed
//                    to a write before), written again when refused for
//                    now, and what the answers say of WeCom taking replies
//   last_frames.cpp  the replies' closing frames their senders wait on

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/channel/delivery_retry.hpp"
#include "mirbex/channel/intake.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "plugins/wecom/connection.hpp"

namespace mirbex::channel::plugins::wecom {

// One frame the plugin queued: its request id, and whether it is the last
// one of a reply (a markdown message, a stream's closing frame), which is
// written again when its answer says it may pass later.
struct Written {
  std::string req_id;
  std::string text;
  bool last = false;
  // The stream the frame belongs to (none: a markdown message), and whether
  // it closes it.
  std::string stream_id;
  bool closes = false;
};

// An answer still to come, on this connection, for a write of a lane that
// is not the frame on the wire now: a write before, answered already or
// left unanswered when its answer wait ended (its `text`; no `code`), or the
// second answer of a write already answered on a connection that answers
// every write twice (its `code`: the same as the first one's). WeCom answers
// a write on the connection it came on only: once that connection is gone,
// nothing of it is owed any more; while it lives, the answer may come
// however late.
struct Owed {
  std::string text;
  std::optional<std::int64_t> code;
  std::chrono::steady_clock::time_point written_at{};
};

// The frames of one request id. WeCom's answer names only the request id,
// and every frame of one reply carries its callback's: so one frame of an id
// is on the connection at a time, and the next is written once it is
// answered (answers may come in any order across ids). An answer is matched
// only to a write of the connection it came on, and is the frame's only
// when it cannot be one owed to a write before it on that connection: the
// second answer of a connection that answers twice (known by its code), or
// the late answer of a streaming frame whose answer did not come within its
// answer wait, which is taken for the frame on the wire only when it takes
// that same frame. A closing frame is not written while an answer of
// another frame of its id is still owed on its connection, however late it
// comes: the first answer after it is its own. A late answer is not a lost
// one: a reply's last frame is written again only after an answer refused
// it for now, or on the next connection once its own went without its
// answer; it is over only once an answer took it.
struct Lane {
  std::optional<Written> on_wire;  // written, its answer awaited
  // Writes of the frame on the wire on this connection not answered yet.
  std::size_t unanswered = 0;
  std::vector<Owed> owed;
  // The answer wait of the reply's last frame on the wire ended without its
  // answer: its sender went on (the frame waits on for the answer).
  bool late = false;
  DeliveryRetry retry;  // of the last frame on the wire
  // The frame on the wire is written again then (refused for now), after a
  // wait of `due_wait` set at `due_from`.
  std::optional<std::chrono::steady_clock::time_point> due;
  std::chrono::steady_clock::time_point due_from{};
  std::chrono::milliseconds due_wait{0};
  std::chrono::steady_clock::time_point answer_by{};  // its answer wait ends then
  std::deque<Written> waiting;
  // The first frame waiting is a reply's last one whose connection dropped
  // before its answer: it goes ahead of every other lane's frame on the
  // next connection (the later it goes, the likelier the next drop comes
  // before its answer too, and each such drop may show it once more).
  bool dropped_unanswered = false;
};

// The lanes of one loop, across its connections, with what they use of
// it: the clock and jitter of the waits, and the closing frames' senders.
struct Resends {
  std::map<std::string, Lane> lanes;  // by request id
  std::shared_ptr<common::async::Clock> clock;
  std::function<double()> retry_random;
  std::shared_ptr<LastFrames> last_frames;  // none: nobody waits
  std::shared_ptr<ReplyHealth> health;      // none: nobody listens
  // The subscription's request id on this connection, and whether the
  // connection answers every write twice (its subscription's answer came
  // again, or an answer came with no write left to answer).
  std::string subscribe_id;
  bool doubled = false;
  // The streams whose closing frame was taken (or counted so): nothing of
  // them is written any more. Each is kept kClosedStreamsKept, forgotten
  // oldest first (`closed_order`: when each was closed, in that order).
  std::set<std::string> closed;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> closed_order;
};

// How long a closed stream is remembered: longer than any road that could
// still hand one of its frames to the connection (the outbox's tries).
inline constexpr std::chrono::hours kClosedStreamsKept{24};

// A new connection. WeCom answers a write only on the connection it came
// on: nothing of the one before is awaited any more, and a reply's last
// frame it wrote that no answer took goes first in its lane on this one;
// one whose answer was still to come when the connection dropped goes
// before the frames of every other lane.
void carry_over(Resends* resends);

// A frame's lane is free again: the next frame of its id may go. The
// answers its writes still have coming are owed, not the next frame's.
void release(Lane& lane, const Resends& resends);

// The answer of WeCom, on this connection, to a write of `req_id`: the
// answer of an earlier frame's write is passed over; a frame taken once is
// over (a write again due or out is not needed); a last frame refused for
// now (over the rate, the service busy) is due again after the retry's wait.
// A frame taken is WeCom taking replies again: every last frame waiting
// after a refusal for now is due at once (only the time its wait lasted
// counts toward its retries' span).
void on_answer(Resends* resends, const std::string& req_id, std::int64_t errcode, const std::string& errmsg);

// A frame taken from the plugin's queue: the text to write now, or none
// when its id has a frame on the wire (it waits in the lane) or its stream
// was closed already (it is not written; a closing frame's sender hears it
// taken).
std::optional<std::string> admit(Resends* resends, std::string text);

// The write of `text` (the frame just taken from the lanes or the queue)
// failed: it did not reach WeCom, so no answer is owed to it.
void unwritten(Resends* resends, const std::string& text);

// The next frame of a lane due now (written again, or the next one once the
// one before was answered or, for a streaming frame, waited for too long)
// when `write`, and the earliest time a lane is due otherwise. Lanes left
// with nothing are dropped. A reply's last frame whose answer wait ends is
// left on the wire (its sender goes on); the connection's liveness is
// judged apart (answers_awaited).
struct LaneStep {
  std::optional<std::string> text;
  std::optional<std::chrono::steady_clock::time_point> next_due;
};
LaneStep step_lanes(Resends* resends, bool write);

// When the oldest and the youngest write of this connection whose answer is
// still awaited were made (none: no answer awaited).
struct Awaited {
  std::optional<std::chrono::steady_clock::time_point> oldest;
  std::optional<std::chrono::steady_clock::time_point> youngest;
};
Awaited answers_awaited(const Resends& resends);

// ---- a stop under way ----

// Whether a reply's last frame written on this connection still waits for
// its answer.
bool awaits_last_answers(const Resends& resends);

// Nothing more is written (a stop whose end comes before the answers
// would): every frame of the lanes not written and waiting for its answer
// now is let go, a reply's last one told its task ended, so that the reply
// stays for the next start.
void give_up_unwritten(Resends* resends);

// The same for a frame the plugin queued meanwhile.
void not_written(Resends* resends, std::string text);

// ---- the loop and its sessions ----

enum class EndKind { Lost, Fatal, Shutdown };
struct SessionClose {
  EndKind kind = EndKind::Lost;
  std::string text;
};

struct LoopState {
  LoopInputs in;
  // The messages of the callbacks, kept (and queued) in order beside the
  // sessions: WeCom waits for no acknowledgement of a callback, so the
  // session reads on while the journal keeps what it handed over. Each
  // entry's text is the bytes it holds, given back once it is kept.
  AckLine handed;
  std::size_t held_bytes = 0;  // guarded by held_mutex
  std::mutex held_mutex;
  common::async::WaitSet held_changed;
  std::uint32_t consecutive_errors = 0;
  Resends resends;  // across the loop's connections
  // Of the session now: what the connection received (every message, ping
  // and pong), the sign of life asked for while an answer is overdue (the
  // count then, and when it must have moved), when the next may be asked
  // for, and whether the connection lost an answer (it writes nothing more
  // and is replaced once the answers of its other writes are in).
  struct Probe {
    std::uint64_t heard = 0;
    std::chrono::steady_clock::time_point by{};
  };
  std::shared_ptr<std::atomic<std::uint64_t>> heard = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<Probe> probe;
  std::optional<std::chrono::steady_clock::time_point> next_probe;
  bool retiring = false;
  // Once the stop is coming (its notice, or the stop signal itself): the
  // answers to the frames written are awaited until then, and no frame
  // goes whose answer would come later.
  std::optional<std::chrono::steady_clock::time_point> answers_until;
  bool notice_seen = false;
  bool stop_seen = false;
};

std::string ws_error_text(const http::WebSocketError& error);

// One connected session, until the connection is lost, WeCom ends it for
// good, or the stop.
boost::asio::awaitable<SessionClose> run_session(LoopState* state, Connection conn, Subscribed subscribed);

// A frame WeCom sent: nothing, or the fatal text of a takeover.
boost::asio::awaitable<std::optional<std::string>> handle_frame(LoopState* state, std::string text);

// Whether the messages handed over and not kept yet take kHeldBytesLimit;
// until they take less.
bool over_held_bound(LoopState* state);
boost::asio::awaitable<void> held_below_bound(LoopState* state);

// Beside the sessions: counts the messages handed over as kept.
boost::asio::awaitable<void> held_keeper(std::shared_ptr<LoopState> state);

}  // namespace mirbex::channel::plugins::wecom
