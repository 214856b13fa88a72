#!/usr/bin/env bash
# tidy.sh's check of GCC 12 rule 1 (mirbex/common/async/task.hpp) against a
# made-up tree: a file of server code where each statement that awaits holds
# one form, marked `// refused` where the check must name its line; the same
# forms in a test file, which is no server code. Then the rule on task
# groups against a tree of its own: classes that hold a task group with and
# without an awaited stop. Run by CTest
# (Tree.TidyRefusesTheMiscompiledCoroutineForms).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/bench" "$work/components/mirbex-forms/src" "$work/components/mirbex-forms/tests"
cp "$here/tidy.sh" "$work/scripts/tidy.sh"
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

asio::awaitable<void> forms(bool local, std::string a, std::string b, std::string id, Thing x) {
  std::size_t n = 0;
  n = co_await take_parts(Parts(a, b));  // refused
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
  n = co_await run_it([&] { return a; });  // refused
  n = co_await take_joined(Joined(a));
  n = co_await take_hidden(Hidden(a));
  n = co_await take_aired(Aired(a));
  n = co_await take_parts(Parts());
  n = co_await take_parts(made_parts());
  n = co_await take_text(x.Parts(a));
  n = co_await take_text(local ? a : b);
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
}
CPP
# The same forms in a test: not checked.
sed 's|// refused.*||' "$work/components/mirbex-forms/src/forms.cpp" \
  >"$work/components/mirbex-forms/tests/forms_test.cpp"

cd "$work"
git init -q .
git add -A
status=0
out=$(bash scripts/tidy.sh --rules 2>&1) || status=$?
found=$(grep -E '^components/' <<<"$out" || true)
expected=$(grep -n '// refused' components/mirbex-forms/src/forms.cpp | cut -d: -f1 |
  sed 's|^|components/mirbex-forms/src/forms.cpp:|')
failures=0
if [[ "$found" != "$expected" ]]; then
  echo "FAIL the lines named differ" >&2
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$found") >&2 || true
  failures=$((failures + 1))
fi
if ((status == 0)); then
  echo "FAIL tidy.sh passed a tree with the refused forms" >&2
  failures=$((failures + 1))
fi
grep -q 'GCC 12 rule 1, task.hpp' <<<"$out" || {
  echo "FAIL no message naming the rule" >&2
  failures=$((failures + 1))
}

# Without the refused lines the tree passes.
grep -v '// refused\|// (its arguments)' components/mirbex-forms/src/forms.cpp >forms.cpp.new
mv forms.cpp.new components/mirbex-forms/src/forms.cpp
if ! out=$(bash scripts/tidy.sh --rules 2>&1); then
  echo "FAIL the clean forms were refused:" >&2
  printf '%s\n' "$out" >&2
  failures=$((failures + 1))
fi

# The rule on task groups, against a tree of its own: each line marked
# `// refused` is named (a class that holds a task group of its own without
# an awaited stop, or with one that no owner awaits, or a group made outside
# any class); the other classes pass: their stops are awaited by an owner,
# or their groups are borrowed.
stops=$(mktemp -d)
trap 'rm -rf "$work" "$stops"' EXIT
mkdir -p "$stops/scripts" "$stops/bench" "$stops/components/mirbex-stops/src" \
  "$stops/components/mirbex-stops/include/mirbex/stops" "$stops/components/mirbex-stops/tests"
cp "$here/tidy.sh" "$stops/scripts/tidy.sh"
: >"$stops/bench/CMakeLists.txt"
cat >"$stops/components/mirbex-stops/include/mirbex/stops/holders.hpp" <<'CPP'
#pragma once
class OwnsGroup {  // refused
  common::async::TaskGroup tasks_;
};
class OwnsUnique final : public Base {  // refused
 public:
  void start();

 private:
  std::unique_ptr<mirbex::common::async::TaskGroup> tasks_;
};
struct Inline {  // refused
  mutable TaskGroup group{executor, "inline"};
};
// A stop that only cancels and returns.
class CancelsOnly {  // refused
 public:
  void stop() { tasks_.cancel_all(); }

 private:
  common::async::TaskGroup tasks_;
};
// A group kept in an optional, made later.
class Optional {  // refused
 public:
  void start(boost::asio::any_io_executor executor) { tasks_.emplace(executor, "optional"); }

 private:
  std::optional<common::async::TaskGroup> tasks_;
};
// A shared group it makes, named like a borrowed one.
class SharesMade {  // refused
 public:
  explicit SharesMade(boost::asio::any_io_executor executor);

 private:
  std::shared_ptr<common::async::TaskGroup> writes;
};
// A stop that is awaitable, but no owner awaits it.
class Unawaited {  // refused
 public:
  boost::asio::awaitable<void> stop();

 private:
  common::async::TaskGroup tasks_;
};
class Stopped {  // refused
  // stop() is said, not declared: std::string text = "stop()";
  common::async::TaskGroup tasks_;
};
// class Commented { common::async::TaskGroup tasks_; };

class Stops {
 public:
  boost::asio::awaitable<void> stop();

 private:
  common::async::TaskGroup tasks_;
};
class ShutsDown {
 public:
  boost::asio::awaitable<std::vector<std::string>> shutdown(std::chrono::milliseconds limit);
  boost::asio::awaitable<void> other() {
    co_return;
  }

 private:
  std::unique_ptr<common::async::TaskGroup> tasks_;
};
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual boost::asio::awaitable<void> close() = 0;
};
class Closes final : public Endpoint {
 public:
  boost::asio::awaitable<void> close() override;

 private:
  std::optional<common::async::TaskGroup> tasks_;
};
class Accessed {
 public:
  boost::asio::awaitable<void> stop_all();

 private:
  common::async::TaskGroup tasks_;
};
// A carrier of its owner's group, a group that lives in a function, and a
// group lent by reference.
struct Deps {
  std::shared_ptr<common::async::TaskGroup> tasks;
};
class Local {
 public:
  void run() {
    common::async::TaskGroup calls(executor, "calls");
  }
};
class Lent {
 public:
  explicit Lent(common::async::TaskGroup& tasks) : tasks_(tasks) {}

 private:
  common::async::TaskGroup& tasks_;
};
// The owner of them all: what it holds, it stops.
class Owner {
 public:
  boost::asio::awaitable<void> stop() {
    co_await stops_->stop();
    (void)co_await shuts_down_.shutdown(std::chrono::seconds(5));
    co_await (*endpoint_)->close();
  }
  std::shared_ptr<Accessed> accessed() const;

 private:
  std::shared_ptr<Stops> stops_;
  ShutsDown shuts_down_;
  std::optional<std::shared_ptr<Endpoint>> endpoint_;
};
CPP
cat >"$stops/components/mirbex-stops/src/holders.cpp" <<'CPP'
#include "mirbex/stops/holders.hpp"
SharesMade::SharesMade(boost::asio::any_io_executor executor)
    : writes(std::make_shared<common::async::TaskGroup>(executor, "writes")) {}

// The state a server shares with its tasks; the server makes its group and
// only cancels it.
struct Server::State {
  std::shared_ptr<common::async::TaskGroup> tasks;
};
std::shared_ptr<Server> Server::start(boost::asio::any_io_executor executor) {
  auto state = std::make_shared<State>();
  state->tasks = std::make_shared<common::async::TaskGroup>(executor, "server");
  return std::shared_ptr<Server>(new Server(std::move(state)));
}
void Server::stop() { state_->tasks->cancel_all(); }

// The same state, stopped and awaited by its class's owner.
struct Scheduler::State {
  common::async::TaskGroup tasks;
};
std::shared_ptr<Scheduler> Scheduler::start(boost::asio::any_io_executor executor) {
  auto group = std::make_unique<common::async::TaskGroup>(executor, "scheduler");
  return nullptr;
}
boost::asio::awaitable<void> Scheduler::stop() { co_return; }
struct Orphan::State {  // refused
  common::async::TaskGroup tasks;
};

namespace {
// A group made outside any class, kept alive by its own task.
std::shared_ptr<common::async::TaskGroup> group_of_its_own(const boost::asio::any_io_executor& executor) {
  return std::make_shared<common::async::TaskGroup>(executor, "its-own");  // refused
}
// A group made in a function and awaited there.
boost::asio::awaitable<void> for_a_while(boost::asio::any_io_executor executor) {
  auto calls = std::make_shared<common::async::TaskGroup>(executor, "a-while");
  (void)co_await calls->shutdown(std::chrono::seconds(1));
}
}  // namespace

boost::asio::awaitable<void> stop_everything(std::shared_ptr<Owner> owner, std::shared_ptr<Scheduler> scheduler) {
  co_await owner->stop();
  co_await scheduler->stop();
  auto stop_accessed = [accessed = owner->accessed()] { return accessed->stop_all(); };
  co_await stop_accessed();
}
CPP
cat >"$stops/components/mirbex-stops/include/mirbex/stops/server.hpp" <<'CPP'
#pragma once
class Server {  // refused
 public:
  static std::shared_ptr<Server> start(boost::asio::any_io_executor executor);
  void stop();
  struct State;

 private:
  std::shared_ptr<State> state_;
};
class Scheduler {
 public:
  static std::shared_ptr<Scheduler> start(boost::asio::any_io_executor executor);
  boost::asio::awaitable<void> stop();
  struct State;
};
CPP
# The same code in a test awaits nothing for the server's code.
sed 's|// refused.*||' "$stops/components/mirbex-stops/include/mirbex/stops/holders.hpp" \
  >"$stops/components/mirbex-stops/tests/holders_test.cpp"
echo 'void awaits(Unawaited& u) { co_await u.stop(); }' >>"$stops/components/mirbex-stops/tests/holders_test.cpp"
cd "$stops"
git init -q .
git add -A
status=0
out=$(bash scripts/tidy.sh --rules 2>&1) || status=$?
found=$(grep -E '^components/' <<<"$out" | sort || true)
expected=$(for f in components/mirbex-stops/include/mirbex/stops/*.hpp components/mirbex-stops/src/holders.cpp; do
  grep -n '// refused' "$f" | cut -d: -f1 | sed "s|^|$f:|"
done | sort)
if [[ "$found" != "$expected" ]]; then
  echo "FAIL the task groups nothing stops named differ" >&2
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$found") >&2 || true
  failures=$((failures + 1))
fi
if ((status == 0)); then
  echo "FAIL tidy.sh passed a tree with task groups that nothing stops" >&2
  failures=$((failures + 1))
fi
for message in 'holds a task group has no awaited stop' 'no owner awaits' 'made outside any class'; do
  grep -q "$message" <<<"$out" || {
    echo "FAIL no message: $message" >&2
    failures=$((failures + 1))
  }
done
# Each refused class with an awaitable stop that its owner awaits, and the
# free group taken from an owner, and the tree passes.
header=components/mirbex-stops/include/mirbex/stops/holders.hpp
source=components/mirbex-stops/src/holders.cpp
perl -0pi -e 's{^((?:class|struct) (\w+)[^\n]*// refused\n)}{$1 public: boost::asio::awaitable<void> stop();\n}mg' "$header"
perl -0pi -e 's{  void stop\(\) \{ tasks_.cancel_all\(\); \}\n}{}' "$header"
perl -0pi -e 's@^struct Orphan::State \{  // refused\n@struct Orphan::State {  // refused\n boost::asio::awaitable<void> stop();\n@m' "$source"
perl -0pi -e 's{void Server::stop\(\) \{[^\n]*\n}{boost::asio::awaitable<void> Server::stop() { co_await state_->tasks->shutdown(std::chrono::seconds(1)); }\n}' "$source"
sed -i 's|  void stop();|  boost::asio::awaitable<void> stop();|' components/mirbex-stops/include/mirbex/stops/server.hpp
perl -0pi -e 's@std::shared_ptr<common::async::TaskGroup> group_of_its_own\(const boost::asio::any_io_executor& executor\) \{\n[^\n]*\n@std::shared_ptr<common::async::TaskGroup> group_of_its_own(std::shared_ptr<common::async::TaskGroup> owners) {\n  return owners;\n@m' "$source"
{
  echo 'class Holder {'
  echo ' public:'
  echo '  boost::asio::awaitable<void> stop() {'
  for held in owns_group owns_unique inline_ cancels_only optional shares_made unawaited stopped server orphan; do
    echo "    co_await ${held}_->stop();"
  done
  echo '  }'
  echo ' private:'
  echo '  OwnsGroup owns_group_; OwnsUnique owns_unique_; Inline inline__; CancelsOnly cancels_only_;'
  echo '  Optional optional_; std::unique_ptr<SharesMade> shares_made_; Unawaited unawaited_; Stopped stopped_;'
  echo '  std::shared_ptr<Server> server_; std::shared_ptr<Orphan::State> orphan_;'
  echo '};'
} >>"$header"
echo 'boost::asio::awaitable<void> stop_holder(std::shared_ptr<Holder> holder) { co_await holder->stop(); }' >>"$source"
sed -i 's|  // refused||' "$header" "$source" components/mirbex-stops/include/mirbex/stops/server.hpp
if ! out=$(bash scripts/tidy.sh --rules 2>&1); then
  echo "FAIL the classes with an awaited stop were refused:" >&2
  printf '%s\n' "$out" >&2
  failures=$((failures + 1))
fi

((failures == 0)) && echo "tidy: the coroutine forms are told apart, and task groups are stopped"
exit $((failures > 0))
