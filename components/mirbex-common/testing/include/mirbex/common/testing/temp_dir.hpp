#pragma once
// A fresh folder below the system's temporary folder for one test, removed
// with everything in it when the value goes.

#include <filesystem>
#include <string_view>

namespace mirbex::common::testing {

class TempDir {
 public:
  // The folder's name is `prefix` and a unique suffix. Throws
  // std::system_error when no folder can be made.
  explicit TempDir(std::string_view prefix = "mirbex-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path path;
};

// Removes the folders of the values still alive, and forgets them: a static
// one outlives the tests, and a test program ends without running static
// destructors (settle_at_exit.cpp calls this last).
void remove_remaining_temp_dirs();

}  // namespace mirbex::common::testing
