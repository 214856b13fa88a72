#pragma once
// A job's saved skill: "SKILL.md" in the folder "cron-<job id>" under the
// data folder's "cron/skills". Its checks, the SKILL.md made from plain
// instructions, its content hash and the file operations (each file step on
// the blocking pool; files written private and replaced whole through a
// temporary file, so a reader sees the old or the new file, never a part).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mirbex/cron/error.hpp"
#include "mirbex/cron/types.hpp"

namespace mirbex::cron {

struct ParsedSkillContent {
  std::string name;
  std::string description;
  std::string body;
};

inline constexpr std::string_view kSkillNamePlaceholders[] = {
    "skill-name", "one-line description", "your-skill-name", "your skill name", "description of"};
inline constexpr std::string_view kSkillBodyPlaceholders[] = {
    "(full skill.md body", "full skill.md body", "(clear instructions for executing this task",
    "<full instructions: output format, tone, sources to check"};

// The largest SKILL.md read back.
inline constexpr std::size_t kSkillFileLimit = 1024 * 1024;

// "cron-" + the id; an empty id, one with "/" or "\" or two dots in a row is
// refused ("invalid cron job id: {}").
std::expected<std::string, CronError> cron_skill_name(std::string_view job_id);
std::expected<std::filesystem::path, CronError> cron_skill_dir(const std::filesystem::path& data_dir,
                                                               std::string_view job_id);
std::expected<std::filesystem::path, CronError> cron_skill_file_path(const std::filesystem::path& data_dir,
                                                                     std::string_view job_id);
// 16 lower-case hex digits of SipHash-1-3 (keys 0) over the trimmed text
// with LF line ends, followed by one byte 0xFF.
std::string content_hash(std::string_view text);
bool is_placeholder(std::string_view text, std::span<const std::string_view> prefixes);
std::expected<ParsedSkillContent, CronError> parse_frontmatter(std::string_view text);
// parse_frontmatter, then the body, name, description and placeholder checks.
std::expected<ParsedSkillContent, CronError> validate_skill_content(std::string_view text);
std::string build_skill_content(std::string_view name, std::string_view description,
                                std::string_view instructions, const std::optional<std::string>& schedule);

// None when the file does not exist; the text as read otherwise.
boost::asio::awaitable<std::expected<std::optional<std::string>, CronError>> read_skill_content(
    std::filesystem::path data_dir, std::string job_id);
boost::asio::awaitable<std::expected<void, CronError>> write_raw_skill_file(std::filesystem::path data_dir,
                                                                            std::string job_id,
                                                                            std::string text);
boost::asio::awaitable<std::expected<void, CronError>> write_skill_file(std::filesystem::path data_dir,
                                                                        std::string job_id, std::string name,
                                                                        std::string description,
                                                                        std::string instructions,
                                                                        std::optional<std::string> schedule);
// A missing folder is no failure.
boost::asio::awaitable<std::expected<void, CronError>> delete_skill_file(std::filesystem::path data_dir,
                                                                         std::string job_id);
// Whether "SKILL.md" is a regular file there (false when nothing is).
boost::asio::awaitable<std::expected<bool, CronError>> skill_file_exists(std::filesystem::path data_dir,
                                                                         std::string job_id);

// Writes submitted skill text as the job's SKILL.md: as it is when it is a
// valid SKILL.md, else as the instructions of a generated one (the job's
// name, its description or "Saved cron skill for {name}", the schedule's
// description).
boost::asio::awaitable<std::expected<void, CronError>> persist_skill_file(std::filesystem::path data_dir,
                                                                          CronJob job, std::string text);

// The check of a skill text submitted to a job: not blank, and not starting
// (trimmed, lower-cased) like a placeholder ("todo:", "your ", ...).
std::expected<void, CronError> validate_skill_body_content(std::string_view text);

}  // namespace mirbex::cron
