/*
 * Keeps each job's skill as a SKILL.md in a folder of its own under the data directory, and
 * parses, checks, builds and hashes such texts. Every path is derived through cron_skill_name, so
 * an unusable job id is refused before the disk is touched. Both ways of writing end in
 * write_raw_skill_file, which lets only text through that validate_skill_content accepts.
 * persist_skill_file ties them together: it tries the text as a complete skill file and, failing
 * that, uses it as the instructions of a generated one. The disk work itself runs in lambdas
 * handed to run_blocking.
 */
#include "mirbex/cron/skill_file.hpp"

#include <fmt/core.h>

#include <system_error>
#include <vector>

#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/siphash.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/unicode.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::cron {

namespace asio = boost::asio;

namespace {

// Both "\r\n" and a lone "\r" become a single "\n", so "a\r\nb\rc" turns into "a\nb\nc". Later
// steps then need to look for "\n" only.
std::string normalize_skill_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The lines are views into text, so the string behind it must outlive them. A final line end adds
// no extra empty line: "a\n\nb\n" gives "a", "" and "b", and empty text gives no lines.
std::vector<std::string_view> skill_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return lines;
}

// File system failures are reported through the same constructor as bad content, with the reason
// as the message.
CronError skill_io_error(const common::PrivateFileError& error) {
  return CronError::invalid_skill_content(error.reason());
}

}  // namespace

// The id becomes part of a folder name, so separators and ".." are refused to keep the path inside
// the skills folder. The test for ".." is a plain substring search: "42" gives "cron-42", while
// "a..b" is an error.
std::expected<std::string, CronError> cron_skill_name(std::string_view job_id) {
  if (job_id.empty() || job_id.find('/') != std::string_view::npos ||
      job_id.find('\\') != std::string_view::npos || job_id.find("..") != std::string_view::npos)
    return std::unexpected(CronError::invalid_skill_content(fmt::format("invalid cron job id: {}", job_id)));
  return "cron-" + std::string(job_id);
}

// Gives the folder that belongs to this one job; delete_skill_file removes it whole, so nothing
// shared by several jobs may be kept in it.
std::expected<std::filesystem::path, CronError> cron_skill_dir(const std::filesystem::path& data_dir,
                                                               std::string_view job_id) {
  auto name = cron_skill_name(job_id);
  if (!name) return std::unexpected(std::move(name.error()));
  return data_dir / "cron" / "skills" / *name;
}

std::expected<std::filesystem::path, CronError> cron_skill_file_path(const std::filesystem::path& data_dir,
                                                                     std::string_view job_id) {
  auto dir = cron_skill_dir(data_dir, job_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "SKILL.md";
}

// Line ends are unified and outer white space is trimmed first, so "a\r\n" and "a" hash alike and
// only a real change of text gives a new hash. The result has 16 hex digits, padded with zeros on
// the left.
std::string content_hash(std::string_view text) {
  const auto normalized = normalize_skill_line_ends(text);
  common::SipHasher13 hasher(0, 0);
  hasher.write(common::trim_white_space(normalized));
  hasher.write_u8(0xFF);
  return fmt::format("{:016x}", hasher.finish());
}

// Only the text is lowered, and only its ASCII letters, so the prefixes must be given in lower
// case. The match is at the start after trimming; a placeholder further into the text is not
// noticed.
bool is_placeholder(std::string_view text, std::span<const std::string_view> prefixes) {
  const auto lowered = common::text::ascii_lower(common::trim_white_space(text));
  for (auto prefix : prefixes)
    if (lowered.starts_with(prefix)) return true;
  return false;
}

// Reads the two needed keys line by line and is not a YAML parser: values stay plain text, so
// quotes around a name remain part of it. A delimiter must be exactly "---", without trailing
// spaces. The result holds copies, because the lines point into a local string.
std::expected<ParsedSkillContent, CronError> parse_frontmatter(std::string_view text) {
  const auto normalized = normalize_skill_line_ends(text);
  const auto lines = skill_lines(normalized);
  if (lines.empty() || lines.front() != "---")
    return std::unexpected(CronError::invalid_skill_content("skill file must start with YAML frontmatter"));
  std::size_t close = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] == "---") {
      close = i;
      break;
    }
  }
  if (close == 0)
    return std::unexpected(
        CronError::invalid_skill_content("skill file is missing the closing frontmatter delimiter"));
  ParsedSkillContent out;
  bool name_seen = false;
  bool description_seen = false;
  for (std::size_t i = 1; i < close; ++i) {
    // The first line of each key wins, even when its value is empty; a later one is ignored. Keys
    // must start in the first column, so an indented "name:" is passed over. The offsets 5 and 12
    // are the lengths of "name:" and "description:".
    if (!name_seen && lines[i].starts_with("name:")) {
      name_seen = true;
      out.name = std::string(common::trim_white_space(lines[i].substr(5)));
    } else if (!description_seen && lines[i].starts_with("description:")) {
      description_seen = true;
      out.description = std::string(common::trim_white_space(lines[i].substr(12)));
    }
  }
  if (out.name.empty()) return std::unexpected(CronError::invalid_skill_content("missing skill name"));
  if (out.description.empty())
    return std::unexpected(CronError::invalid_skill_content("missing skill description"));
  // Empty lines between the frontmatter and the body are dropped, and the rest is joined again
  // with "\n" but without a final one. After the closing "---", the lines "", "Do x", "", "Do y"
  // give the body "Do x\n\nDo y".
  std::size_t first = close + 1;
  while (first < lines.size() && lines[first].empty()) ++first;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.body.push_back('\n');
    out.body.append(lines[i]);
  }
  return out;
}

// Adds to parse_frontmatter the rules a skill must meet to be written or suggested: a body that is
// more than white space, and no field that starts like a template. The returned body is trimmed,
// the input itself stays unchanged.
std::expected<ParsedSkillContent, CronError> validate_skill_content(std::string_view text) {
  auto parsed = parse_frontmatter(text);
  if (!parsed) return parsed;
  parsed->body = std::string(common::trim_white_space(parsed->body));
  if (parsed->body.empty())
    return std::unexpected(CronError::invalid_skill_content("skill file body cannot be empty"));
  if (is_placeholder(parsed->name, kSkillNamePlaceholders))
    return std::unexpected(CronError::invalid_skill_content("skill name looks like a template placeholder"));
  if (is_placeholder(parsed->description, kSkillNamePlaceholders))
    return std::unexpected(
        CronError::invalid_skill_content("skill description looks like a template placeholder"));
  if (is_placeholder(parsed->body, kSkillBodyPlaceholders))
    return std::unexpected(CronError::invalid_skill_content("skill body looks like a template placeholder"));
  return parsed;
}

// Produces text in the form parse_frontmatter reads, with the job's instructions placed last and
// unchanged.
std::string build_skill_content(std::string_view name, std::string_view description,
                                std::string_view instructions, const std::optional<std::string>& schedule) {
  // The parser takes a description from one line only, so a longer one is folded: "Check mail\n\n
  // and reply" becomes "Check mail and reply". Unfolded, everything after the first line would be
  // lost to it.
  std::string flat;
  const auto normalized = normalize_skill_line_ends(description);
  for (auto line : skill_lines(normalized)) {
    const auto trimmed = common::trim_white_space(line);
    if (trimmed.empty()) continue;
    if (!flat.empty()) flat.push_back(' ');
    flat.append(trimmed);
  }
  std::string out = fmt::format("---\nname: {}\ndescription: {}\n---\n\nThis is a scheduled task: **{}**\n",
                                name, flat, name);
  if (schedule) out += fmt::format("Schedule: {}\n", *schedule);
  out +=
      "\n## Instructions\n\nYou are executing a scheduled task. Follow the instructions below directly.\n"
      "Do NOT ask clarifying questions \xE2\x80\x94 just execute the task and produce the result.\n\n";
  out.append(instructions);
  return out;
}

// There are three outcomes: the text, an empty optional when there is no file, and an error for a
// bad id, a failed read or bytes that are not UTF-8.
asio::awaitable<std::expected<std::optional<std::string>, CronError>> read_skill_content(
    std::filesystem::path data_dir, std::string job_id) {
  auto path = cron_skill_file_path(data_dir, job_id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  // The lambda refers to path in this coroutine's frame, which is why the call is awaited here:
  // the frame has to outlive the blocking work. The other functions that use run_blocking depend
  // on the same rule.
  auto read_file = [&path]() -> std::expected<std::optional<std::string>, CronError> {
    auto text = common::read_private_file(*path, kSkillFileLimit);
    if (!text) {
      if (text.error().not_found()) return std::optional<std::string>();
      return std::unexpected(skill_io_error(text.error()));
    }
    if (!common::text::is_valid_utf8(*text))
      return std::unexpected(CronError::invalid_skill_content("stream did not contain valid UTF-8"));
    return std::optional<std::string>(std::move(*text));
  };
  co_return co_await common::async::run_blocking(read_file);
}

asio::awaitable<std::expected<void, CronError>> write_raw_skill_file(std::filesystem::path data_dir,
                                                                     std::string job_id, std::string text) {
  auto valid = validate_skill_content(text);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  auto dir = cron_skill_dir(data_dir, job_id);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto write_file = [&dir, &text]() -> std::expected<void, CronError> {
    // The folder has to exist before the file can be placed in it, as it does not for a job's
    // first skill.
    if (auto made = common::create_private_directories(*dir); !made)
      return std::unexpected(skill_io_error(made.error()));
    if (auto written = common::replace_private_file(*dir / "SKILL.md", text); !written)
      return std::unexpected(skill_io_error(written.error()));
    return {};
  };
  co_return co_await common::async::run_blocking(write_file);
}

asio::awaitable<std::expected<void, CronError>> write_skill_file(std::filesystem::path data_dir,
                                                                 std::string job_id, std::string name,
                                                                 std::string description,
                                                                 std::string instructions,
                                                                 std::optional<std::string> schedule) {
  // The built text still passes through validation, so a placeholder name or blank instructions...
  // are judged by the same rules as a hand-written file.
  auto text = build_skill_content(name, description, instructions, schedule);
  co_return co_await write_raw_skill_file(std::move(data_dir), std::move(job_id), std::move(text));
}

asio::awaitable<std::expected<void, CronError>> delete_skill_file(std::filesystem::path data_dir,
                                                                  std::string job_id) {
  auto dir = cron_skill_dir(data_dir, job_id);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto remove_folder = [&dir]() -> std::expected<void, CronError> {
    std::error_code ec;
    // Removes the folder with everything in it, not just SKILL.md. One that is already gone is a
    // success, so deleting twice is harmless.
    std::filesystem::remove_all(*dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected(CronError::invalid_skill_content(ec.message()));
    return {};
  };
  co_return co_await common::async::run_blocking(remove_folder);
}

asio::awaitable<std::expected<bool, CronError>> skill_file_exists(std::filesystem::path data_dir,
                                                                  std::string job_id) {
  auto path = cron_skill_file_path(data_dir, job_id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto look = [&path]() -> std::expected<bool, CronError> {
    std::error_code ec;
    // Links are not followed, so a SKILL.md that is a symbolic link answers false, as does a
    // directory of that name.
    const auto status = std::filesystem::symlink_status(*path, ec);
    if (ec) {
      // A missing file or parent folder is a normal answer. Other failures, such as a denied
      // permission, stay errors so that the caller does not mistake a skill it cannot look at for
      // an absent one.
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
      return std::unexpected(CronError::invalid_skill_content(ec.message()));
    }
    return std::filesystem::is_regular_file(status);
  };
  co_return co_await common::async::run_blocking(look);
}

// Text with valid frontmatter is stored as it is. A bare "Send the report" has no "---" line, so
// the first try is refused and the text becomes the instructions of a file built from the job's
// name, description and schedule.
asio::awaitable<std::expected<void, CronError>> persist_skill_file(std::filesystem::path data_dir,
                                                                   CronJob job, std::string text) {
  std::expected<void, CronError> raw;
  // The arguments are passed as copies because the second try below needs them again.
  raw = co_await write_raw_skill_file(data_dir, job.id, text);
  // Success ends here, and so does an error of another kind; only InvalidSkillContent leads on to
  // the wrapped form.
  if (raw || raw.error().kind() != CronError::Kind::InvalidSkillContent) co_return raw;
  // The frontmatter needs a description, so a job without one gets a sentence made from its name.
  std::string description = job.description ? *job.description : "Saved cron skill for " + job.name;
  std::string instructions(common::trim_white_space(text));
  co_return co_await write_skill_file(std::move(data_dir), job.id, job.name, std::move(description),
                                      std::move(instructions), schedule_description(job.schedule));
}

std::expected<void, CronError> validate_skill_body_content(std::string_view text) {
  const auto trimmed = common::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(CronError::invalid_skill_content("content must not be empty"));
  static constexpr std::string_view kPrefixes[] = {"todo:",       "todo ",        "your ",   "fill in",
                                                   "placeholder", "replace this", "insert ", "add your",
                                                   "write your",  "put your"};
  const auto lowered = common::unicode::to_lower(trimmed);
  for (auto prefix : kPrefixes)
    if (lowered.starts_with(prefix))
      return std::unexpected(CronError::invalid_skill_content("content appears to be placeholder text"));
  return {};
}

}  // namespace mirbex::cron
