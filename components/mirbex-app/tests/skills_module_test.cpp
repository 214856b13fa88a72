// The skills routes in the running server, tried as a new user would: behind
// authentication, the built-in skills written at start-up listed and read,
// and an assistant's rule and skill files kept, within their bound, through
// the assistant service.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/app_config.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/testing/request_builder.hpp"

using mirbex::app::AppConfig;
using mirbex::app::LocalToken;
using mirbex::app::testing::InProcessServer;
using mirbex::http::testing::Reply;
using mirbex::http::testing::RequestBuilder;

namespace {

const std::string kSkillsToken = "skills-token-0123456789-abcdefghijkl";

// Leaving out the token still sends the Host header, so a request refused with with_token false
// differs from an accepted one in the token alone.
Reply skills_request(const InProcessServer& server, RequestBuilder builder, bool with_token = true) {
  builder.header("Host", "127.0.0.1:" + std::to_string(server.port()));
  if (with_token) builder.header("x-mirbex-local-token", kSkillsToken);
  return builder.send(server.port());
}

// Unwraps the "data" member of a successful reply. The checks are EXPECT, so a bad status or an
// unreadable body is recorded and the caller goes on with a default-constructed Json instead of
// stopping here.
mirbex::Json skills_data(const Reply& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  auto parsed = mirbex::common::json::parse(reply.body);
  EXPECT_TRUE(parsed.has_value()) << reply.body;
  return parsed && parsed->contains("data") ? (*parsed)["data"] : mirbex::Json();
}

TEST(SkillsModule, ANewUserSeesTheBuiltinSkillsAndKeepsAnAssistantsRule) {
  // Must be declared before the server, so that the folder is removed only after the server is
  // gone. The "data" folder inside it is not created by the test.
  mirbex::common::testing::TempDir folder;
  const auto data = folder.path / "data";
  InProcessServer server([&](AppConfig& config) {
    config.data_dir = data;
    config.work_dir = data;
    config.local = true;
    config.local_token = LocalToken::create(kSkillsToken);
  });
  // Without the launch token the local guard refuses the request.
  EXPECT_EQ(skills_request(server, RequestBuilder::get("/api/skills"), false).status, 403);

  // The count is exact, so adding or removing a built-in skill means changing it here. It is an
  // ASSERT because the loop below would pass on an empty list.
  const auto listed = skills_data(skills_request(server, RequestBuilder::get("/api/skills")));
  ASSERT_EQ(listed.size(), 18u) << listed.dump();
  for (const auto& item : listed) EXPECT_EQ(item["source"], "builtin") << item.dump();

  // Comparing whole vectors fixes the order as well as the names: the route has to list them
  // alphabetically, as here.
  const auto automatic = skills_data(skills_request(server, RequestBuilder::get("/api/skills/builtin-auto")));
  std::vector<std::string> names;
  for (const auto& item : automatic) names.push_back(item["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"cron", "pdf-extract", "quarnix", "skill-creator"}));

  // The file is named by its path relative to the skills folder, and the reply's data is the
  // file's text as one string, beginning with its front matter.
  const auto script = skills_data(skills_request(
      server,
      std::move(
          RequestBuilder::post("/api/skills/builtin-skill").json(R"({"file_name":"mermaid/SKILL.md"})"))));
  EXPECT_TRUE(script.get<std::string>().starts_with("---\nname: mermaid\n")) << script.dump();

  // No earlier request creates "my-writer", so a rule can be written for an assistant id that the
  // test has not set up.
  EXPECT_EQ(skills_data(skills_request(
                server, std::move(RequestBuilder::post("/api/skills/assistant-rule/write")
                                      .json(R"({"assistant_id":"my-writer","content":"Be brief."})")))),
            true);
  EXPECT_EQ(
      skills_data(skills_request(server, std::move(RequestBuilder::post("/api/skills/assistant-rule/read")
                                                       .json(R"({"assistant_id":"my-writer"})")))),
      "Be brief.");

  // A rule or skill text past 32 KiB is refused naming its field, and the
  // file keeps what it held; at the limit it is written.
  auto write = [&](const std::string& kind, const std::string& content) {
    // Built through Json rather than pasted into a literal, so any content is escaped properly.
    const auto body =
        mirbex::common::json::to_text(mirbex::Json{{"assistant_id", "my-writer"}, {"content", content}});
    // Returns the raw reply, not its data, because the loop below expects both a 400 and a 200
    // from this helper.
    return skills_request(
        server, std::move(RequestBuilder::post("/api/skills/assistant-" + kind + "/write").json(body)));
  };
  auto read = [&](const std::string& kind) {
    return skills_data(
        skills_request(server, std::move(RequestBuilder::post("/api/skills/assistant-" + kind + "/read")
                                             .json(R"({"assistant_id":"my-writer"})"))));
  };
  // Gives the skill a text of its own, as the rule already has "Be brief.", so in both rounds a
  // refused write has something it could damage.
  EXPECT_EQ(skills_data(write("skill", "Use the pdf tool.")), true);
  for (const std::string kind : {"rule", "skill"}) {
    SCOPED_TRACE(kind);
    const auto before = read(kind);
    // 32 KiB is 32 * 1024 = 32768 bytes, so 32769 is the smallest size refused. The limit counts
    // the content alone: the accepted write below has 32768 bytes of content, and its JSON body is
    // longer than that.
    const auto refused = write(kind, std::string(32769, 'x'));
    // The body is cut to 300 characters so that a failure does not flood the test output.
    EXPECT_EQ(refused.status, 400) << refused.body.substr(0, 300);
    const auto answer = mirbex::common::json::parse(refused.body).value_or(mirbex::Json());
    EXPECT_EQ(answer["error"], "content is 32769 bytes; the limit is 32768 bytes");
    EXPECT_EQ(answer["details"]["field"], "content");
    EXPECT_EQ(read(kind), before);
    EXPECT_EQ(skills_data(write(kind, std::string(32768, 'x'))), true);
    // Reading the text back in full shows that content at the limit is stored whole, not
    // shortened.
    EXPECT_EQ(read(kind), std::string(32768, 'x'));
  }

  // The reported folder lies under the configured data folder, so it follows data_dir.
  const auto paths = skills_data(skills_request(server, RequestBuilder::get("/api/skills/paths")));
  EXPECT_EQ(paths["builtin_skills_dir"], (data / "builtin-skills").string());
}

}  // namespace
