// What an open-file costs on the real mirbex-core executable beside its
// floor, in the same run: the two desktop tools the road runs (xdg-mime's
// query of the default application, then gtk-launch with the file) started
// directly by this process one after the other and waited for. Each
// iteration measures both, the floor first, so that the machine's load
// moves them alike; the counters give each one's mean and their ratio
// (goal: open_file_ms within 2 x tools_ms).
//
// The desktop is the bench's own: its bin is the server's whole PATH, with
// stand-ins for xdg-mime and gtk-launch that read the folders they are
// given as the desktop's own do (the default of mimeapps.list, the entry's
// program run by its bare name); text.desktop is installed in its data
// folder, the default for text. A second row
// measures the road of a desktop without gtk-launch (the server starts the
// entry's program itself) beside the same floor.
// bench/process_figures.sh runs it pinned to two CPUs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "mirbex/http/testing/client.hpp"
#include "smoke.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirbex::app::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "opener-bench-token-0123456789abcdef";

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A desktop of the bench's own, and a server on it.
struct Desktop {
  fs::path base;
  fs::path bin;
  fs::path file;
  std::unique_ptr<Child> server;
  unsigned short port = 0;

  explicit Desktop(bool gtk_launch) {
    base =
        fs::canonical(mirbex::bench::temp_folder(gtk_launch ? "mirbex-opener-bench" : "mirbex-opener-own"));
    bin = base / "bin";
    for (const auto* folder : {"bin", "share/applications", "config", "home", "work", "tmp"})
      fs::create_directories(base / folder);
    const auto script = [&](const std::string& name, const std::string& body) {
      std::ofstream(bin / name) << "#!/bin/sh\n" << body << "\n";
      fs::permissions(bin / name, fs::perms::owner_all);
    };
    // Stand-ins that do what the desktop's own do on a desktop without a
    // configuration tool of its own: xdg-mime reads the default from the
    // mimeapps.list files of the folders it is given, gtk-launch finds the
    // entry in the applications folders and runs its program by its bare
    // name, found on its PATH.
    for (const auto* helper : {"grep", "head", "cut"})
      fs::create_symlink(fs::path("/usr/bin") / helper, bin / helper);
    script("xdg-mime", R"sh(type=$3
IFS=:
for d in $XDG_CONFIG_HOME $XDG_CONFIG_DIRS; do
  f="$d/mimeapps.list"
  [ -f "$f" ] || continue
  app=$(grep "^$type=" "$f" | head -n 1 | cut -d= -f2 | cut -d';' -f1)
  [ -n "$app" ] && { echo "$app"; exit 0; }
done
for d in $XDG_DATA_HOME $XDG_DATA_DIRS; do
  f="$d/applications/mimeapps.list"
  [ -f "$f" ] || continue
  app=$(grep "^$type=" "$f" | head -n 1 | cut -d= -f2 | cut -d';' -f1)
  [ -n "$app" ] && { echo "$app"; exit 0; }
done
exit 0)sh");
    if (gtk_launch)
      script("gtk-launch", R"sh(IFS=:
for d in $XDG_DATA_HOME $XDG_DATA_DIRS; do
  e="$d/applications/$1"
  [ -f "$e" ] || continue
  program=$(grep '^Exec=' "$e" | head -n 1 | cut -d= -f2 | cut -d' ' -f1)
  command -v "$program" > /dev/null || exit 2
  exec "$program" "$2"
done
exit 2)sh");
    script("text-app", "exit 0");
    std::ofstream(base / "share" / "applications" / "text.desktop")
        << "[Desktop Entry]\nType=Application\nName=Text\nExec=text-app %f\n";
    std::ofstream(base / "share" / "applications" / "mimeapps.list")
        << "[Default Applications]\ntext/plain=text.desktop;\n";
    file = base / "work" / "note.txt";
    std::ofstream(file) << "plain words\n";
    const fs::path data = base / "data";
    const std::vector<std::string> env{"PATH=" + bin.string(),
                                       "HOME=" + (base / "home").string(),
                                       "TMPDIR=" + (base / "tmp").string(),
                                       "XDG_DATA_DIRS=" + (base / "share").string(),
                                       "XDG_CONFIG_DIRS=" + (base / "config").string(),
                                       "XDG_DATA_HOME",
                                       "XDG_CONFIG_HOME",
                                       std::string("MIRBEX_LOCAL_API_TOKEN=") + kToken};
    server = std::make_unique<Child>(
        std::vector<std::string>{"--local", "--port", "0", "--data-dir", data.string(), "--work-dir",
                                 (base / "work").string()},
        env, base / "work");
    const auto line = server->read_line_starting("MIRBEX_CORE_LISTENING");
    if (!line) throw std::runtime_error("mirbex-core did not start");
    port = port_of(*line);
    if (!wait_healthy(port, headers())) throw std::runtime_error("mirbex-core does not answer");
  }
  ~Desktop() {
    server->signal(SIGTERM);
    server->wait_exit();
  }

  std::vector<std::pair<std::string, std::string>> headers() const {
    return {{"Host", "127.0.0.1:" + std::to_string(port)},
            {"x-mirbex-local-token", kToken},
            {"Content-Type", "application/json"}};
  }
  bool open_file() const {
    const auto reply = mirbex::http::testing::send_request(
        port, "POST", "/api/shell/open-file", R"({"file_path":")" + file.string() + R"("})", headers());
    return reply.status == 200;
  }
  // Runs `argv` (a program of bin) with its output on /dev/null and waits.
  bool run(std::vector<std::string> argv) const {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    std::vector<std::string> vars{"PATH=" + bin.string(), "XDG_DATA_DIRS=" + (base / "share").string(),
                                  "XDG_CONFIG_DIRS=" + (base / "config").string(),
                                  "XDG_DATA_HOME=/nonexistent", "XDG_CONFIG_HOME=/nonexistent"};
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid, args.front(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // The floor: the two desktop tools, run directly.
  bool tools() const {
    return run({(bin / "xdg-mime").string(), "query", "default", "text/plain"}) &&
           run({(bin / "gtk-launch").string(), "text.desktop", file.string()});
  }
  // The floor of a desktop without gtk-launch: xdg-mime, then the entry's
  // program with the file.
  bool tools_without_gtk_launch() const {
    return run({(bin / "xdg-mime").string(), "query", "default", "text/plain"}) &&
           run({(bin / "text-app").string(), file.string()});
  }
};

void open_against_floor(benchmark::State& state, bool gtk_launch) {
  static std::optional<Desktop> with;
  static std::optional<Desktop> without;
  auto& desktop = gtk_launch ? with : without;
  if (!desktop) desktop.emplace(gtk_launch);
  double floor_total = 0;
  double open_total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ran = gtk_launch ? desktop->tools() : desktop->tools_without_gtk_launch();
    const auto between = Clock::now();
    const bool opened = desktop->open_file();
    const auto end = Clock::now();
    if (!ran || !opened) {
      state.SkipWithError(ran ? "open-file failed" : "a desktop tool failed");
      return;
    }
    floor_total += ms_between(start, between);
    open_total += ms_between(between, end);
    state.SetIterationTime(ms_between(between, end) / 1000);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["tools_ms"] = floor_total / n;
  state.counters["open_file_ms"] = open_total / n;
  state.counters["ratio"] = floor_total > 0 ? open_total / floor_total : 0;
}

void BM_OpenFileBesideTheDesktopTools(benchmark::State& state) { open_against_floor(state, true); }
void BM_OpenFileWithoutGtkLaunchBesideItsTools(benchmark::State& state) { open_against_floor(state, false); }

BENCHMARK(BM_OpenFileBesideTheDesktopTools)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(200));
BENCHMARK(BM_OpenFileWithoutGtkLaunchBesideItsTools)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(200));

}  // namespace
