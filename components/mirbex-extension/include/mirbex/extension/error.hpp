#pragma once
// The error of the extension operations. The kinds an assistant's rule and
// skill files can end in, each carrying a text:
//
//   kind            display
//   NotFound        "Extension not found: {}"
//   InvalidRequest  "Invalid request: {}"
//   Forbidden       "Forbidden: {}"
//   Internal        "Internal extension error: {}"

#include <string>

#include "mirbex/common/error.hpp"

namespace mirbex::extension {

class ExtensionError : public common::ChainedError {
 public:
  enum class Kind { NotFound, InvalidRequest, Forbidden, Internal };

  static ExtensionError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static ExtensionError invalid_request(std::string text) { return {Kind::InvalidRequest, std::move(text)}; }
  static ExtensionError forbidden(std::string text) { return {Kind::Forbidden, std::move(text)}; }
  static ExtensionError internal(std::string text) { return {Kind::Internal, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const override;

  bool operator==(const ExtensionError& other) const { return kind_ == other.kind_ && text_ == other.text_; }

 private:
  ExtensionError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace mirbex::extension
