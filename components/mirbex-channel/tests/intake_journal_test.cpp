// What the chat intake keeps before a platform hears that a message arrived:
// every message handed over is stored before it is queued, a burst shares
// its commits, the waiting ones come back in their order after a crash (a
// journal opened anew on the same file) until they are crossed off, a
// redelivery of a platform id is dropped for a day (also across a restart),
// and an acknowledgement line writes each acknowledgement only once its
// message is kept, in order.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "channel_fixture.hpp"
#include "mirbex/channel/intake.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "plugins/dingtalk/plugin.hpp"
#include "plugins/telegram/plugin.hpp"

namespace mirbex::channel {
namespace {

constexpr std::int64_t kStart = 1'767'000'000'000;
constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;

using testing::chat_message;

// A journal over a database file migrated as the server's, its clock the
// test's; `reopen` drops it as a crash would and opens a new one on the
// same file.
class JournalRig {
 public:
  // `capacity`: of the queue the kept messages go into.
  explicit JournalRig(std::size_t capacity = 4096) : capacity_(capacity) { reopen(); }

  void reopen() {
    journal = std::make_shared<IntakeJournal>(db.repo(), rt.executor(), [this] { return now.load(); });
    auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(capacity_);
    rx_ = std::move(rx);
    sender = IncomingSender(std::move(tx), journal);
  }
  bool send(UnifiedIncomingMessage message) { return rt.block_on(sender.send(std::move(message))); }
  std::vector<UnifiedIncomingMessage> queued() {
    std::vector<UnifiedIncomingMessage> out;
    while (auto m = rx_.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  std::vector<UnifiedIncomingMessage> waiting() {
    auto got = rt.block_on(journal->waiting());
    EXPECT_TRUE(got) << got.error().display();
    return got ? std::move(*got) : std::vector<UnifiedIncomingMessage>{};
  }
  void cross_off(std::vector<std::int64_t> seqs) { rt.block_on(journal->cross_off(std::move(seqs))); }
  std::size_t queue_size() const { return rx_.size(); }

  common::async::Runtime rt{2};
  testing::ChannelDb db;
  std::atomic<std::int64_t> now{kStart};
  std::shared_ptr<IntakeJournal> journal;
  IncomingSender sender;

 private:
  std::size_t capacity_;
  IncomingReceiver rx_;
};

std::vector<std::string> texts_of(const std::vector<UnifiedIncomingMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.content.text);
  return out;
}

TEST(IntakeJournal, ABurstIsStoredBeforeItIsQueuedAndComesBackInOrderAfterACrashUntilCrossedOff) {
  JournalRig rig;
  constexpr int kBurst = 600;  // more than one group holds
  std::vector<IntakeTicket> tickets;
  std::vector<std::string> said;
  for (int i = 0; i < kBurst; ++i) {
    said.push_back("m-" + std::to_string(i));
    tickets.push_back(rig.sender.hand_over(
        chat_message(PluginType::Slack, i % 2 == 0 ? "C1" : "C2", "ts-" + std::to_string(i), said.back())));
  }
  for (auto& ticket : tickets) EXPECT_TRUE(rig.rt.block_on(ticket.kept()));
  const auto queued = rig.queued();
  ASSERT_EQ(texts_of(queued), said);
  for (std::size_t i = 1; i < queued.size(); ++i) EXPECT_GT(queued[i].intake_seq, queued[i - 1].intake_seq);

  // Killed before any turn carried them: a new journal on the file has them all, in order.
  rig.reopen();
  auto waiting = rig.waiting();
  ASSERT_EQ(texts_of(waiting), said);
  for (std::size_t i = 0; i < waiting.size(); ++i) EXPECT_EQ(waiting[i].intake_seq, queued[i].intake_seq);

  // Crossed off: only the others come back.
  std::vector<std::int64_t> carried;
  for (int i = 0; i < 100; ++i) carried.push_back(queued[static_cast<std::size_t>(i)].intake_seq);
  rig.cross_off(carried);
  rig.reopen();
  waiting = rig.waiting();
  ASSERT_EQ(waiting.size(), said.size() - 100);
  EXPECT_EQ(waiting.front().content.text, "m-100");
  EXPECT_EQ(waiting.back().content.text, said.back());
}

// A batch kept by the coroutine that took it in (a poll's updates): it is
// answered once every message is stored and queued, in order, and a crash
// after that gives them all back.
TEST(IntakeJournal, ABatchKeptByItsReaderIsStoredAndQueuedInOrderBeforeItIsAnswered) {
  JournalRig rig;
  std::vector<UnifiedIncomingMessage> batch;
  std::vector<std::string> said;
  for (int i = 0; i < 3; ++i) {
    said.push_back("b-" + std::to_string(i));
    batch.push_back(chat_message(PluginType::Telegram, "7", std::to_string(10 + i), said.back()));
  }
  ASSERT_TRUE(rig.rt.block_on(rig.sender.keep_all(batch)));
  EXPECT_EQ(rig.journal->held(), 0U);
  auto queued = rig.queued();
  ASSERT_EQ(texts_of(queued), said);
  for (const auto& m : queued) EXPECT_GT(m.intake_seq, 0);
  // The same batch again (a poll whose offset was not confirmed): each is
  // seen, answered kept, queued no more.
  ASSERT_TRUE(rig.rt.block_on(rig.sender.keep_all(batch)));
  EXPECT_TRUE(rig.queued().empty());
  // And one handed over after them comes behind them.
  ASSERT_TRUE(rig.send(chat_message(PluginType::Slack, "C1", "ts-1", "after")));
  EXPECT_EQ(texts_of(rig.queued()), std::vector<std::string>{"after"});
  rig.reopen();
  EXPECT_EQ(texts_of(rig.waiting()), (std::vector<std::string>{"b-0", "b-1", "b-2", "after"}));
}

boost::asio::awaitable<void> keep_batch(IncomingSender sender, std::vector<UnifiedIncomingMessage> batch,
                                        std::shared_ptr<std::atomic<int>> answer) {
  bool kept = false;
  kept = co_await sender.keep_all(std::move(batch));
  answer->store(kept ? 1 : 2);
}

boost::asio::awaitable<void> watch_kept(IntakeTicket ticket, std::shared_ptr<std::atomic<int>> answer) {
  bool kept = false;
  kept = co_await ticket.kept();
  answer->store(kept ? 1 : 2);
}

// A reader cancelled while it keeps its batch (its plugin stopped, its
// queue full) leaves the journal keeping: what another plugin handed over
// meanwhile is kept and queued, and the batch's messages are stored for the
// next start.
TEST(IntakeJournal, AReaderCancelledWhileItKeepsItsBatchLeavesTheJournalKeepingForOthers) {
  JournalRig rig(1);  // one message fills the queue
  std::vector<UnifiedIncomingMessage> batch;
  for (int i = 0; i < 3; ++i)
    batch.push_back(
        chat_message(PluginType::Telegram, "7", std::to_string(20 + i), "b-" + std::to_string(i)));
  auto answer = std::make_shared<std::atomic<int>>(0);
  const auto reader =
      common::async::spawn(rig.rt.executor(), keep_batch(rig.sender, std::move(batch), answer), "reader");
  // Stored, the first queued, the second waiting for room.
  ASSERT_TRUE(common::testing::wait_until([&] { return rig.journal->held() == 0 && rig.queue_size() == 1; }));
  auto other = std::make_shared<std::atomic<int>>(0);
  common::async::spawn(
      rig.rt.executor(),
      watch_kept(rig.sender.hand_over(chat_message(PluginType::Slack, "C1", "ts-9", "other")), other),
      "other");
  reader.cancel();
  ASSERT_TRUE(common::testing::wait_until([&] { return reader.done(); }));
  EXPECT_EQ(answer->load(), 0);  // never answered: not acknowledged
  // Queued: "b-0", then "other", which the room "b-0" leaves may take in
  // while the queue is read.
  auto queued = texts_of(rig.queued());
  ASSERT_TRUE(common::testing::wait_until([&] { return other->load() != 0; }));
  EXPECT_EQ(other->load(), 1);
  for (auto& text : texts_of(rig.queued())) queued.push_back(std::move(text));
  EXPECT_EQ(queued, (std::vector<std::string>{"b-0", "other"}));
  EXPECT_EQ(rig.journal->held(), 0U);
  rig.reopen();
  EXPECT_EQ(texts_of(rig.waiting()), (std::vector<std::string>{"b-0", "b-1", "b-2", "other"}));
}

TEST(IntakeJournal, AMessageComesBackWhole) {
  JournalRig rig;
  UnifiedIncomingMessage m = chat_message(PluginType::Weixin, "wx-chat", "wx-1", "two files");
  m.reply_to_message_id = "wx-0";
  m.content.content_type = MessageContentType::Image;
  m.content.attachments =
      std::vector<UnifiedAttachment>{UnifiedAttachment{12, std::string("f1"), std::string("a.png"),
                                                       std::string("image/png"), std::string("/tmp/a.png")},
                                     UnifiedAttachment{}};
  m.raw = Json{{"context_token", "ct-1"}, {"n", 3}};
  UnifiedIncomingMessage press = chat_message(PluginType::Telegram, "7", "cb-9", "");
  press.content.content_type = MessageContentType::Callback;
  press.action =
      UnifiedAction{"session.new", ActionContext{"u-1", "7", std::string("42"), std::string("cb-9")},
                    std::map<std::string, std::string>{{"agentType", "acp"}}, ActionCategory::System};
  ASSERT_TRUE(rig.send(m));
  ASSERT_TRUE(rig.send(press));
  rig.reopen();
  const auto waiting = rig.waiting();
  ASSERT_EQ(waiting.size(), 2U);
  for (const auto& [got, want] : {std::pair{waiting[0], m}, std::pair{waiting[1], press}}) {
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.chat_id, want.chat_id);
    EXPECT_EQ(got.user, want.user);
    EXPECT_EQ(got.content, want.content);
    EXPECT_EQ(got.reply_to_message_id, want.reply_to_message_id);
    EXPECT_EQ(got.action, want.action);
    EXPECT_EQ(got.raw, want.raw);
    EXPECT_EQ(got.timestamp, want.timestamp);
    EXPECT_EQ(got.platform, want.platform);
  }
}

// A second delivery of what intake took in: dropped (and acknowledged
// again) while the first waits, once it is carried, and after a restart,
// for a day, typed commands too; the same id elsewhere, and button presses
// and menu clicks whose ids are made here (with no delivery to know them
// by), are messages of their own.
TEST(IntakeJournal, ARedeliveryIsDroppedForADayAlsoAfterARestart) {
  JournalRig rig;
  const auto msg = [](PluginType p, const char* chat, const char* id, const char* text) {
    return chat_message(p, chat, id, text);
  };
  ASSERT_TRUE(rig.send(msg(PluginType::Wecom, "c1", "m1", "first")));
  ASSERT_TRUE(rig.send(msg(PluginType::Wecom, "c1", "m1", "again, waiting")));
  // Two in one group.
  auto a = rig.sender.hand_over(msg(PluginType::Lark, "oc", "om-1", "lark"));
  auto b = rig.sender.hand_over(msg(PluginType::Lark, "oc", "om-1", "lark again"));
  EXPECT_TRUE(rig.rt.block_on(a.kept()));
  EXPECT_TRUE(rig.rt.block_on(b.kept()));
  ASSERT_TRUE(rig.send(msg(PluginType::Wecom, "c2", "m1", "other chat")));
  ASSERT_TRUE(rig.send(msg(PluginType::Dingtalk, "c1", "m1", "other platform")));
  UnifiedIncomingMessage menu = msg(PluginType::Lark, "oc", "menu_1", "/new");
  menu.content.content_type = MessageContentType::Command;
  menu.delivery_id = "";
  ASSERT_TRUE(rig.send(menu));
  ASSERT_TRUE(rig.send(menu));
  UnifiedIncomingMessage typed = msg(PluginType::Slack, "C1", "17.5", "/help");
  typed.content.content_type = MessageContentType::Command;
  ASSERT_TRUE(rig.send(typed));
  ASSERT_TRUE(rig.send(typed));
  UnifiedIncomingMessage card = msg(PluginType::Dingtalk, "c1", "card_1", "");
  card.action = UnifiedAction{"help.show", ActionContext{"u-1", "c1", std::nullopt, std::nullopt},
                              std::nullopt, ActionCategory::System};
  ASSERT_TRUE(rig.send(card));
  ASSERT_TRUE(rig.send(card));
  auto queued = rig.queued();
  EXPECT_EQ(texts_of(queued), (std::vector<std::string>{"first", "lark", "other chat", "other platform",
                                                        "/new", "/new", "/help", "", ""}));

  // Carried, then a restart: still seen.
  std::vector<std::int64_t> all;
  for (const auto& m : queued) all.push_back(m.intake_seq);
  rig.cross_off(all);
  rig.reopen();
  EXPECT_TRUE(rig.waiting().empty());
  ASSERT_TRUE(rig.send(msg(PluginType::Wecom, "c1", "m1", "after the restart")));
  rig.now += kDayMs - 1;
  ASSERT_TRUE(rig.send(msg(PluginType::Wecom, "c1", "m1", "a day less a millisecond on")));
  EXPECT_TRUE(rig.queued().empty());

  // A day on the id is forgotten: the message is new.
  rig.now += 1;
  ASSERT_TRUE(rig.send(msg(PluginType::Wecom, "c1", "m1", "a day on")));
  EXPECT_EQ(texts_of(rig.queued()), (std::vector<std::string>{"a day on"}));
}

// A DingTalk card press in its stream frame, whose message id a delivery
// of the frame again repeats.
std::string dingtalk_press(const std::string& frame_id, const std::string& action) {
  Json data{{"userId", "u-1"}, {"openConversationId", "cid"}, {"content", Json{{"action", action}}.dump()}};
  Json frame{{"type", "CALLBACK"},
             {"headers", {{"topic", "/v1.0/card/instances/callback"}, {"messageId", frame_id}}},
             {"data", data.dump()}};
  return frame.dump();
}

// A DingTalk card press in a frame delivered again (not acknowledged before
// a stop or a crash) is dropped by its frame's message id, also after a
// restart; another press is not. The press keeps the id made for it.
TEST(IntakeJournal, ADingtalkCardPressDeliveredAgainIsTakenInOnce) {
  JournalRig rig;
  const auto deliver = [&](const std::string& frame) {
    auto [ctx, crx] = common::async::Channel<ConfirmPair>::make(8);
    auto ack = rig.rt.block_on(plugins::dingtalk::handle_stream_frame(frame, rig.sender, ctx));
    EXPECT_TRUE(ack.has_value());
  };
  deliver(dingtalk_press("k-1", "system:session.new"));
  deliver(dingtalk_press("k-1", "system:session.new"));
  deliver(dingtalk_press("k-2", "chat:chat.regenerate"));
  auto queued = rig.queued();
  ASSERT_EQ(queued.size(), 2U);
  EXPECT_TRUE(queued[0].id.starts_with("card_")) << queued[0].id;
  ASSERT_TRUE(queued[1].action);
  EXPECT_EQ(queued[1].action->action, "chat.regenerate");
  rig.cross_off({queued[0].intake_seq, queued[1].intake_seq});
  rig.reopen();
  deliver(dingtalk_press("k-1", "system:session.new"));
  EXPECT_TRUE(rig.queued().empty());
}

// A Telegram button press comes again with an update that the next poll's
// offset did not yet confirm: dropped by its callback query's id, also after
// a restart; another press is not.
TEST(IntakeJournal, ATelegramPressDeliveredAgainIsTakenInOnce) {
  JournalRig rig;
  const auto press = [](const char* id, const char* data) {
    plugins::telegram::TgCallbackQuery query;
    query.id = id;
    query.from.id = 5;
    query.from.first_name = "Ann";
    query.data = data;
    return plugins::telegram::callback_to_incoming(query, plugins::telegram::parse_callback_data(data));
  };
  ASSERT_TRUE(rig.send(press("cb-1", "session.new")));
  ASSERT_TRUE(rig.send(press("cb-1", "session.new")));
  ASSERT_TRUE(rig.send(press("cb-2", "session.new")));
  auto queued = rig.queued();
  ASSERT_EQ(queued.size(), 2U);
  EXPECT_EQ(queued[0].id, "cb-1");
  EXPECT_EQ(queued[1].id, "cb-2");
  EXPECT_EQ(intake_dedup_id(queued[0]), "delivery:cb-1");
  rig.cross_off({queued[0].intake_seq, queued[1].intake_seq});
  rig.reopen();
  ASSERT_TRUE(rig.send(press("cb-1", "session.new")));
  EXPECT_TRUE(rig.queued().empty());
}

// Without a journal (a credential test) a message is only queued.
TEST(IntakeJournal, WithoutAJournalAMessageIsOnlyQueuedInTheOrderHandedOver) {
  common::async::Runtime rt{1};
  auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(8);
  IncomingSender sender(std::move(tx));
  auto first = sender.hand_over(chat_message(PluginType::Telegram, "7", "1", "one"));
  auto second = sender.hand_over(chat_message(PluginType::Telegram, "7", "2", "two"));
  EXPECT_FALSE(rx.try_recv());
  EXPECT_TRUE(rt.block_on(first.kept()));
  EXPECT_TRUE(rt.block_on(second.kept()));
  EXPECT_EQ(rx.try_recv()->content.text, "one");
  EXPECT_EQ(rx.try_recv()->content.text, "two");
  EXPECT_EQ(rt.block_on(sender.send(chat_message(PluginType::Telegram, "7", "3", "three"))), true);
  EXPECT_EQ(rx.try_recv()->content.text, "three");
}

// The acknowledgements go out in the order pushed, each once what its
// frame carried is kept: a frame's acknowledgement waits for its message,
// one without a message for those before it.
TEST(AckLine, EachAcknowledgementIsWrittenOnceItsMessageIsKeptInOrder) {
  common::async::Runtime rt{1};
  auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(8);
  IncomingSender sender(std::move(tx));
  AckLine line;
  auto written = std::make_shared<std::vector<std::string>>();
  auto queued_when = std::make_shared<std::vector<std::size_t>>();
  auto rx_ptr = std::make_shared<IncomingReceiver>(std::move(rx));
  AckLine::Write write = [written, queued_when, rx_ptr](std::string ack) -> boost::asio::awaitable<bool> {
    // What was queued by the time this acknowledgement goes.
    while (auto m = rx_ptr->try_recv()) queued_when->push_back(written->size());
    written->push_back(ack);
    co_return ack != "fail";
  };
  std::vector<IntakeTicket> one;
  one.push_back(sender.hand_over(chat_message(PluginType::Slack, "C1", "1", "one")));
  line.push(std::move(one), "ack-1");
  line.push({}, "ack-2");
  std::vector<IntakeTicket> three;
  three.push_back(sender.hand_over(chat_message(PluginType::Slack, "C1", "3", "three")));
  line.push(std::move(three), "");
  line.push({}, "fail");
  line.push({}, "never");
  rt.block_on(line.run(write));
  rt.block_on(line.drained());
  // "never" is never written: nothing is pending once the line ended, so
  // a stop that waits while something is pending goes on.
  EXPECT_EQ(line.pending(), 0U);
  EXPECT_EQ(*written, (std::vector<std::string>{"ack-1", "ack-2", "fail"}));
  // "one" was queued before ack-1 was written, "three" before "fail".
  EXPECT_EQ(*queued_when, (std::vector<std::size_t>{0, 2}));
}

}  // namespace
}  // namespace mirbex::channel
