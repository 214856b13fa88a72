// The device channel's record layer and the session outbox:
// - whole messages of 1 MiB split, sealed, framed, opened and put back
//   together, desktop to phone and phone to desktop (bytes per second); the
//   phone's end is the tests' independent Noise implementation;
// - the desktop's side alone (split, seal and frame 1 MiB; open and put
//   back together 1 MiB), beside its floor in the same run: one
//   ChaCha20-Poly1305 pass over the same records, sealing and opening into
//   buffers made once;
// - 100,000 events offered to the outbox of a session that takes one item
//   for every 8 offered: offers per second, how many were dropped and how
//   many gaps got through, and the peak of what the outbox held (its byte
//   budget in use, its event lane) and of the heap in use.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "channel_pair.hpp"
#include "mirbex/tunnel/channel/outbox.hpp"
#include "mirbex/tunnel/proto/frame.hpp"
#include "mirbex/tunnel/proto/record.hpp"

namespace {

using namespace mirbex::tunnel;
using Bytes = std::vector<std::uint8_t>;

Bytes message_of(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return out;
}

void BM_RecordsDesktopToPhone(benchmark::State& state) {
  auto pair = mirbex::tunnel::testing::make_channel_pair();
  // The desktop answers only once the phone has spoken.
  (void)pair.desktop.open(pair.phone.seal(Bytes{0x00}));
  const Bytes message = message_of(static_cast<std::size_t>(state.range(0)));
  proto::record::Reassembler phone_in;
  for (auto _ : state) {
    auto records = proto::record::split_message(message);
    std::size_t got = 0;
    for (const auto& r : *records) {
      auto frame = proto::frame::record_frame(*pair.desktop.seal(r));
      auto opened = pair.phone.open(Bytes(frame.begin() + 1, frame.end()));
      auto pushed = phone_in.push(*opened);
      if (auto* m = std::get_if<proto::record::pushed::Message>(&pushed)) got = m->bytes.size();
    }
    if (got != message.size()) state.SkipWithError("the message did not come back whole");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RecordsDesktopToPhone)->Arg(1)->Arg(65'536)->Arg(1'048'576);

void BM_RecordsPhoneToDesktop(benchmark::State& state) {
  auto pair = mirbex::tunnel::testing::make_channel_pair();
  const Bytes message = message_of(static_cast<std::size_t>(state.range(0)));
  proto::record::Reassembler desktop_in;
  for (auto _ : state) {
    auto records = proto::record::split_message(message);
    std::size_t got = 0;
    for (const auto& r : *records) {
      auto frame = proto::frame::record_frame(pair.phone.seal(r));
      auto opened = pair.desktop.open(*proto::frame::read_record_frame(frame));
      auto pushed = desktop_in.push(*opened);
      if (auto* m = std::get_if<proto::record::pushed::Message>(&pushed)) got = m->bytes.size();
    }
    if (got != message.size()) state.SkipWithError("the message did not come back whole");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RecordsPhoneToDesktop)->Arg(1)->Arg(65'536)->Arg(1'048'576);

// Only the desktop's side: split, seal and frame, then open and reassemble
// what the desktop itself would read (its own transport both ways is not
// possible, so the reference seals the incoming half outside the timing).
void BM_RecordsDesktopSideOnly(benchmark::State& state) {
  auto pair = mirbex::tunnel::testing::make_channel_pair();
  (void)pair.desktop.open(pair.phone.seal(Bytes{0x00}));
  const Bytes message = message_of(1'048'576);
  proto::record::Reassembler desktop_in;
  const auto records = *proto::record::split_message(message);
  // The incoming frames' buffers are made once and refilled outside the
  // timing, as a reader reuses its buffer: the heap the desktop's side sees
  // does not swing by what the benchmark itself holds.
  std::vector<Bytes> incoming(records.size());
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto sealed = pair.phone.seal(records[i]);
      incoming[i].assign(1, proto::frame::kRecordType);
      incoming[i].insert(incoming[i].end(), sealed.begin(), sealed.end());
    }
    state.ResumeTiming();
    // As a session does: each record cut into its frame when it goes out
    // and sealed where it lies; each frame received opened where it lies.
    std::size_t offset = 0;
    bool last = false;
    while (!last) {
      auto f = proto::record::unsealed_record_frame(message, offset);
      last = f[1] == proto::record::kLast;
      if (!pair.desktop.seal_in_place(std::span(f).subspan(1))) state.SkipWithError("not sealed");
      benchmark::DoNotOptimize(f.data());
    }
    for (auto& f : incoming) {
      auto pushed = desktop_in.push(*pair.desktop.open_in_place(std::span(f).subspan(1)));
      benchmark::DoNotOptimize(pushed);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * 1'048'576);
}
BENCHMARK(BM_RecordsDesktopSideOnly);

// The floor of the desktop's side: the same records of 1 MiB sealed and
// opened with ChaCha20-Poly1305 alone, one context, every buffer made once.
void BM_AeadFloorOfRecords(benchmark::State& state) {
  const Bytes message = message_of(1'048'576);
  const auto records = *proto::record::split_message(message);
  std::vector<Bytes> sealed;
  for (const auto& r : records) sealed.emplace_back(r.size() + 16);
  Bytes opened(65'519);
  const std::array<std::uint8_t, 32> key{7};
  std::array<std::uint8_t, 12> nonce{};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  EVP_CIPHER_CTX* c = ctx.get();
  const EVP_CIPHER* chacha = EVP_chacha20_poly1305();
  bool ok = true;
  for (auto _ : state) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      nonce[4] = static_cast<std::uint8_t>(i);
      int len = 0;
      ok &= EVP_EncryptInit_ex(c, chacha, nullptr, key.data(), nonce.data()) == 1;
      ok &= EVP_EncryptUpdate(c, sealed[i].data(), &len, records[i].data(), static_cast<int>(records[i].size())) == 1;
      ok &= EVP_EncryptFinal_ex(c, sealed[i].data() + len, &len) == 1;
      ok &= EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, sealed[i].data() + records[i].size()) == 1;
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
      nonce[4] = static_cast<std::uint8_t>(i);
      const int body = static_cast<int>(sealed[i].size() - 16);
      int len = 0;
      ok &= EVP_DecryptInit_ex(c, chacha, nullptr, key.data(), nonce.data()) == 1;
      ok &= EVP_DecryptUpdate(c, opened.data(), &len, sealed[i].data(), body) == 1;
      ok &= EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, sealed[i].data() + body) == 1;
      ok &= EVP_DecryptFinal_ex(c, opened.data() + len, &len) == 1;
      benchmark::DoNotOptimize(opened.data());
    }
  }
  if (!ok) state.SkipWithError("the cipher failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * 1'048'576);
}
BENCHMARK(BM_AeadFloorOfRecords);

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_SlowOutbox100kEvents(benchmark::State& state) {
  const auto event_size = static_cast<std::size_t>(state.range(0));
  std::size_t peak_budget = 0, peak_lane_events = 0, peak_lane_bytes = 0, peak_heap = 0;
  std::size_t queued = 0, dropped = 0, gaps = 0, answers = 0;
  for (auto _ : state) {
    const std::size_t heap_before = heap_in_use();
    auto [outbox, out] = Outbox::make(kSessionAnswers);
    const Bytes event(event_size, 'e');
    const Bytes gap(40, 'g');
    for (int i = 0; i < 100'000; ++i) {
      const bool lost = outbox.stats().lost;
      const auto offered =
          lost ? outbox.offer_event(gap, EventClass::Gap) : outbox.offer_event(event, EventClass::Ordinary);
      if (offered == Offered::Queued) (lost ? gaps : queued) += 1;
      if (offered == Offered::Dropped) ++dropped;
      // An answer now and then, kept while there is room.
      if (i % 100 == 0) answers += outbox.try_send(Bytes(1'024, 'a'));
      // The session takes one item for every 8 offered.
      if (i % 8 == 0) auto item = out.take_ready();
      if (i % 64 == 0) {
        const auto s = outbox.stats();
        peak_budget = std::max(peak_budget, kOutboxByteBudget - s.bytes_available);
        peak_lane_events = std::max(peak_lane_events, s.events);
        peak_lane_bytes = std::max(peak_lane_bytes, s.event_bytes);
        const std::size_t heap = heap_in_use();
        peak_heap = std::max(peak_heap, heap > heap_before ? heap - heap_before : 0);
      }
    }
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["queued"] = static_cast<double>(queued) / runs;
  state.counters["dropped"] = static_cast<double>(dropped) / runs;
  state.counters["gaps"] = static_cast<double>(gaps) / runs;
  state.counters["answers_kept"] = static_cast<double>(answers) / runs;
  state.counters["peak_budget_bytes"] = static_cast<double>(peak_budget);
  state.counters["peak_lane_events"] = static_cast<double>(peak_lane_events);
  state.counters["peak_lane_bytes"] = static_cast<double>(peak_lane_bytes);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak_heap);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100'000);
}
BENCHMARK(BM_SlowOutbox100kEvents)->Arg(256)->Arg(4'096)->Arg(65'536)->Unit(benchmark::kMillisecond);

}  // namespace
