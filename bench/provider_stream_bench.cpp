// The provider clients' stream readers and request builders, without the
// network: a recorded OpenAI-compatible stream and an Anthropic-format stream
// of N text deltas fed in pieces of 1 byte, 1 KB and 64 KB; 50,000 Bedrock
// event-stream frames in one buffer of about 8 MB; and the request body of 2,000
// messages with 300 tools. Counters: events per second (items_per_second) and
// heap allocations per event; the /N arguments show the cost growing
// linearly with the stream.
//
// Then the whole path over loopback (BM_NetStream): the provider, the HTTP
// client and a runtime of two threads, against a stand-in LLM in a child
// process that serves the same 20,000 deltas either in one write (burst) or
// one event per write at 10,000 events per second (paced, so each read holds
// one event). Counters: CPU time of this process per event (user and
// system, in microseconds) and context switches per event. Pin it as the
// server is pinned, e.g. `taskset -c 4,5`; MIRBEX_BENCH_PEER_CPUS (e.g. "6")
// moves the stand-in to other CPUs.
//
// BM_ReaderPeakMemory: what each reader holds at most when a hostile service
// sends 1 GiB without a line end (or inside one announced event-stream
// frame), and when one line holds 7 MiB of nested brackets; each case runs in
// a child process of its own, and peak_rss_kib is the growth of that child's
// peak resident set over its start.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/pidfd.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/engine_providers/anthropic.hpp"
#include "mirbex/engine_providers/anthropic_shared.hpp"
#include "mirbex/engine_providers/bedrock.hpp"
#include "mirbex/engine_providers/openai.hpp"
#include "smoke.hpp"

namespace {
// Raised by the replaced operator new below and read by run_stream before and after each pass. It
// counts calls, not bytes, and nothing subtracts on delete, so only the difference between two
// readings means anything.
std::atomic<std::uint64_t> bench_allocations{0};
}  // namespace

// Counts every heap allocation of the program.
void* operator new(std::size_t size) {
  // Relaxed order is enough: the number stands alone and publishes no other data between threads.
  bench_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failed allocation, so an empty request asks
  // for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the malloc-based operator new must go back through free, so both the plain and the
// sized form are replaced along with it. The default array forms forward to these; over-aligned
// allocations use other overloads and are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace bench_providers {

namespace ep = mirbex::engine_providers;
using mirbex::Json;

// One SSE event per delta. Each text ends in a two-byte UTF-8 character, so with pieces of 1 byte
// that character is split between two feeds and the reader has to carry it over.
std::string openai_recording(int deltas) {
  std::string s;
  for (int i = 0; i < deltas; ++i)
    s += "data: "
         "{\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{"
         "\"content\":\"word " +
         std::to_string(i) + " \xC3\xA9\"},\"finish_reason\":null}]}\n\n";
  // The stop chunk with the usage, then the end marker. BM_OpenAiStream relies on the marker: it
  // makes done() true, which tells the next pass to start a new reader.
  s += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":10,"
       "\"completion_tokens\":20000}}\n\ndata: [DONE]\n\n";
  return s;
}

// The Anthropic-format counterpart: a start event with the input tokens, the deltas, then the stop
// reason. It has no message_stop event, and BM_AnthropicStream plays it repeatedly into one
// reader.
std::string anthropic_recording(int deltas) {
  std::string s = "event: message_start\ndata: {\"message\":{\"usage\":{\"input_tokens\":10}}}\n\n";
  for (int i = 0; i < deltas; ++i)
    s +=
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
        "\"text_delta\",\"text\":\"word " +
        std::to_string(i) + " \xC3\xA9\"}}\n\n";
  s += "event: message_delta\ndata: "
       "{\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":9}}\n\n";
  return s;
}

// Feeds the whole recording once per iteration and counts what comes out. `feed` takes a piece and
// appends its events to the vector; it must also set up its reader for a new pass if it needs one,
// and those allocations count as part of the pass.
template <class Feed>
void run_stream(benchmark::State& state, const std::string& recording, Feed feed) {
  // The piece size must be above zero, or the loop below would not advance. A size beyond the
  // recording's, such as 1 << 30, gives a single feed.
  const auto piece = static_cast<std::size_t>(state.range(0));
  std::uint64_t events = 0;
  std::uint64_t allocations = 0;
  std::vector<mirbex::engine_types::LlmEvent> out;
  for (auto _ : state) {
    const auto before = bench_allocations.load(std::memory_order_relaxed);
    std::size_t n = 0;
    for (std::size_t at = 0; at < recording.size(); at += piece) {
      // Clearing keeps the capacity, so the vector's own growth costs allocations mainly in the
      // first pass and little is added per event afterwards.
      out.clear();
      // substr shortens the last piece: 2,500 bytes in pieces of 1,024 are fed as 1,024, 1,024 and
      // 452.
      feed(std::string_view(recording).substr(at, piece), out);
      n += out.size();
    }
    allocations += bench_allocations.load(std::memory_order_relaxed) - before;
    events += n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  // Averaged over all passes, with 0 when no event came out, so there is no division by zero.
  state.counters["allocs_per_event"] = events ? double(allocations) / double(events) : 0.0;
  state.counters["bytes"] = double(recording.size());
}

void BM_OpenAiStream(benchmark::State& state) {
  const std::string recording = openai_recording(static_cast<int>(state.range(1)));
  std::optional<ep::openai::SseReader> reader;  // a new one for each pass, once the last read "[DONE]"
  run_stream(state, recording,
             [&reader](std::string_view bytes, std::vector<mirbex::engine_types::LlmEvent>& out) {
               // The reader keeps a partly received line between feeds, so it is replaced only at
               // the start of a pass: when there is none yet, or when the last one has seen its
               // end marker.
               if (!reader || reader->done()) reader.emplace(false);
               reader->feed(bytes, out);
             });
}

void BM_AnthropicStream(benchmark::State& state) {
  const std::string recording = anthropic_recording(static_cast<int>(state.range(1)));
  ep::anthropic_shared::SseReader reader;
  run_stream(state, recording,
             [&reader](std::string_view bytes, std::vector<mirbex::engine_types::LlmEvent>& out) {
               reader.feed(bytes, out);
             });
}

// Four bytes, highest first, as the event-stream frame lengths are written: 0x01020304 becomes 01
// 02 03 04. Each cast keeps the low eight bits of the shifted value.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Each frame wraps one delta event as base64 inside a small JSON payload, so a reader has both the
// framing and the inner decoding to do for every event.
std::string bedrock_recording(int frames) {
  // The length is given because the bytes hold a zero, where a plain C string would end. 0x0b is
  // 11, the length of ":event-type", and 00 05 is the length of "chunk". The whole header takes 15
  // + 5 = 20 bytes.
  const std::string headers = std::string("\x0b:event-type\x07\x00\x05", 15) + "chunk";
  std::string s;
  for (int i = 0; i < frames; ++i) {
    const std::string event =
        "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
        "\"text\":\"w" +
        std::to_string(i) + "\"}}";
    const std::string payload = "{\"bytes\":\"" + mirbex::common::base64::encode(event) + "\"}";
    // The total counts the frame itself: 16 bytes for four 4-byte words (total length, header
    // length and two checksums), then headers and payload. With 20 header bytes and a payload of
    // 100 it is 136. Both checksum words are written as zero.
    s += be32(static_cast<std::uint32_t>(16 + headers.size() + payload.size())) +
         be32(static_cast<std::uint32_t>(headers.size())) + be32(0) + headers + payload + be32(0);
  }
  return s;
}

void BM_BedrockFrames(benchmark::State& state) {
  const std::string recording = bedrock_recording(static_cast<int>(state.range(1)));
  std::optional<ep::AwsEventStreamReader> reader;
  run_stream(state, recording,
             [&reader, &recording](std::string_view bytes, std::vector<mirbex::engine_types::LlmEvent>& out) {
               // run_stream passes views into the recording, not copies, so a piece that begins at
               // its first byte marks a new pass. Passing copied pieces would break this test and
               // leave the reader empty.
               if (bytes.data() == recording.data()) reader.emplace();  // a new pass
               (void)reader->feed(bytes, out);
             });
}

// A synthetic conversation: even messages are user text, odd ones assistant text with a tool call,
// so 2,000 messages carry 1,000 calls. The ids and paths differ by index, while the long filler
// texts repeat.
mirbex::engine_types::LlmRequest big_request(int messages, int tools) {
  namespace cb = mirbex::engine_types::content_block;
  using mirbex::engine_types::Role;
  mirbex::engine_types::LlmRequest req;
  req.model = "model";
  req.system = std::string(2000, 's');
  req.max_tokens = 4096;
  for (int i = 0; i < messages; ++i) {
    if (i % 2 == 0)
      req.messages.push_back(
          {Role::User, {cb::Text{"question " + std::to_string(i) + std::string(200, 'q')}}, {}});
    else
      req.messages.push_back({Role::Assistant,
                              {cb::Text{"answer " + std::string(300, 'a')},
                               cb::ToolUse{"id" + std::to_string(i), "Read",
                                           Json{{"path", "/x/" + std::to_string(i)}}, std::nullopt}},
                              {}});
  }
  for (int i = 0; i < tools; ++i)
    req.tools.push_back(
        {"tool" + std::to_string(i), std::string(300, 'd'),
         Json{{"type", "object"},
              {"properties", Json{{"path", Json{{"type", "string"}, {"description", "a path"}}},
                                  {"limit", Json{{"type", "integer"}}}}},
              {"required", Json::array({"path"})}},
         i % 10 == 0});
  // The last field above is true for every tenth tool, starting with the first: 30 of 300.
  return req;
}

void BM_BuildAnthropicRequest(benchmark::State& state) {
  // The request is made once, before the timed loop; an iteration measures building the JSON body
  // and turning it into text.
  const auto req = big_request(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  mirbex::engine_config::ProviderCompat compat;
  for (auto _ : state) {
    auto body = ep::anthropic_shared::build_common_body(req, compat, true, false);
    auto text = mirbex::common::json::to_text(body);
    benchmark::DoNotOptimize(text);
  }
}

void BM_BuildOpenAiRequest(benchmark::State& state) {
  const auto req = big_request(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // No HTTP client is passed: only build_body is called and nothing is sent to the address.
  ep::OpenAIProvider provider("k", "http://127.0.0.1", {}, nullptr);
  for (auto _ : state) {
    auto text = mirbex::common::json::to_text(provider.build_body(req));
    benchmark::DoNotOptimize(text);
  }
}

// ---- the whole path over loopback ------------------------------------------

// The stand-in LLM: a child process that answers every request on `listener`
// with `pieces`, written one by one, `gap_ns` apart (0: all in one write), and
// then closes the connection. Everything it needs is made before the fork; it
// only makes system calls.
pid_t start_stand_in(int listener, const std::vector<std::string>& pieces, std::int64_t gap_ns) {
  // Joined before the fork because the child should not allocate. `pieces` also stays valid there:
  // the child has its own copy of the memory and leaves this function only through _exit.
  std::string whole;
  for (const auto& p : pieces) whole += p;
  const pid_t pid = ::fork();
  // The parent gets the child's pid, or -1 if the fork failed; everything below runs in the child.
  if (pid != 0) return pid;
  if (const char* cpus = std::getenv("MIRBEX_BENCH_PEER_CPUS")) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A number starts at a digit that has no digit before it. In "6,12" strtol runs at the 6 and
    // at the 1, giving CPUs 6 and 12; the 2 is skipped because it follows a digit.
    for (const char* c = cpus; *c != '\0'; ++c)
      if (*c >= '0' && *c <= '9' && (c == cpus || c[-1] < '0' || c[-1] > '9'))
        CPU_SET(static_cast<int>(std::strtol(c, nullptr, 10)), &set);
    ::sched_setaffinity(0, sizeof set, &set);
  }
  // Static, so that 1 MiB needs neither heap nor stack. Connections are served one after another,
  // so one buffer is enough.
  static char request[1 << 20];
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) ::_exit(0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The head, then as many body bytes as it announces.
    std::size_t got = 0;
    // Zero means that the end of the head has not been seen yet; afterwards it is the full size of
    // the request, head and body.
    std::size_t need = 0;
    for (;;) {
      // The size passed is the room left. Once the buffer is full it is zero, read returns 0 and
      // the loop ends.
      const auto n = ::read(fd, request + got, sizeof request - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      const char* end = static_cast<const char*>(::memmem(request, got, "\r\n\r\n", 4));
      if (end == nullptr) continue;
      if (need == 0) {
        // The head's size including its blank line, plus the announced body. A head of 180 bytes
        // with a length of 90 gives 270. The search text omits the first letters, so either
        // capitalisation of "Length" matches, and a match beyond `end` is ignored because it would
        // lie in the body.
        need = static_cast<std::size_t>(end + 4 - request);
        const char* length = static_cast<const char*>(::memmem(request, got, "ength: ", 7));
        if (length != nullptr && length < end) need += std::strtoul(length + 7, nullptr, 10);
      }
      if (got >= need) break;
    }
    // The request's path selects the pacing, because BM_NetStream passes the same gap in both
    // modes and differs only in the base URL.
    const bool paced = gap_ns > 0 && ::memmem(request, got, "/paced/", 7) != nullptr;
    // No length is announced: closing the connection marks the end of the body. The write leaves
    // out the array's terminating zero.
    const char head[] = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n";
    if (::write(fd, head, sizeof head - 1) < 0) ::_exit(1);
    if (!paced) {
      // A large write may be taken only in part, so it goes on from the offset reached until all
      // is sent or the client has gone.
      for (std::size_t off = 0; off < whole.size();) {
        const auto n = ::write(fd, whole.data() + off, whole.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    } else {
      // Deadlines are absolute and each is computed from the one before, not from the time of
      // waking. A late wake-up therefore does not slow the average rate: overdue deadlines return
      // at once until the schedule is met again.
      timespec next{};
      ::clock_gettime(CLOCK_MONOTONIC, &next);
      for (const auto& p : pieces) {
        next.tv_nsec += gap_ns;
        // clock_nanosleep rejects nanoseconds of a full second or more. 999,950,000 + 100,000
        // becomes 50,000 in the next second.
        while (next.tv_nsec >= 1'000'000'000) {
          next.tv_nsec -= 1'000'000'000;
          ++next.tv_sec;
        }
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        if (::write(fd, p.data(), p.size()) <= 0) break;
      }
    }
    ::close(fd);
  }
}

std::vector<std::string> openai_events(int deltas) {
  std::vector<std::string> out;
  for (int i = 0; i < deltas; ++i)
    out.push_back(
        "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
        "\"delta\":{\"content\":\"word " +
        std::to_string(i) + " \xC3\xA9\"},\"finish_reason\":null}]}\n\n");
  out.push_back(
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":10,"
      "\"completion_tokens\":20000}}\n\ndata: [DONE]\n\n");
  return out;
}

// Gives deltas + 2 strings: the start, the deltas, and a last one holding both message_delta and
// message_stop.
std::vector<std::string> anthropic_events(int deltas) {
  std::vector<std::string> out{
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{"
      "\"input_tokens\":10}}}\n\n"};
  for (int i = 0; i < deltas; ++i)
    out.push_back(
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
        "\"text_delta\",\"text\":\"word " +
        std::to_string(i) + " \xC3\xA9\"}}\n\n");
  out.push_back(
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
      "\"usage\":{\"output_tokens\":9}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  return out;
}

// Process totals at one moment; BM_NetStream subtracts two of them. sys_us is already contained in
// cpu_us, so their quotient is the system share.
struct Usage {
  double cpu_us = 0;
  double sys_us = 0;
  long switches = 0;
};

Usage usage_now() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
  return {us(u.ru_utime) + us(u.ru_stime), us(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
}

// Sends a one-message request and reads the stream to its end. The provider is taken by value, so
// the coroutine's own share keeps it alive across suspensions.
boost::asio::awaitable<long> count_text_deltas(std::shared_ptr<ep::LlmProvider> provider) {
  mirbex::engine_types::LlmRequest request;
  request.model = "model";
  request.max_tokens = 100;
  request.messages.push_back(
      {mirbex::engine_types::Role::User, {mirbex::engine_types::content_block::Text{"hello"}}, {}});
  auto events = co_await provider->stream(std::move(request));
  // -1 can't equal a delta count, so the caller's check reports a stream that failed to open in
  // the same way as an incomplete one.
  if (!events) co_return -1;
  long n = 0;
  while (auto event = co_await events->next())
    if (std::holds_alternative<mirbex::engine_types::llm_event::TextDelta>(*event)) ++n;
  co_return n;
}

// range(0): 0 OpenAI, 1 Anthropic; range(1): 0 burst, 1 paced at 10,000/s.
// The smoke run streams 2,000 deltas.
void BM_NetStream(benchmark::State& state) {
  const int deltas = mirbex::bench::measured_or_smoke(20000, 2000);
  const bool anthropic = state.range(0) == 1;
  const bool paced = state.range(1) == 1;
  // The port is left at zero, so the kernel picks a free one, which getsockname reads back for the
  // base URL.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    state.SkipWithError("no listener");
    return;
  }
  // The fork comes before the runtime below starts its threads, since a forked child has only the
  // calling thread. Clients can connect at once: the socket already listens, and the kernel queues
  // them until the child accepts. A gap of 100,000 ns makes a paced pass of 20,000 deltas last
  // about 2 seconds.
  const pid_t child =
      start_stand_in(listener, anthropic ? anthropic_events(deltas) : openai_events(deltas), 100'000);
  // (Unreaped until the end below: its number is its own.)
  const mirbex::common::UniqueFd child_fd(mirbex::common::pidfd::open(child));
  ::close(listener);
  const std::string base =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + (paced ? "/paced" : "/burst");
  Usage total;
  long events = 0;
  {
    mirbex::common::async::Runtime runtime(2);
    auto http = std::make_shared<mirbex::http::HttpClient>();
    std::shared_ptr<ep::LlmProvider> provider;
    if (anthropic)
      provider =
          std::make_shared<ep::AnthropicProvider>("key", base, mirbex::engine_config::ProviderCompat{}, http);
    else
      provider = std::make_shared<ep::OpenAIProvider>("key", base, ep::ProviderCompat{}, http);
    (void)runtime.block_on(count_text_deltas(provider));  // warm-up: connections, allocations
    for (auto _ : state) {
      const Usage before = usage_now();
      const long n = runtime.block_on(count_text_deltas(provider));
      const Usage after = usage_now();
      // A pass that lost deltas would give a wrong cost per event, so it ends the run before its
      // figures are added.
      if (n != deltas) {
        state.SkipWithError("the stream did not deliver every delta");
        break;
      }
      events += n;
      total.cpu_us += after.cpu_us - before.cpu_us;
      total.sys_us += after.sys_us - before.sys_us;
      total.switches += after.switches - before.switches;
    }
  }
  (void)mirbex::common::pidfd::send_signal(child_fd.get(), SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Nothing was measured, so the divisions below are skipped.
  if (events == 0) return;
  state.counters["cpu_us_per_event"] = total.cpu_us / double(events);
  state.counters["sys_share"] = total.cpu_us > 0 ? total.sys_us / total.cpu_us : 0.0;
  state.counters["switches_per_event"] = double(total.switches) / double(events);
  state.SetItemsProcessed(events);
}

//
// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
long proc_status_kib(const char* field) {
  // Finds the line that begins with the field and reads the number after it, skipping one
  // character more than the field's length: the tab after "VmRSS:", or the colon after "VmRSS".
  // Gives -1 when no line matches.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  return -1;
}

// Feeds the case's bytes to its reader in pieces of 64 KiB.
void feed_hostile(int which) {
  std::vector<mirbex::engine_types::LlmEvent> out;
  const std::string filler(64 * 1024, 'x');
  constexpr std::size_t kTotal = std::size_t{1} << 30;
  // Sends the opening bytes, then filler until 1 GiB is reached. Since the filler contains no line
  // end, the reader is left inside the same unfinished line or frame throughout.
  auto endless = [&](auto&& feed, std::string head) {
    feed(std::string_view(head));
    for (std::size_t sent = head.size(); sent < kTotal; sent += filler.size()) feed(std::string_view(filler));
  };
  auto nested = [&](auto&& feed, std::string head, std::string tail) {
    // 3,670,016 opening brackets and as many closing ones make 7 MiB of balanced nesting. The line
    // is built in the measured child, so its own memory is part of the reported growth too.
    const std::size_t depth = 7 * 1024 * 1024 / 2;
    std::string line = head + std::string(depth, '[') + std::string(depth, ']') + tail;
    for (std::size_t at = 0; at < line.size(); at += filler.size())
      feed(std::string_view(line).substr(at, filler.size()));
  };
  switch (which) {
    case 0: {
      ep::openai::SseReader reader(false);
      endless([&](std::string_view b) { reader.feed(b, out); },
              "data: {\"choices\":[{\"delta\":{\"content\":\"");
      break;
    }
    case 1: {
      ep::anthropic_shared::SseReader reader;
      endless([&](std::string_view b) { reader.feed(b, out); },
              "event: content_block_delta\ndata: {\"delta\":{\"type\":\"text_delta\",\"text\":\"");
      break;
    }
    case 2: {
      ep::AwsEventStreamReader reader;
      // The frame announces 0xFFFFFFF0 bytes, almost 4 GiB, so 1 GiB can't complete it. The eight
      // zero bytes fill the rest of the 12-byte prelude: header length and checksum.
      endless([&](std::string_view b) { (void)reader.feed(b, out); },
              be32(0xFFFFFFF0u) + std::string(8, '\0'));
      break;
    }
    case 3: {
      ep::openai::SseReader reader(false);
      nested([&](std::string_view b) { reader.feed(b, out); }, "data: {\"extra\":", ",\"choices\":[]}\n");
      break;
    }
    case 4: {
      ep::anthropic_shared::SseReader reader;
      nested([&](std::string_view b) { reader.feed(b, out); },
             "event: content_block_delta\ndata: {\"extra\":", "}\n\n");
      break;
    }
  }
  benchmark::DoNotOptimize(out);
}

void BM_ReaderPeakMemory(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  // Stays -1, and is reported as such, if the child ends before it has written a result.
  long growth = -1;
  for (auto _ : state) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    // A process's peak does not fall when memory is freed, so a fresh child keeps one case from
    // hiding the next one's growth.
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      // The temporary stream is flushed and closed at the end of this statement, so the reset
      // takes effect before the starting size is read.
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts at the present
      const long start = proc_status_kib("VmRSS:");
      feed_hostile(which);
      const long result = proc_status_kib("VmHWM:") - start;
      (void)!::write(pipe_fds[1], &result, sizeof result);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // Blocks until the child has its result. The parent closed its own write end first; otherwise
    // a child that died early would leave this read waiting forever instead of returning 0.
    if (::read(pipe_fds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) growth = -1;
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  state.counters["peak_rss_kib"] = static_cast<double>(growth);
  // Indexed by the case number, so the order must match the switch in feed_hostile, and the range
  // registered below must not go past the last name.
  static constexpr const char* names[] = {"openai 1 GiB line", "anthropic 1 GiB event", "bedrock 1 GiB frame",
                                          "openai 7 MiB nested", "anthropic 7 MiB nested"};
  state.SetLabel(names[which]);
}

// DenseRange includes both ends, giving cases 0 to 4. One iteration is enough, as the figure is a
// peak and not a time.
BENCHMARK(BM_ReaderPeakMemory)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);

// The first argument is the piece size, the second the number of deltas. The extra run has a
// quarter of the deltas: with linear cost it takes about a quarter of the time of the 20,000 run
// at the same piece size.
BENCHMARK(BM_OpenAiStream)
    ->ArgsProduct({{1, 1024, 65536}, {20000}})
    ->Args({65536, 5000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnthropicStream)
    ->ArgsProduct({{1, 1024, 65536}, {20000}})
    ->Args({65536, 5000})
    ->Unit(benchmark::kMillisecond);
// 1 << 30 is larger than either recording, so the whole buffer arrives in one feed; 65536 splits
// frames across feeds. Each has a run with a quarter of the frames for comparison.
BENCHMARK(BM_BedrockFrames)
    ->Args({1 << 30, 50000})
    ->Args({1 << 30, 12500})
    ->Args({65536, 50000})
    ->Args({65536, 12500})
    ->Unit(benchmark::kMillisecond);
// Messages and tools shrink together, so the second run is about a quarter of the first.
BENCHMARK(BM_BuildAnthropicRequest)->Args({2000, 300})->Args({500, 75})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildOpenAiRequest)->Args({2000, 300})->Args({500, 75})->Unit(benchmark::kMillisecond);
// Four runs, each provider in burst and paced mode. Wall time is used because the work is done on
// the runtime's threads and paced runs mostly wait, which the calling thread's CPU time would not
// show.
BENCHMARK(BM_NetStream)
    ->ArgNames({"anthropic", "paced"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(mirbex::bench::iterations(3))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace bench_providers
