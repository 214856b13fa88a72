#pragma once
// Records used by the record reader and writer tests.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/record_spelling.hpp"

namespace mirbex::common::record_test {

enum class Color : std::uint8_t { Red, Green, Blue };

struct Port {
  std::uint16_t port = 0;
};
MIRBEX_RECORD_DECL(Port);

struct Item {
  std::string name;
  std::uint32_t count = 0;
  bool operator==(const Item&) const = default;
};
MIRBEX_RECORD_DECL(Item);

struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::uint32_t size = 0;
  std::vector<std::string> tags;
  Color color = Color::Red;
  bool flag = false;
  record::TriState<std::string> description;
  std::optional<std::string> hidden;
  double ratio = 0;
  std::vector<Item> items;
  std::map<std::string, std::string> env;
  std::int64_t offset = 0;
};
MIRBEX_RECORD_DECL(Sample);

// Fields with bounds of their own beside ones with the defaults.
struct Bounded {
  std::string name;
  std::optional<std::string> content;      // max_bytes(100000).allow_nul()
  std::vector<std::string> tags;           // max_items(2), each string the default
  std::map<std::string, std::string> env;  // default
  Json extra;                              // default
  std::vector<Item> items;                 // default count; each item's fields their own
};
MIRBEX_RECORD_DECL(Bounded);

struct AllDefaults {
  std::string a;
  std::uint32_t b = 0;
};
MIRBEX_RECORD_DECL(AllDefaults);

struct Stdio {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};
MIRBEX_RECORD_DECL(Stdio);

struct Http {
  std::string url;
  std::map<std::string, std::string> headers;
};
MIRBEX_RECORD_DECL(Http);

using Transport = std::variant<Stdio, Http>;
MIRBEX_RECORD_DECL(Transport);

struct Server {
  std::string id;
  std::string name;
  Transport transport;
};
MIRBEX_RECORD_DECL(Server);

struct Skills {
  std::string name;
  std::vector<std::string> skills;
  record::Spelling skills_key{"skills"};  // "skills" or "enabled_skills"

  bool operator==(const Skills&) const = default;
};
MIRBEX_RECORD_DECL(Skills);

struct ListQuery {
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  bool archived = false;
  std::optional<Color> color;
  std::optional<std::int32_t> delta;
};
MIRBEX_RECORD_DECL(ListQuery);

struct Holder {
  std::string name;
  Json data;
};
MIRBEX_RECORD_DECL(Holder);

// Declared fields in the order resource, phase, message.
struct Progress {
  std::string resource;
  std::string phase;
  std::string message;
};
MIRBEX_RECORD_DECL(Progress);

// A record without fields, and a union with such a variant.
struct Nothing {
  bool operator==(const Nothing&) const = default;
};
MIRBEX_RECORD_DECL(Nothing);

using Outcome = std::variant<Nothing, Item>;
MIRBEX_RECORD_DECL(Outcome);

// `item`'s fields stand among this record's own.
struct WithItem {
  std::string id;
  Item item;
  std::optional<std::string> note;
  bool operator==(const WithItem&) const = default;
};
MIRBEX_RECORD_DECL(WithItem);

}  // namespace mirbex::common::record_test

template <>
struct mirbex::common::record::EnumInfo<mirbex::common::record_test::Color> {
  using E = mirbex::common::record_test::Color;
  static constexpr std::string_view name = "Color";
  static constexpr EnumName<E> names[] = {
      {"crimson", E::Red, true}, {"red", E::Red}, {"green", E::Green}, {"blue", E::Blue}};
};
