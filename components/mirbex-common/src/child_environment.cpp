#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include "child_process_parts.hpp"
#include "mirbex/common/search_path.hpp"

extern char** environ;

namespace mirbex::common {

namespace {

constexpr std::string_view kServerSecretVariables[] = {"MIRBEX_RELAY_HOST", "MIRBEX_TUNNEL_ADMIN_TOKEN",
                                                       "MIRBEX_LOCAL_API_TOKEN", "JWT_SECRET"};

}  // namespace

namespace child_parts {

namespace {

bool child_env_listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_server_secret(std::string_view name) {
  return std::find(std::begin(kServerSecretVariables), std::end(kServerSecretVariables), name) !=
         std::end(kServerSecretVariables);
}

struct ChildMark {
  std::mutex mutex;
  std::string entry;  // "MIRBEX_CORE_RUN=<value>", or empty
};
ChildMark& child_mark() {
  static ChildMark mark;
  return mark;
}

bool is_mark(std::string_view name) { return name == kChildMarkVariable || name == kJobMarkVariable; }

}  // namespace

// A new job's name, unique among the jobs of this process and, with the
// process id, among those of the processes above and below it.
std::string next_job_name() {
  static std::atomic<std::uint64_t> next{0};
  std::string name = std::to_string(::getpid());
  return name.append(".").append(std::to_string(++next));
}

// NAME=value entries of the child's environment. An inherited PATH is the
// process's search path, asked for (and waited for) only when needed.
std::vector<std::string> child_environment(const ChildCommand& command, std::string_view job) {
  std::vector<std::string> out;
  if (!command.env_cleared) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      if (is_server_secret(name) || child_env_listed(command.env_remove, name) ||
          command.env.contains(std::string(name)) || name == "PATH" || is_mark(name))
        continue;
      out.emplace_back(entry);
    }
    if (!child_env_listed(command.env_remove, "PATH") && !command.env.contains("PATH"))
      out.push_back("PATH=" + search_path());
  }
  for (const auto& [name, value] : command.env) {
    if (!is_server_secret(name) && !is_mark(name)) out.push_back(name + "=" + value);
  }
  if (command.hand_off) return out;
  // The jobs this process belongs to, then the child's own.
  std::string jobs(kJobMarkVariable);
  jobs += "=";
  if (const char* above = std::getenv(std::string(kJobMarkVariable).c_str()); above != nullptr && *above != 0)
    jobs.append(above).append("/");
  out.push_back(jobs.append(job));
  {
    auto& mark = child_mark();
    std::lock_guard lock(mark.mutex);
    if (!mark.entry.empty()) out.push_back(mark.entry);
  }
  return out;
}

// The program to execute: a bare name is looked up in the child's own PATH
// (the C library's default folders when it has none), as execvp would.
std::optional<std::string> child_program(const ChildCommand& command,
                                         const std::vector<std::string>& env_entries) {
  if (command.program.find('/') != std::string::npos) return command.program;
  std::string_view path = "/bin:/usr/bin";
  for (const auto& entry : env_entries) {
    if (entry.starts_with("PATH=")) path = std::string_view(entry).substr(5);
  }
  return find_executable(command.program, path);
}

}  // namespace child_parts

using namespace child_parts;

std::span<const std::string_view> server_secret_variables() { return kServerSecretVariables; }

void set_child_mark(std::string value) {
  auto& mark = child_mark();
  std::lock_guard lock(mark.mutex);
  mark.entry = std::string(kChildMarkVariable) + "=" + value;
}

}  // namespace mirbex::common
