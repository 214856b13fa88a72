#include "toml_tree.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <vector>

#include "mirbex/common/text.hpp"

namespace mirbex::engine_config::toml_tree {

namespace {

using common::record::detail::Kind;
using common::record::detail::kNoPos;
using common::record::detail::Member;
using common::record::detail::Node;

// Byte offsets of the start of each line.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }

  // The offset of a 1-based line and character column; past the end of its
  // line (or of the text) it is clamped there. kNoPos when unknown.
  std::size_t offset(const toml::source_position& p) const {
    if (p.line == 0 || p.column == 0) return kNoPos;
    if (p.line > starts_.size()) return text_.size();
    std::size_t at = starts_[p.line - 1];
    for (std::size_t col = 1; col < p.column && at < text_.size() && text_[at] != '\n'; ++col) {
      at += common::text::decode_utf8(text_, at).length;
    }
    return at;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// Sets a node's offsets so that the reader reports `at` for it: scalars at
// their end position, containers one past their start position.
void locate(Node& n, std::size_t at) {
  n.end = at;
  n.start = at - 1;  // wraps for 0 and kNoPos alike: start + 1 gives `at` back
}

void convert(const toml::node& in, Node& out, const Lines& lines) {
  locate(out, lines.offset(in.source().begin));
  switch (in.type()) {
    case toml::node_type::table: {
      out.kind = Kind::Object;
      for (const auto& [key, value] : *in.as_table()) {
        Member& m = out.members.emplace_back();
        m.key = std::string(key.str());
        m.key_end = lines.offset(key.source().begin);
        convert(value, m.value, lines);
      }
      std::stable_sort(out.members.begin(), out.members.end(),
                       [](const Member& a, const Member& b) { return a.value.end < b.value.end; });
      return;
    }
    case toml::node_type::array:
      out.kind = Kind::Array;
      for (const auto& item : *in.as_array()) convert(item, out.items.emplace_back(), lines);
      return;
    case toml::node_type::string:
      out.kind = Kind::String;
      out.text = in.as_string()->get();
      return;
    case toml::node_type::integer: {
      const std::int64_t v = in.as_integer()->get();
      if (v < 0) {
        out.kind = Kind::Int;
        out.sint = v;
      } else {
        out.kind = Kind::UInt;
        out.uint = static_cast<std::uint64_t>(v);
      }
      return;
    }
    case toml::node_type::floating_point:
      out.kind = Kind::Double;
      out.real = in.as_floating_point()->get();
      return;
    case toml::node_type::boolean:
      out.kind = Kind::Bool;
      out.boolean = in.as_boolean()->get();
      return;
    default: {
      // Dates and times: not part of any record's format.
      out.kind = Kind::Object;
      Member& m = out.members.emplace_back();
      m.key = "datetime";
      m.key_end = out.end;
      m.value.kind = Kind::String;
      locate(m.value, out.end);
      return;
    }
  }
}

}  // namespace

std::optional<ParseFailure> parse(std::string_view text, Node& out) {
  const Lines lines(text);
  try {
    const toml::table table = toml::parse(text);
    convert(table, out, lines);
    // The root has no place of its own.
    locate(out, kNoPos);
    return std::nullopt;
  } catch (const toml::parse_error& e) {
    const std::size_t at = lines.offset(e.source().begin);
    return ParseFailure{at == kNoPos ? std::nullopt : std::optional<std::size_t>(at)};
  }
}

std::optional<LineColumn> line_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) return std::nullopt;
  if (common::text::utf8_floor(text, offset) != offset) return std::nullopt;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return LineColumn{line, 1 + common::text::utf8_length(text.substr(line_start, offset - line_start))};
}

}  // namespace mirbex::engine_config::toml_tree
