// A request is read in one pass straight into the values the handlers take.
// The reader it replaced built the located tree of the text, then a value
// from it: that reader is kept here as the measure (taught that a number
// beyond a double's range reads as null and marks), and the one pass must give
// what it gave (nothing, or the same members, marked alike) for a table of
// the texts where the two could differ, and for every one-byte change and
// every cut of two requests that hold each kind of token.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/tunnel/rpc/dispatch.hpp"
#include "mirbex/tunnel/rpc/envelope.hpp"

namespace mirbex::tunnel::rpc {
namespace {

using common::record::detail::Kind;
using common::record::detail::Node;

// ---- the two-tree reader, as the measure ----

bool holds_too_deep(const Node& node) {
  if (node.kind == Kind::TooDeep) return true;
  for (const auto& item : node.items) {
    if (holds_too_deep(item)) return true;
  }
  for (const auto& m : node.members) {
    if (holds_too_deep(m.value)) return true;
  }
  return false;
}

Json value_of(const Node& node, bool& marked) {
  switch (node.kind) {
    case Kind::Bool:
      return node.boolean;
    case Kind::UInt:
      return node.uint;
    case Kind::Int:
      return node.sint;
    case Kind::Double:
      return node.real;
    case Kind::String:
      if (node.text.find('\0') != std::string::npos) marked = true;
      return node.text;
    case Kind::Array: {
      Json out = Json::array();
      for (const auto& item : node.items) out.push_back(value_of(item, marked));
      return out;
    }
    case Kind::Object: {
      Json out = Json::object();
      for (const auto& m : node.members) {
        if (m.key.find('\0') != std::string::npos) marked = true;
        if (out.contains(m.key)) {
          marked = true;
          continue;
        }
        out[m.key] = value_of(m.value, marked);
      }
      return out;
    }
    default:
      return nullptr;
  }
}

// The text with each number token (outside strings) that is beyond a
// double's range written as null: what the reader reads it as, marking.
std::optional<std::string> without_huge_numbers(std::string_view text) {
  static const std::regex number(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
  const auto in_number = [](char c) {
    return c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9');
  };
  std::string out;
  bool changed = false;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    if (c != '-' && !(c >= '0' && c <= '9')) {
      out += c;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && in_number(text[end])) ++end;
    const std::string token(text.substr(i, end - i));
    if (std::regex_match(token, number) && std::isinf(std::strtod(token.c_str(), nullptr))) {
      out += "null";
      changed = true;
    } else {
      out += token;
    }
    i = end;
  }
  if (!changed) return std::nullopt;
  return out;
}

// What the two-tree reader made of a text: nothing, or "marked " and the
// members' text, or the members' text; a number beyond a double's range
// read as null, marking (the rule the one pass reads by).
std::string two_tree_read(std::string_view text) {
  bool marked = false;
  const auto rewritten = strict::without_lone_surrogates(text);
  if (rewritten) {
    marked = true;
    text = *rewritten;
  }
  const auto small = without_huge_numbers(text);
  if (small) {
    marked = true;
    text = *small;
  }
  const auto tree = common::record::parse_tree(text);
  if (!tree || tree->kind != Kind::Object || holds_too_deep(*tree)) return "nothing";
  int t = 0;
  int id = 0;
  for (const auto& m : tree->members) {
    t += m.key == "t" ? 1 : 0;
    id += m.key == "id" ? 1 : 0;
  }
  if (t > 1 || id > 1) return "nothing";
  const Json members = value_of(*tree, marked);
  return (marked ? "marked " : "") + common::json::to_text(members);
}

// The same of the reader under test.
std::string one_pass_read(std::string_view text) {
  auto read = strict::read_object(text);
  if (!read) return "nothing";
  Json members = Json::object();
  members.get_ref<Json::object_t&>() = std::move(read->members);
  return (read->marked ? "marked " : "") + common::json::to_text(members);
}

// What parse_envelope gave: "no request", "invalid N", or "ok N", the method,
// the key and the parameters' text.
std::string read_verdict(std::string_view text) {
  auto r = parse_envelope(text);
  if (!r) {
    const auto id = r.error().id;
    return id ? "invalid " + std::to_string(*id) : "no request";
  }
  Json params = Json::object();
  for (const auto& [key, value] : r->params.members()) params[key] = value;
  return "ok " + std::to_string(r->id) + " " + r->method + " " + r->idem.value_or("-") + " " +
         common::json::to_text(params);
}

std::string request(std::string_view p) {
  return R"({"t":"req","id":1,"m":"a.b","p":)" + std::string(p) + "}";
}

// Parameters nested so deep that the request has `levels` levels, the
// top-level object being the first and "p" the second: arrays, or objects.
std::string arrays_to(int levels) {
  const auto n = static_cast<std::size_t>(levels - 2);
  return request(R"({"a":)" + std::string(n, '[') + std::string(n, ']') + "}");
}
std::string objects_of(int levels) {
  std::string p;
  for (int level = 2; level <= levels; ++level) p += R"({"a":)";
  return p + "1" + std::string(static_cast<std::size_t>(levels - 1), '}');
}
std::string objects_to(int levels) { return request(objects_of(levels)); }

const std::string kReplacement = "\xEF\xBF\xBD";

struct Case {
  std::string text;
  std::string verdict;
  std::string read;
};

std::vector<Case> table() {
  const std::string big(200'000, 'a');
  const std::string head = R"({"t":"req","id":4,"m":"a.b","p":{"s":")";
  const std::string z(Dispatcher::kMaxMessage - head.size() - 3, 'z');
  const std::string at_cap = head + z + R"("}})";
  return {
      // Repeated members: the first kept and the request marked; "t" and "id"
      // at the top however written end it; a later value is still read.
      {request(R"({"a":1,"a":2})"), "invalid 1", R"(marked {"id":1,"m":"a.b","p":{"a":1},"t":"req"})"},
      {R"({"t":"req","id":1,"m":"a.b","m":"c.d"})", "invalid 1", R"(marked {"id":1,"m":"a.b","t":"req"})"},
      {R"({"t":"req","id":1,"m":"a.b","p":{"a":1},"p":[]})", "invalid 1",
       R"(marked {"id":1,"m":"a.b","p":{"a":1},"t":"req"})"},
      {R"({"t":"req","\u0074":"req","id":1,"m":"a.b"})", "no request", "nothing"},
      {R"({"id":1,"t":"req","m":"a.b","i\u0064":2})", "no request", "nothing"},
      {request(R"({"id":1,"id":2,"t":1,"t":2})"), "invalid 1",
       R"(marked {"id":1,"m":"a.b","p":{"id":1,"t":1},"t":"req"})"},
      {request(R"({"a":1,"\u0061":[2]})"), "invalid 1", R"(marked {"id":1,"m":"a.b","p":{"a":1},"t":"req"})"},
      {request(R"({"a":1,"a":[1,]})"), "no request", "nothing"},
      {R"({"t":"req","id":1,"m":"a.b","m":tru})", "no request", "nothing"},
      {request(R"({"a":1,"a":)" + std::string(125, '[') + std::string(125, ']') + "}"), "invalid 1",
       R"(marked {"id":1,"m":"a.b","p":{"a":1},"t":"req"})"},
      {request(R"({"a":1,"a":)" + std::string(126, '[') + std::string(126, ']') + "}"), "no request",
       "nothing"},
      // Nesting: 127 levels read, 128 end the request, however they are made.
      {arrays_to(127),
       "ok 1 a.b - "
       R"({"a":)" +
           std::string(125, '[') + std::string(125, ']') + "}",
       R"({"id":1,"m":"a.b","p":{"a":)" + std::string(125, '[') + std::string(125, ']') + R"(},"t":"req"})"},
      {arrays_to(128), "no request", "nothing"},
      {arrays_to(128) + "x", "no request", "nothing"},
      {objects_to(127), "ok 1 a.b - " + objects_of(127),
       R"({"id":1,"m":"a.b","p":)" + objects_of(127) + R"(,"t":"req"})"},
      {objects_to(128), "no request", "nothing"},
      // Numbers keep their kind; the id is an unsigned 32-bit integer.
      {request(R"({"n":[0,-0,1.5,1e2,5E+3,18446744073709551615,18446744073709551616,-9223372036854775808,)"
               R"(-9223372036854775809,1e-400,0.1]})"),
       "ok 1 a.b - "
       R"({"n":[0,-0.0,1.5,100.0,5000.0,18446744073709551615,1.8446744073709552e19,-9223372036854775808,)"
       R"(-9.223372036854776e18,0.0,0.1]})",
       R"({"id":1,"m":"a.b","p":{"n":[0,-0.0,1.5,100.0,5000.0,18446744073709551615,1.8446744073709552e19,)"
       R"(-9223372036854775808,-9.223372036854776e18,0.0,0.1]},"t":"req"})"},
      {request(R"({"n":1e400})"), "invalid 1", R"(marked {"id":1,"m":"a.b","p":{"n":null},"t":"req"})"},
      {request(R"({"n":-1e400})"), "invalid 1", R"(marked {"id":1,"m":"a.b","p":{"n":null},"t":"req"})"},
      {request(R"({"n":01})"), "no request", "nothing"},
      {request(R"({"n":1.})"), "no request", "nothing"},
      {request(R"({"n":+1})"), "no request", "nothing"},
      {R"({"t":"req","id":1e0,"m":"a.b"})", "no request", R"({"id":1.0,"m":"a.b","t":"req"})"},
      {R"({"t":"req","id":-0,"m":"a.b"})", "no request", R"({"id":-0.0,"m":"a.b","t":"req"})"},
      {R"({"t":"req","id":4294967295,"m":"a.b"})", "ok 4294967295 a.b - {}",
       R"({"id":4294967295,"m":"a.b","t":"req"})"},
      // Escapes: lone surrogates read as U+FFFD and mark, an escaped NUL marks.
      {request(R"({"s":"\"\\\/\b\f\n\r\t\u00e9\u00E9\ud83d\ude00\uD83D\uDE00"})"),
       "ok 1 a.b - "
       R"({"s":"\"\\/\b\f\n\r\t)"
       "\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
       R"("})",
       R"({"id":1,"m":"a.b","p":{"s":"\"\\/\b\f\n\r\t)"
       "\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
       R"("},"t":"req"})"},
      {request(R"({"s":"\ud800"})"), "invalid 1",
       R"(marked {"id":1,"m":"a.b","p":{"s":")" + kReplacement + R"("},"t":"req"})"},
      {request(R"({"s":"\udc00\ud800"})"), "invalid 1",
       R"(marked {"id":1,"m":"a.b","p":{"s":")" + kReplacement + kReplacement + R"("},"t":"req"})"},
      {request(R"({"s":"\ud800\ud83d\ude00"})"), "invalid 1",
       R"(marked {"id":1,"m":"a.b","p":{"s":")" + kReplacement + "\xF0\x9F\x98\x80" + R"("},"t":"req"})"},
      {request(R"({"s":"\ud800\u0041"})"), "invalid 1",
       R"(marked {"id":1,"m":"a.b","p":{"s":")" + kReplacement + R"(A"},"t":"req"})"},
      {request(R"({"s":"\ud800\uZZZZ"})"), "no request", "nothing"},
      {request(R"({"s":"\ud80"})"), "no request", "nothing"},
      {request(R"({"s":"\\ud800"})"),
       "ok 1 a.b - "
       R"({"s":"\\ud800"})",
       R"({"id":1,"m":"a.b","p":{"s":"\\ud800"},"t":"req"})"},
      {request(R"({"\ud800":1,"\udbff":2})"), "invalid 1",
       R"(marked {"id":1,"m":"a.b","p":{")" + kReplacement + R"(":1},"t":"req"})"},
      {request(R"({"s":"a\u0000b"})"), "invalid 1",
       R"(marked {"id":1,"m":"a.b","p":{"s":"a\u0000b"},"t":"req"})"},
      {request(R"({"\u0000":1})"), "invalid 1", R"(marked {"id":1,"m":"a.b","p":{"\u0000":1},"t":"req"})"},
      {request(R"({"s":"\x"})"), "no request", "nothing"},
      {request("{\"s\":\"a\tb\"}"), "no request", "nothing"},
      {request("{\"s\":\"\xC3\xA9\"}"), "ok 1 a.b - {\"s\":\"\xC3\xA9\"}",
       "{\"id\":1,\"m\":\"a.b\",\"p\":{\"s\":\"\xC3\xA9\"},\"t\":\"req\"}"},
      {request("{\"s\":\"\xC3(\"}"), "no request", "nothing"},
      {request("{\"s\":\"\xC0\xAF\"}"), "no request", "nothing"},
      {request("{\"s\":\"\xED\xA0\x80\"}"), "no request", "nothing"},
      {request("{\"s\":1}\xC3\xA9"), "no request", "nothing"},
      {"\xEF\xBB\xBF" + request("{}"), "no request", "nothing"},
      // The top: one object with white space around it.
      {" \t\r\n" + request("{}") + " \n", "ok 1 a.b - {}", R"({"id":1,"m":"a.b","p":{},"t":"req"})"},
      {"[1]", "no request", "nothing"},
      {R"("req")", "no request", "nothing"},
      {"{}", "no request", "{}"},
      // Big strings, and a request as large as a session takes.
      {request(R"({"s":")" + big + R"(\n"})"),
       "ok 1 a.b - "
       R"({"s":")" +
           big + R"(\n"})",
       R"({"id":1,"m":"a.b","p":{"s":")" + big + R"(\n"},"t":"req"})"},
      {request(R"({")" + big + R"(":true})"),
       "ok 1 a.b - "
       R"({")" +
           big + R"(":true})",
       R"({"id":1,"m":"a.b","p":{")" + big + R"(":true},"t":"req"})"},
      {R"({"t":"req","id":1,"m":")" + big + R"("})", "ok 1 " + big + " - {}",
       R"({"id":1,"m":")" + big + R"(","t":"req"})"},
      {at_cap,
       "ok 4 a.b - "
       R"({"s":")" +
           z + R"("})",
       R"({"id":4,"m":"a.b","p":{"s":")" + z + R"("},"t":"req"})"},
  };
}

TEST(RpcReadOnce, TheTableReadsAsBefore) {
  for (const auto& c : table()) {
    const std::string shown = c.text.substr(0, 100);
    EXPECT_EQ(read_verdict(c.text), c.verdict) << shown;
    EXPECT_EQ(one_pass_read(c.text), c.read) << shown;
    EXPECT_EQ(one_pass_read(c.text), two_tree_read(c.text)) << shown;
  }
  const auto cap = table().back().text;
  EXPECT_EQ(cap.size(), Dispatcher::kMaxMessage);
}

// Every one-byte change and every cut of a request reads as the two-tree
// reader read it; and whatever reads at all was well-formed UTF-8 throughout
// (the reader checks it, no pass before it does).
TEST(RpcReadOnce, EveryChangeOfARequestReadsAsBefore) {
  const std::vector<std::string> docs = {
      " {\"t\":\"req\",\"id\":7,\"m\":\"a.b\",\"idem\":\"AAAAAAAAAAAAAAAAAAAAAA\",\"p\":{\"s\":"
      "\"x\\u00e9\\ud83d"
      "\\ude00\\\\\\\"\",\"n\":[-0,1.5e3,18446744073709551616,true,false,null],\"o\":{\"k\":[{}]},"
      "\"\xC3\xA9\":1}} ",
      "{\"t\":\"req\",\"id\":7,\"m\":\"a.b\",\"p\":{\"s\":\"\\ud800\\udc00\\udbff\",\"d\":{\"k\":1,\"k\":[2]}"
      ","
      "\"\\u0000\":{},\"i\\u0064\":2},\"m\":0}",
  };
  static constexpr char kBytes[] = "\"\\{}[],:-+.eE0u 9atfndcD8\x00\x1f\xc3\x80\xed\xa0";
  const std::string bytes(kBytes, sizeof kBytes - 1);
  std::size_t read = 0;
  auto same = [&](const std::string& text) {
    const std::string got = one_pass_read(text);
    EXPECT_EQ(got, two_tree_read(text)) << text;
    if (got != "nothing") {
      ++read;
      EXPECT_TRUE(common::text::is_valid_utf8(text)) << text;
    }
  };
  for (const auto& doc : docs) {
    ASSERT_NE(one_pass_read(doc), "nothing") << doc;
    for (std::size_t i = 0; i < doc.size(); ++i) {
      same(doc.substr(0, i));
      for (char c : bytes) {
        std::string changed = doc;
        changed[i] = c;
        same(changed);
      }
    }
  }
  EXPECT_GT(read, 1000u);  // the changes reach far beyond refusals
}

}  // namespace
}  // namespace mirbex::tunnel::rpc
