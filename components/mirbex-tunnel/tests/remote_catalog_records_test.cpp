// The catalog entries as a phone sees them: display texts made safe for a
// small screen, and provider labels withheld when they read as addresses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/tunnel/remote/catalog.hpp"

namespace mirbex::tunnel::remote::catalog {
namespace catalog_records_test {
namespace {

std::string text(const Json& j) { return common::json::to_text(j); }

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(RemoteCatalogRecords, ModelTexts) {
  EXPECT_EQ(text(Model::make("gpt-x", "GPT X", "OpenAI").to_json()),
            R"({"id":"gpt-x","name":"GPT X","provider_name":"OpenAI"})");
  EXPECT_EQ(text(Model::make("m", "M", std::nullopt).to_json()), R"({"id":"m","name":"M"})");
  // 81 characters: the first 79 and an ellipsis; a line break flattened; NULs gone.
  EXPECT_EQ(Model::make("m", repeat("名", 81), std::nullopt).name, repeat("名", 79) + "…");
  EXPECT_EQ(Model::make("m", repeat("a", 80), std::nullopt).name, repeat("a", 80));
  EXPECT_EQ(Model::make("m", "two\r\nlines\nhere\rnow", std::nullopt).name, "two lines here now");
  EXPECT_EQ(Model::make(std::string("i\0d", 3), std::string("n\0m", 3), std::nullopt).to_json(),
            Json::parse(R"({"id":"id","name":"nm"})"));
  // An id is never shortened.
  EXPECT_EQ(Model::make(repeat("i", 300), "n", std::nullopt).id.size(), 300u);
  // A label that is blank, or only NULs, gives none; a long one is cut.
  EXPECT_EQ(Model::make("m", "n", "  ").provider_name, std::nullopt);
  EXPECT_EQ(Model::make("m", "n", std::string("\0\0", 2)).provider_name, std::nullopt);
  EXPECT_EQ(Model::make("m", "n", repeat("p", 81)).provider_name, repeat("p", 79) + "…");
  EXPECT_EQ(Model::make("m", "n", " Open\nAI ").provider_name, "Open AI");
}

TEST(RemoteCatalogRecords, ProviderLabelsThatReadAsAddressesAreWithheld) {
  struct Case {
    std::string label;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"OpenAI", true},
      {"Anthropic (Claude)", true},
      {"Local model :8080", true},  // a space before the colon: no host
      {"localhost", true},          // one label, no port
      {"Ollama", true},
      {"名前", true},
      {"api.openai.com", false},
      {"api.openai.com.", false},
      {"10.0.0.7", false},
      {"fe80::1%eth0", false},
      {"::1", false},
      {"[::1]:8080", false},
      {"[2001:db8::1]", false},
      {"localhost:11434", false},
      {"localhost:", false},
      {"10.0.0.7:80", false},
      {"v2.5", false},  // letters and digits with a dot read as a host
      {"user@host", false},
      {"https://example.com", false},
      {"some/path", false},
      {"@", false},
      {" api.openai.com ", false},
      {std::string("api.open\0ai.com", 15), false},  // NULs are ignored for the test
      {"a..b", true},                                // an empty label: no host
      {"Label: beta", true},                         // not digits after the colon, no dot
  };
  for (const auto& c : cases) {
    const auto m = Model::make("m", "n", c.label);
    EXPECT_EQ(m.provider_name.has_value(), c.kept) << c.label;
    EXPECT_EQ(looks_like_address(c.label), !c.kept) << c.label;
  }
  EXPECT_TRUE(is_ip("[::1]"));
  EXPECT_FALSE(is_ip("["));
  EXPECT_FALSE(is_ip("[::1"));
  EXPECT_FALSE(is_ip("1.2.3"));
  EXPECT_TRUE(is_host("a-b_c.d"));
  EXPECT_FALSE(is_host("."));
  EXPECT_FALSE(is_host(""));
  EXPECT_FALSE(is_host("a b"));
}

TEST(RemoteCatalogRecords, AssistantSummaryIsItsFirstLine) {
  EXPECT_EQ(text(Assistant::make("a1", "Writer", "Writes.\nMore lines.").to_json()),
            R"({"id":"a1","name":"Writer","summary":"Writes."})");
  EXPECT_EQ(text(Assistant::make("a1", "Writer", " \t ").to_json()), R"({"id":"a1","name":"Writer"})");
  EXPECT_EQ(text(Assistant::make("a1", "Writer", "\nsecond").to_json()), R"({"id":"a1","name":"Writer"})");
  EXPECT_EQ(text(Assistant::make("a1", "Writer", std::nullopt).to_json()), R"({"id":"a1","name":"Writer"})");
  EXPECT_EQ(Assistant::make("a", "n", "  padded  \r\nrest").summary, "padded");
  EXPECT_EQ(Assistant::make("a", "n", repeat("s", 121)).summary, repeat("s", 119) + "…");
  EXPECT_EQ(Assistant::make("a", "n", repeat("s", 120)).summary, repeat("s", 120));
  EXPECT_EQ(Assistant::make("a", "line\none", std::nullopt).name, "line one");
}

TEST(RemoteCatalogRecords, WorkspaceKeepsTheEndOfALongPath) {
  const std::string path = "/" + repeat("p", 1099);  // 1100 characters
  const auto w = Workspace::make("w_1", "app", path);
  EXPECT_EQ(w.path_display, "…" + path.substr(1100 - 1023));
  EXPECT_EQ(text(Workspace::make("w_1", "app", "~/code/app").to_json()),
            R"({"id":"w_1","name":"app","path_display":"~/code/app"})");
  // Names are cut but not flattened.
  EXPECT_EQ(Workspace::make("w", "a\nb", "/").name, "a\nb");
  EXPECT_EQ(Workspace::make("w", repeat("n", 81), "/").name, repeat("n", 79) + "…");
}

TEST(RemoteCatalogRecords, FileEntries) {
  FileEntry file{12, 1700000000000, "a.txt", FileKind::File};
  EXPECT_EQ(text(file.to_json()), R"({"kind":"file","modified_at":1700000000000,"name":"a.txt","size":12})");
  FileEntry dir{std::nullopt, 5, "docs", FileKind::Dir};
  EXPECT_EQ(text(dir.to_json()), R"({"kind":"dir","modified_at":5,"name":"docs"})");
  FileEntry other{std::nullopt, std::nullopt, "pipe", FileKind::Other};
  EXPECT_EQ(text(other.to_json()), R"({"kind":"other","name":"pipe"})");
}

}  // namespace
}  // namespace catalog_records_test
}  // namespace mirbex::tunnel::remote::catalog
