#pragma once
// Environment variables set (or unset) for one test and restored at its end.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "mirbex/common/user_dirs.hpp"

namespace mirbex::common::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) apply(name, old);
    if (home_hidden_) user_dirs::hide_password_database_home(false);
  }
  // Sets `name` to `value`, or unsets it with none.
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
    }
    apply(name, value);
  }
  // No home folder at all until the end of the scope: HOME unset and the
  // password database's entry not asked (common::user_dirs::home() is none).
  void hide_home() {
    set("HOME", std::nullopt);
    user_dirs::hide_password_database_home(true);
    home_hidden_ = true;
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value.has_value()) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
  bool home_hidden_ = false;
};

}  // namespace mirbex::common::testing
