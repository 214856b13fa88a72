// The GCC 12 coroutine rules of mirbex/common/async/task.hpp, each form run
// under AddressSanitizer: `gcc12_coroutine_forms <form> <cancel>` runs one
// coroutine to its end (cancel 0), cancelled at the await of the form
// (1) or at a later one (2), and exits 0. A form that GCC 12 miscompiles
// ends in ASan's report instead (its tests expect that failure): a double or
// bad free (rule 1), an illegal instruction or a write past the frame
// (rule 2); the forms the rules allow, and the ones that were once thought
// to fail, run clean. The build runs every form with every cancel.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

// At 64 characters this is past the 15 that a libstdc++ string keeps inline, so every copy owns
// heap memory. A copy destroyed twice, or at a wrong address, then shows up as a bad free.
const std::string kLong(64, 'x');

// An await that ends at once (through the event loop).
awaitable<void> nap() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }
// The timer can never expire, so the wait ends only by cancellation. use_awaitable turns that into
// an exception, which unwinds each waiting coroutine and destroys its locals and temporaries; that
// unwinding is what the cancelled runs exercise.
awaitable<void> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}
// The flag is tested in a plain if and the awaits stand in its branches, never in the condition,
// so the helper itself stays out of rule 2. The other helpers with a hang flag have the same
// shape.
awaitable<std::string> long_text(bool hang) {
  if (hang) co_await forever(); else co_await nap();
  co_return kLong;
}
// The callable is taken by value and called only after the suspension, so it has to survive in
// this coroutine's frame.
template <class F>
awaitable<std::string> run_it(F f, bool hang) {
  if (hang) co_await forever(); else co_await nap();
  co_return f();
}
// It must stay an aggregate, with no constructor of its own: the forms that build it with a list
// test just that. Joined is the counterpart with a constructor.
struct Parts {
  std::string a;
  std::string b;
};
awaitable<std::size_t> take_parts(Parts p, bool hang) {
  if (hang) co_await forever(); else co_await nap();
  co_return p.a.size() + p.b.size();
}
awaitable<std::size_t> take_text(std::string s, bool hang) {
  if (hang) co_await forever(); else co_await nap();
  co_return s.size();
}
awaitable<std::size_t> take_json(nlohmann::json j, bool hang) {
  if (hang) co_await forever(); else co_await nap();
  co_return j.dump().size();
}

// hang: 0 none, 1 the first await, 2 a later one.
awaitable<void> rule1(int hang) {
  std::string out;
  const std::string cap = kLong;
  // The closure is a temporary of the awaiting statement and owns a heap string, so it must live
  // across the suspension and be destroyed exactly once, also when the await is cancelled. A full
  // run gives 64 + 1 = 65 characters.
  out = co_await run_it([cap] { return cap + "!"; }, hang == 1);
  if (hang == 2) co_await forever();
  std::printf("rule1 %zu\n", out.size());
}
awaitable<void> rule1s(int hang) {
  // std::string has constructors, so this temporary is no aggregate. The literal has 47 characters
  // and goes to the heap; rule1ss repeats the form with text that fits inline.
  std::size_t n = co_await take_text(std::string("a literal that is longer than the inline buffer"), hang == 1);
  if (hang == 2) co_await forever();
  std::printf("rule1s %zu\n", n);
}
awaitable<void> rule1ss(int hang) {
  std::size_t n = co_await take_text(std::string("short"), hang == 1);
  if (hang == 2) co_await forever();
  std::printf("rule1ss %zu\n", n);
}
awaitable<void> rule1b(int hang) {
  std::size_t n = 0;
  // The aggregate has one heap string and one inline string, so both kinds of storage cross the
  // await; the sum is 64 + 1 = 65.
  n += co_await take_parts(Parts{kLong, "b"}, hang == 1);
  if (hang == 2) co_await forever();
  std::printf("rule1b %zu\n", n);
}
// The same work as the forms above with every aggregate named before its await. A full run prints
// 65 and 47 + 65 = 112. With hang 1 the first await already stops the coroutine, so the two later
// ones are reached only with their flag false.
awaitable<void> rule1named(int hang) {
  std::string out;
  const std::string cap = kLong;
  auto work = [cap] { return cap + "!"; };
  out = co_await run_it(work, hang == 1);
  std::string text("a literal that is longer than the inline buffer");
  std::size_t n = co_await take_text(std::move(text), hang == 1);
  Parts parts{kLong, "b"};
  n += co_await take_parts(std::move(parts), hang == 1);
  if (hang == 2) co_await forever();
  std::printf("rule1named %zu %zu\n", out.size(), n);
}
awaitable<void> rule2(int hang) {
  // The awaited string initialises a local directly, with no assignment to an existing one. x must
  // then survive the second await, which never hangs.
  std::string x = co_await long_text(hang == 1);
  std::string y = co_await long_text(false);
  if (hang == 2) co_await forever();
  std::printf("rule2 %zu %zu\n", x.size(), y.size());
}
awaitable<void> rule2_expected(int hang) {
  // The awaited string is converted into the variant's first alternative within the
  // initialisation, hence the read of index 0 at the end.
  std::variant<std::string, int> v = co_await long_text(hang == 1);
  if (hang == 2) co_await forever();
  std::printf("rule2e %zu\n", std::get<0>(v).size());
}
awaitable<void> rule3(int hang) {
  const std::string id = kLong;
  // The braced list is used up in a statement of its own. Only the finished object is alive during
  // the await, and dumping it afterwards reads all of it back.
  nlohmann::json j = nlohmann::json{{"id", id}, {"kind", kLong}};
  co_await long_text(hang == 1);
  if (hang == 2) co_await forever();
  std::printf("rule3 %zu\n", j.dump().size());
}
// A braced JSON list as an argument inside a co_await does not compile with
// GCC 12 ("array used as initializer"), so it needs no rule:
#ifdef GCC12_REFUSED_FORM
awaitable<void> rule3b(int hang) {
  const std::string id = kLong;
  std::size_t n = 0;
  n = co_await take_json(nlohmann::json{{"id", id}, {"more", kLong}}, hang == 1);
  if (hang == 2) co_await forever();
  std::printf("rule3b %zu\n", n);
}
#endif
// Empty for every index but 2, so the loop in rule4_body passes two rounds before it finds a
// value.
std::optional<std::string> take(int i) { return i == 2 ? std::optional<std::string>(kLong) : std::nullopt; }
// Rounds 0 and 1 await long_text, and hang 1 stops in round 1. Round 2 finds the value, so the
// condition variable v is alive across the await for hang 2 and is then the source of the
// co_return.
awaitable<std::string> rule4_body(int hang) {
  for (int i = 0; i < 4; ++i) {
    if (auto v = take(i)) {
      if (hang == 2) co_await forever();
      co_return *v;
    }
    co_await long_text(hang == 1 && i == 1);
  }
  co_return std::string();
}
awaitable<void> rule4(int hang) {
  std::string r;
  r = co_await rule4_body(hang);
  std::printf("rule4 %zu\n", r.size());
}
awaitable<void> rule5(int hang) {
  std::variant<std::string, std::string> r;
  // With hang 0 the left side finishes and the operator cancels the right side, which never ends
  // by itself; the index is 0. With hang 1 or 2 both sides wait, so the outer cancel arrives
  // inside this expression and not at the later await.
  r = co_await (long_text(hang != 0) || long_text(true));
  if (hang == 2) co_await forever();
  std::printf("rule5 %zu\n", r.index());
}
awaitable<void> rule5_and(int hang) {
  std::tuple<std::string, std::string> r;
  // The left side always finishes. When the right side hangs, the left result is already held by
  // the operator and has to be released during the cancel.
  r = co_await (long_text(false) && long_text(hang != 0));
  std::printf("rule5and %zu\n", std::get<0>(r).size());
}
awaitable<void> rule6(int hang) {
  // The lambda captures nothing and has a name that outlives the await. All it needs arrives in
  // by-value parameters, which live in the frame of its own coroutine.
  auto f = [](std::string s, Parts p, bool h) -> awaitable<std::size_t> {
    if (h) co_await forever(); else co_await nap();
    co_return s.size() + p.a.size();
  };
  std::string arg = kLong;
  Parts parts{kLong, "b"};
  std::size_t n = 0;
  n = co_await f(std::move(arg), std::move(parts), hang == 1);
  if (hang == 2) co_await forever();
  std::printf("rule6 %zu\n", n);
}
awaitable<void> rule7(int hang) {
  std::size_t n = 0;
  // A braced temporary with short (inline) strings, handed as an argument
  // outside a co_await.
  auto call = take_parts(Parts{"short", "b"}, hang == 1);
  n = co_await std::move(call);
  if (hang == 2) co_await forever();
  std::printf("rule7 %zu\n", n);
}
awaitable<void> rule7in(int hang) {
  std::size_t n = 0;
  // The braces build the Parts parameter with no type named, so the aggregate temporary is easy to
  // miss when reading. Its size is 4 + 1 = 5.
  n += co_await take_parts({"tiny", "c"}, hang == 1);
  if (hang == 2) co_await forever();
  std::printf("rule7in %zu\n", n);
}
awaitable<void> rule7long(int hang) {
  std::size_t n = 0;
  // Both strings are on the heap here, so a fault in handing over the argument could not hide
  // behind inline storage. The result is 128.
  auto call = take_parts(Parts{kLong, kLong}, hang == 1);
  n = co_await std::move(call);
  if (hang == 2) co_await forever();
  std::printf("rule7long %zu\n", n);
}
awaitable<void> rule7named(int hang) {
  std::size_t n = 0;
  Parts parts{"short", "b"};
  auto call = take_parts(std::move(parts), hang == 1);
  n = co_await std::move(call);
  if (hang == 2) co_await forever();
  std::printf("rule7named %zu\n", n);
}
// An aggregate temporary elsewhere in the statement that holds the await,
// or handed to a call that is no coroutine, or made with parentheses.
class Joined {
 public:
  // This constructor makes Joined a non-aggregate: Joined{a, b} calls it instead of initialising
  // the members one by one. Without it the class would be of the same kind as Parts.
  Joined(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {}
  std::size_t size() const { return a_.size() + b_.size(); }

 private:
  std::string a_;
  std::string b_;
};
awaitable<std::size_t> take_joined(Joined j, bool hang) {
  if (hang) co_await forever(); else co_await nap();
  co_return j.size();
}
// Only the reference is kept in the frame, so the argument must outlive the whole await. A
// temporary in the same statement as the co_await does; one passed to a call stored first, as in
// rule7, would be gone before the body runs.
awaitable<std::size_t> take_parts_ref(const Parts& p, bool hang) {
  if (hang) co_await forever(); else co_await nap();
  co_return p.a.size();
}
// No coroutine: it hands its argument on.
awaitable<std::size_t> hand_on(Parts p, bool hang) { return take_parts(std::move(p), hang); }
// An ordinary function, so in the form that uses it the closure is not an argument of any
// coroutine and merely shares a statement with the await.
template <class F>
std::size_t plus(std::size_t n, F f) {
  return n + f();
}
// Counts only the first string; the second is there to be destroyed.
std::size_t plus_parts(std::size_t n, const Parts& p) { return n + p.a.size(); }

awaitable<void> lambda_beside_await(int hang) {
  const std::string cap = kLong;
  std::size_t n = 0;
  // The order in which arguments are evaluated is unspecified, so the closure may exist before the
  // await suspends. The sum is 64 + 64 = 128.
  n = plus(co_await take_text(kLong, hang == 1), [cap] { return cap.size(); });
  if (hang == 2) co_await forever();
  std::printf("lambda_beside_await %zu\n", n);
}
awaitable<void> braced_beside_await(int hang) {
  std::size_t n = 0;
  n = plus_parts(co_await take_text(kLong, hang == 1), Parts{kLong, kLong});
  if (hang == 2) co_await forever();
  std::printf("braced_beside_await %zu\n", n);
}
awaitable<void> braced_to_a_plain_call(int hang) {
  std::size_t n = 0;
  // The braced object goes to a plain function that moves it into the real coroutine. The
  // temporary still belongs to a statement with a co_await, which is what counts for rule 1.
  n = co_await hand_on(Parts{kLong, kLong}, hang == 1);
  if (hang == 2) co_await forever();
  std::printf("braced_to_a_plain_call %zu\n", n);
}
awaitable<void> braced_by_reference(int hang) {
  std::size_t n = 0;
  n = co_await take_parts_ref(Parts{kLong, kLong}, hang == 1);
  if (hang == 2) co_await forever();
  std::printf("braced_by_reference %zu\n", n);
}
awaitable<void> parenthesised_aggregate_in_await(int hang) {
  std::size_t n = 0;
  // Parentheses may initialise an aggregate since C++20, so changing the brackets does not take
  // the form out of rule 1.
  n = co_await take_parts(Parts(kLong, kLong), hang == 1);
  if (hang == 2) co_await forever();
  std::printf("parenthesised_aggregate_in_await %zu\n", n);
}
awaitable<void> braced_class_with_constructor_in_await(int hang) {
  std::size_t n = 0;
  n = co_await take_joined(Joined{kLong, kLong}, hang == 1);
  // The same constructor is called with no type written, so both spellings are covered; a full run
  // gives 128 + 128 = 256.
  n += co_await take_joined({kLong, kLong}, hang == 1);
  if (hang == 2) co_await forever();
  std::printf("braced_class_with_constructor_in_await %zu\n", n);
}
awaitable<void> braced_string_in_await(int hang) {
  std::size_t n = 0;
  // Three ways to brace a string: empty, a copy without the type named, and a copy with it. They
  // add 0, 64 and 64. The braces call constructors, as std::string is no aggregate.
  n = co_await take_text({}, hang == 1);
  n += co_await take_text({kLong}, hang == 1);
  n += co_await take_text(std::string{kLong}, hang == 1);
  if (hang == 2) co_await forever();
  std::printf("braced_string_in_await %zu\n", n);
}
// A conditional expression whose value is an object of a class with a
// destructor (the branches make it, or one branch is converted), in the
// statement of a co_await; and the forms beside it that run clean.
using Owner = std::optional<std::string>;
// An empty owner counts as 0, so both branches of the conditionals that feed this give a valid
// argument.
awaitable<std::size_t> take_owner(Owner o, bool hang) {
  if (hang) co_await forever(); else co_await nap();
  co_return o ? o->size() : 0;
}
// Both outcomes are returned by value, so a conditional between two such calls yields a temporary
// whichever way it goes.
std::string text_of(int i) { return i ? kLong : std::string(); }
std::size_t length_of(const std::string& s) { return s.size(); }
// The braced list stays inside a function without an await; a caller's awaiting statement sees
// only the returned object.
Parts parts_made() { return Parts{kLong, kLong}; }

awaitable<void> conditional_of_temporaries_in_await(int hang) {
  const bool local = hang < 0;  // false, unknown to the compiler
  std::size_t n = 0;
  // hang is never negative in the runs, so the second branch is taken and the result is 64. The
  // choice has to stay unknown until run time, or the conditional could be folded away.
  n = co_await take_owner(local ? Owner() : Owner(kLong), hang == 1);
  if (hang == 2) co_await forever();
  std::printf("conditional_of_temporaries_in_await %zu\n", n);
}
awaitable<void> conditional_of_a_temporary_and_a_name_in_await(int hang) {
  const bool local = hang < 0;
  const std::string named = kLong;
  std::size_t n = 0;
  // One branch is a temporary and the other a named string, so the conditional's value is a
  // temporary in either case: choosing named makes a copy of it.
  n = co_await take_text(local ? std::string(kLong) : named, hang == 1);
  if (hang == 2) co_await forever();
  std::printf("conditional_of_a_temporary_and_a_name_in_await %zu\n", n);
}
awaitable<std::size_t> take_shared(std::shared_ptr<std::string> p, bool hang) {
  if (hang) co_await forever(); else co_await nap();
  co_return p ? p->size() : 0;
}
awaitable<void> conditional_of_a_name_and_nullptr_in_await(int hang) {
  const bool local = hang < 0;
  const auto named = std::make_shared<std::string>(kLong);
  std::size_t n = 0;
  // nullptr has to be converted to the type of named, which makes the whole expression a temporary
  // shared_ptr. What is at stake is a reference count rather than a string buffer.
  n = co_await take_shared(local ? nullptr : named, hang == 1);
  if (hang == 2) co_await forever();
  std::printf("conditional_of_a_name_and_nullptr_in_await %zu\n", n);
}
awaitable<void> conditional_of_calls_in_await(int hang) {
  const bool local = hang < 0;
  std::size_t n = 0;
  n = co_await take_text(local ? text_of(0) : text_of(1), hang == 1);
  if (hang == 2) co_await forever();
  std::printf("conditional_of_calls_in_await %zu\n", n);
}
awaitable<void> conditional_beside_await(int hang) {
  const bool local = hang < 0;
  std::size_t n = 0;
  // The conditional is the other operand of the sum, not the awaited argument. Sharing the
  // statement with the co_await is enough to place it among the failing forms.
  n = co_await take_text(kLong, hang == 1) + (local ? std::string() : std::string(kLong)).size();
  if (hang == 2) co_await forever();
  std::printf("conditional_beside_await %zu\n", n);
}
awaitable<void> conditional_of_names_in_await(int hang) {
  const bool local = hang < 0;
  const std::string a, b = kLong;
  std::size_t n = 0;
  // Both branches are names of the same type, so the conditional only picks one of them and makes
  // no object; the single copy is the parameter itself.
  n = co_await take_text(local ? a : b, hang == 1);
  // Two literals of different length decay to pointers, so the choice is between pointers and the
  // string is built after it. The second literal has 29 characters, for a total of 64 + 29 = 93.
  n += co_await take_text(local ? "a literal that is longer than the inline buffer" : "another literal, longer still",
                          hang == 1);
  if (hang == 2) co_await forever();
  std::printf("conditional_of_names_in_await %zu\n", n);
}
awaitable<void> temporary_inside_a_conditional_branch(int hang) {
  const bool local = hang < 0;
  std::size_t n = 0;
  // The conditional's own value is a number. The string temporary lies within one branch, as an
  // argument to length_of, which sets this form apart from conditional_beside_await.
  n = co_await take_text(kLong, hang == 1) + (local ? 0 : length_of(std::string(kLong)));
  if (hang == 2) co_await forever();
  std::printf("temporary_inside_a_conditional_branch %zu\n", n);
}
awaitable<void> conditional_named_first(int hang) {
  const bool local = hang < 0;
  std::size_t n = 0;
  // The conditional has a statement to itself, so its temporaries are finished before the await
  // begins. This is the form to use in place of conditional_of_temporaries_in_await.
  Owner owner = local ? Owner() : Owner(kLong);
  n = co_await take_owner(std::move(owner), hang == 1);
  if (hang == 2) co_await forever();
  std::printf("conditional_named_first %zu\n", n);
}
awaitable<void> aggregate_without_a_made_list_in_await(int hang) {
  std::size_t n = 0;
  // Empty parentheses give no initialiser list, and parts_made returns a finished object; these
  // are aggregate temporaries beside an await that run clean. They add 0 and 128.
  n = co_await take_parts(Parts(), hang == 1);
  n += co_await take_parts(parts_made(), hang == 1);
  if (hang == 2) co_await forever();
  std::printf("aggregate_without_a_made_list_in_await %zu\n", n);
}
awaitable<void> aggregate_in_a_statement_without_await(int hang) {
  // No co_await stands in this statement, so the braced temporary is free to be here. The sum is 3
  // + 64 = 67, and it must keep that value across the next two statements.
  std::size_t n = plus_parts(3, Parts{kLong, kLong});
  co_await take_text(kLong, hang == 1);
  if (hang == 2) co_await forever();
  std::printf("aggregate_in_a_statement_without_await %zu\n", n);
}

// A co_await written in the condition of an if or a switch (rule 2), and the
// forms beside it that run clean. Each form is cancelled at the await of the
// condition (1), or its condition takes the way on to a later await (2).
awaitable<bool> answer(bool value, bool hang) {
  if (hang) co_await forever(); else co_await nap();
  co_return value;
}
awaitable<int> number(int value, bool hang) {
  if (hang) co_await forever(); else co_await nap();
  co_return value;
}
// The result always holds text, so has_value() is true and a form that tests it needs hang itself
// to choose its way.
awaitable<std::optional<std::string>> maybe_text(bool hang) {
  if (hang) co_await forever(); else co_await nap();
  co_return kLong;
}
awaitable<void> nothing() { co_return; }
// Lives outside the coroutine frames and is printed by went_on, so the work done in a branch shows
// in the output. One process runs one form, so it starts at 0.
int branches_taken = 0;
// The common tail of the condition forms: it is the later await for hang 2 and prints otherwise.
awaitable<void> went_on(int hang) {
  if (hang == 2) co_await forever();
  std::printf("went on %d\n", branches_taken);
}

awaitable<void> await_in_if_condition(int hang) {
  // With hang 0 the answer is true and the coroutine returns here. With hang 1 the await in the
  // condition never ends. With hang 2 the answer is false, so control goes on to the await in
  // went_on. Most forms below choose their values to the same plan.
  if (co_await answer(hang != 2, hang == 1)) co_return;
  co_await went_on(hang);
}
awaitable<void> negated_await_in_if_condition(int hang) {
  // The value is turned round as well, so the negation leads to the same three ways as in the form
  // before.
  if (!co_await answer(hang == 2, hang == 1)) co_return;
  co_await went_on(hang);
}
awaitable<void> await_in_if_condition_with_else(int hang) {
  if (co_await answer(hang != 2, hang == 1)) {
    co_return;
  } else {
    ++branches_taken;
  }
  co_await went_on(hang);
}
awaitable<void> await_in_switch_condition(int hang) {
  // The number 2 picks the returning case and 3 falls to default, so hang 2 leaves the switch and
  // reaches went_on.
  switch (co_await number(hang == 2 ? 3 : 2, hang == 1)) {
    case 2:
      co_return;
    default:
      break;
  }
  co_await went_on(hang);
}
awaitable<void> await_compared_in_if_condition(int hang) {
  if (co_await number(hang == 2 ? 3 : 2, hang == 1) == 2) co_return;
  co_await went_on(hang);
}
awaitable<void> member_of_await_in_if_condition(int hang) {
  // The awaited optional is a temporary that has to live until the whole condition has been
  // evaluated, as its member is called on it.
  if ((co_await maybe_text(hang == 1)).has_value() && hang != 2) co_return;
  co_await went_on(hang);
}
bool holds(bool b) { return b; }
awaitable<void> await_as_argument_in_if_condition(int hang) {
  if (holds(co_await answer(hang != 2, hang == 1))) co_return;
  co_await went_on(hang);
}
awaitable<void> await_in_branch_of_await_condition(int hang) {
  // The answer is always true, so the branch with its own await runs for hang 0 and 2 alike, and
  // went_on follows in both.
  if (co_await answer(true, hang == 1)) {
    co_await nothing();
  }
  co_await went_on(hang);
}
awaitable<void> empty_branch_of_await_condition(int hang) {
  // The empty body is the point of the form: even a branch that does nothing counts under rule 2.
  // Do not tidy the if away.
  if (co_await answer(false, hang == 1)) {
  }
  co_await went_on(hang);
  co_return;
}
awaitable<void> throws_in_branch(int hang) {
  // An int is thrown so that the caller can tell it from a cancelled await, which throws a
  // different type and passes its catch (int).
  if (co_await answer(hang != 2, hang == 1)) throw 1;
  co_await went_on(hang);
}
awaitable<void> throw_in_branch_of_await_condition(int hang) {
  try {
    co_await throws_in_branch(hang);
  } catch (int) {
    std::printf("thrown\n");
  }
}
awaitable<int> returns_in_branch(int hang) {
  // The branch hands a value to the promise, unlike the plain co_return of the void forms. For
  // hang 0 the caller prints "returned 1".
  if (co_await answer(hang != 2, hang == 1)) co_return 1;
  co_await went_on(hang);
  co_return 2;
}
awaitable<void> value_co_return_in_branch_of_await_condition(int hang) {
  const int r = co_await returns_in_branch(hang);
  std::printf("returned %d\n", r);
}

awaitable<void> await_named_before_if(int hang) {
  // The answer is stored in a statement of its own and the if tests a plain bool. This is the
  // pattern to write instead of await_in_if_condition.
  const bool sent = co_await answer(hang != 2, hang == 1);
  if (sent) co_return;
  co_await went_on(hang);
}
awaitable<void> negation_named_before_if(int hang) {
  const bool failed = !co_await answer(hang == 2, hang == 1);
  if (failed) co_return;
  co_await went_on(hang);
}
awaitable<void> await_in_branch_of_plain_if(int hang) {
  // The condition is true for every hang value in use but has to be tested at run time. The await
  // stands in the branch, which rule 2 does not concern.
  if (hang >= 0) {
    const bool b = co_await answer(true, hang == 1);
    branches_taken += b ? 1 : 0;
  }
  co_await went_on(hang);
}
awaitable<void> await_in_while_condition(int hang) {
  // The condition is awaited three times, for n = 0, 1 and 2, and the last answer ends the loop. A
  // loop condition is not under rule 2, though it too is an await in a condition.
  int n = 0;
  while (co_await answer(n < 2, hang == 1)) ++n;
  co_await went_on(hang);
}
awaitable<void> await_in_for_condition(int hang) {
  for (int i = 0; co_await answer(i < 2, hang == 1); ++i) {
  }
  co_await went_on(hang);
}
awaitable<void> await_in_do_condition(int hang) {
  int n = 0;
  do {
    // The body runs before the first test, so the await happens only twice: n = 1 goes on and n =
    // 2 ends the loop.
    ++n;
  } while (co_await answer(n < 2, hang == 1));
  co_await went_on(hang);
}
awaitable<void> await_after_and_in_if_condition(int hang) {
  const bool first = hang != 2;
  // With hang 2 first is false, so the await is never started and control goes straight on. This
  // covers a condition whose await may be skipped.
  if (first && co_await answer(true, hang == 1)) co_return;
  co_await went_on(hang);
}
awaitable<void> await_after_or_in_if_condition(int hang) {
  const bool first = hang < 0;
  // first is false for the hang values in use, so the right side is always awaited and its answer
  // alone decides.
  if (first || co_await answer(hang != 2, hang == 1)) co_return;
  co_await went_on(hang);
}
awaitable<void> await_in_conditional_expression(int hang) {
  // The await is the condition of a conditional expression whose branches are plain numbers, so no
  // class temporary comes into it. went_on prints 1 for hang 0.
  branches_taken = (co_await answer(true, hang == 1)) ? 1 : 2;
  co_await went_on(hang);
}
awaitable<void> await_in_condition_declaration(int hang) {
  // The condition declares a name that takes the awaited value, and it is this name that is
  // tested. That is enough to keep the form among the clean ones.
  if (auto done = co_await answer(hang != 2, hang == 1)) {
    branches_taken += done ? 1 : 0;
    co_return;
  }
  co_await went_on(hang);
}
awaitable<void> await_in_if_init_statement(int hang) {
  // The await sits in the init part, which is complete before the condition is evaluated. The
  // condition reads only the name r and hang.
  if (auto r = co_await maybe_text(hang == 1); r && hang != 2) co_return;
  co_await went_on(hang);
}
awaitable<void> await_assigned_in_if_condition(int hang) {
  bool b = false;
  // The awaited value is stored in a variable that exists already, inside the condition itself;
  // unlike the bare await it runs clean.
  if ((b = co_await answer(hang != 2, hang == 1))) co_return;
  co_await went_on(hang);
}
awaitable<bool> returns_await(int hang) { co_return co_await answer(true, hang == 1); }
awaitable<void> co_return_of_await(int hang) {
  const bool b = co_await returns_await(hang);
  branches_taken += b ? 1 : 0;
  co_await went_on(hang);
}

// Structured bindings in a coroutine frame: of a pair awaited into a name
// first, and of a pair straight from the await; each kept across a later
// await, where a miscompiled frame would have lost them.
awaitable<std::pair<std::string, std::string>> pair_of_texts(bool hang) {
  if (hang) co_await forever(); else co_await nap();
  // The two strings differ in length, 64 and 65, so the sum printed by the binding forms is 129.
  co_return std::pair<std::string, std::string>{kLong, kLong + "!"};
}
awaitable<void> structured_bindings_of_a_named_pair(int hang) {
  auto both = co_await pair_of_texts(hang == 1);
  // The bindings refer into the named pair, so both has to outlive them; being a local of the same
  // frame it does, across the await in went_on.
  auto& [first, second] = both;
  co_await went_on(hang);
  std::printf("bindings %zu\n", first.size() + second.size());
}
awaitable<void> structured_bindings_from_await(int hang) {
  // The bindings name parts of an unnamed pair that the declaration keeps in the frame, so there
  // is no other name through which it could be reached.
  auto [first, second] = co_await pair_of_texts(hang == 1);
  co_await went_on(hang);
  std::printf("bindings %zu\n", first.size() + second.size());
}

awaitable<void> structured_bindings_in_a_loop_with_await(int hang) {
  const std::map<std::string, std::string> texts{{kLong, "a"}, {"b", kLong}};
  std::size_t n = 0;
  // The range, its iterators and the two bindings must all survive the await in the loop body. The
  // map visits "b" first, adding 1 + 64, then the long key, adding 64 + 1, for a total of 130.
  // Hang 1 stops at "b".
  for (const auto& [key, value] : texts) {
    n += co_await take_text(key, hang == 1);
    n += value.size();
  }
  co_await went_on(hang);
  std::printf("bindings %zu\n", n);
}

// Ties the name given on the command line to its coroutine. The build names the forms by these
// strings, so renaming one here means renaming it there.
struct Form {
  const char* name;
  awaitable<void> (*run)(int);
};
// The forms by name, as CMakeLists.txt runs them.
const Form kForms[] = {
    // Miscompiled (rule 1): an aggregate temporary (a lambda, a struct
    // made with braces or parentheses) in the statement of a co_await.
    {"lambda_temporary_in_await", rule1},
    {"braced_temporary_in_await", rule1b},
    {"braced_list_argument_in_await", rule7in},
    {"lambda_beside_await", lambda_beside_await},
    {"braced_beside_await", braced_beside_await},
    {"braced_to_a_plain_call", braced_to_a_plain_call},
    {"braced_by_reference", braced_by_reference},
    {"parenthesised_aggregate_in_await", parenthesised_aggregate_in_await},
    // Miscompiled too: a conditional expression whose value is a temporary
    // of a class (aggregate or not) in the statement of a co_await.
    {"conditional_of_temporaries_in_await", conditional_of_temporaries_in_await},
    {"conditional_of_a_temporary_and_a_name_in_await", conditional_of_a_temporary_and_a_name_in_await},
    {"conditional_of_calls_in_await", conditional_of_calls_in_await},
    {"conditional_of_a_name_and_nullptr_in_await", conditional_of_a_name_and_nullptr_in_await},
    {"conditional_beside_await", conditional_beside_await},
    // Miscompiled (rule 2): a co_await in the condition of an if or a
    // switch, whatever the branch holds.
    {"await_in_if_condition", await_in_if_condition},
    {"negated_await_in_if_condition", negated_await_in_if_condition},
    {"await_in_if_condition_with_else", await_in_if_condition_with_else},
    {"await_in_switch_condition", await_in_switch_condition},
    {"await_compared_in_if_condition", await_compared_in_if_condition},
    {"member_of_await_in_if_condition", member_of_await_in_if_condition},
    {"await_as_argument_in_if_condition", await_as_argument_in_if_condition},
    {"await_in_branch_of_await_condition", await_in_branch_of_await_condition},
    {"empty_branch_of_await_condition", empty_branch_of_await_condition},
    {"throw_in_branch_of_await_condition", throw_in_branch_of_await_condition},
    {"value_co_return_in_branch_of_await_condition", value_co_return_in_branch_of_await_condition},
    // Clean.
    {"named_before_await", rule1named},
    {"string_from_literal_in_await", rule1s},
    {"short_string_from_literal_in_await", rule1ss},
    {"initialised_from_await", rule2},
    {"variant_initialised_from_await", rule2_expected},
    {"braced_json_in_frame", rule3},
    {"co_return_of_condition_variable", rule4},
    {"or_with_results", rule5},
    {"and_with_results", rule5_and},
    {"lambda_with_value_parameters", rule6},
    {"braced_temporary_argument_outside_await", rule7},
    {"braced_long_temporary_argument_outside_await", rule7long},
    {"named_argument", rule7named},
    {"braced_class_with_constructor_in_await", braced_class_with_constructor_in_await},
    {"braced_string_in_await", braced_string_in_await},
    {"aggregate_in_a_statement_without_await", aggregate_in_a_statement_without_await},
    {"conditional_of_names_in_await", conditional_of_names_in_await},
    {"temporary_inside_a_conditional_branch", temporary_inside_a_conditional_branch},
    {"conditional_named_first", conditional_named_first},
    {"aggregate_without_a_made_list_in_await", aggregate_without_a_made_list_in_await},
    {"await_named_before_if", await_named_before_if},
    {"negation_named_before_if", negation_named_before_if},
    {"await_in_branch_of_plain_if", await_in_branch_of_plain_if},
    {"await_in_while_condition", await_in_while_condition},
    {"await_in_for_condition", await_in_for_condition},
    {"await_in_do_condition", await_in_do_condition},
    {"await_after_and_in_if_condition", await_after_and_in_if_condition},
    {"await_after_or_in_if_condition", await_after_or_in_if_condition},
    {"await_in_conditional_expression", await_in_conditional_expression},
    {"await_in_condition_declaration", await_in_condition_declaration},
    {"await_in_if_init_statement", await_in_if_init_statement},
    {"await_assigned_in_if_condition", await_assigned_in_if_condition},
    {"co_return_of_await", co_return_of_await},
    {"structured_bindings_of_a_named_pair", structured_bindings_of_a_named_pair},
    {"structured_bindings_from_await", structured_bindings_from_await},
    {"structured_bindings_in_a_loop_with_await", structured_bindings_in_a_loop_with_await},
};

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string which = argv[1];
  // Text that is no number gives 0, which means a full run without cancelling.
  const int hang = std::atoi(argv[2]);
  awaitable<void> (*body)(int) = nullptr;
  for (const auto& form : kForms) {
    // The search does not stop at a match, so of two equal names the later one would win; keep the
    // names in the table unique.
    if (which == form.name) body = form.run;
  }
  // An unknown name exits with 2 and a message, so a misspelt form is not mistaken for a clean
  // run.
  if (body == nullptr) {
    std::fprintf(stderr, "no form %s\n", which.c_str());
    return 2;
  }
  asio::io_context io;
  asio::cancellation_signal stop;
  // The handler takes the exception and drops it, so a cancelled form still leads to exit code 0.
  // The slot passes the signal on to whatever the coroutine is waiting for at that moment.
  asio::co_spawn(io, body(hang), asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
  // Once all that can run has run, the await that never ends is cancelled.
  while (io.poll() > 0) {
  }
  // Must come after the polling loop, so that the coroutine has reached the await under test.
  // Terminal is the kind of cancellation that a coroutine started by co_spawn accepts by default.
  stop.emit(asio::cancellation_type::terminal);
  // Delivers the aborted wait and lets the unwinding run to its end. With cancel 0 the work has
  // run out already and this returns at once.
  io.run();
  return 0;
}
