#pragma once
// An input/output failure of the runtime folders: the system's error and a
// text that says what failed (displayed as it is).

#include <filesystem>
#include <string>
#include <system_error>

namespace mirbex::runtime {

struct IoError {
  std::error_code code;
  std::string text;

  const std::string& message() const { return text; }

  // The system's text of `code`.
  static IoError of(std::error_code code) { return IoError{code, code.message()}; }
  static IoError of(const std::filesystem::filesystem_error& e) { return IoError{e.code(), e.what()}; }
};

}  // namespace mirbex::runtime
