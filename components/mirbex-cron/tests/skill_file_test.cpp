// A job's saved SKILL.md: the name guard, the checks, the generated file,
// the hash and the file operations on a real folder.

#include "mirbex/cron/skill_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace cron_skill_file_test {

using namespace mirbex::cron;
using mirbex::common::testing::run_to_end;
namespace fs = std::filesystem;

constexpr const char* kGoodSkill =
    "---\nname: daily-news\ndescription: Reads the news\n---\n\nRead three sources.\n";

TEST(CronSkillFile, JobIdGuard) {
  EXPECT_EQ(cron_skill_name("cron_0193").value(), "cron-cron_0193");
  EXPECT_EQ(cron_skill_name(".").value(), "cron-.");
  EXPECT_EQ(cron_skill_name("a.b").value(), "cron-a.b");
  for (const char* id : {"", "a/b", "a\\b", "..", "a..b"}) {
    auto name = cron_skill_name(id);
    ASSERT_FALSE(name.has_value()) << id;
    EXPECT_EQ(name.error().text(), std::string("invalid cron job id: ") + id);
  }
}

TEST(CronSkillFile, ContentHashIgnoresLineEndsAndOuterSpace) {
  const std::string lf = "---\nname: a\n---\nbody";
  const std::string crlf = "---\r\nname: a\r\n---\r\nbody";
  EXPECT_EQ(content_hash(lf), content_hash(crlf));
  EXPECT_EQ(content_hash(lf), content_hash("  \n" + lf + "\n\t"));
  EXPECT_NE(content_hash(lf), content_hash(lf + "!"));
  for (const char* text : {"", "x", "a longer text"}) {
    const auto hash = content_hash(text);
    EXPECT_EQ(hash.size(), 16u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

struct SkillCase {
  std::string text;
  const char* error;  // null: valid
};

TEST(CronSkillFile, ChecksAndTheirTexts) {
  const SkillCase cases[] = {
      {kGoodSkill, nullptr},
      {"---\r\nname: daily-news\r\ndescription: Reads\r\n---\r\nbody", nullptr},
      {"--- \nname: a\ndescription: b\n---\nbody", "skill file must start with YAML frontmatter"},
      {"\n---\nname: a\ndescription: b\n---\nbody", "skill file must start with YAML frontmatter"},
      {"", "skill file must start with YAML frontmatter"},
      {"---\nname: a\ndescription: b\nbody", "skill file is missing the closing frontmatter delimiter"},
      {"---\nName: a\ndescription: b\n---\nbody", "missing skill name"},
      {"---\n name: a\ndescription: b\n---\nbody", "missing skill name"},
      {"---\nname:\nname: later\ndescription: b\n---\nbody", "missing skill name"},
      {"---\nname: a\n---\nbody", "missing skill description"},
      {"---\nname: a\ndescription: b\n---\n\n  \n\n", "skill file body cannot be empty"},
      {"---\nname: Skill-Name here\ndescription: b\n---\nbody",
       "skill name looks like a template placeholder"},
      {"---\nname: a\ndescription: Description of the task\n---\nbody",
       "skill description looks like a template placeholder"},
      {"---\nname: a\ndescription: b\n---\n  FULL SKILL.md body goes here",
       "skill body looks like a template placeholder"},
  };
  for (const auto& c : cases) {
    auto parsed = validate_skill_content(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().text();
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().kind(), CronError::Kind::InvalidSkillContent);
      EXPECT_EQ(parsed.error().text(), c.error) << c.text;
    }
  }
  auto good = validate_skill_content(kGoodSkill);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->name, "daily-news");
  EXPECT_EQ(good->description, "Reads the news");
  EXPECT_EQ(good->body, "Read three sources.");
}

TEST(CronSkillFile, GeneratedFileFlattensTheDescription) {
  EXPECT_EQ(build_skill_content("daily", "first\n  second  \n\n", "Do it.\nThen this.", std::nullopt),
            "---\nname: daily\ndescription: first second\n---\n\nThis is a scheduled task: **daily**\n\n"
            "## Instructions\n\nYou are executing a scheduled task. Follow the instructions below directly.\n"
            "Do NOT ask clarifying questions \xE2\x80\x94 just execute the task and produce the result.\n\n"
            "Do it.\nThen this.");
  const auto with_schedule = build_skill_content("daily", "d", "x", std::string("every morning"));
  EXPECT_NE(with_schedule.find("**daily**\nSchedule: every morning\n\n## Instructions"), std::string::npos);
}

TEST(CronSkillFile, PlaceholderBodiesOfSubmittedText) {
  for (const char* text : {"TODO: write it", "  fill in the steps", "Your task here", "todo later"})
    EXPECT_EQ(validate_skill_body_content(text).error().text(), "content appears to be placeholder text")
        << text;
  for (const char* text : {"", "   \n\t"})
    EXPECT_EQ(validate_skill_body_content(text).error().text(), "content must not be empty");
  for (const char* text : {"Todo", "Summarise the inbox", "todolist cleanup"})
    EXPECT_TRUE(validate_skill_body_content(text).has_value()) << text;
}

class CronSkillFiles : public ::testing::Test {
 protected:
  mirbex::common::testing::TempDir tmp{"mirbex-cron-skill"};
  fs::path data() const { return tmp.path; }
  fs::path file_of(const std::string& id) const {
    return tmp.path / "cron" / "skills" / ("cron-" + id) / "SKILL.md";
  }
};

TEST_F(CronSkillFiles, WriteReadDelete) {
  EXPECT_EQ(run_to_end(read_skill_content(data(), "j1")).value(), std::nullopt);
  EXPECT_TRUE(run_to_end(delete_skill_file(data(), "j1")).has_value());  // nothing there is fine
  ASSERT_TRUE(run_to_end(write_raw_skill_file(data(), "j1", kGoodSkill)).has_value());
  EXPECT_EQ(run_to_end(read_skill_content(data(), "j1")).value(), std::optional<std::string>(kGoodSkill));
  // Private, and no temporary file left beside it.
  EXPECT_EQ(fs::status(file_of("j1")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(file_of("j1").parent_path()), fs::directory_iterator()), 1);
  ASSERT_TRUE(run_to_end(delete_skill_file(data(), "j1")).has_value());
  EXPECT_FALSE(fs::exists(file_of("j1").parent_path()));
}

TEST_F(CronSkillFiles, RefusedTextLeavesTheOldFile) {
  ASSERT_TRUE(run_to_end(write_raw_skill_file(data(), "j2", kGoodSkill)).has_value());
  auto refused = run_to_end(write_raw_skill_file(data(), "j2", "no front matter"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "skill file must start with YAML frontmatter");
  EXPECT_EQ(run_to_end(read_skill_content(data(), "j2")).value(), std::optional<std::string>(kGoodSkill));
  EXPECT_EQ(run_to_end(write_raw_skill_file(data(), "a..b", kGoodSkill)).error().text(),
            "invalid cron job id: a..b");
}

TEST_F(CronSkillFiles, PersistWrapsPlainInstructions) {
  CronJob job;
  job.id = "j3";
  job.name = "Inbox";
  job.schedule = ScheduleCron{"0 9 * * *", std::nullopt, std::string("weekdays at nine")};
  ASSERT_TRUE(run_to_end(persist_skill_file(data(), job, "  Summarise the inbox.  ")).has_value());
  auto text = run_to_end(read_skill_content(data(), "j3")).value();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, build_skill_content("Inbox", "Saved cron skill for Inbox", "Summarise the inbox.",
                                       std::string("weekdays at nine")));
  // A valid SKILL.md is written as it is.
  ASSERT_TRUE(run_to_end(persist_skill_file(data(), job, kGoodSkill)).has_value());
  EXPECT_EQ(run_to_end(read_skill_content(data(), "j3")).value(), std::optional<std::string>(kGoodSkill));
}

}  // namespace cron_skill_file_test
