#pragma once
// Table helpers for record tests: read an input by one of the three readers
// and give the record written back as text, or the reading error.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::api_types::testing {

template <class T>
std::string written_or_error(const std::expected<T, common::record::ReadError>& read) {
  return read.has_value() ? common::record::write_text(*read) : "error: " + read.error().message;
}

// Reads `text` as a request body would be read.
template <class T>
std::string from_text(std::string_view text) {
  return written_or_error(common::record::read_text<T>(text));
}

// Parses `text` into a JSON value first, as stored JSON is held, then reads it.
template <class T>
std::string from_value(std::string_view text) {
  const auto value = common::json::parse(text);
  if (!value.has_value()) return "parse error: " + value.error();
  return written_or_error(common::record::read_json<T>(*value));
}

// Reads a URL query string.
template <class T>
std::string from_query(std::string_view text) {
  return written_or_error(common::record::read_query<T>(text));
}

using ReadFn = std::string (*)(std::string_view);

struct ReadCase {
  ReadFn read;
  std::string input;
  std::string expected;  // the record written back, or "error: " and the message
};

template <class T>
ReadCase text_case(std::string input, std::string expected) {
  return {&from_text<T>, std::move(input), std::move(expected)};
}

template <class T>
ReadCase value_case(std::string input, std::string expected) {
  return {&from_value<T>, std::move(input), std::move(expected)};
}

template <class T>
ReadCase query_case(std::string input, std::string expected) {
  return {&from_query<T>, std::move(input), std::move(expected)};
}

template <std::size_t N>
void check_reads(const ReadCase (&cases)[N]) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

// The record written straight to text and, after a trip through a JSON value,
// with sorted keys.
template <class T>
std::string as_text(const T& value) {
  return common::record::write_text(value);
}

template <class T>
std::string as_value_text(const T& value) {
  return common::json::to_text(common::record::write_json(value));
}

}  // namespace mirbex::api_types::testing
