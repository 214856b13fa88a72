// The chat bridge's consumer: what the running plugins deliver taken up,
// each message handled in a task of its own and sent to its chat's lane,
// and a Weixin continuation's parked files sent four at a time.

#include "mirbex/channel/bridge/orchestrator.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <stdexcept>
#include <optional>
#include <utility>

#include "bridge/log.hpp"
#include "bridge/orchestration.hpp"
#include "mirbex/channel/platforms.hpp"
#include "mirbex/channel/store_retry.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::channel::bridge {
namespace {

using common::log_event;
using orchestration::lane_key_of;
using orchestration::orchestrator_plain;

// Folds ASCII letters only and compares other bytes as they are, so "NEXT" equals "next" while
// Chinese keywords have to match byte for byte.
bool orchestrator_iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (common::text::ascii_lower(a[i]) != common::text::ascii_lower(b[i])) return false;
  }
  return true;
}

// "Image", "Audio", ... for a file of a message of `type`.
std::string_view orchestrator_media_word(MessageContentType type, const UnifiedAttachment& file) {
  const std::string_view mime = file.mime_type ? std::string_view(*file.mime_type) : std::string_view();
  if (type == MessageContentType::Image || mime.starts_with("image/")) return "Image";
  if (type == MessageContentType::Voice || type == MessageContentType::Audio || mime.starts_with("audio/"))
    return "Audio";
  if (type == MessageContentType::Video || mime.starts_with("video/")) return "Video";
  return "File";
}

}  // namespace

// Text that is not blank is returned untouched, without a mention of the attachments. With blank
// text each file gets its own line: an image message with one file at /tmp/a.png and one with
// neither path nor name gives "[Image: /tmp/a.png]" and then "[Image]".
std::string agent_text_of(const UnifiedMessageContent& content) {
  if (!common::is_blank(content.text) || !content.attachments || content.attachments->empty())
    return content.text;
  std::string out;
  for (const auto& file : *content.attachments) {
    if (!out.empty()) out += "\n";
    out += "[";
    out += orchestrator_media_word(content.content_type, file);
    // Where the plugin put a file it fetched, else the name it came with.
    if (file.local_path && !file.local_path->empty()) {
      out += ": " + *file.local_path;
    } else if (file.file_name && !file.file_name->empty()) {
      out += ": " + *file.file_name;
    }
    out += "]";
  }
  return out;
}

// The whole trimmed text has to be one of the keywords, or a short text has to contain one of four
// Chinese stems. "more" counts, "more tea" does not, since the English words get no substring
// test.
bool is_continue_keyword(std::string_view text) {
  static constexpr std::array<std::string_view, 10> kKeywords = {
      "继续", "繼續", "继续发", "繼續發", "接着发", "接著發", "下一批", "next", "more", "continue"};
  const std::string_view trimmed = common::trim_white_space(text);
  if (trimmed.empty()) return false;
  for (const auto keyword : kKeywords) {
    if (orchestrator_iequals_ascii(trimmed, keyword)) return true;
  }
  // Length is counted in characters, not bytes, as these Chinese characters take three bytes each
  // in UTF-8. "请继续吧" has 4 and counts; a sentence of 7 or more that happens to contain 继续 is an
  // ordinary message.
  if (common::text::utf8_length(trimmed) <= 6) {
    for (const std::string_view part : {"继续", "繼續", "接着", "接著"}) {
      if (trimmed.find(part) != std::string_view::npos) return true;
    }
  }
  return false;
}

// Sends the answer as an edit or as a new message, or nothing when the response carries no
// message. relay is a reference, so the caller has to keep it until this has been awaited to its
// end.
boost::asio::awaitable<void> send_action_response(const RelayDeps& relay, std::string platform,
                                                  std::string chat_id, ActionResponse response) {
  if (!response.sends_message()) co_return;
  UnifiedOutgoingMessage message;
  message.message_type = OutgoingMessageType::Text;
  message.text = std::move(response.text);
  message.buttons = std::move(response.buttons);
  message.keyboard = std::move(response.keyboard);
  message.parse_mode = response.parse_mode;
  // An edit without a message id has nothing to act on and ends here. The result of an edit is not
  // looked at, so unlike a new message it does not go through send_or_hold().
  if (response.behavior == ActionBehavior::Edit) {
    if (!response.edit_message_id) co_return;
    ChannelResult<void> edited;
    edited = co_await relay.sender->edit_message(std::move(platform), std::move(chat_id),
                                                 std::move(*response.edit_message_id), std::move(message));
    co_return;
  }
  // Held as a final is while the platform refuses it for now.
  co_await send_or_hold(relay.sender, std::move(platform), std::move(chat_id), std::move(message),
                        answer_plan(relay));
}

RetryPlan answer_plan(const RelayDeps& relay) {
  // The outbox parts go in as a pair: with either open_replies or outbox_tasks missing, both
  // fields are null, so the plan never carries a list without the tasks that go with it, or the
  // reverse.
  return RetryPlan{.clock = relay.retry_clock,
                   .random = relay.retry_random,
                   .replies = relay.outbox_tasks ? relay.open_replies : nullptr,
                   .outbox = relay.open_replies ? relay.outbox_tasks : nullptr};
}

// ---- the orchestrator ----

ChannelOrchestrator::ChannelOrchestrator(OrchestratorDeps deps)
    : deps_(std::move(deps)), lanes_(std::make_shared<ChatLaneManager>(deps_)) {}

void ChannelOrchestrator::handle_confirm(const std::string& call_id, const std::string& value) {
  log_event(*orchestrator_logger(), spdlog::level::info, "forwarding tool confirmation",
            {{"call_id", call_id}, {"value", value}});
}

// Takes from two channels until both have ended. self is held by value, so the orchestrator lives
// as long as this coroutine.
boost::asio::awaitable<void> ChannelOrchestrator::run(std::shared_ptr<ChannelOrchestrator> self,
                                                      IncomingReceiver messages, ConfirmReceiver confirms) {
  log_event(*orchestrator_logger(), spdlog::level::info, "ChannelOrchestrator started", {});
  std::minstd_rand pick(std::random_device{}());
  bool messages_open = true;
  bool confirms_open = true;
  while (messages_open || confirms_open) {
    // The epochs are read before the channels are tried. What arrives after an empty try has then
    // moved the epoch, and the wait below returns instead of sleeping through it.
    const auto seen_messages = messages.waits().epoch();
    const auto seen_confirms = confirms.waits().epoch();
    // A coin decides which channel is tried first, so a steady stream on one cannot keep the other
    // waiting for good.
    const bool messages_first = (pick() & 1U) != 0;
    bool served = false;
    for (int round = 0; round < 2 && !served; ++round) {
      // When messages_first is true, round 0 takes messages and round 1 confirmations; when it is
      // false the order turns round, as in round 1 both sides of the comparison are then false.
      const bool take_messages = (round == 0) == messages_first;
      if (take_messages && messages_open) {
        // ended() is asked after an empty try, so that what was queued before the end is still
        // taken.
        if (auto message = messages.try_recv()) {
          self->handle_message(std::move(*message));
          served = true;
        } else if (messages.ended()) {
          messages_open = false;
        }
      } else if (!take_messages && confirms_open) {
        if (auto confirm = confirms.try_recv()) {
          handle_confirm(confirm->first, confirm->second);
          served = true;
        } else if (confirms.ended()) {
          confirms_open = false;
        }
      }
    }
    if (served) continue;
    if (messages_open && confirms_open) {
      (void)co_await common::async::wait_either(messages.waits(), seen_messages, confirms.waits(),
                                                seen_confirms);
    } else if (messages_open) {
      co_await messages.waits().wait(seen_messages);
    } else if (confirms_open) {
      co_await confirms.waits().wait(seen_confirms);
    }
  }
  log_event(*orchestrator_logger(), spdlog::level::info, "ChannelOrchestrator stopped (channels closed)", {});
}

// Starts sending the chat's parked files and returns true when the message asks for them. With
// nothing parked the word goes on to the agent like other text.
bool ChannelOrchestrator::sends_parked_media(const UnifiedIncomingMessage& message) {
  if (reply_style_of(message.platform) != ReplyStyle::Whole || message.stored_turn ||
      !is_continue_keyword(message.content.text))
    return false;
  std::string platform(to_string(message.platform));
  const std::string key = PendingMediaStore::key(platform, message.chat_id);
  if (!deps_.relay.pending_media->has(key)) return false;
  deps_.tasks->spawn(
      send_pending_batch(deps_.relay, std::move(platform), message.chat_id, lanes_, message.intake_seq),
      "channel-continuation");
  return true;
}

void ChannelOrchestrator::handle_message(UnifiedIncomingMessage message) {
  if (sends_parked_media(message)) return;
  // The number and the in-flight mark are taken here, in the order of arrival, since the spawned
  // tasks may reach the lane in another order. The lane key also has to be read before the message
  // is moved.
  const std::uint64_t arrival = ++arrivals_;
  auto in_flight =
      lanes_->message_task_started(lane_key_of(to_string(message.platform), message.chat_id), arrival);
  deps_.tasks->spawn(message_task(shared_from_this(), std::move(message), std::move(in_flight)),
                     "channel-message");
}

// Expects messages of one chat, since the lane key comes from the first one left. Requests for
// parked files are started and taken out first, so they use up no arrival number.
void ChannelOrchestrator::take_up_together(std::vector<UnifiedIncomingMessage> chat) {
  std::erase_if(chat, [this](const UnifiedIncomingMessage& message) { return sends_parked_media(message); });
  if (chat.empty()) return;
  const std::string key = lane_key_of(to_string(chat.front().platform), chat.front().chat_id);
  // Arrivals in a row, every one in its task before any task runs: the lane
  // waits for all of them before it takes them into a turn.
  const std::uint64_t first = arrivals_.fetch_add(chat.size()) + 1;
  // With arrivals_ at 7 and three messages, fetch_add returns 7, the messages get 8, 9 and 10, and
  // the lane is told to hold up to 10; the next single message gets 11.
  lanes_->hold_together(key, first + chat.size() - 1);
  std::vector<ChatLaneManager::MessageInFlight> in_flight;
  in_flight.reserve(chat.size());
  for (std::size_t i = 0; i < chat.size(); ++i)
    in_flight.push_back(lanes_->message_task_started(key, first + i));
  for (std::size_t i = 0; i < chat.size(); ++i) {
    deps_.tasks->spawn(message_task(shared_from_this(), std::move(chat[i]), std::move(in_flight[i])),
                       "channel-message");
  }
}

void ChannelOrchestrator::take_up(std::vector<UnifiedIncomingMessage> waiting) {
  if (waiting.empty()) return;
  log_event(*orchestrator_logger(), spdlog::level::info, "taking up waiting chat messages",
            {{"count", waiting.size()}});
  // Each chat's messages together, in their order, the chats in the order
  // of their first.
  std::vector<std::vector<UnifiedIncomingMessage>> chats;
  // Maps a lane key to the place of its chat in chats. A1, B1, A2 gives the groups A1 A2 and B1:
  // A2 finds its key present, so added is false and it joins group 0.
  std::map<std::string, std::size_t, std::less<>> index;
  for (auto& message : waiting) {
    auto [at, added] =
        index.try_emplace(lane_key_of(to_string(message.platform), message.chat_id), chats.size());
    if (added) chats.emplace_back();
    chats[at->second].push_back(std::move(message));
  }
  for (auto& chat : chats) take_up_together(std::move(chat));
}

// Waits before each page until the lanes have room, so a long backlog is not loaded at once. A
// failed read ends it; rows not yet read stay as they are, since nothing here crosses them off.
boost::asio::awaitable<void> ChannelOrchestrator::take_up_rest(std::shared_ptr<ChannelOrchestrator> self,
                                                               std::shared_ptr<IntakeJournal> intake,
                                                               IntakeJournal::WaitingCursor cursor,
                                                               IntakeJournal::StoredCheck stored) {
  if (cursor.done) co_return;
  ChannelResult<std::vector<IntakeJournal::WaitingChat>> chats;
  chats = co_await intake->waiting_chats(cursor);
  if (!chats) {
    log_event(*orchestrator_logger(), spdlog::level::err, "waiting chat messages could not be read",
              {{"error", chats.error().display()}});
    co_return;
  }
  // Chat by chat, up to kTakeUpPageRows rows of a chat at a time, the chats
  // in turn: each chat's rows reach its lane together (a turn carries them
  // up to the size of a turn), however the chats' rows were interleaved.
  std::deque<IntakeJournal::WaitingChat> left(std::make_move_iterator(chats->begin()),
                                              std::make_move_iterator(chats->end()));
  chats->clear();
  log_event(*orchestrator_logger(), spdlog::level::info, "taking up the chats of waiting chat messages",
            {{"chats", left.size()}});
  while (!left.empty()) {
    co_await self->lanes_->backlog_below(kTakeUpBacklog);
    IntakeJournal::WaitingChat chat = std::move(left.front());
    left.pop_front();
    // With pages of 2 rows, a chat A with 5 rows and a chat B with 1 come out as two of A, one of
    // B, two of A, one of A. The min keeps the last, shorter page within the list.
    const auto n = static_cast<std::ptrdiff_t>(std::min<std::size_t>(chat.seqs.size(), kTakeUpPageRows));
    std::vector<std::int64_t> seqs(chat.seqs.begin(), chat.seqs.begin() + n);
    chat.seqs.erase(chat.seqs.begin(), chat.seqs.begin() + n);
    ChannelResult<IntakeJournal::WaitingPage> page;
    // The cursor is moved into the call and comes back as page->next, so it has to be set again
    // before the next round; stored is not moved, as each round needs it.
    page = co_await intake->waiting_rows(std::move(seqs), std::move(cursor), stored);
    if (!page) {
      log_event(*orchestrator_logger(), spdlog::level::err, "waiting chat messages could not be read",
                {{"error", page.error().display()}});
      co_return;
    }
    cursor = std::move(page->next);
    self->take_up_together(std::move(page->messages));
    if (!chat.seqs.empty()) left.push_back(std::move(chat));
  }
}

// A stored turn goes straight to its lane, a message with a dispatch verdict goes there as a new
// job, and one that needs no turn is crossed off and answered here.
boost::asio::awaitable<void> ChannelOrchestrator::message_task(std::shared_ptr<ChannelOrchestrator> self,
                                                               UnifiedIncomingMessage message,
                                                               ChatLaneManager::MessageInFlight in_flight) {
  // Counted in the backlog until it reached its lane or was answered (its
  // frame's end); the later messages of its chat wait for its verdict only.
  const std::uint64_t arrival = in_flight.arrival();
  std::string platform(to_string(message.platform));
  std::string chat_id = message.chat_id;
  std::string text = agent_text_of(message.content);
  std::string message_id = message.id;
  std::optional<std::string> reply_context = reply_context_of(message);
  const PluginType plugin_type = message.platform;
  std::vector<std::int64_t> intake;
  if (message.intake_seq != 0) intake.push_back(message.intake_seq);
  if (message.stored_turn) {
    // Its turn is continued in the session it was stored for; it passed
    // the checks of a message when it first came.
    StoredTurnRef stored = std::move(*message.stored_turn);
    intake.insert(intake.end(), stored.also.begin(), stored.also.end());
    DispatchJob job{std::move(stored.session_id),
                    std::move(text),
                    std::move(platform),
                    std::move(chat_id),
                    std::nullopt,
                    plugin_type,
                    arrival,
                    std::string(),
                    std::move(message_id),
                    std::move(intake)};
    job.stored_message = std::move(stored.message_id);
    job.reply_context = std::move(reply_context);
    self->lanes_->submit(std::move(job));
    co_return;
  }
  ChannelResult<MessageOutcome> outcome;
  // A kept message is never dropped for a store that fails for a while.
  StoreRetry store_retry(self->deps_.relay.retry_clock);
  // Tried again for a store failure alone; success and other errors both count as done. outcome
  // lives outside the lambda and keeps the last result for the code below.
  const StoreAttempt decide = [&]() -> boost::asio::awaitable<StoreTry> {
    // message is passed without a move because this can run several times.
    outcome = co_await self->deps_.action_executor->handle_incoming_message(message);
    co_return outcome || !is_store_failure(outcome.error()) ? StoreTry::Done : StoreTry::Again;
  };
  const StoreWaits waits{.told = [&](std::chrono::milliseconds delay) {
    log_event(*orchestrator_logger(), spdlog::level::warn, "failed to handle incoming message, tried again",
              {{"error", outcome.error().display()}, {"retry_ms", delay.count()}});
  }};
  (void)co_await retry_store(store_retry, decide, waits);
  if (outcome && std::holds_alternative<DispatchVerdict>(*outcome)) {
    // Its rows go with its job, crossed off once the turn carrying it ended.
    auto& dispatch = std::get<DispatchVerdict>(*outcome);
    DispatchJob job{std::move(dispatch.session_id),
                    std::move(text),
                    std::move(platform),
                    std::move(chat_id),
                    std::move(dispatch.conversation_id),
                    plugin_type,
                    arrival,
                    std::move(dispatch.user_id),
                    std::move(message_id),
                    std::move(intake)};
    job.reply_context = std::move(reply_context);
    self->lanes_->submit(std::move(job));
    co_return;
  }
  if (!outcome) {
    log_event(*orchestrator_logger(), spdlog::level::err, "failed to handle incoming message",
              {{"error", outcome.error().display()}});
  }
  // Its answer does not hold up the turns of the later messages of its chat.
  in_flight.decide();
  // Done without a turn: a failure is not tried again at the next start, and
  // a press is done once its action is (a new session is stored by now), so
  // a stop while its answer is on its way leaves an unanswered press, never
  // one run again.
  co_await self->lanes_->cross_off(std::move(intake));
  if (outcome) {
    co_await send_action_response(self->deps_.relay, std::move(platform), std::move(chat_id),
                                  std::move(std::get<ActionResponse>(*outcome)));
  }
}

// Sends one batch of parked files and then a notice with the number still parked. It runs as a
// task of its own, which is why the dependencies and strings come by value.
boost::asio::awaitable<void> ChannelOrchestrator::send_pending_batch(RelayDeps relay, std::string platform,
                                                                     std::string chat_id,
                                                                     std::shared_ptr<ChatLaneManager> lanes,
                                                                     std::int64_t intake_seq) {
  const std::string key = PendingMediaStore::key(platform, chat_id);
  // Taken out of the store before the first send, so a second request that comes in while this
  // batch is under way gets the next files, not the same ones.
  auto batch = relay.pending_media->drain(key, kContinuationBatch);
  co_await lanes->cross_off(std::vector<std::int64_t>(1, intake_seq));
  // Empty when another request took the last files between the check in sends_parked_media() and
  // this task; no notice is sent then.
  if (batch.empty()) co_return;
  for (auto& item : batch) {
    const bool is_image = item.is_image;
    // The conversion uses up the object it is called on, so a copy is converted and item stays
    // whole for putting back.
    MediaSend copy = item;
    UnifiedOutgoingMessage message = std::move(copy).into_outgoing_message();
    ChannelResult<std::string> sent;
    sent = co_await relay.sender->send_message(platform, chat_id, std::move(message));
    if (sent) {
      log_event(*orchestrator_logger(), spdlog::level::info, "weixin continuation media sent",
                {{"is_image", is_image}});
    } else {
      log_event(*orchestrator_logger(), spdlog::level::warn, "weixin continuation media FAILED; re-queued",
                {{"is_image", is_image}, {"error", sent.error().display()}});
      // A failed file does not stop the others. With six parked, four taken and one put back, left
      // is 3, and the notice invites another request.
      std::vector<MediaSend> back;
      back.push_back(std::move(item));
      relay.pending_media->requeue_front(key, std::move(back));
    }
  }
  const std::size_t left = relay.pending_media->len(key);
  std::string notice =
      left > 0 ? fmt::format("📦 还有 {} 张,回复「继续」我接着发。", left) : std::string("✅ 全部发完啦。");
  UnifiedOutgoingMessage message = orchestrator_plain(std::move(notice));
  ChannelResult<std::string> noticed;
  noticed = co_await relay.sender->send_message(platform, chat_id, std::move(message));
}

}  // namespace mirbex::channel::bridge
