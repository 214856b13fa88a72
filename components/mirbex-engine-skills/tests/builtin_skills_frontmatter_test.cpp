// The skills shipped with the server are read by the engine's front-matter
// reader at every turn: each must be plain valid YAML at the first pass.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mirbex/engine_skills/frontmatter.hpp"
#include "skills_test_support.hpp"

namespace mirbex::engine_skills {
namespace {

std::vector<std::filesystem::path> shipped_skill_files() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(MIRBEX_BUILTIN_SKILLS_SOURCE)) {
    if (entry.is_regular_file() && entry.path().filename() == "SKILL.md") files.push_back(entry.path());
  }
  return files;
}

TEST(BuiltinSkillsFrontmatter, EverySkillParsesAtTheFirstPassWithNameAndDescription) {
  const auto files = shipped_skill_files();
  ASSERT_GE(files.size(), 10u) << "the shipped skills were not found under " << MIRBEX_BUILTIN_SKILLS_SOURCE;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    testing::SkillsLog log;
    const auto parsed = parse_frontmatter(text);
    EXPECT_FALSE(log.contains("parse failed")) << file << "\n" << log.text();
    ASSERT_TRUE(parsed.frontmatter.name.has_value()) << file;
    EXPECT_EQ(*parsed.frontmatter.name, file.parent_path().filename().string()) << file;
    ASSERT_TRUE(parsed.frontmatter.description.has_value()) << file;
    EXPECT_FALSE(parsed.frontmatter.description->empty()) << file;
  }
}

}  // namespace
}  // namespace mirbex::engine_skills
