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

# The rule on task groups, against a tree of its own: each class marked
# `// refused` holds a task group of its own without an awaited stop.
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
class KeepsShared {  // refused
  std::shared_ptr<common::async::TaskGroup> writes_;
};
struct Inline {  // refused
  mutable TaskGroup group{executor, "inline"};
};
class Stops {
 public:
  boost::asio::awaitable<void> stop();

 private:
  common::async::TaskGroup tasks_;
};
class ShutsDown {
 public:
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds limit);
  boost::asio::awaitable<void> other() {
    co_return;
  }

 private:
  std::unique_ptr<common::async::TaskGroup> tasks_;
};
class Closes {
 public:
  boost::asio::awaitable<void> close() override;

 private:
  common::async::TaskGroup tasks_;
};
// A carrier of its owner's group, and a group that lives in a function.
struct Deps {
  std::shared_ptr<common::async::TaskGroup> tasks;
};
class Local {
 public:
  void run() {
    common::async::TaskGroup calls(executor, "calls");
  }
};
// class Commented { common::async::TaskGroup tasks_; };
class Stopped {
  // stop() is said, not declared: std::string text = "stop()";
  common::async::TaskGroup tasks_;  // (refused on the class's line)
};
CPP
sed -i 's|^class Stopped {|class Stopped {  // refused|' \
  "$stops/components/mirbex-stops/include/mirbex/stops/holders.hpp"
cat >"$stops/components/mirbex-stops/src/holders.cpp" <<'CPP'
#include "mirbex/stops/holders.hpp"
struct Scheduler::State {
  std::shared_ptr<common::async::TaskGroup> tasks_;
};
boost::asio::awaitable<void> Scheduler::stop() { co_return; }
struct Orphan::State {  // refused
  common::async::TaskGroup tasks;
};
CPP
sed 's|// refused.*||' "$stops/components/mirbex-stops/include/mirbex/stops/holders.hpp" \
  >"$stops/components/mirbex-stops/tests/holders_test.cpp"
cd "$stops"
git init -q .
git add -A
status=0
out=$(bash scripts/tidy.sh --rules 2>&1) || status=$?
found=$(grep -E '^components/' <<<"$out" | sort || true)
expected=$(for f in components/mirbex-stops/include/mirbex/stops/holders.hpp components/mirbex-stops/src/holders.cpp; do
  grep -n '// refused' "$f" | cut -d: -f1 | sed "s|^|$f:|"
done | sort)
if [[ "$found" != "$expected" ]]; then
  echo "FAIL the classes without a stop named differ" >&2
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$found") >&2 || true
  failures=$((failures + 1))
fi
if ((status == 0)); then
  echo "FAIL tidy.sh passed a tree with task groups that nothing stops" >&2
  failures=$((failures + 1))
fi
grep -q 'holds a task group has no awaited stop' <<<"$out" || {
  echo "FAIL no message naming the stop rule" >&2
  failures=$((failures + 1))
}
# With a stop declared in each, the tree passes.
for f in components/mirbex-stops/include/mirbex/stops/holders.hpp components/mirbex-stops/src/holders.cpp; do
  perl -0pi -e 's{^((?:class|struct) [^\n]*// refused\n)}{$1 public: boost::asio::awaitable<void> stop();\n}mg' "$f"
done
if ! out=$(bash scripts/tidy.sh --rules 2>&1); then
  echo "FAIL the classes with a stop were refused:" >&2
  printf '%s\n' "$out" >&2
  failures=$((failures + 1))
fi

((failures == 0)) && echo "tidy: the coroutine forms are told apart, and task groups are stopped"
exit $((failures > 0))
