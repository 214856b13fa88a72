// Mutated and random inputs given to every reader of this component: each
// must give a record or a reading error, never crash or throw; and whatever
// reads must write text that reads back to the same text.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fuzz_targets.hpp"
#include "mirbex/api_types/team_binding.hpp"
#include "mirbex/common/json.hpp"

namespace mirbex::api_types {
namespace {

using fuzz::kRead;
using fuzz::kRefused;
using fuzz::Target;

// Joins the three partial target lists into one, keeping their order. The test calls it once, and
// the returned vector stays alive for the whole range-for over it.
std::vector<Target> targets() {
  std::vector<Target> all = fuzz::targets_part_1();
  for (auto part : {fuzz::targets_part_2(), fuzz::targets_part_3()})
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Keys and strings of the examples, so that random values hit the records'
// own keys and tags.
struct Vocabulary {
  std::vector<std::string> keys;
  std::vector<std::string> strings;
};

// Walks the value depth-first. Object keys go to `keys` and string values to `strings`, so a tag's
// name and its value land in different sets, while numbers, booleans and null add nothing. The
// sets drop repeats and iterate in sorted order, which keeps the later picks by index repeatable.
void collect(const Json& v, std::set<std::string>& keys, std::set<std::string>& strings) {
  if (v.is_object()) {
    for (const auto& [k, item] : v.items()) {
      keys.insert(k);
      collect(item, keys, strings);
    }
  } else if (v.is_array()) {
    for (const auto& item : v) collect(item, keys, strings);
  } else if (v.is_string()) {
    strings.insert(v.get<std::string>());
  }
}

class Fuzzer {
 public:
  // A fixed seed makes the inputs repeatable with one standard library. The draws share `rng_`, so
  // an added, removed or reordered call shifts the inputs that follow it.
  Fuzzer(unsigned seed, Vocabulary vocabulary) : rng_(seed), vocabulary_(std::move(vocabulary)) {}

  // Uniform draw from 0 to n - 1. For n == 0 it returns 0 without using the generator; otherwise n
  // - 1 would wrap round to the largest size_t.
  std::size_t below(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  // With depth above 0 the draw is 0 to 10: case 8 makes an array, and 9 and 10 both fall to the
  // default and make an object. At depth 0 the draw stops at 7, so just scalars come out, and this
  // ends the recursion.
  Json random_value(int depth) {
    switch (below(depth > 0 ? 11 : 8)) {
      case 0:
        return nullptr;
      case 1:
        return below(2) == 0;
      case 2: {
        static const std::int64_t edges[] = {0,
                                             -1,
                                             1,
                                             65535,
                                             65536,
                                             4294967295,
                                             4294967296,
                                             std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max()};
        return edges[below(std::size(edges))];
      }
      case 3:
        // Larger than any int64, so readers of signed fields meet a number that is an integer yet
        // out of their range.
        return std::numeric_limits<std::uint64_t>::max();
      case 4:
        return below(2) == 0 ? 1.5 : -0.0;
      case 5:
      // Two of the draws lead here, so strings known from the examples, tags among them, come up
      // twice as often as null or a boolean.
      case 6:
        return pick(vocabulary_.strings, "x");
      case 7:
        // Zero, one or two spaces: the empty string and blank strings.
        return std::string(below(3), ' ');
      case 8: {
        Json a = Json::array();
        for (std::size_t i = below(5); i > 0; --i) a.push_back(random_value(depth - 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // A key picked twice overwrites the earlier member, so the object can end up with fewer
        // members than draws.
        for (std::size_t i = below(5); i > 0; --i) o[pick(vocabulary_.keys, "k")] = random_value(depth - 1);
        return o;
      }
    }
  }

  // `root` with one node, chosen at random, replaced by a random value,
  // emptied, or given a member or element more or less.
  Json mutate_value(Json root) {
    // The pointers lead into `root`, the function's own copy. A change to one node can invalidate
    // pointers to others, so a call makes one change at most and then returns.
    std::vector<Json*> nodes;
    gather(root, nodes);
    Json& node = *nodes[below(nodes.size())];
    switch (below(4)) {
      case 0:
        node = random_value(3);
        break;
      case 1:
        // Clearing keeps the type: an object becomes `{}` and an array `[]`. A scalar node is left
        // as it was, so some rounds return the example unchanged.
        if (node.is_structured()) node.clear();
        break;
      case 2:
        if (node.is_object() && !node.empty()) {
          // Object iterators in this JSON library refuse offset arithmetic, so the member is
          // reached by single steps; the array branch can add the offset directly.
          auto it = node.begin();
          std::advance(it, static_cast<std::ptrdiff_t>(below(node.size())));
          node.erase(it);
        } else if (node.is_array() && !node.empty()) {
          node.erase(node.begin() + static_cast<std::ptrdiff_t>(below(node.size())));
        }
        break;
      default:
        // If the picked key is already there, its value is replaced and the object doesn't grow.
        if (node.is_object()) node[pick(vocabulary_.keys, "k")] = random_value(2);
        if (node.is_array()) node.push_back(random_value(2));
    }
    return root;
  }

  // Applies one to three edits in a row, each on the result of the one before. `at` may equal the
  // size, which is valid for inserting and resizing; erasing and overwriting skip that position.
  // The edits work on bytes, so they can split a multi-byte character.
  std::string mutate_text(std::string text) {
    static constexpr std::string_view kChars = "{}[]\",:0123456789-.eE truefalsn\\u";
    const std::size_t edits = 1 + below(3);
    for (std::size_t e = 0; e < edits; ++e) {
      const std::size_t at = below(text.size() + 1);
      switch (below(5)) {
        case 0:
          if (at < text.size()) text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, kChars[below(kChars.size())]);
          break;
        case 2:
          if (at < text.size()) text[at] = kChars[below(kChars.size())];
          break;
        case 3:
          text.resize(at);
          break;
        default: {
          // Copies a run that starts at `at` and inserts it before itself. With size 10 and `at`
          // 4, `below(7)` gives a length of 0 to 6. Such repeats can produce duplicate keys, which
          // edits to a parsed value can't.
          const std::size_t len = below(text.size() - std::min(at, text.size()) + 1);
          text.insert(at, text.substr(std::min(at, text.size()), len));
        }
      }
    }
    return text;
  }

 private:
  // The fallback covers targets whose examples hold no strings or no keys, where indexing the
  // empty vector would be undefined.
  std::string pick(const std::vector<std::string>& from, const char* fallback) {
    return from.empty() ? fallback : from[below(from.size())];
  }

  // Adds the node before its children, so the list holds at least the root and the caller can
  // index it without checking for empty.
  static void gather(Json& v, std::vector<Json*>& out) {
    out.push_back(&v);
    if (v.is_structured()) {
      for (auto& item : v) gather(item, out);
    }
  }

  std::mt19937 rng_;
  Vocabulary vocabulary_;
};

// Counts the outcomes; anything but read or refused fails the test.
struct Tally {
  int read = 0;
  int refused = 0;
  // `ADD_FAILURE` doesn't stop the test, so one run can report several bad inputs along with the
  // text that caused them.
  void add(const std::string& outcome, const std::string& what, const std::string& input) {
    if (outcome == kRead) {
      ++read;
    } else if (outcome == kRefused) {
      ++refused;
    } else {
      ADD_FAILURE() << what << ": " << outcome << " for " << input;
    }
  }
};

TEST(ReadersOnOddInput, NeverFailHardAndWhatReadsWritesBack) {
  constexpr int kRounds = 600;
  for (const Target& t : targets()) {
    Tally tally;
    std::set<std::string> keys;
    std::set<std::string> strings;
    for (const auto& example : t.examples) {
      const auto parsed = common::json::parse(example);
      ASSERT_TRUE(parsed.has_value()) << t.name << ": " << example;
      collect(*parsed, keys, strings);
      // The examples themselves read and round-trip.
      ASSERT_EQ(t.text(example), kRead) << t.name << ": " << example;
    }
    // A new generator with the same seed for each target, so one target's inputs don't depend on
    // which targets ran before it. The vocabulary merges all of the target's examples.
    Fuzzer fuzz(1234, Vocabulary{{keys.begin(), keys.end()}, {strings.begin(), strings.end()}});
    for (const auto& example : t.examples) {
      const Json parsed = *common::json::parse(example);
      for (int i = 0; i < kRounds; ++i) {
        const std::string text = fuzz.mutate_text(example);
        tally.add(t.text(text), t.name, text);
        // Many edited texts are no longer JSON. Those that still parse also go through the value
        // reader, so a round adds four or five outcomes to the tally.
        const auto value = common::json::parse(text);
        if (value.has_value()) tally.add(t.value(*value), t.name, text);

        const Json changed = fuzz.mutate_value(parsed);
        const std::string changed_text = common::json::to_text(changed);
        tally.add(t.value(changed), t.name, changed_text);
        tally.add(t.text(changed_text), t.name, changed_text);

        const Json random = fuzz.random_value(4);
        tally.add(t.value(random), t.name, common::json::to_text(random));
      }
    }
    // The inputs reach both sides of the readers.
    EXPECT_GT(tally.read, 0) << t.name;
    EXPECT_GT(tally.refused, 0) << t.name;
  }
}

TEST(ReadersOnOddInput, TeamBindingHelpers) {
  // There are no examples to collect from here, so the keys are listed by hand. The strings
  // include a blank and an empty one.
  Fuzzer fuzz(99, Vocabulary{{"teamId", "team_mcp_stdio_config", "slot_id", "role", "team_id", "port",
                              "token", "binary_path"},
                             {"T1", " ", "", "lead"}});
  for (int i = 0; i < 2000; ++i) {
    const Json extra = fuzz.random_value(4);
    const auto binding = team::TeamSessionBinding::from_extra_value(extra);
    // Two layers: the outer one says whether reading succeeded, the inner one whether there was a
    // binding at all. Just the inputs that give a binding are checked for a round trip through
    // `write_to_extra`.
    if (binding.has_value() && binding->has_value()) {
      Json written = Json::object();
      (*binding)->write_to_extra(written);
      const auto again = team::TeamSessionBinding::from_extra_value(written);
      ASSERT_TRUE(again.has_value() && again->has_value()) << common::json::to_text(extra);
      EXPECT_EQ(**again, **binding) << common::json::to_text(extra);
    }
    // The text may be broken JSON. The result is dropped because the call just has to return
    // without crashing or throwing.
    const std::string text = fuzz.mutate_text(common::json::to_text(extra));
    (void)team::TeamSessionBinding::team_id_marker_from_extra_str(text);
  }
}

}  // namespace
}  // namespace mirbex::api_types
