// A minimal ACP agent for acp_stream_bench: answers "initialize" and
// "session/new", and answers "session/prompt" after streaming
// `<updates>` agent_message_chunk updates whose text is the CLOCK_MONOTONIC
// time of their write in nanoseconds, one write(2) each, either as fast as
// it can (`<rate>` 0) or paced at `<rate>` updates per second.
//
//   acp_stand_in_agent <updates> <rate> [load] [spaced]
//
// With "load" it advertises loadSession and answers "session/load"; with
// "spaced" each update's time is followed by a space, so that updates whose
// texts a client joins can still be told apart.
//
// No JSON library: the client's requests are compact JSON, read with two
// substring searches.

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

std::uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void write_all(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const auto n = ::write(1, line.data() + done, line.size() - done);
    if (n <= 0) std::exit(0);
    done += static_cast<std::size_t>(n);
  }
}

// The text after `"key":` up to the next ',' or '}' (a number), or the
// quoted text (a string).
std::string member(const std::string& line, const std::string& key) {
  const auto at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return {};
  auto start = at + key.size() + 3;
  if (start < line.size() && line[start] == '"') {
    const auto end = line.find('"', start + 1);
    return line.substr(start + 1, end - start - 1);
  }
  const auto end = line.find_first_of(",}", start);
  return line.substr(start, end - start);
}

void answer(const std::string& id, const std::string& result) {
  write_all("{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":" + result + "}\n");
}

}  // namespace

int main(int argc, char** argv) {
  const long updates = argc > 1 ? std::atol(argv[1]) : 100000;
  const long rate = argc > 2 ? std::atol(argv[2]) : 0;
  bool load = false;
  bool spaced = false;
  for (int i = 3; i < argc; ++i) {
    load = load || std::string(argv[i]) == "load";
    spaced = spaced || std::string(argv[i]) == "spaced";
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto method = member(line, "method");
    const auto id = member(line, "id");
    if (method == "initialize") {
      answer(id, load ? R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true}})"
                      : R"({"protocolVersion":1,"agentCapabilities":{}})");
    } else if (method == "session/load" && load) {
      answer(id, "{}");
    } else if (method == "session/new") {
      answer(id, R"({"sessionId":"s1"})");
    } else if (method == "session/prompt") {
      const auto start = now_ns();
      for (long i = 0; i < updates; ++i) {
        if (rate > 0) {
          const std::uint64_t due = start + static_cast<std::uint64_t>(i) * 1000000000ull / rate;
          timespec ts{static_cast<time_t>(due / 1000000000ull), static_cast<long>(due % 1000000000ull)};
          clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        }
        write_all(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)"
                  R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
                  std::to_string(now_ns()) + (spaced ? " " : "") + "\"}}}}\n");
      }
      answer(id, R"({"stopReason":"end_turn"})");
    } else if (!id.empty()) {
      write_all("{\"jsonrpc\":\"2.0\",\"id\":" + id +
                ",\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}\n");
    }
  }
  return 0;
}
