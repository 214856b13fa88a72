#!/usr/bin/env bash
# tidy.sh's check of GCC 12 rules 1 and 2 (mirbex/common/async/task.hpp)
# against a made-up tree: a file of server code where each statement that
# awaits holds one form, marked `// refused` where the check must name its
# line (an if or a switch whose condition awaits: the line of its co_await;
# the rest of it marked `// (its condition)`, gone with it when the clean
# forms are checked alone); the same forms in a test file and a benchmark,
# held to rule 2 alone, and in the forms program, held to neither. Then the copies of "to
# the end" and "within" the toolkit alone may hold. Then the stop rule
# (tidy.sh --stops) against a tree of its own, compiled by clang-query: the
# shapes that hold a task group with and without an awaited stop. Then the
# documentation's checks against a README and docs/ of their own. Run by
# CTest (Tree.TidyRefusesTheMiscompiledCoroutineForms).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/bench" "$work/components/mirbex-forms/src" "$work/components/mirbex-forms/tests"
cp "$here/tidy.sh" "$work/scripts/tidy.sh"
# Sets the entries of the list $2 of the copy of tidy.sh $1 (the fixture's
# own, in place of the tree's).
set_list() {
  local script=$1 list=$2
  shift 2
  awk -v list="$list" -v entries="$*" '$0 == list "=(" { print; n = split(entries, e, "|");
         for (i = 1; i <= n; i++) if (e[i] != "") print "  \"" e[i] "\""; skip = 1; next }
       skip && /^\)/ { skip = 0 } !skip' "$script" >"$script.new"
  mv "$script.new" "$script"
  grep -q "^$list=($" "$script" || {
    echo "FAIL the list $list of tidy.sh was not found" >&2
    exit 1
  }
}
# An index of where things live (the former run's steps, the outbox's
# files): each name in its brackets is defined in the file named before it,
# or in the header itself.
mkdir -p "$work/components/mirbex-forms/include/mirbex/forms"
set_list "$work/scripts/tidy.sh" indexes \
  "components/mirbex-forms/include/mirbex/forms/index.hpp:components/mirbex-forms/src:Where it lives"
cat >"$work/components/mirbex-forms/include/mirbex/forms/index.hpp" <<'CPP'
#pragma once
// What the forms hold.
//
// Where it lives (src/), one concern a file:
// - index_parts.cpp: the parts (ChatPlace, take_left, kLeftWindow,
//   OpenReplies::hold_end);
// - index_parts.cpp: a name only called there (called_only);  // refused
// - gone_parts.cpp: a file that is not there (gone_name);  // refused
// - the header's own (own_name below), and one it lacks (lacked_name);  // refused
// - (mirbex-forms/src/index_parts.cpp, ChatPlace; parts.hpp, Parts, MissingPart)  // refused
// - (used_name, in index_parts.cpp, defined in the header)

void own_name();
inline constexpr int used_name = 1;
CPP
# The application's folders: an include of one above the file's own.
mkdir -p "$work/components/mirbex-app/src/services" "$work/components/mirbex-app/src/commands"
cat >"$work/components/mirbex-app/src/services/layers.cpp" <<'CPP'
#include "services/layers.hpp"

#include "bootstrap/stop_bound.hpp"  // refused
#include "config/app_config.hpp"
#include "router/state.hpp"  // refused
#include "mirbex/common/log.hpp"
CPP
printf '#include "services/layers.hpp"\n#include "bootstrap/stop_bound.hpp"\n' \
  >"$work/components/mirbex-app/src/commands/layers.cpp"
cat >"$work/components/mirbex-forms/src/index_parts.cpp" <<'CPP'
struct ChatPlace {};
void take_left(int n);
inline constexpr int kLeftWindow = 4;
void OpenReplies::hold_end() { called_only(used_name); }
CPP
: >"$work/bench/CMakeLists.txt"
: >"$work/bench/none_bench.cpp"
: >"$work/bench/none.hpp"

cat >"$work/components/mirbex-forms/src/parts.hpp" <<'CPP'
#pragma once
#include <optional>
#include <string>
struct Parts {
  std::string a;
  std::string b;
};
struct Joined {
  explicit Joined(std::string a) : a(std::move(a)) {}
  std::string a;
};
class Hidden {
 public:
  std::string a;

 private:
  std::string b;
};
struct Aired {
  virtual ~Aired() = default;
  std::string a;
};
using Owner = std::optional<std::string>;
CPP

cat >"$work/components/mirbex-forms/src/forms.cpp" <<'CPP'
#include "parts.hpp"

struct SettleOnEnd {
  std::shared_ptr<DurableWrite> saved;
  ~SettleOnEnd() {
    if (saved->pending()) saved->fail("the server stopped before the key was written");  // refused
  }
};

asio::awaitable<void> forms(bool local, std::string a, std::string b, std::string id, Thing x) {
  std::size_t n = 0;
  n = co_await take_parts(Parts(a, b));  // refused
  auto kills = co_await asio::experimental::make_parallel_group(std::move(ops)).async_wait(all, use);  // refused
  n = co_await take_parts(Parts{a, b});  // refused
  n = co_await take_parts(forms::Parts(  // refused: named on the line of its co_await
      a, b));                              // (its arguments)
  n = co_await take(run_it(Parts(a, b)), 1);  // refused
  n = co_await take(3) + size_of(Parts(a, b));  // refused
  n = co_await take_owner(local ? Owner() : Owner(id));  // refused
  n = co_await take_text(local ? std::string(a) : b);  // refused
  n = co_await take_text(local ? b : std::string());  // refused
  n = co_await take_parts(local ? Parts() : Parts(a, b));  // refused
  n = co_await take_text(kLong) + (local ? std::string() : a).size();  // refused
  n = co_await take_json(local ? Json(nullptr) : std::move(body));  // refused
  n = co_await take_shared(local ? nullptr : shared);  // refused
  n = co_await take_shared(local ? shared : nullptr);  // refused
  n = co_await run_it([&] { return a; });  // refused
  n = co_await take_joined(Joined(a));
  n = co_await take_hidden(Hidden(a));
  n = co_await take_aired(Aired(a));
  n = co_await take_parts(Parts());
  n = co_await take_parts(made_parts());
  n = co_await take_text(x.Parts(a));
  n = co_await take_text(local ? a : b);
  n = co_await take_shared(shared);
  n = co_await take_pointer(local ? &a : nullptr);
  n = co_await take_pointer(local ? nullptr : owned.get());
  n = co_await take_text(local ? "a literal" : "another");
  n = co_await take_n(small ? 1 : budget_of(n));
  n = co_await take_n(local ? 0 : length_of(std::string(a)));
  n = co_await take_n(ended ? seen : closed.epoch(), Kind::Done);
  n = co_await take_text(std::string("a literal"));
  n = co_await run_it([] { return Parts(a, b); });
  n = co_await answer(co_await get(), [](Owner o) { return o ? std::move(*o) : Owner(std::string()); });
  n = co_await first_of(resolutions != nullptr ? *resolutions : own);
  Owner owner = local ? Owner() : Owner(id);
  n = co_await take_owner(std::move(owner));
  Parts parts(a, b);
  n = co_await take_parts(std::move(parts));
  // n = co_await take_parts(Parts(a, b));
  n = co_await take_text("co_await take_parts(Parts(a, b)) local ? Owner() : Owner(id)");
  ::linkat(AT_FDCWD, self.c_str(), own.get(), name.c_str(), AT_SYMLINK_FOLLOW);  // refused
  (void)linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH);  // refused
  fs::create_hard_link(file, handed / name, ec);  // refused
  std::filesystem::create_hard_link(file, handed);  // refused
  ::unlinkat(own.get(), name.c_str(), 0);
  (void)::readlinkat(dir, name.c_str(), target, sizeof target);
  (void)::symlinkat(target, dir, name.c_str());
  (void)hard_link_count(file);
  fs::create_directories(data / "runtime", ec);  // refused
  std::filesystem::create_directory(folder);  // refused
  if (::mkdir(staging.c_str(), 0700) != 0) return 1;  // refused
  (void)mkdir(path, 0700);  // refused
  std::ofstream out(data / "extension-states.json");  // refused
  std::fstream{path, std::ios::out} << text;  // refused
  (void)common::create_private_directories(data / "runtime");
  (void)common::make_private_directory(staging);
  (void)::mkdirat(dir, name.c_str(), 0700);
  std::ifstream in(path);
  (void)fs::is_directory(folder);
  log(common::text::truncate_utf8(name, 128, "..."));  // refused
  log(text::truncate_utf8(common::text::utf8_lossy(*field), 64, "..."));  // refused
  log(common::text::truncate_utf8(stem, room));
  log(common::text::quoted_start(name));
}

asio::awaitable<int> conditions(bool ready, Sender& sender, Event event, std::string url, int n) {
  bool b = false;
  if (co_await take_flag()) co_return 1;  // refused
  if (!co_await sender.send(std::move(event))) co_return 1;  // refused
  if (!(co_await take_flag())) co_return 1;  // refused
  if ((co_await take_optional()).has_value()) co_return 1;  // refused
  if (co_await take_n(1) == 2) co_return 1;  // refused
  if (n == co_await take_n(1)) co_return 1;  // refused
  if (n >= co_await take_n(1)) co_return 1;  // refused
  if (co_await take_flag() && ready) co_return 1;  // refused
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return 1;  // refused
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return 1;  // refused
  if (auto r = take(); co_await take_flag()) co_return 1;  // refused
  if (co_await take_flag()) {  // refused
    co_await take_n(2);  // (its condition)
  } else {  // (its condition)
    ++n;  // (its condition)
  }  // (its condition)
  if (ready) {
    ++n;
  } else if (co_await take_flag()) {  // refused
    ++n;  // (its condition)
  }
  switch (co_await take_n(1)) {  // refused
    case 2:  // (its condition)
      co_return 1;  // (its condition)
    default:  // (its condition)
      break;  // (its condition)
  }  // (its condition)
  if (check(url, n) ==  // (its condition)
      co_await take_n(1))  // refused
    co_return 1;  // (its condition)
  if (!co_await take_flag_for(  // refused
          url, n))  // (its condition)
    co_return 1;  // (its condition)
  const bool sent = co_await sender.send(std::move(event));
  if (!sent) co_return 1;
  const bool failed = !co_await take_flag();
  if (failed) co_return 1;
  while (co_await take_flag()) ++n;
  for (; co_await take_flag();) ++n;
  do {
    ++n;
  } while (co_await take_flag());
  if (ready && co_await take_flag()) co_return 1;
  if (ready || !co_await take_flag()) co_return 1;
  if (ready &&
      (co_await take_optional()).has_value())
    co_return 1;
  n = (co_await take_flag()) ? 1 : 2;
  if (auto r = co_await take_optional()) co_return 1;
  if (auto r = co_await take_optional(); r) co_return 1;
  if (const std::optional<int> r = co_await take_optional(); r && *r == 2) co_return 1;
  if (const auto& r = co_await take_optional()) co_return 1;
  if ((b = co_await take_flag())) co_return 1;
  if (ready) {
    const bool got = co_await take_flag();
    n += got ? 1 : 0;
  }
  if (ready) co_await take_n(1);
  if (url.starts_with("https://") && !ready)
    co_await take_n(1);
  if (ready) n = co_await take_n(1);
  if (any_of(url, [&](char c) -> asio::awaitable<bool> { co_return co_await take_flag(c); })) ++n;
  // if (co_await take_flag()) co_return 1;
  log("if (co_await take_flag()) co_return 1;");
  co_return co_await take_n(1);
}
CPP
# The same forms in a test and in a benchmark: rule 2 reads them too, rule 1
# does not (its marks taken off, those of the conditions kept); the forms
# program, which runs the forms on purpose, is read by neither.
awk '/^asio::awaitable<int> conditions\(/ { keep = 1 } { if (!keep) sub(/\/\/ refused.*/, ""); print }' \
  "$work/components/mirbex-forms/src/forms.cpp" >"$work/components/mirbex-forms/tests/forms_test.cpp"
cp "$work/components/mirbex-forms/tests/forms_test.cpp" "$work/bench/forms_bench.cpp"
mkdir -p "$work/components/mirbex-common/tests/coroutine_rules"
sed 's|// refused.*||' "$work/components/mirbex-forms/src/forms.cpp" \
  >"$work/components/mirbex-common/tests/coroutine_rules/forms.cpp"

cd "$work"
# Whether tidy.sh --rules, run in the current folder, fails and names just
# the lines of $1 marked `// refused` (file:line, whether a rule names the
# line's text too or not), and nothing else of $2 (a folder); $3 says what.
# Its output in $out.
refuses_the_marked() {
  local status=0 found expected
  out=$(bash scripts/tidy.sh --rules 2>&1) || status=$?
  found=$(grep -E "^$2/" <<<"$out" | cut -d: -f1,2 | sort -t: -k2,2n || true)
  expected=$(grep -n '// refused' "$1" | cut -d: -f1 | sed "s|^|$1:|")
  if [[ "$found" != "$expected" ]]; then
    echo "FAIL the lines named differ ($3)" >&2
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$found") >&2 || true
    return 1
  fi
  if ((status == 0)); then
    echo "FAIL tidy.sh passed a tree with $3" >&2
    return 1
  fi
}

git init -q .
git add -A
failures=0
refuses_the_marked components/mirbex-forms/src/forms.cpp components/mirbex-forms/src "the refused forms" ||
  failures=$((failures + 1))
refuses_the_marked components/mirbex-forms/tests/forms_test.cpp components/mirbex-forms/tests \
  "the forms of rule 2 in a test" || failures=$((failures + 1))
refuses_the_marked bench/forms_bench.cpp bench "the forms of rule 2 in a benchmark" ||
  failures=$((failures + 1))
refuses_the_marked components/mirbex-forms/include/mirbex/forms/index.hpp components/mirbex-forms/include \
  "an index that is not true" || failures=$((failures + 1))
refuses_the_marked components/mirbex-app/src/services/layers.cpp components/mirbex-app \
  "an include of a folder above in the application" || failures=$((failures + 1))
refuses_the_marked components/mirbex-common/tests/coroutine_rules/forms.cpp components/mirbex-common \
  "the forms program" || failures=$((failures + 1))
grep -q 'GCC 12 rule 1, task.hpp' <<<"$out" || {
  echo "FAIL no message naming the rule" >&2
  failures=$((failures + 1))
}
grep -q 'GCC 12 rule 2 (task.hpp)' <<<"$out" || {
  echo "FAIL no message naming the rule of awaits in conditions" >&2
  failures=$((failures + 1))
}
grep -q "tidy: a hard link made outside the live previews' name" <<<"$out" || {
  echo "FAIL no message naming the hard-link rule" >&2
  failures=$((failures + 1))
}
grep -q "tidy: a folder or a file made by name outside the private-file calls" <<<"$out" || {
  echo "FAIL no message naming the rule of folders and files made by name" >&2
  failures=$((failures + 1))
}
grep -q "tidy: a value quoted by a cut of its own" <<<"$out" || {
  echo "FAIL no message naming the quoting rule" >&2
  failures=$((failures + 1))
}

# Without the refused lines the tree passes.
for f in components/mirbex-forms/src/forms.cpp components/mirbex-forms/tests/forms_test.cpp bench/forms_bench.cpp \
  components/mirbex-forms/include/mirbex/forms/index.hpp components/mirbex-app/src/services/layers.cpp; do
  grep -v '// refused\|// (its arguments)\|// (its condition)' "$f" >forms.cpp.new
  mv forms.cpp.new "$f"
done
if ! out=$(bash scripts/tidy.sh --rules 2>&1); then
  echo "FAIL the clean forms were refused:" >&2
  printf '%s\n' "$out" >&2
  failures=$((failures + 1))
fi

# A bare kill() in a test, a test helper or a benchmark: the shapes the
# tests held (a pid, a group, a cast, a number for the signal, with and
# without the global qualifier), each marked `// refused`; beside them what
# is no such kill (a member called kill, a fake's kill, a signal through the
# helper, a comment) and the helper's own file, which may hold one.
mkdir -p components/mirbex-kills/tests components/mirbex-common/testing/src
cat >components/mirbex-kills/tests/kills_test.cpp <<'CPP'
void ends(pid_t pid, pid_t pgid, long x, int sig) {
  ::kill(pid, SIGKILL);  // refused
  kill(-pgid, SIGTERM);  // refused
  ::kill(static_cast<pid_t>(x), 9);  // refused
  if (::kill(pid, 0) != 0) return;  // refused
  EXPECT_EQ(::kill(-static_cast<pid_t>(pgid), 0), -1);  // refused
  kill(child, sig);  // refused
  ::killpg(pgid, SIGKILL);  // refused
  killpg(pgid, SIGINT);  // refused
  for (const pid_t p : pids) ::kill(p, SIGKILL);  // refused
  server.kill();
  manager->kill(AgentKillReason::IdleTimeout);
  (void)kill(conversation_id, reason);
  (void)FoundProcess::of(pid).signal(SIGKILL);
  (void)FoundProcess::of(pgid).signal_group(SIGTERM);
  // a later kill(pid, SIGKILL) would hit another program
}
std::expected<void, AgentError> kill(std::optional<AgentKillReason> reason) override { return {}; }
CPP
sed -n '2p' components/mirbex-kills/tests/kills_test.cpp >bench/kills_bench.cpp
echo '  ::kill(-group, 0);  // refused' >>bench/kills_bench.cpp
printf 'bool group_gone(pid_t group) { return ::kill(-group, 0) != 0; }\n' \
  >components/mirbex-common/testing/src/process.cpp
git add -A
refuses_the_marked components/mirbex-kills/tests/kills_test.cpp components/mirbex-kills \
  "a bare kill() in a test" || failures=$((failures + 1))
refuses_the_marked bench/kills_bench.cpp bench "a bare kill() in a benchmark" || failures=$((failures + 1))
grep -q "tidy: a bare kill() in a test or a benchmark" <<<"$out" || {
  echo "FAIL no message naming the rule of bare kills" >&2
  failures=$((failures + 1))
}
for f in components/mirbex-kills/tests/kills_test.cpp bench/kills_bench.cpp; do
  grep -v '// refused' "$f" >kills.new || true
  mv kills.new "$f"
done
if ! out=$(bash scripts/tidy.sh --rules 2>&1); then
  echo "FAIL what is no bare kill was refused:" >&2
  printf '%s\n' "$out" >&2
  failures=$((failures + 1))
fi

# A second "run to the end" or "within a limit", against a tree of its own:
# the shapes the tree once held (the tunnel's and the assistant's old "to
# the end", the tunnel's old within, the conversation's old build_within,
# the toolkit's cut-off cancellation slot) and the races and slots of
# functions no list holds (a clock's sleep behind a helper or in a local, a
# signal nothing emits), each marked `// refused` on the line the rule must
# name; beside them, spawns that are no such copy (a task joined after other
# work, a group's task, the toolkit's own calls), a race and a slot of
# functions listed, and the allowed stop steps: an entry whose shape is still
# there passes, one whose shape is gone is named as out of date. The toolkit
# itself is not looked at.
prim="$work/primitives"
mkdir -p "$prim/scripts" "$prim/bench" "$prim/components/mirbex-copies/src" \
  "$prim/components/mirbex-common/include/mirbex/common/async" \
  "$prim/components/mirbex-app/src/services" "$prim/components/mirbex-app/src/router"
cp "$here/tidy.sh" "$prim/scripts/tidy.sh"
: >"$prim/bench/CMakeLists.txt"
cat >"$prim/components/mirbex-copies/src/copies.cpp" <<'CPP'
template <class T>
boost::asio::awaitable<std::expected<T, TunnelError>> to_the_end(
    TunnelRouterState state, boost::asio::awaitable<std::expected<T, TunnelError>> operation) {
  common::async::WriteGate::SharedHold hold;
  hold = co_await state.writes->lock_shared();
  auto slot = std::make_shared<std::optional<std::expected<T, TunnelError>>>();
  boost::asio::any_io_executor executor = state.executor;
  if (!executor) executor = co_await boost::asio::this_coro::executor;
  auto task = common::async::spawn(  // refused
      executor, detail::run_whole<T>(std::move(hold), slot, std::move(operation)), "tunnel-operation");
  common::async::TaskOutcome outcome = common::async::TaskOutcome::Running;
  outcome = co_await task.join();
  if (outcome == common::async::TaskOutcome::Completed && slot->has_value()) co_return std::move(**slot);
  co_return std::unexpected(TunnelError::no_answer());
}

template <class T, class... P, class... A>
AssistantAwaitable<T> AssistantService::detached(AssistantAwaitable<T> (AssistantService::*op)(P...),
                                                 A... args) {
  auto hold = co_await write_gate_->lock_shared();
  auto slot = std::make_shared<std::optional<AssistantResult<T>>>();
  boost::asio::any_io_executor executor = options_.executor;
  if (executor == nullptr) executor = co_await boost::asio::this_coro::executor;
  auto task = common::async::spawn(  // refused
      executor, run_detached<T>(std::move(hold), shared_from_this(), slot, op, std::move(args)...),
      "assistant-write");
  const auto outcome = co_await task.join();
  if (outcome == common::async::TaskOutcome::Completed && slot->has_value()) co_return std::move(**slot);
  co_return std::unexpected(detached_did_not_finish(outcome));
}

template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> work,
                                                std::chrono::milliseconds limit, const char* name) {
  auto slot = std::make_shared<std::optional<T>>();
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto task = common::async::spawn(executor, into_slot<T>(slot, std::move(work)), name);  // refused
  std::optional<common::async::TaskOutcome> ended;
  ended = co_await task.join_for(limit);
  if (!ended) {
    task.cancel();
    static_cast<void>(co_await task.join());
    co_return std::nullopt;
  }
  co_return std::move(*slot);
}

asio::awaitable<std::expected<AgentInstance, AgentError>> build_within(
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager, std::string conversation_id,
    ai_agent::BuildTaskOptions options, std::chrono::milliseconds limit) {
  auto box = std::make_shared<BuildBox>();
  auto executor = co_await asio::this_coro::executor;
  auto build = common::async::spawn(  // refused
      executor, build_body(task_manager, conversation_id, std::move(options), box), "agent-task-build");
  auto ended = co_await build.join_for(limit);
  if (!ended) {
    build.cancel();
    co_return std::unexpected(AgentError::internal("too late"));
  }
  co_return std::move(*box->result);
}

template <class T>
boost::asio::awaitable<T> whole(boost::asio::awaitable<T> work) {
  const auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::co_spawn(
      executor, std::move(work),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));  // refused
}

template <class T>
boost::asio::awaitable<T> uncut(boost::asio::awaitable<T> work) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::cancellation_signal never;
  co_return co_await boost::asio::co_spawn(
      executor, std::move(work), boost::asio::bind_cancellation_slot(never.slot(), boost::asio::use_awaitable));  // refused
}

asio::awaitable<bool> raced_with_a_sleep(std::shared_ptr<common::async::Clock> clock, asio::awaitable<void> work) {
  std::size_t ended = 0;
  ended = co_await common::async::first_to_end(std::move(work), clock->sleep(std::chrono::seconds(5)));  // refused
  co_return ended == 0;
}

asio::awaitable<bool> raced_with_a_timer(asio::steady_timer& timer, asio::awaitable<void> work) {
  std::size_t ended = 0;
  ended = co_await common::async::first_to_end(  // refused
      std::move(work), timer.async_wait(asio::use_awaitable));
  co_return ended == 0;
}

// A race against a clock that no text of the call shows: a sleep behind a
// helper, a sleep made first in a local (as every listed race is written);
// and a signal that nothing emits, named like one another function emits.
// None of their functions is listed.
asio::awaitable<void> pause(std::shared_ptr<common::async::Clock> clock) {
  co_await clock->sleep(std::chrono::seconds(5));
}
asio::awaitable<bool> raced_with_a_helper(std::shared_ptr<common::async::Clock> clock, asio::awaitable<void> work) {
  std::size_t ended = 0;
  ended = co_await common::async::first_to_end(std::move(work), pause(clock));  // refused
  co_return ended == 0;
}
asio::awaitable<bool> raced_with_a_local(std::shared_ptr<common::async::Clock> clock, asio::awaitable<void> work) {
  auto waiting = clock->sleep(std::chrono::seconds(5));
  std::size_t ended = 0;
  ended = co_await common::async::first_to_end(std::move(work), std::move(waiting));  // refused
  co_return ended == 0;
}
asio::awaitable<void> cut_by_a_name(asio::awaitable<void> work) {
  asio::cancellation_signal signal;
  co_await asio::co_spawn(co_await asio::this_coro::executor, std::move(work),
                          asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));  // refused
}

// A signal of the connection's that its stop emits; a race of two works
// that are no waits of a clock: both listed.
struct Connection {
  asio::awaitable<void> cancelled_by_its_stop(asio::awaitable<void> work) {
    co_await asio::co_spawn(co_await asio::this_coro::executor, std::move(work),
                            asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
  }
  asio::cancellation_signal signal;
};
void stop_connection(Connection* conn) { conn->signal.emit(asio::cancellation_type::terminal); }
asio::awaitable<std::size_t> reader_or_writer(asio::awaitable<void> reading, asio::awaitable<void> writing) {
  if (reading) {
    auto url = "wss://{";
  }
  co_return co_await common::async::first_to_end(std::move(reading), std::move(writing));
}

asio::awaitable<void> serve_then_join(Inputs inputs) {
  auto leftovers = common::async::spawn(co_await asio::this_coro::executor, end_leftovers(inputs), "leftovers");
  auto reason = co_await shutdown_signal(inputs.parent);
  co_await app->shutdown();
  (void)co_await leftovers.join();
}

asio::awaitable<void> group_task(std::shared_ptr<common::async::TaskGroup> tasks) {
  auto handle = tasks->spawn(step(), "step");
  co_await handle.join();
}

asio::awaitable<int> the_toolkits(std::shared_ptr<common::async::WriteGate> gate, asio::any_io_executor where) {
  auto storing = store();
  int stored = co_await common::async::to_the_end(where, gate, std::move(storing));
  std::optional<int> read;
  read = co_await common::async::result_within(nullptr, std::chrono::seconds(5), read_rows());
  // auto task = common::async::spawn(executor, work(), "in a comment"); co_await task.join();
  co_return stored;
}
CPP
# The toolkit's own shapes: not looked at.
cat >"$prim/components/mirbex-common/include/mirbex/common/async/to_the_end.hpp" <<'CPP'
template <class T>
boost::asio::awaitable<T> to_the_end(boost::asio::awaitable<T> work) {
  const auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::co_spawn(
      executor, std::move(work),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}
CPP
cat >"$prim/components/mirbex-app/src/services/service_stops.cpp" <<'CPP'
boost::asio::awaitable<void> ServiceStops::run(boost::asio::any_io_executor executor) {
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    auto task = common::async::spawn(executor, step->stop(), "stop " + step->service);
    const auto outcome = co_await task.join_for(step->limit);
  }
}
CPP
cat >"$prim/components/mirbex-app/src/router/state.cpp" <<'CPP'
asio::awaitable<void> stop_module(std::string name, std::shared_ptr<Module> module) {
  co_await module->stop();
}
CPP
# The copy's lists of races and bound slots: the fixture's own, one entry of
# each out of date (its function races nothing, binds nothing); no index.
set_list "$prim/scripts/tidy.sh" first_to_end_allowed \
  "components/mirbex-copies/src/copies.cpp:reader_or_writer|components/mirbex-app/src/router/state.cpp:stop_module"
set_list "$prim/scripts/tidy.sh" cancel_slot_allowed "components/mirbex-copies/src/copies.cpp:Connection::cancelled_by_its_stop|components/mirbex-app/src/services/service_stops.cpp:ServiceStops::run"
set_list "$prim/scripts/tidy.sh" indexes ""
(
  cd "$prim"
  git init -q .
  git add -A
  bad=0
  refuses_the_marked components/mirbex-copies/src/copies.cpp components/mirbex-copies \
    'a second "to the end" and "within"' || bad=1
  grep -q 'tidy: a second "run to the end"' <<<"$out" &&
    grep -q 'tidy: a second "within a limit"' <<<"$out" || {
    echo "FAIL no message naming the two rules:" >&2
    printf '%s\n' "$out" >&2
    bad=1
  }
  # Each list's out-of-date entry named once, under its own list's message.
  stale=$(grep -E '^components/mirbex-app/' <<<"$out" | sort || true)
  [[ "$stale" == $'components/mirbex-app/src/router/state.cpp:stop_module\ncomponents/mirbex-app/src/router/state.cpp:stop_module\ncomponents/mirbex-app/src/services/service_stops.cpp:ServiceStops::run' ]] &&
    grep -q "tidy: an entry of tidy.sh's primitive_allowed that lets nothing through" <<<"$out" &&
    grep -q "tidy: an entry of tidy.sh's first_to_end_allowed that lets nothing through" <<<"$out" &&
    grep -q "tidy: an entry of tidy.sh's cancel_slot_allowed that lets nothing through" <<<"$out" || {
    echo "FAIL the allowed functions were judged wrong (one of each list out of date, the rest still needed):" >&2
    printf '%s\n' "$out" >&2
    bad=1
  }
  grep -q "tidy: first_to_end outside the async toolkit, in a function not listed" <<<"$out" &&
    grep -q "tidy: a cancellation slot bound by hand outside the async toolkit" <<<"$out" || {
    echo "FAIL no message naming the races and slots not listed:" >&2
    printf '%s\n' "$out" >&2
    bad=1
  }
  exit $bad
) || failures=$((failures + 1))

# The stop rule (tidy.sh --stops), judged on types, against a tree of its
# own compiled by clang-query with the real task group header: each line
# marked `// refused` holds one shape of a held task group that nothing
# stops (or whose stop nobody awaits) and must be named; the other lines
# hold shapes whose stop is awaited, or groups only borrowed, and must not.
# The same refused code in a test is not looked at. Then the tree of the
# accepted shapes alone passes.
stops=$(mktemp -d)
trap 'rm -rf "$work" "$stops"' EXIT
inc=$stops/components/mirbex-stops/include/mirbex/stops
mkdir -p "$stops/scripts" "$stops/build" "$stops/components/mirbex-stops/src" "$inc" \
  "$stops/components/mirbex-stops/tests"
cp "$here/tidy.sh" "$here/tidy_stops.py" "$stops/scripts/"
# The copy's list of functions that may spawn: the fixture's own (one out
# of date where the tree holds no spawn).
spawn_list() {
  awk -v entries="$1" '/^spawn_allowed=\(/ { print; n = split(entries, e, " "); for (i = 1; i <= n; i++) print "  " e[i];
         skip = 1; next }
       skip && /^\)/ { skip = 0 } !skip' "$here/tidy.sh" >"$stops/scripts/tidy.sh"
  grep -q "${1%% *}" "$stops/scripts/tidy.sh" || {
    echo "FAIL the spawn list of tidy.sh was not found" >&2
    exit 1
  }
}
spawn_list "components/mirbex-stops/src/spawns_listed.cpp:joined components/mirbex-stops/src/spawns_listed.cpp:Keeper::keep"
cat >"$inc/common.hpp" <<'CPP'
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/task_group.hpp"

namespace mirbex::stops {
namespace asio = boost::asio;
using Executor = asio::any_io_executor;
using Group = common::async::TaskGroup;
}  // namespace mirbex::stops
CPP
cat >"$inc/refused.hpp" <<'CPP'
#pragma once
#include "mirbex/stops/common.hpp"

namespace mirbex::stops {
template <class G>
struct Pool {
  G tasks;  // refused
};
class ByValue { common::async::TaskGroup tasks_; };  // refused
class Aliased { Group tasks_; };  // refused
class Derived : public common::async::TaskGroup {};  // refused
class Vector { std::vector<std::unique_ptr<common::async::TaskGroup>> groups_; };  // refused
class Map { std::map<std::string, Group> groups_; };  // refused
class ConstUnique { std::unique_ptr<const common::async::TaskGroup> tasks_; };  // refused
class Optional { std::optional<Group> tasks_; };  // refused
class InTemplate { Pool<Group> pool_; };  // refused
class InTuple { std::tuple<int, Group> tasks_; };  // refused
class InVariant { std::variant<std::monostate, Group> tasks_; };  // refused
class InArray { Group tasks_[2]; };  // refused
class ArrayOwned { std::unique_ptr<Group[]> tasks_; };  // refused
using Groups = std::tuple<std::string, common::async::TaskGroup>;
class AliasedTuple { std::optional<Groups> tasks_; };  // refused
// Five templates deep, a tuple at the bottom.
class Deep { std::optional<std::vector<std::map<int, std::unique_ptr<std::tuple<int, Group>>>>> tasks_; };  // refused
// A class whose stop is awaited, with a group that lives in a member
// function by value: gone when the function returns, out of the stop's
// reach.
class StopsButLocal {
 public:
  asio::awaitable<void> stop();
  void run(const Executor& e) {
    std::optional<Group> calls(std::in_place, e, "calls");  // refused
  }
};
// Stops whose awaitables are made and dropped: inside a lambda of a
// co_await's statement, and handed to a detached run in a return.
class DroppedInLambda {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;  // refused
};
class DetachedStop {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;  // refused
};
class Inline { mutable Group group{Executor(), "inline"}; };  // refused
class Allocates {
 public:
  explicit Allocates(const Executor& e) : tasks_(std::allocate_shared<Group>(std::allocator<Group>(), e, "a")) {}  // refused

 private:
  std::shared_ptr<Group> tasks_;
};
// A shared group it makes, named like a borrowed one.
class SharesMade {
 public:
  explicit SharesMade(const Executor& e) : writes(std::make_shared<Group>(e, "writes")) {}  // refused

 private:
  std::shared_ptr<Group> writes;
};
// A stop that only cancels and returns.
class CancelsOnly {
 public:
  void stop() { tasks_.cancel_all(); }

 private:
  Group tasks_;  // refused
};
// A stop that is awaitable, but no owner awaits it (a test does).
class Unawaited {
 public:
  asio::awaitable<void> stop();

 private:
  std::unique_ptr<Group> tasks_;  // refused
};
class Stopped {
  // stop() is said, not declared: std::string text = "stop()";
  Group tasks_;  // refused
};
// class Commented { Group tasks_; };
// A group that lives in a member function and is not shut down there.
class Local {
 public:
  void run(const Executor& e) {
    Group calls(e, "calls");  // refused
  }
};
struct Orphan {
  struct State {
    Group tasks;  // refused
  };
};
// The state a server shares with its tasks; the server makes its group and
// only cancels it.
class Server {
 public:
  static std::shared_ptr<Server> start(const Executor& e);
  void stop();
  struct State {
    std::shared_ptr<Group> tasks;
  };

 private:
  std::shared_ptr<State> state_;
};
inline std::optional<Group> global_group;  // refused
// Stops awaited only where nothing runs them: in a lambda nobody runs (held
// by a local never named again, a statement of its own, or made in the body
// of a lambda nobody runs), or kept in a local never awaited.
class NeverRun {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;  // refused
};
class DroppedLambda {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;  // refused
};
class InnerLambda {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;  // refused
};
class KeptOnly {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;  // refused
};
// Held by a local that is named again, but neither called nor handed on:
// cast to void, copied into another local, measured.
class VoidedLambda {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;  // refused
};
class CopiedLambda {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;  // refused
};
class MeasuredLambda {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;  // refused
};
// Known limit: stops awaited in a lambda that is handed to a call which
// drops it, or made into a std::function nobody calls, count as awaited.
class DroppedByCallee {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;  // known: the callee drops the lambda
};
class NeverCalledFunction {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;  // known: the std::function is never called
};
// A stop moved into a member that its holder awaits elsewhere than in its
// own stop, and one whose holder's stop nobody awaits.
class StoredElsewhere {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;  // refused
};
class StoredUnawaitedHolder {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;  // refused
};
class HoldsElsewhere {
 public:
  void begin_stop() { stopping_ = held_->stop(); }
  asio::awaitable<void> later() { co_await std::move(*stopping_); }

 private:
  std::shared_ptr<StoredElsewhere> held_;
  std::optional<asio::awaitable<void>> stopping_;
};
class HolderUnawaited {
 public:
  void begin_stop() { stopping_ = held_->stop(); }
  asio::awaitable<void> stop() { co_await std::move(*stopping_); }

 private:
  std::shared_ptr<StoredUnawaitedHolder> held_;
  std::optional<asio::awaitable<void>> stopping_;
};
}  // namespace mirbex::stops
CPP
cat >"$stops/components/mirbex-stops/src/refused.cpp" <<'CPP'
#include "mirbex/stops/refused.hpp"

namespace mirbex::stops {
std::shared_ptr<Server> Server::start(const Executor& e) {
  auto state = std::make_shared<State>();
  state->tasks = std::make_shared<Group>(e, "server");  // refused
  return nullptr;
}
void Server::stop() { state_->tasks->cancel_all(); }
asio::awaitable<void> stop_server(std::shared_ptr<Server> server) {
  server->stop();
  co_return;
}
namespace {
// A group made outside any class, kept alive by its own task.
std::shared_ptr<Group> group_of_its_own(const Executor& e) {
  return std::make_shared<Group>(e, "its-own");  // refused
}
// A group by value in a free function, never shut down.
asio::awaitable<void> by_value(Executor e) {
  Group stops(e, "stops");  // refused
  co_return;
}
}  // namespace
asio::awaitable<void> run_them(Executor e) {
  co_await by_value(e);
  (void)group_of_its_own(e);
}
asio::awaitable<void> stop_local(StopsButLocal& s) { co_await s.stop(); }
asio::awaitable<void> after(std::function<void()> f);
asio::awaitable<void> drop_in_lambda(std::shared_ptr<DroppedInLambda> d) {
  co_await after([d] { auto dropped = d->stop(); });
}
void detach_stop(std::shared_ptr<DetachedStop> d, Executor e) {
  return asio::co_spawn(e, d->stop(), asio::detached);
}
asio::awaitable<void> named_not_run(std::shared_ptr<VoidedLambda> v, std::shared_ptr<CopiedLambda> c,
                                    std::shared_ptr<MeasuredLambda> m) {
  auto voided = [v]() -> asio::awaitable<void> { co_await v->stop(); };
  (void)voided;
  auto copied = [c]() -> asio::awaitable<void> { co_await c->stop(); };
  auto copy = copied;
  auto measured = [m]() -> asio::awaitable<void> { co_await m->stop(); };
  co_return (void)sizeof(measured);
}
void drops(std::function<asio::awaitable<void>()> f) {}
asio::awaitable<void> known_limits(std::shared_ptr<DroppedByCallee> d, std::shared_ptr<NeverCalledFunction> n) {
  drops([d]() -> asio::awaitable<void> { co_await d->stop(); });
  std::function<asio::awaitable<void>()> stopping = [n]() -> asio::awaitable<void> { co_await n->stop(); };
  co_return;
}
asio::awaitable<void> never_run(std::shared_ptr<NeverRun> n, std::shared_ptr<DroppedLambda> d,
                                std::shared_ptr<InnerLambda> i, std::shared_ptr<KeptOnly> k) {
  auto later = [n]() -> asio::awaitable<void> { co_await n->stop(); };
  [d]() -> asio::awaitable<void> { co_await d->stop(); };
  auto outer = [i] {
    auto inner = [i]() -> asio::awaitable<void> { co_await i->stop(); };
    return inner();
  };
  auto stopping = k->stop();
  co_return;
}
// Local groups left on a way out before their shutdown: a return, a
// continue of the loop around the group's block; a shutdown only on one
// branch, or only in a lambda's body.
asio::awaitable<void> returns_early(Executor e, bool quick) {
  Group calls(e, "calls");
  if (quick) co_return;  // refused
  (void)co_await calls.shutdown(std::chrono::seconds(1));
}
asio::awaitable<void> continues_early(Executor e, std::vector<int> items) {
  for (int item : items) {
    Group calls(e, "calls");
    if (item == 0) continue;  // refused
    (void)co_await calls.shutdown(std::chrono::seconds(1));
  }
}
asio::awaitable<void> on_one_branch(Executor e, bool done) {
  Group calls(e, "calls");  // refused
  if (done) (void)co_await calls.shutdown(std::chrono::seconds(1));
}
asio::awaitable<void> held_and_more(Executor e, bool done) {
  auto calls = std::make_unique<Group>(e, "calls");  // refused
  if (calls) {
    if (done) (void)co_await calls->shutdown(std::chrono::seconds(1));
  }
}
asio::awaitable<void> in_a_lambda(Executor e) {
  auto calls = std::make_unique<Group>(e, "calls");  // refused
  auto stop_calls = [&calls]() -> asio::awaitable<void> { (void)co_await calls->shutdown(std::chrono::seconds(1)); };
  co_await stop_calls();
}
}  // namespace mirbex::stops
CPP
cat >"$inc/accepted.hpp" <<'CPP'
#pragma once
#include "mirbex/stops/common.hpp"

namespace mirbex::stops {
class Stops {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;
};
class ShutsDown {
 public:
  asio::awaitable<std::vector<std::string>> shutdown(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<Group> tasks_;
};
// A base's stop, awaited through a derived class's name.
class StopsBase {
 public:
  asio::awaitable<void> stop();

 private:
  std::vector<std::unique_ptr<Group>> groups_;
};
class StopsDerived final : public StopsBase {};
// An override awaited through its interface.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual asio::awaitable<void> close() = 0;
};
class Closes final : public Endpoint {
 public:
  asio::awaitable<void> close() override;

 private:
  std::optional<Group> tasks_;
};
// Awaited through a capture of an accessor's result.
class Accessed {
 public:
  asio::awaitable<void> stop_all();

 private:
  std::map<int, Group> tasks_;
};
// A nested state whose group its outer class stops.
class Scheduler {
 public:
  static std::shared_ptr<Scheduler> start(const Executor& e);
  asio::awaitable<void> stop();
  struct State {
    Group tasks;
  };
};
// A group of its own type, shut down by its owner.
class GroupOfOurs : public Group {
  using Group::Group;
};
// A group that lives in a member function and is shut down there.
class LocalShutDown {
 public:
  asio::awaitable<void> run(const Executor& e) {
    Group calls(e, "calls");
    (void)co_await calls.shutdown(std::chrono::seconds(1));
  }
};
// Borrowed, not held: a carrier of its owner's group, a group lent by
// reference.
struct Deps {
  std::shared_ptr<Group> tasks;
};
class Lent {
 public:
  explicit Lent(Group& tasks) : tasks_(tasks) {}

 private:
  Group& tasks_;
};
// Stops kept in a local that is then awaited or returned, and one awaited
// in a lambda handed to the call that runs it.
class Kept {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;
};
class KeptReturned {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;
};
class KeptMoved {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;
};
class HandedByMove {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;
};
class Handed {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;
};
// A stop begun early, moved into a member, and awaited by the holder's own
// stop.
class StoppedEarly {
 public:
  asio::awaitable<void> stop();

 private:
  Group tasks_;
};
class BeginsStop {
 public:
  void begin_stop() { stopping_ = early_->stop(); }
  asio::awaitable<void> stop() { co_await std::move(*stopping_); }

 private:
  std::shared_ptr<StoppedEarly> early_;
  std::optional<asio::awaitable<void>> stopping_;
};
// The owner of them all: what it holds, it stops.
class Owner {
 public:
  asio::awaitable<void> stop() {
    co_await begins_->stop();
    co_await stops_->stop();
    (void)co_await shuts_down_.shutdown(std::chrono::seconds(5));
    co_await derived_.stop();
    co_await (*endpoint_)->close();
    co_await scheduler_->stop();
    (void)co_await ours_->shutdown(std::chrono::seconds(1));
  }
  std::shared_ptr<Accessed> accessed() const;

 private:
  std::shared_ptr<BeginsStop> begins_;
  std::shared_ptr<Stops> stops_;
  ShutsDown shuts_down_;
  StopsDerived derived_;
  std::optional<std::shared_ptr<Endpoint>> endpoint_;
  std::shared_ptr<Scheduler> scheduler_;
  std::unique_ptr<GroupOfOurs> ours_;
};
}  // namespace mirbex::stops
CPP
cat >"$stops/components/mirbex-stops/src/accepted.cpp" <<'CPP'
#include "mirbex/stops/accepted.hpp"

namespace mirbex::stops {
std::shared_ptr<Scheduler> Scheduler::start(const Executor& e) {
  auto group = std::make_unique<Group>(e, "scheduler");
  return nullptr;
}
namespace {
// Groups made or held in a function and shut down there.
asio::awaitable<void> for_a_while(Executor e) {
  auto calls = std::make_shared<Group>(e, "a-while");
  (void)co_await calls->shutdown(std::chrono::seconds(1));
}
asio::awaitable<void> by_value(Executor e) {
  Group stops(e, "stops");
  std::vector<std::string> late;
  late = co_await stops.shutdown(std::chrono::seconds(1));
}
}  // namespace
// Shut down on every way out: a return after the shutdown in its own
// block, a break that stays in the group's block, a shutdown returned.
asio::awaitable<void> each_way_out(Executor e, bool quick, std::vector<int> items) {
  Group calls(e, "calls");
  if (quick) {
    (void)co_await calls.shutdown(std::chrono::seconds(1));
    co_return;
  }
  for (int item : items) {
    if (item == 0) break;
  }
  (void)co_await calls.shutdown(std::chrono::seconds(1));
  if (items.empty()) co_return;
}
// A shutdown behind a test of the group's holder (none held: nothing to
// shut down); a group only borrowed, shut down on one branch.
asio::awaitable<void> if_held(Executor e, bool wanted) {
  std::unique_ptr<Group> calls = wanted ? std::make_unique<Group>(e, "calls") : nullptr;
  if (calls) (void)co_await calls->shutdown(std::chrono::seconds(1));
  auto more = wanted ? std::make_unique<Group>(e, "more") : nullptr;
  if (more != nullptr) {
    (void)co_await more->shutdown(std::chrono::seconds(1));
  }
}
asio::awaitable<void> borrowed_on_a_branch(std::shared_ptr<Deps> deps, bool done) {
  auto held = deps;
  if (done) (void)co_await held->tasks->shutdown(std::chrono::seconds(1));
}
asio::awaitable<std::vector<std::string>> returned(Executor e) {
  Group calls(e, "calls");
  co_return co_await calls.shutdown(std::chrono::seconds(1));
}
asio::awaitable<void> kept(std::shared_ptr<Kept> k) {
  auto stopping = k->stop();
  co_await std::move(stopping);
}
asio::awaitable<void> kept_returned(std::shared_ptr<KeptReturned> k) {
  auto stopping = k->stop();
  return stopping;
}
asio::awaitable<void> kept_moved(std::shared_ptr<KeptMoved> k) {
  auto stopping = k->stop();
  auto moved = std::move(stopping);
  co_await std::move(moved);
}
template <class F>
asio::awaitable<void> run_it(F f) {
  co_await f();
}
asio::awaitable<void> handed(std::shared_ptr<Handed> h) {
  co_await run_it([h]() -> asio::awaitable<void> { co_await h->stop(); });
}
asio::awaitable<void> handed_by_move(std::shared_ptr<HandedByMove> h) {
  auto stopping = [h]() -> asio::awaitable<void> { co_await h->stop(); };
  co_await run_it(std::move(stopping));
}
asio::awaitable<void> stop_everything(std::shared_ptr<Owner> owner, Executor e) {
  co_await owner->stop();
  auto stop_accessed = [accessed = owner->accessed()] { return accessed->stop_all(); };
  co_await stop_accessed();
  auto stop_in_lambda = [owner]() -> asio::awaitable<void> { co_await owner->stop(); };
  co_await stop_in_lambda();
  co_await for_a_while(e);
  co_await by_value(e);
}
}  // namespace mirbex::stops
CPP
# A unit that reaches a group only through a header it includes, and one
# that reaches it only through its precompiled header: both are read.
cat >"$inc/held.hpp" <<'CPP'
#pragma once
#include "mirbex/stops/common.hpp"

namespace mirbex::stops {
class Held { Group tasks_; };  // refused
}  // namespace mirbex::stops
CPP
cat >"$inc/precompiled.hpp" <<'CPP'
#pragma once
#include "mirbex/stops/common.hpp"

namespace mirbex::stops {
class Precompiled { Group tasks_; };  // refused
}  // namespace mirbex::stops
CPP
printf '#include "mirbex/stops/held.hpp"\n' >"$stops/components/mirbex-stops/src/through_header.cpp"
printf 'int through_pch() { return 1; }\n' >"$stops/components/mirbex-stops/src/through_pch.cpp"
mkdir -p "$stops/build/pch"
printf '#pragma once\n#include "mirbex/stops/precompiled.hpp"\n' >"$stops/build/pch/cmake_pch.hxx"
# A stop awaited where the group is not in sight (its class keeps it in a
# state of its own) and through `this` unspelled: the unit that awaits it
# is read, or the group would be taken for one nobody stops.
cat >"$inc/stoppable.hpp" <<'CPP'
#pragma once
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace mirbex::stops {
class Stoppable {
 public:
  boost::asio::awaitable<void> stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
}  // namespace mirbex::stops
CPP
cat >"$stops/components/mirbex-stops/src/stoppable.cpp" <<'CPP'
#include "mirbex/stops/stoppable.hpp"

#include "mirbex/stops/common.hpp"

namespace mirbex::stops {
struct Stoppable::State {
  Group tasks;
};
}  // namespace mirbex::stops
CPP
cat >"$stops/components/mirbex-stops/src/waiter.cpp" <<'CPP'
#include "mirbex/stops/stoppable.hpp"

namespace mirbex::stops {
class Runner : public Stoppable {
 public:
  boost::asio::awaitable<void> run() { co_await stop(); }
};
}  // namespace mirbex::stops
CPP
# The same, its stop kept in a local that is awaited on the next line.
sed 's/Stoppable/Pausable/g; s/stoppable/pausable/g' "$inc/stoppable.hpp" >"$inc/pausable.hpp"
sed 's/Stoppable/Pausable/g; s/stoppable/pausable/g' "$stops/components/mirbex-stops/src/stoppable.cpp" \
  >"$stops/components/mirbex-stops/src/pausable.cpp"
cat >"$stops/components/mirbex-stops/src/keeper.cpp" <<'CPP'
#include "mirbex/stops/pausable.hpp"

namespace mirbex::stops {
class Keeper : public Pausable {
 public:
  boost::asio::awaitable<void> run() {
    auto stopping = stop();
    co_await std::move(stopping);
  }
};
}  // namespace mirbex::stops
CPP
# The toolkit's spawn outside a listed function, however it is named; a
# group's spawn is the group's.
cat >"$stops/components/mirbex-stops/src/spawns.cpp" <<'CPP'
#include "mirbex/stops/common.hpp"

namespace mirbex::stops {
asio::awaitable<void> work();
namespace ca = common::async;
using common::async::spawn;
void spawns(const Executor& e) {
  auto direct = common::async::spawn(e, work(), "direct");  // refused
  auto aliased = ca::spawn(e, work(), "aliased");  // refused
  auto declared = spawn(e, work(), "declared");  // refused
  auto* start = &common::async::spawn;  // refused
  auto in_lambda = [e] { return common::async::spawn(e, work(), "in-lambda"); };  // refused
}
}  // namespace mirbex::stops
CPP
cat >"$stops/components/mirbex-stops/src/spawns_listed.cpp" <<'CPP'
#include "mirbex/stops/common.hpp"

namespace mirbex::stops {
asio::awaitable<void> work();
// Listed, with its reason (a lambda of it included).
asio::awaitable<void> joined(Executor e) {
  auto task = common::async::spawn(e, work(), "joined");
  auto later = [e] { return common::async::spawn(e, work(), "later"); };
  (void)co_await task.join();
}
void in_group(Group& g) { g.spawn(work(), "grouped"); }
// A member function listed, defined out of its class.
class Keeper {
 public:
  void keep(const Executor& e);

 private:
  common::async::TaskHandle kept_;
};
void Keeper::keep(const Executor& e) { kept_ = common::async::spawn(e, work(), "kept"); }
}  // namespace mirbex::stops
CPP
# A unit with nothing of a group or a stop in any of its files: skipped.
printf '#include <string>\nstd::string plain() { return "plain"; }\n' >"$stops/components/mirbex-stops/src/plain.cpp"
# The same refused code in a test, which awaits the stop of Unawaited.
{
  echo '#include "mirbex/stops/refused.hpp"'
  echo 'boost::asio::awaitable<void> awaits(mirbex::stops::Unawaited& u) { co_await u.stop(); }'
} >"$stops/components/mirbex-stops/tests/refused_test.cpp"
# The compile commands of a GCC build, as CMake writes them (through_pch.cpp
# with a precompiled header), and the files each unit was made of, as
# Ninja records them: the headers are found by the preprocessor here.
flags() {
  printf -- '-I%s -I%s' "$here/../components/mirbex-common/include" "$1/components/mirbex-stops/include"
  [[ "$2" == */through_pch.cpp ]] && printf -- ' -include %s/build/pch/cmake_pch.hxx' "$1"
  return 0
}
stops_db() {
  local f first=1 tree=$1
  shift
  echo '['
  for f in "$@"; do
    ((first)) || echo ','
    first=0
    printf '{"directory": "%s/build", "file": "%s/%s", "command": "/usr/bin/c++ %s -Wall -Wextra -std=c++23 -o %s.o -c %s/%s"}\n' \
      "$tree" "$tree" "$f" "$(flags "$tree" "$f")" "$(basename "$f")" "$tree" "$f"
  done
  echo ']'
}
stops_deps() {
  local f tree=$1
  shift
  printf 'rule deps\n  command = /usr/bin/c++ $flags -std=c++23 -E -MD -MF $out.d -o $out $in\n'
  printf '  deps = gcc\n  depfile = $out.d\n'
  printf 'build pch/cmake_pch.hxx.gch: deps pch/cmake_pch.hxx\n  flags = %s -x c++-header\n' "$(flags "$tree" x)"
  for f in "$@"; do
    printf 'build %s.o: deps %s/%s\n  flags = %s\n' "$(basename "$f")" "$tree" "$f" "$(flags "$tree" "$f")"
  done
}
all_units=(components/mirbex-stops/src/refused.cpp components/mirbex-stops/src/accepted.cpp
  components/mirbex-stops/tests/refused_test.cpp components/mirbex-stops/src/through_header.cpp
  components/mirbex-stops/src/through_pch.cpp components/mirbex-stops/src/stoppable.cpp
  components/mirbex-stops/src/waiter.cpp components/mirbex-stops/src/plain.cpp
  components/mirbex-stops/src/spawns.cpp components/mirbex-stops/src/spawns_listed.cpp
  components/mirbex-stops/src/pausable.cpp components/mirbex-stops/src/keeper.cpp)
accepted_units=(components/mirbex-stops/src/accepted.cpp components/mirbex-stops/src/stoppable.cpp
  components/mirbex-stops/src/waiter.cpp components/mirbex-stops/src/plain.cpp
  components/mirbex-stops/src/spawns_listed.cpp components/mirbex-stops/src/pausable.cpp
  components/mirbex-stops/src/keeper.cpp)
stops_db "$stops" "${all_units[@]}" >"$stops/build/compile_commands.json"
stops_deps "$stops" "${all_units[@]}" >"$stops/build/build.ninja"
ninja -C "$stops/build" >/dev/null
cd "$stops"
git init -q .
git add -A
# No cache of the machine's is read (a CI names one). The findings are kept
# (the accepted units' are read once, here).
export MIRBEX_TIDY_FALLBACK_CACHE=
cache=$stops.cache
status=0
out=$(MIRBEX_TIDY_CACHE=$cache bash scripts/tidy.sh --stops build 2>&1) || status=$?
found=$(grep -E '^components/' <<<"$out" | sort || true)
expected=$({
  for f in "$inc/refused.hpp" "$inc/held.hpp" "$inc/precompiled.hpp" components/mirbex-stops/src/refused.cpp \
    components/mirbex-stops/src/spawns.cpp; do
    f=${f#"$stops/"}
    grep -n '// refused' "$f" | cut -d: -f1 | sed "s|^|$f:|"
  done
} | sort)
# The known limits pass: named, one is mended (mark it refused, and take it
# out of tidy_stops.py's header).
known=$(grep -n '// known' "$inc/refused.hpp" | cut -d: -f1 | sed "s|^|${inc#"$stops/"}/refused.hpp:|")
[[ -n "$known" ]] || {
  echo "FAIL no line of a known limit" >&2
  failures=$((failures + 1))
}
if grep -qxF -f <(printf '%s\n' "$known") <<<"$found"; then
  echo "FAIL a known limit of the stop rule is mended: mark its line refused, and say so in tidy_stops.py" >&2
  failures=$((failures + 1))
fi
if [[ "$found" != "$expected" ]]; then
  echo "FAIL the task groups nothing stops named differ" >&2
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$found") >&2 || true
  printf '%s\n' "$out" | grep -v '^components/' >&2
  failures=$((failures + 1))
fi
if ((status == 0)); then
  echo "FAIL tidy.sh --stops passed a tree with task groups that nothing stops" >&2
  failures=$((failures + 1))
fi
for message in 'held where nothing stops it' 'no owner awaits' 'made or kept outside any class' 'before its local task group' \
  'common::async::spawn outside the async toolkit'; do
  grep -q "$message" <<<"$out" || {
    echo "FAIL no message: $message" >&2
    failures=$((failures + 1))
  }
done
# Every unit but the one with nothing of a group or a stop was read.
grep -q 'stop rule: 10 unit(s) read' <<<"$out" || {
  echo "FAIL not the ten units that can hold or stop a group or spawn were read:" >&2
  grep 'unit(s) read' <<<"$out" >&2
  failures=$((failures + 1))
}
# The accepted shapes alone pass (the group kept in a state is stopped by
# the unit that awaits its owner's stop), kept in the cache: a run, and
# a run of a copy of the tree in another place (a second clone) with an
# empty cache of its own that falls back to the first (a CI's on a machine
# that ran the rule before), read no unit again; what the copy took from
# the fallback it keeps in its own.
stops_db "$stops" "${accepted_units[@]}" >"$stops/build/compile_commands.json"
own_cache=$stops.own-cache
# The copy lies where its files sort after the system's folders, the tree's
# before them (when /var/tmp can be written).
copy=$(mktemp -d -p /var/tmp 2>/dev/null || mktemp -d)
trap 'rm -rf "$work" "$stops" "$cache" "$own_cache" "$copy"' EXIT
status=0
out=$(MIRBEX_TIDY_CACHE=$cache bash scripts/tidy.sh --stops build 2>&1) || status=$?
if ((status != 0)); then
  echo "FAIL the task groups whose stops are awaited were refused:" >&2
  printf '%s\n' "$out" >&2
  failures=$((failures + 1))
fi
grep -q 'stop rule: 0 unit(s) read, 6 unchanged' <<<"$out" || {
  echo "FAIL a later run read units again:" >&2
  printf '%s\n' "$out" >&2
  failures=$((failures + 1))
}
rmdir "$copy"
cp -a "$stops" "$copy"
rm -rf "$copy/build/.ninja_deps" "$copy/build/.ninja_log" "$copy/build/"*.o "$copy/build/pch/"*.gch
stops_db "$copy" "${accepted_units[@]}" >"$copy/build/compile_commands.json"
stops_deps "$copy" "${all_units[@]}" >"$copy/build/build.ninja"
ninja -C "$copy/build" >/dev/null
out=$(cd "$copy" && MIRBEX_TIDY_CACHE=$own_cache MIRBEX_TIDY_FALLBACK_CACHE=$cache \
  bash scripts/tidy.sh --stops build 2>&1) || true
grep -qF "stop rule: 0 unit(s) read, 6 unchanged ones taken from the cache (6 of them from $cache)" <<<"$out" || {
  echo "FAIL a copy of the tree elsewhere, its own cache empty, read units again:" >&2
  printf '%s\n' "$out" >&2
  failures=$((failures + 1))
}
out=$(cd "$copy" && MIRBEX_TIDY_CACHE=$own_cache bash scripts/tidy.sh --stops build 2>&1) || true
grep -q 'stop rule: 0 unit(s) read, 6 unchanged ones taken from the cache$' <<<"$out" || {
  echo "FAIL what was taken from the fallback cache was not kept in the copy's own:" >&2
  printf '%s\n' "$out" >&2
  failures=$((failures + 1))
}

# The unity batches of one target are read together, as one unit, and judged
# as when read apart; batches that clang cannot read together (a name local
# to one source met by another source's call of the same name declared for
# the target) are read again apart, what they find is still named, and it is
# kept under the unit they were joined in, which a later run takes from the
# cache without trying them together again.
batches=build/CMakeFiles/mirbex_stops.dir/Unity
mkdir -p "$stops/$batches"
cat >"$stops/components/mirbex-stops/src/clash_local.cpp" <<'CPP'
#include "mirbex/stops/common.hpp"

namespace mirbex::stops {
namespace {
int twice(int x) { return 2 * x; }
}  // namespace
int use_local() { return twice(1); }
}  // namespace mirbex::stops
CPP
cat >"$stops/components/mirbex-stops/src/clash_declared.cpp" <<'CPP'
#include "mirbex/stops/common.hpp"

namespace mirbex::stops {
int twice(int x);
int use_declared() { return twice(2); }
}  // namespace mirbex::stops
CPP
batch() {
  local out=$1 f
  shift
  for f in "$@"; do printf '#include "%s/%s"\n' "$stops" "$f"; done >"$stops/$out"
}
src=components/mirbex-stops/src
batch "$batches/unity_0_cxx.cxx" "$src/refused.cpp" "$src/stoppable.cpp"
batch "$batches/unity_1_cxx.cxx" "$src/waiter.cpp" "$src/keeper.cpp"
batch "$batches/unity_2_cxx.cxx" "$src/clash_local.cpp" "$src/refused.cpp"
batch "$batches/unity_3_cxx.cxx" "$src/clash_declared.cpp"
batch_units=("$batches/unity_0_cxx.cxx" "$batches/unity_1_cxx.cxx" "$batches/unity_2_cxx.cxx"
  "$batches/unity_3_cxx.cxx")
stops_deps "$stops" "${all_units[@]}" "$src/clash_local.cpp" "$src/clash_declared.cpp" "${batch_units[@]}" \
  >"$stops/build/build.ninja"
ninja -C "$stops/build" >/dev/null
batch_cache=$stops.batch-cache
trap 'rm -rf "$work" "$stops" "$cache" "$own_cache" "$copy" "$batch_cache"' EXIT
stops_db "$stops" "$src/refused.cpp" "$src/stoppable.cpp" "$src/waiter.cpp" "$src/keeper.cpp" \
  >"$stops/build/compile_commands.json"
apart=$(MIRBEX_TIDY_CACHE= bash scripts/tidy.sh --stops build 2>&1 | grep -E '^components/' | sort || true)
stops_db "$stops" "$batches/unity_0_cxx.cxx" "$batches/unity_1_cxx.cxx" >"$stops/build/compile_commands.json"
out=$(MIRBEX_TIDY_CACHE= bash scripts/tidy.sh --stops build 2>&1) || true
together=$(grep -E '^components/' <<<"$out" | sort || true)
if [[ -z "$apart" || "$together" != "$apart" ]]; then
  echo "FAIL the batches read together were judged otherwise than their sources read apart" >&2
  diff <(printf '%s\n' "$apart") <(printf '%s\n' "$together") >&2 || true
  failures=$((failures + 1))
fi
grep -q 'stop rule: 1 unit(s) read, 0 unchanged' <<<"$out" || {
  echo "FAIL the two batches of one target were not read as one unit:" >&2
  grep 'unit(s) read' <<<"$out" >&2
  failures=$((failures + 1))
}
stops_db "$stops" "$batches/unity_2_cxx.cxx" "$batches/unity_3_cxx.cxx" >"$stops/build/compile_commands.json"
status=0
out=$(MIRBEX_TIDY_CACHE=$batch_cache bash scripts/tidy.sh --stops build 2>&1) || status=$?
grep -q 'stop rule: 1 unit(s) read, 0 unchanged ones taken from the cache; 1 unit(s) of batches clang could not read together read again apart' <<<"$out" &&
  ! grep -q 'could not be parsed by clang' <<<"$out" &&
  grep -q "^$src/refused.cpp:" <<<"$out" && ((status != 0)) || {
  echo "FAIL batches clang could not read together were not read again apart and judged:" >&2
  printf '%s\n' "$out" >&2
  failures=$((failures + 1))
}
again=$(MIRBEX_TIDY_CACHE=$batch_cache bash scripts/tidy.sh --stops build 2>&1) || true
grep -q 'stop rule: 0 unit(s) read, 1 unchanged ones taken from the cache$' <<<"$again" &&
  [[ "$(grep -E '^components/' <<<"$again" | sort)" == "$(grep -E '^components/' <<<"$out" | sort)" ]] || {
  echo "FAIL what the batches read apart found was not kept under the unit they were joined in:" >&2
  printf '%s\n' "$again" >&2
  failures=$((failures + 1))
}

# A unit clang parses only with errors (code GCC takes: a parameter named
# like the function its own default argument calls) fails the rule, named
# with its first error, whatever the tree clang rebuilt around it holds; an
# entry of the spawn list that lets no spawn through is refused.
cat >"$stops/components/mirbex-stops/src/unparsed.cpp" <<'CPP'
#include "mirbex/stops/common.hpp"

namespace mirbex::stops {
int home();
inline int cache_home(int home = home()) { return home; }
asio::awaitable<void> unparsed(Executor e) {
  Group calls(e, "calls");
  co_return;
}
}  // namespace mirbex::stops
CPP
stops_db "$stops" components/mirbex-stops/src/unparsed.cpp >"$stops/build/compile_commands.json"
stops_deps "$stops" "${all_units[@]}" components/mirbex-stops/src/unparsed.cpp >"$stops/build/build.ninja"
ninja -C "$stops/build" >/dev/null
spawn_list "components/mirbex-stops/src/spawns.cpp:gone"
status=0
out=$(MIRBEX_TIDY_CACHE=$cache bash scripts/tidy.sh --stops build 2>&1) || status=$?
if ((status == 0)); then
  echo "FAIL tidy.sh --stops passed a unit clang could not parse:" >&2
  printf '%s\n' "$out" >&2
  failures=$((failures + 1))
fi
grep -q 'components/mirbex-stops/src/unparsed.cpp could not be parsed by clang' <<<"$out" &&
  grep -q 'unparsed.cpp:5:.*error: ' <<<"$out" || {
  echo "FAIL the unit clang could not parse was not named with its first error:" >&2
  printf '%s\n' "$out" >&2
  failures=$((failures + 1))
}
grep -q $'^components/mirbex-stops/src/spawns.cpp:gone$' <<<"$out" &&
  grep -q 'lets no spawn through' <<<"$out" || {
  echo "FAIL the spawn list's entry that lets no spawn through was not refused:" >&2
  printf '%s\n' "$out" >&2
  failures=$((failures + 1))
}

# The documentation's checks (tidy.sh --rules) against a tree of their own:
# a README and a docs/ tree that hold, then each shape the checks refuse,
# one at a time on a fresh copy, named by its file and line: a README of 400
# lines, a page no link from the index reaches, a link to no file or to no
# heading of it, a named source file removed, a named header that is not
# there, a BM_ name no benchmark holds, a route whose body changed since its
# page was written. Names in code examples and paths the tree ignores pass.
docs_tree() {
  rm -rf "$1" && mkdir -p "$1/scripts" "$1/bench" "$1/docs/api" "$1/.ci" \
    "$1/components/mirbex-x/src" "$1/components/mirbex-x/include/mirbex/x"
  cp "$here/tidy.sh" "$here/route_bodies.py" "$1/scripts/"
  : >"$1/bench/CMakeLists.txt"
  printf 'static void BM_Real(int) {}\n' >"$1/bench/x_bench.cpp"
  : >"$1/bench/x.hpp"
  cat >"$1/components/mirbex-x/src/routes.cpp" <<'CPP'
constexpr std::size_t kNotes = std::size_t{4} * 8;
struct MakeRequest {
  std::string name;
  std::optional<std::vector<std::string>> notes;
  Kind kind;
  std::optional<Inner> inner;
};
struct Inner {
  std::int64_t size;
};
MIRBEX_RECORD(Inner, MIRBEX_FIELD(size));
template <> struct EnumInfo<Kind> {
  static constexpr EnumName<Kind> names[] = {{"plain", Kind::Plain, true}, {"flat", Kind::Plain}, {"deep", Kind::Deep}};
};
MIRBEX_RECORD(MakeRequest, MIRBEX_FIELD(name), MIRBEX_FIELD(notes).max_items(kNotes), MIRBEX_FIELD(kind),
              MIRBEX_FIELD(inner));
struct RenameRequest {
  std::string name;
};
MIRBEX_RECORD(RenameRequest, MIRBEX_FIELD(name));
asio::awaitable<Result<>> make(State state, RouteContext& ctx, MakeRequest body) { co_return {}; }
asio::awaitable<Response> rename(State state, Request& request, RouteContext& ctx) {
  auto parsed = body<RenameRequest>(request.body, {"name"});
  co_return Response{};
}
asio::awaitable<Response> put_bytes(State state, Request& request, RouteContext& ctx) {
  co_return Response{request.body.size()};
}
void x_routes(Group group) {
  group.post("/api/x", make).post("/api/fs/rename", rename).post("/api/fs/put", put_bytes);
}
CPP
  : >"$1/components/mirbex-x/src/real.cpp"
  : >"$1/components/mirbex-x/include/mirbex/x/real.hpp"
  : >"$1/.ci/run"
  # The indexes of where things live that tidy.sh reads, empty.
  mkdir -p "$1/components/mirbex-app/src/bootstrap" "$1/components/mirbex-channel/include/mirbex/channel/bridge"
  printf '// What a start does about a former run\n' >"$1/components/mirbex-app/src/bootstrap/former_run.hpp"
  printf '// Where it lives\n' >"$1/components/mirbex-channel/include/mirbex/channel/bridge/outbox.hpp"
  printf '/.ci/cache/\n' >"$1/.gitignore"
  cat >"$1/README.md" <<'MD'
# x

The reference: [docs](docs/README.md). The file service is
`components/mirbex-x/src/real.cpp`, its header `mirbex/x/real.hpp`
(`scripts/tidy.sh --rules` checks them), measured by `BM_Real`; the CI
keeps `.ci/cache`.

    scripts/gone.sh components/mirbex-x/src/example.cpp
MD
  cat >"$1/docs/README.md" <<'MD'
# Index

[The README](../README.md), [files](api/files.md#the-routes-and-their-bodies), [more](more.md),
[routes](api/routes.md).
MD
  # shellcheck disable=SC2016 # backticks of Markdown
  printf '# Files\n\n[Up](../README.md). `src/real.cpp`\n\n## The routes and their bodies\n\n| `POST /api/fs/put` | the bytes |\n' \
    >"$1/docs/api/files.md"
  # shellcheck disable=SC2016 # backticks of Markdown
  printf '# More\n\n[Files](api/files.md) (`real.cpp`)\n' >"$1/docs/more.md"
  (cd "$1" && python3 scripts/route_bodies.py && git init -q . && git add -A)
}
# Whether tidy.sh --rules fails in the tree $1 and names $2 with the message $3.
docs_refused() {
  local status=0
  out=$(cd "$1" && bash scripts/tidy.sh --rules 2>&1) || status=$?
  if ((status == 0)) || ! grep -qF -- "$2" <<<"$out" || ! grep -qF -- "$3" <<<"$out"; then
    echo "FAIL tidy.sh did not refuse the documentation's shape: $3 ($2)" >&2
    printf '%s\n' "$out" >&2
    return 1
  fi
}
docs="$work/documentation"
docs_tree "$docs"
if ! out=$(cd "$docs" && bash scripts/tidy.sh --rules 2>&1); then
  echo "FAIL the documentation that holds was refused:" >&2
  printf '%s\n' "$out" >&2
  failures=$((failures + 1))
fi
docs_tree "$docs"
for _ in $(seq 397); do echo line; done >>"$docs/README.md"
docs_refused "$docs" "README.md: 405 lines" "README.md is the door" || failures=$((failures + 1))
docs_tree "$docs"
printf '# Orphan\n\n[Up](README.md)\n' >"$docs/docs/orphan.md"
docs_refused "$docs" "docs/orphan.md: not reachable from docs/README.md" "no relative link leads to" ||
  failures=$((failures + 1))
docs_tree "$docs"
printf '\n[Gone](gone.md#part)\n' >>"$docs/docs/more.md"
docs_refused "$docs" "docs/more.md:5: gone.md#part" "leads to no file" || failures=$((failures + 1))
docs_tree "$docs"
printf '\n[The bodies](api/files.md#the-bodies)\n' >>"$docs/docs/more.md"
docs_refused "$docs" "docs/more.md:5: api/files.md#the-bodies" "leads to no file" || failures=$((failures + 1))
docs_tree "$docs"
rm "$docs/components/mirbex-x/src/real.cpp"
docs_refused "$docs" "README.md:4: components/mirbex-x/src/real.cpp" "the tree does not hold" ||
  failures=$((failures + 1))
if ! grep -qF "docs/api/files.md:3: src/real.cpp" <<<"$out" || ! grep -qF "docs/more.md:3: real.cpp" <<<"$out"; then
  echo "FAIL a removed file was not named by every page that names it:" >&2
  printf '%s\n' "$out" >&2
  failures=$((failures + 1))
fi
docs_tree "$docs"
# shellcheck disable=SC2016 # backticks of Markdown
printf '\nIts other header, `mirbex/x/gone.hpp`.\n' >>"$docs/docs/api/files.md"
docs_refused "$docs" "docs/api/files.md:9: mirbex/x/gone.hpp" "the tree does not hold" ||
  failures=$((failures + 1))
docs_tree "$docs"
# shellcheck disable=SC2016 # backticks of Markdown
printf '\nAlso `BM_Gone` (%s).\n' '`x_bench`' >>"$docs/docs/more.md"
docs_refused "$docs" "docs/more.md:5: BM_Gone" "no program in bench/ holds" || failures=$((failures + 1))
# The page gives each field's key, type and bounds; the record a route that
# reads its own bytes reads them into; and, for a body read by hand, the
# section of its page that gives it.
# shellcheck disable=SC2016 # backticks of Markdown
for row in '| POST | `/api/x` | `"name"`: string; `"notes"?`: list of string (≤ 32 entries); `"kind"`: one of "flat", "deep"; `"inner"?`: [`Inner`](#inner) |' \
  '`"size"`: integer' \
  '| POST | `/api/fs/rename` | `"name"`: string |' \
  '| POST | `/api/fs/put` | given by hand: [Files](files.md#the-routes-and-their-bodies) |'; do
  grep -qF -- "$row" "$docs/docs/api/routes.md" || {
    echo "FAIL the page of the routes does not give the route's body: $row" >&2
    cat "$docs/docs/api/routes.md" >&2
    failures=$((failures + 1))
  }
done
sed -i 's/MIRBEX_FIELD(name),/MIRBEX_FIELD(name), MIRBEX_FIELD(size),/' "$docs/components/mirbex-x/src/routes.cpp"
docs_refused "$docs" "docs/api/routes.md: not what the routes' code gives" "write docs/api/routes.md again" ||
  failures=$((failures + 1))
# A route that reads its body by hand, with that body given nowhere: the page
# may be as the code gives it, and the check still fails, naming the route.
docs_tree "$docs"
sed -i '/POST \/api\/fs\/put/d' "$docs/docs/api/files.md"
(cd "$docs" && python3 scripts/route_bodies.py 2>/dev/null) || true
docs_refused "$docs" "POST /api/fs/put (components/mirbex-x/src/routes.cpp): its body is read by hand" \
  "give the body by hand on the route's page" || failures=$((failures + 1))
# So does a route registered with a handler the page cannot read.
docs_tree "$docs"
sed -i 's|group.post("/api/x", make)|group.post("/api/x", make).post("/api/fs/raw", http::Handler(raw))|' \
  "$docs/components/mirbex-x/src/routes.cpp"
(cd "$docs" && python3 scripts/route_bodies.py 2>/dev/null) || true
docs_refused "$docs" "POST /api/fs/raw" "give the body by hand on the route's page" || failures=$((failures + 1))
# And a body given by hand for a route the server does not have.
docs_tree "$docs"
# shellcheck disable=SC2016 # backticks of Markdown
printf '| `POST /api/fs/gone` | the bytes |\n' >>"$docs/docs/api/files.md"
docs_refused "$docs" "docs/api/files.md: \`POST /api/fs/gone\` has its body given by hand, and no route" \
  "only for a route the server has" || failures=$((failures + 1))

((failures == 0)) && echo "tidy: the coroutine forms are told apart, and task groups are stopped, and the documentation holds"
exit $((failures > 0))
