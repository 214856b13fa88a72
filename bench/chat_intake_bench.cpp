// Chat intake: one sender's burst on the real mirbex-core executable, per
// platform, against the loopback stand-ins of the chat road tests, beside
// the same burst from many senders, and the cost of keeping what intake
// takes in:
//
//   OneSender/<platform>   one user's burst in one chat: from the moment the
//                          stand-in hands the first message to the bot to
//                          the moment the first (first_ms) and the last
//                          (last_ms) message reached the agent (the time the
//                          server stored it as the message of a turn); lost
//                          and twice as in chat_burst_bench once the last is
//                          stored. The benchmark looks at the store every
//                          50 ms, each page read whole only once and at
//                          most two conversations a look, the chats in
//                          turn (a look costs the same whatever the number
//                          of chats): seen_ms when a look found the last,
//                          requests what the looks sent. The stand-ins' APIs keep their
//                          connections open, as the platforms' servers do.
//                          Each sender has had one turn in its chat before
//                          the burst (its conversation and the agent's
//                          session made): every row's burst goes to chats
//                          under way.
//                          server_cpu_us: the server process's CPU (user
//                          and system, from /proc) a message, from the
//                          first message until every turn (turns) sent its
//                          final reply. Where the stand-in sees the bot's
//                          acknowledgements (Telegram: a poll's offset past
//                          a message; at most 100 updates a poll, as
//                          Telegram), acked_per_s: the burst over the time
//                          from its first hand-over to its last
//                          acknowledgement, ack_p50_ms and ack_p99_ms: a
//                          message's hand-over to its acknowledgement; the
//                          looks at the store begin once all are
//                          acknowledged
//   ManySenders/<platform> the same burst in the same chat from 50 users
//                          (DingTalk: each in the user's own chat with the
//                          bot, so 50 chats run their turns side by side)
//   ManyChats/<platform>   the same burst from 50 users, each in a chat of
//                          their own, on every platform: 50 conversations
//                          take turns side by side and share the store's
//                          commits (per_message_ms: last_ms a message;
//                          vs_one_sender: that over OneSender's of the same
//                          platform in the same run, which it should keep
//                          within 1.5; cpu_vs_one_sender: server_cpu_us
//                          over OneSender's); descendants,
//                          descendants_rss_kb, descendants_pss_kb: the
//                          processes below the server once they drained,
//                          and the memory they hold
//   .../lockstep           (Lark, DingTalk) the same with the stand-in's
//                          long connection as the road tests play it: each
//                          frame waits for the acknowledgement of the one
//                          before. Elsewhere the stand-ins send up to 256
//                          frames ahead of their acknowledgements, as a
//                          platform pushes what arrives. ack_wait_us: the
//                          stand-in's mean wait a frame for the bot's
//                          acknowledgement; standin_own_us: its own time a
//                          frame (sending, matching)
//   IntakeKeep/grouped     the journal's keep of a burst handed over at once
//                          (a group commit for what comes meanwhile) by a
//                          coroutine on the runtime that then waits for
//                          each message's keep, as a plugin's reader does:
//                          time per message (per_message_us), commits
//                          shared
//   IntakeKeep/floor       the same rows kept straight through the
//                          repository, 512 a commit (the journal's largest
//                          group), each commit awaited before the next: the
//                          floor of IntakeKeep/grouped
//   IntakeKeep/one_by_one  the same, each message waited for before the
//                          next (a reader that acknowledges each before it
//                          reads on): one commit a message
//
//   Every row of the real server runs it on CPUs of its own (cpu_split.hpp:
//   under taskset -c 4-6, the server on 5 and 6) and this program's threads,
//   the stand-ins that serve every turn and the burst's client, on the
//   first (standins_apart 1; 0 with fewer than three CPUs, all shared).
//
//   taskset -c 4-6 build-release/bench/chat_intake_bench
//
// The full figure is 10,000 messages; the smoke run (smoke.hpp) keeps it small.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat_road_bench.hpp"
#include "chat_road_platforms.hpp"
#include "cpu_split.hpp"
#include "mirbex/channel/intake.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/sqlite_channel.hpp"
#include "mirbex/db/startup.hpp"
#include "process_probe.hpp"
#include "smoke.hpp"

namespace {

using namespace mirbex::app::testing::e2e::road;
using mirbex::Json;
using mirbex::app::testing::e2e::json_of;
using mirbex::app::testing::e2e::RequestBuilder;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Messages of one burst, read in this one place.
int burst_size() { return mirbex::bench::measured_or_smoke(10000, 6); }
// Users who write the many senders' burst.
int many_senders() { return mirbex::bench::measured_or_smoke(50, 2); }

using mirbex::bench::failed_checks;

double ms_since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// OneSender's figures by platform, in this run (it runs before the
// platform's ManyChats): per_message_ms and server_cpu_us.
struct OneSenderFigures {
  double per_message_ms = 0;
  double server_cpu_us = -1;
};
std::map<std::string, OneSenderFigures>& one_sender_figures() {
  static std::map<std::string, OneSenderFigures> figures;
  return figures;
}

// Frames a stand-in that would wait for each acknowledgement sends ahead.
constexpr std::size_t kSendAhead = 256;

// Between two looks at the store: the figures come from the times the
// server stored the messages, not from when a look saw them, so the looks
// can be few and do not compete with the server for the CPUs.
constexpr auto kLookEvery = 50ms;
constexpr int kPageSize = 200;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The user texts of the chats' conversations as the server stored them,
// each merged turn split back into the messages it joined, read a little
// at a time: a page read whole (messages are only added, in order) is not
// read again, and a look reads the last page (and what came after it) of
// at most kConversationsALook conversations, the chats in turn, so that a
// look costs the server as much with fifty chats as with one (read whole at
// every look, fifty chats' conversations made the looks of the many chats'
// rows fifty requests each against the one sender's two).
constexpr std::size_t kConversationsALook = 2;
class StoredTexts {
 public:
  struct Text {
    int times = 0;
    std::int64_t stored_at = 0;  // the server's time of the first
  };

  // `since`: the server's time (ms) from which a stored turn counts in turns().
  StoredTexts(const ChatRoad& road, std::int64_t since) : road_(road), since_(since) {}

  // Reads what is new in the next conversations; the requests it sent.
  int look() {
    int requests = 1;
    std::vector<std::string> ids;
    for (const auto& session : data_of(road_.server.send(RequestBuilder::get("/api/channel/sessions")))) {
      const Json id = session.value("conversation_id", Json());
      if (id.is_string()) ids.push_back(id.get<std::string>());
    }
    std::ranges::sort(ids);
    const std::size_t n = std::min(ids.size(), kConversationsALook);
    for (std::size_t i = 0; i < n; ++i) requests += read(ids[(next_conversation_ + i) % ids.size()]);
    next_conversation_ = ids.empty() ? 0 : (next_conversation_ + n) % ids.size();
    latest_ = whole_;
    latest_turns_ = whole_turns_;
    for (const auto& [id, last] : last_pages_) {
      for (const auto& [text, seen] : last.texts) {
        Text& t = latest_[text];
        if (t.times == 0) t.stored_at = seen.stored_at;
        t.times += seen.times;
      }
      latest_turns_ += last.turns;
    }
    return requests;
  }
  const std::map<std::string, Text>& texts() const { return latest_; }
  // The turns stored from `since` on, at the last look (one user message each).
  int turns() const { return latest_turns_; }

 private:
  // Adds the texts of `items`; the turns among them stored from since_ on.
  int add(const Json& items, std::map<std::string, Text>& into) const {
    int turns = 0;
    for (const auto& item : items) {
      if (item.value("position", "") != "right") continue;
      Json content = item["content"];
      if (content.is_string()) content = json_of(content.get<std::string>());
      if (!content.is_object() || !content["content"].is_string()) continue;
      const std::string text = content["content"].get<std::string>();
      const std::int64_t at = item.value("created_at", std::int64_t{0});
      turns += at >= since_ ? 1 : 0;
      for (std::size_t from = 0; from <= text.size();) {
        const auto end = std::min(text.find("\n\n", from), text.size());
        Text& t = into[text.substr(from, end - from)];
        if (t.times++ == 0) t.stored_at = at;
        from = end + 2;
      }
    }
    return turns;
  }

  // A conversation's pages from its first not read whole; the requests sent.
  int read(const std::string& id) {
    int requests = 0;
    int& next = next_page_[id];
    if (next == 0) next = 1;
    LastPage& last = last_pages_[id];
    last = LastPage{};
    for (int page = next;; ++page) {
      ++requests;
      const auto reply = road_.server.send(RequestBuilder::get(
          "/api/conversations/" + id + "/messages?order=asc&page_size=" + std::to_string(kPageSize) +
          "&page=" + std::to_string(page)));
      const Json items = data_of(reply).value("items", Json::array());
      if (!items.is_array() || items.empty()) break;
      if (items.size() != static_cast<std::size_t>(kPageSize)) {
        last.turns = add(items, last.texts);
        break;
      }
      whole_turns_ += add(items, whole_);
      next = page + 1;
    }
    return requests;
  }

  // A conversation's page not read whole, as its last read found it.
  struct LastPage {
    std::map<std::string, Text> texts;
    int turns = 0;
  };

  const ChatRoad& road_;
  std::int64_t since_;
  int whole_turns_ = 0;
  int latest_turns_ = 0;
  std::size_t next_conversation_ = 0;           // of the sorted ids: the next look's first
  std::map<std::string, int> next_page_;        // conversation: its first page not read whole
  std::map<std::string, LastPage> last_pages_;  // conversation: its page not read whole
  std::map<std::string, Text> whole_;           // from the pages read whole
  std::map<std::string, Text> latest_;          // and the last pages, at the last look
};

// The bot's acknowledgements of a burst as the stand-in saw them: how many,
// how many a second from the first message handed over to the last
// acknowledgement, and the time from a message's hand-over to its
// acknowledgement (p50, p99).
struct AckFigures {
  double acked = 0;
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};
AckFigures ack_figures(const std::vector<Acknowledgement>& handed) {
  AckFigures out;
  std::vector<double> waits_ms;
  std::optional<Clock::time_point> first, last;
  for (const auto& a : handed) {
    first = std::min(first.value_or(a.handed), a.handed);
    if (!a.acknowledged) continue;
    last = std::max(last.value_or(*a.acknowledged), *a.acknowledged);
    waits_ms.push_back(ms_since(a.handed, *a.acknowledged));
  }
  out.acked = static_cast<double>(waits_ms.size());
  if (waits_ms.empty()) return out;
  std::ranges::sort(waits_ms);
  const auto at = [&](double q) {
    return waits_ms[std::min(waits_ms.size() - 1,
                             static_cast<std::size_t>(q * static_cast<double>(waits_ms.size())))];
  };
  out.p50_ms = at(0.50);
  out.p99_ms = at(0.99);
  const double span_ms = ms_since(*first, *last);
  out.per_second = span_ms > 0 ? 1000 * out.acked / span_ms : 0;
  return out;
}

// A burst of burst_size() messages in one chat from `senders` users (with
// `own_chats` each user in a chat of their own); with `lockstep` the
// stand-in waits for each acknowledgement before the next.
void intake_burst(benchmark::State& state, const ChatRow& chat_row, int senders, bool lockstep,
                  bool own_chats = false) {
  const int burst = burst_size();
  double first_ms = 0, last_ms = 0, seen_ms = 0, looks_requests = 0, lost = 0, twice = 0, ack_wait_us = -1,
         own_us = -1, cpu_us = -1, turns = 0;
  std::optional<AckFigures> acks;
  bench::TreeMemory below;
  // The server on CPUs of its own, apart from this program's threads: the
  // stand-ins (the platform's and the model service's, over TLS, serving
  // every turn) and the burst's client, which start on this thread's.
  const mirbex::bench::CpuSplit cpus;
  const mirbex::bench::OnCpus own_cpus(cpus.bench);
  for (auto _ : state) {
    state.PauseTiming();
    ChatRoad road(chat_row);
    road.server.run_on(cpus.server);
    ChatPlatform& platform = *road.platform;
    // Each API call a connection of its own would measure the stand-in's
    // TLS handshakes (on the same CPUs as the server), not the bot: with 50
    // chats' turns that held the burst back by seconds.
    platform.keep_connections();
    road.llm.set_recording(false);
    road.llm.set_fallback(mirbex::engine_agent::testing::ScriptedReply::text_reply("ok"));
    const int failed_before = failed_checks();
    road.bring_up();
    const auto chat_of = [own_chats](int user) { return own_chats ? user : 0; };
    for (int u = 0; u < senders && failed_checks() == failed_before; ++u) road.pair_user(chat_of(u), u);
    if (failed_checks() > failed_before || !road.replies_closed())
      return state.SkipWithError("set-up failed");
    // Every sender's chat is active before the burst: its first turn, which
    // makes its conversation and the agent's session for it, runs here, so
    // that each row measures messages to chats under way, whatever their
    // number (cold, the many chats' burst would also carry fifty first
    // turns against the one sender's one).
    // Senders who share a chat say theirs one after another, each once the
    // one before was answered: said at once, a message that comes while the
    // chat's turn runs joins that turn, and its own final never comes.
    const std::size_t warm_from = platform.mark();
    bool warmed = true;
    if (own_chats) {
      for (int u = 0; u < senders; ++u) platform.say_in(chat_of(u), u, fmt::format("warm-{}", u));
      warmed = mirbex::common::testing::wait_until(
          [&] { return platform.tally(warm_from).finals >= senders; }, 120s);
    } else {
      for (int u = 0; u < senders && warmed; ++u) {
        platform.say_in(chat_of(u), u, fmt::format("warm-{}", u));
        warmed = mirbex::common::testing::wait_until(
            [&] { return platform.tally(warm_from).finals >= u + 1; }, 120s);
      }
    }
    if (!warmed) return state.SkipWithError("the chats' first turns did not end");
    if (!lockstep) platform.send_ahead(kSendAhead);
    const auto waits_before = platform.ack_waits();
    const std::size_t handed_before =
        platform.acknowledgements().value_or(std::vector<Acknowledgement>()).size();
    const std::size_t calls_before = platform.mark();
    std::vector<std::string> said;
    for (int i = 0; i < burst; ++i)
      said.push_back(fmt::format("{}-{}", senders == 1 ? "one" : (own_chats ? "chats" : "many"), i));
    state.ResumeTiming();

    const double cpu_before = bench::process_cpu_ms(road.server.pid());
    const auto start = Clock::now();
    const std::int64_t start_ms = wall_ms();
    for (int i = 0; i < burst; ++i)
      platform.say_in(chat_of(i % senders), i % senders, said[static_cast<std::size_t>(i)]);
    // Where the stand-in sees the acknowledgements, the store is looked at
    // only once every message is acknowledged (none reaches a turn before
    // it is kept): the looks' requests are the server's work too.
    if (auto handed = platform.acknowledgements()) {
      const auto burst_of = [&] {
        return std::vector<Acknowledgement>(
            handed->begin() + static_cast<std::ptrdiff_t>(std::min(handed_before, handed->size())),
            handed->end());
      };
      const auto all_acknowledged = [&] {
        handed = platform.acknowledgements();
        const auto of_burst = burst_of();
        return of_burst.size() >= static_cast<std::size_t>(burst) &&
               std::ranges::all_of(of_burst,
                                   [](const Acknowledgement& a) { return a.acknowledged.has_value(); });
      };
      for (const auto until = start + 600s; !all_acknowledged() && Clock::now() < until;)
        std::this_thread::sleep_for(kLookEvery);
      acks = ack_figures(burst_of());
    }
    StoredTexts stored(road, start_ms);
    int requests = 0;
    bool ended = false;
    for (const auto until = start + 600s; !ended && Clock::now() < until;) {
      requests += stored.look();
      ended = std::ranges::all_of(said, [&](const std::string& t) { return stored.texts().contains(t); });
      if (!ended) std::this_thread::sleep_for(kLookEvery);
    }
    const auto seen_at = Clock::now();
    // The server's CPU for the burst: from its first message until every
    // turn it took (each stored message's) has sent its final reply.
    turns = stored.turns();
    const bool replied =
        ended && mirbex::common::testing::wait_until(
                     [&] { return platform.tally(calls_before).finals >= stored.turns(); }, 120s);
    const double cpu_after = bench::process_cpu_ms(road.server.pid());
    cpu_us = replied && cpu_before >= 0 && cpu_after >= 0 ? 1000 * (cpu_after - cpu_before) / burst : -1;

    state.PauseTiming();
    std::optional<std::int64_t> first_at, last_at;
    lost = twice = 0;
    for (const auto& text : said) {
      const auto it = stored.texts().find(text);
      const int n = it == stored.texts().end() ? 0 : it->second.times;
      lost += n == 0 ? 1 : 0;
      twice += n > 1 ? 1 : 0;
      if (n == 0) continue;
      first_at = std::min(first_at.value_or(it->second.stored_at), it->second.stored_at);
      last_at = std::max(last_at.value_or(it->second.stored_at), it->second.stored_at);
    }
    first_ms = first_at ? static_cast<double>(*first_at - start_ms) : -1;
    last_ms = last_at ? static_cast<double>(*last_at - start_ms) : -1;
    seen_ms = ms_since(start, seen_at);
    looks_requests = requests;
    // A message may be stored before the stand-in has read its acknowledgement.
    const auto all_acked = [&] {
      const auto now = platform.ack_waits();
      return now && waits_before && now->frames >= waits_before->frames + burst;
    };
    if (waits_before) mirbex::common::testing::wait_until(all_acked, 60s);

    if (const auto waits = platform.ack_waits();
        waits && waits_before && waits->frames > waits_before->frames) {
      const double frames = waits->frames - waits_before->frames;
      const double waited = waits->waited_ms - waits_before->waited_ms;
      ack_wait_us = 1000 * waited / frames;
      own_us = 1000 * (waits->busy_ms - waits_before->busy_ms - waited) / frames;
    }
    // What the server's descendants hold once the chats have drained (no
    // message calls a tool: no chat needs a process of its own).
    if (own_chats)
      below = bench::tree_memory(mirbex::app::testing::e2e::CoreServer::descendants(road.server.pid()));
    road.server.stop();
    state.ResumeTiming();
    if (!ended) return state.SkipWithError("the burst did not all reach the agent within ten minutes");
  }
  state.counters["first_ms"] = first_ms;
  state.counters["last_ms"] = last_ms;
  state.counters["seen_ms"] = seen_ms;
  state.counters["requests"] = looks_requests;
  state.counters["lost"] = lost;
  state.counters["twice"] = twice;
  state.counters["messages"] = burst;
  state.counters["senders"] = senders;
  state.counters["per_message_ms"] = last_ms / burst;
  state.counters["turns"] = turns;
  if (cpu_us >= 0) state.counters["server_cpu_us"] = cpu_us;
  if (acks) {
    state.counters["acked"] = acks->acked;
    state.counters["acked_per_s"] = acks->per_second;
    state.counters["ack_p50_ms"] = acks->p50_ms;
    state.counters["ack_p99_ms"] = acks->p99_ms;
  }
  state.counters["standins_apart"] = cpus.split ? 1 : 0;
  if (senders == 1 && !lockstep) one_sender_figures()[chat_row.name] = {last_ms / burst, cpu_us};
  if (own_chats) {
    const auto one = one_sender_figures().find(chat_row.name);
    if (one != one_sender_figures().end() && one->second.per_message_ms > 0)
      state.counters["vs_one_sender"] = (last_ms / burst) / one->second.per_message_ms;
    if (one != one_sender_figures().end() && one->second.server_cpu_us > 0 && cpu_us >= 0)
      state.counters["cpu_vs_one_sender"] = cpu_us / one->second.server_cpu_us;
  }
  if (own_chats) {
    state.counters["descendants"] = below.processes;
    state.counters["descendants_rss_kb"] = below.rss_kb;
    state.counters["descendants_pss_kb"] = below.pss_kb;
  }
  if (ack_wait_us >= 0) {
    state.counters["ack_wait_us"] = ack_wait_us;
    state.counters["standin_own_us"] = own_us;
  }
}

mirbex::channel::UnifiedIncomingMessage intake_message(int i) {
  mirbex::channel::UnifiedIncomingMessage m;
  m.id = std::to_string(1000 + i);
  m.chat_id = "C1";
  m.user = mirbex::channel::UnifiedUser{"U1", "Ann", std::nullopt};
  m.content.text = fmt::format("message {} of the burst", i);
  m.platform = mirbex::channel::PluginType::Slack;
  return m;
}

// A database migrated as the server's, its channel repository and a
// runtime of two threads.
struct KeepStore {
  mirbex::common::testing::TempDir dir{"mirbex-intake-bench"};
  std::expected<mirbex::db::Database, mirbex::db::DatabaseInitError> db =
      mirbex::db::init_database_staged(dir.path / "mirbex-backend.db");
  std::shared_ptr<mirbex::db::SqliteChannelRepository> repo =
      db ? std::make_shared<mirbex::db::SqliteChannelRepository>(*db) : nullptr;
  mirbex::common::async::Runtime rt{2};
};

// Hands `messages` over at once and waits until each is kept, in their
// order, as a plugin's reader does on the runtime; false when one was not.
boost::asio::awaitable<bool> hand_over_burst(mirbex::channel::IncomingSender* sender,
                                             std::vector<mirbex::channel::UnifiedIncomingMessage> messages) {
  std::vector<mirbex::channel::IntakeTicket> tickets;
  tickets.reserve(messages.size());
  for (auto& m : messages) tickets.push_back(sender->hand_over(std::move(m)));
  bool all = true;
  for (auto& ticket : tickets) all = co_await ticket.kept() && all;
  co_return all;
}

// The journal's keep of a burst on a database migrated as the server's.
void intake_keep(benchmark::State& state, bool grouped) {
  const int burst = burst_size();
  KeepStore store;
  if (!store.db) return state.SkipWithError(store.db.error().to_string().c_str());
  auto& rt = store.rt;
  auto journal = std::make_shared<mirbex::channel::IntakeJournal>(store.repo, rt.executor());
  int round = 0;
  double keep_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [tx, rx] = mirbex::common::async::Channel<mirbex::channel::UnifiedIncomingMessage>::make(
        static_cast<std::size_t>(burst) + 1);
    mirbex::channel::IncomingSender sender(std::move(tx), journal);
    std::vector<mirbex::channel::UnifiedIncomingMessage> messages;
    for (int i = 0; i < burst; ++i) messages.push_back(intake_message(round * burst + i));
    ++round;
    state.ResumeTiming();
    const auto start = Clock::now();
    if (grouped) {
      if (!rt.block_on(hand_over_burst(&sender, std::move(messages))))
        return state.SkipWithError("a message was not kept");
    } else {
      for (auto& m : messages) benchmark::DoNotOptimize(rt.block_on(sender.send(std::move(m))));
    }
    keep_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    state.PauseTiming();
    if (rx.size() != static_cast<std::size_t>(burst)) return state.SkipWithError("a message was not queued");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * burst);
  state.counters["per_message_us"] = keep_us / static_cast<double>(state.iterations() * burst);
}

// The floor of IntakeKeep/grouped: the same rows kept through the same
// repository on the same disk, a group of kFloorGroup at a time, each
// awaited before the next: the fewest commits the journal could make for
// the burst, with none of its hand-overs.
constexpr std::size_t kFloorGroup = 512;  // the journal's largest group
void intake_keep_floor(benchmark::State& state) {
  const int burst = burst_size();
  KeepStore store;
  if (!store.db) return state.SkipWithError(store.db.error().to_string().c_str());
  auto& rt = store.rt;
  const auto& repo = store.repo;
  int round = 0;
  double keep_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<mirbex::db::IntakeKeep>> groups;
    for (int i = 0; i < burst; ++i) {
      if (groups.empty() || groups.back().size() == kFloorGroup) groups.emplace_back();
      const auto m = intake_message(round * burst + i);
      groups.back().push_back(mirbex::db::IntakeKeep{"slack", m.chat_id, mirbex::channel::intake_dedup_id(m),
                                                     mirbex::channel::intake_payload(m)});
    }
    ++round;
    state.ResumeTiming();
    const auto start = Clock::now();
    const std::int64_t now = mirbex::common::now_ms();
    for (auto& group : groups) {
      const auto kept = rt.block_on(repo->keep_intake(std::move(group), now, now - 60'000));
      if (!kept) return state.SkipWithError(kept.error().to_string().c_str());
    }
    keep_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
  state.SetItemsProcessed(state.iterations() * burst);
  state.counters["per_message_us"] = keep_us / static_cast<double>(state.iterations() * burst);
}

const bool registered = [] {
  const auto add = [](const std::string& name, const ChatRow& row, int senders, bool lockstep,
                      bool own_chats = false) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [&row, senders, lockstep, own_chats](benchmark::State& state) {
                                   intake_burst(state, row, senders, lockstep, own_chats);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  };
  for (const auto& platform : chat_platforms()) {
    add(std::string("OneSender/") + platform.name, platform, 1, false);
    add(std::string("ManySenders/") + platform.name, platform, many_senders(), false);
    add(std::string("ManyChats/") + platform.name, platform, many_senders(), false, true);
    if (!platform.waits_for_acks) continue;
    add(std::string("OneSender/") + platform.name + "/lockstep", platform, 1, true);
    add(std::string("ManySenders/") + platform.name + "/lockstep", platform, many_senders(), true);
  }
  benchmark::RegisterBenchmark("IntakeKeep/grouped",
                               [](benchmark::State& state) { intake_keep(state, true); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("IntakeKeep/floor", [](benchmark::State& state) { intake_keep_floor(state); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("IntakeKeep/one_by_one",
                               [](benchmark::State& state) { intake_keep(state, false); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  return true;
}();

}  // namespace
