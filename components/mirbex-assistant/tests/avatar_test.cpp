// Avatar inputs in, the stored pair and the file out: emoji, paths, file
// URLs, another assistant's avatar URL, and the sources a copy may come from.

#include "mirbex/assistant/avatar.hpp"

#include <gtest/gtest.h>

#include "assistant_fixture.hpp"

using namespace mirbex::assistant;
using namespace assistant_testing;

namespace {

// Sends avatar inputs through the HTTP API and checks what they leave behind: the reply's status,
// the type and value columns of the definition, and the names in the avatar folder. The fixture
// starts a service that may copy pictures from one upload folder; a test calls serve() before its
// first request. The tests reuse the id "writer", so the table-driven ones clear its rows between
// inputs. Two tests also ask the service directly which file an id has, and the last one checks
// the byte sniffing without any service.
class Avatars : public AssistantTest {
 protected:
  void SetUp() override {
    AssistantTest::SetUp();
    uploads = dir.path / "uploads";
    std::filesystem::create_directories(uploads);
    AvatarSources sources;
    // Only this folder is a source, so a picture elsewhere under the test directory, such as
    // elsewhere/x.png, counts as unknown. It is created before start() so that it exists when the
    // service receives it.
    sources.upload_dirs.push_back(uploads);
    start(nullptr, sources);
  }
  // Creates "writer" with the avatar; the reply's status.
  int create_with(const std::string& avatar_json) {
    // The avatar is pasted in as raw JSON, so callers supply the quotes themselves, and a path
    // must hold nothing that JSON would need escaped.
    return request("POST", "/api/assistants",
                   R"({"id":"writer","name":"n","preset_agent_type":"codex","avatar":)" + avatar_json + "}")
        .status;
  }
  // The column name is spliced into the SQL, so pass a literal. Soft-deleted definitions keep
  // their key, and the deleted_at filter stops an earlier "writer" from answering for the current
  // one.
  std::optional<std::string> stored(const char* column) {
    return text(std::string("SELECT ") + column +
                " FROM assistant_definitions WHERE assistant_key = 'writer' AND deleted_at IS NULL");
  }
  std::vector<std::string> avatar_files() {
    std::vector<std::string> names;
    // A missing folder counts as an empty one; directory_iterator would throw on it.
    if (!std::filesystem::exists(avatars())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(avatars()))
      names.push_back(entry.path().filename().string());
    // Directory order is unspecified, and callers compare with lists written in sorted order.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::filesystem::path uploads;
};

// PNG bytes under a ".JPG" name are refused, and the assistant keeps the
// avatar it had: its file stays and is still served.
TEST_F(Avatars, AnImageWhoseBytesDoNotMatchItsNameIsRefusedKeepingTheOldOne) {
  serve();
  write_file(uploads / "cat.JPG", jpeg_bytes());
  write_file(uploads / "png-inside.JPG", png_bytes());
  ASSERT_EQ(create_with("\"" + (uploads / "cat.JPG").string() + "\""), 201);
  // The copy is named after the assistant's id with the extension in lower case: cat.JPG becomes
  // writer.jpg.
  ASSERT_EQ(avatar_files(), std::vector<std::string>{"writer.jpg"});
  const auto refused = request("PUT", "/api/assistants/writer",
                               R"({"avatar":")" + (uploads / "png-inside.JPG").string() + "\"}");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("assistant avatar is not a .jpg image"), std::string::npos) << refused.body;
  EXPECT_EQ(avatar_files(), std::vector<std::string>{"writer.jpg"});
  EXPECT_EQ(stored("avatar_value"), (avatars() / "writer.jpg").string());
  const auto served = request("GET", "/api/assistants/writer/avatar", "");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, jpeg_bytes());
}

TEST_F(Avatars, InputsBecomeAStoredPairAndAFile) {
  serve();
  write_file(uploads / "cat.JPG", jpeg_bytes());
  write_file(uploads / "pic.png", png_bytes());
  write_file(uploads / "image.bmp", "BM");
  write_file(uploads / "fake.png", "not an image at all");
  // The explicit length of 16 is needed because the literal contains zero bytes; without it the
  // string would end after five characters. No assistant "other" is created: the file alone is
  // enough for the URL case below.
  write_file(avatars() / "other.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
  write_file(dir.path / "elsewhere" / "x.png", png_bytes());
  struct Case {
    std::string avatar;  // JSON
    int status;
    std::optional<std::string> type;
    std::optional<std::string> value;  // "<file>" for the id's avatar file
    std::vector<std::string> files;
  };
  const std::string cat = (uploads / "cat.JPG").string();
  // Every case lists other.webp because it is written above and must survive each create. In the
  // URL cases the id in the path picks the local file, so a URL naming "other" yields writer.webp.
  // A URL with an empty id, another last segment or an id without an avatar is kept as text.
  const Case cases[] = {
      {R"("🤖")", 201, "emoji", "🤖", {"other.webp"}},
      {R"("   ")", 201, "none", std::nullopt, {"other.webp"}},
      {R"("smile.png")", 201, "user_asset", "smile.png", {"other.webp"}},
      {"\"" + cat + "\"", 201, "user_asset", "<file:writer.jpg>", {"other.webp", "writer.jpg"}},
      {"\"file://" + (uploads / "pic.png").string() + "\"",
       201,
       "user_asset",
       "<file:writer.png>",
       {"other.webp", "writer.png"}},
      {R"("http://127.0.0.1:9/api/assistants/other/avatar")",
       201,
       "user_asset",
       "<file:writer.webp>",
       {"other.webp", "writer.webp"}},
      {R"("/api/assistants/cowork/avatar")",
       201,
       "user_asset",
       "<file:writer.jpg>",
       {"other.webp", "writer.jpg"}},
      {R"("/api/assistants//avatar")", 201, "user_asset", "/api/assistants//avatar", {"other.webp"}},
      {R"("/api/assistants/x/rules")", 201, "user_asset", "/api/assistants/x/rules", {"other.webp"}},
      {R"("/api/assistants/nobody/avatar")",
       201,
       "user_asset",
       "/api/assistants/nobody/avatar",
       {"other.webp"}},
      {R"("https://cdn.example/a.png")", 201, "user_asset", "https://cdn.example/a.png", {"other.webp"}},
      {"\"" + (uploads / "missing.png").string() + "\"",
       201,
       "user_asset",
       (uploads / "missing.png").string(),
       {"other.webp"}},
      // A file whose bytes are not the image its name says is refused as an
      // unsupported format is.
      {"\"" + (uploads / "fake.png").string() + "\"", 400, std::nullopt, std::nullopt, {"other.webp"}},
      {"\"" + (uploads / "image.bmp").string() + "\"", 400, std::nullopt, std::nullopt, {"other.webp"}},
      // Not a source the server knows: kept as text, nothing copied.
      {"\"" + (dir.path / "elsewhere" / "x.png").string() + "\"",
       201,
       "user_asset",
       (dir.path / "elsewhere" / "x.png").string(),
       {"other.webp"}},
  };
  for (const auto& c : cases) {
    // The rows are cleared in both tables, the legacy one by deletion and the definition by a soft
    // delete, so each case creates "writer" afresh.
    exec("DELETE FROM assistants WHERE id = 'writer'");
    exec("UPDATE assistant_definitions SET deleted_at = 1 WHERE assistant_key = 'writer'");
    const int status = create_with(c.avatar);
    EXPECT_EQ(status, c.status) << c.avatar;
    EXPECT_EQ(avatar_files(), c.files) << c.avatar;
    // A refused create has no live row to look at; its case ends with the check that no file was
    // left.
    if (status != 201) continue;
    EXPECT_EQ(stored("avatar_type"), c.type) << c.avatar;
    auto expected = c.value;
    if (expected && expected->starts_with("<file:"))
      expected = (avatars() / expected->substr(6, expected->size() - 7)).string();
    EXPECT_EQ(stored("avatar_value"), expected) << c.avatar;
    if (expected && expected->starts_with(avatars().string())) {
      // A copied avatar is readable and writable by its owner alone, whatever mode the source had.
      // The mask keeps just the nine permission bits for the comparison.
      EXPECT_EQ(std::filesystem::status(*expected).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      // The legacy table mirrors the same path.
      EXPECT_EQ(text("SELECT avatar FROM assistants WHERE id = 'writer'"), expected);
    }
    // Clearing rows in SQL leaves the files, which would show up in the next case's listing.
    // remove() returns false for a name that isn't there, so all three can be tried.
    std::filesystem::remove(avatars() / "writer.jpg");
    std::filesystem::remove(avatars() / "writer.png");
    std::filesystem::remove(avatars() / "writer.webp");
  }
  const auto bmp = request("POST", "/api/assistants",
                           R"({"id":"bmp","name":"n","preset_agent_type":"codex","avatar":")" +
                               (uploads / "image.bmp").string() + "\"}");
  EXPECT_NE(bmp.body.find("unsupported assistant avatar format: .bmp"), std::string::npos) << bmp.body;
}

TEST_F(Avatars, ASymbolicLinkIsNeverFollowed) {
  serve();
  write_file(dir.path / "private" / "secret.png", png_bytes());
  std::filesystem::create_symlink(dir.path / "private" / "secret.png", uploads / "link.png");
  std::filesystem::create_directory_symlink(dir.path / "private", uploads / "linked-folder");
  // One path ends in a link, the other passes through a linked folder. Both begin with the upload
  // folder as text, so comparing prefixes alone would accept them.
  for (const auto& path : {uploads / "link.png", uploads / "linked-folder" / "secret.png"}) {
    exec("DELETE FROM assistants WHERE id = 'writer'");
    exec("UPDATE assistant_definitions SET deleted_at = 1 WHERE assistant_key = 'writer'");
    // The create still succeeds: the path is kept as text, like an unknown source, and nothing is
    // copied.
    ASSERT_EQ(create_with("\"" + path.string() + "\""), 201);
    EXPECT_EQ(stored("avatar_value"), path.string());
    EXPECT_TRUE(avatar_files().empty()) << path;
  }
}

TEST_F(Avatars, ALinkInTheAvatarFolderIsNoAvatar) {
  serve();
  write_file(dir.path / "private" / "secret.png", png_bytes());
  std::filesystem::create_directories(avatars());
  std::filesystem::create_symlink(dir.path / "private" / "secret.png", avatars() / "linked.png");
  EXPECT_EQ(service->find_existing_user_avatar_file("linked"), std::nullopt);
  EXPECT_EQ(request("GET", "/api/assistants/linked/avatar").status, 404);
  // Nor is it copied when another assistant names it.
  ASSERT_EQ(create_with(R"("/api/assistants/linked/avatar")"), 201);
  EXPECT_EQ(stored("avatar_value"), "/api/assistants/linked/avatar");
  // The listing names directory entries, so the link itself appears; what matters is that no
  // writer.png stands beside it.
  EXPECT_EQ(avatar_files(), std::vector<std::string>{"linked.png"});
}

TEST_F(Avatars, InLocalModeAPictureTheUserPickedIsCopied) {
  write_file(dir.path / "Pictures" / "me.png", png_bytes());
  AvatarSources local;
  local.any_local_path = true;
  // Replaces the service from SetUp. No upload folder is given this time, so the copy can only be
  // allowed by any_local_path.
  start(nullptr, local);
  serve();
  ASSERT_EQ(create_with("\"" + (dir.path / "Pictures" / "me.png").string() + "\""), 201);
  EXPECT_EQ(avatar_files(), std::vector<std::string>{"writer.png"});
  EXPECT_EQ(read_file(avatars() / "writer.png"), png_bytes());
}

TEST_F(Avatars, TheAssistantsOwnImageHandedBackIsKept) {
  serve();
  write_file(uploads / "pic.png", png_bytes());
  ASSERT_EQ(create_with("\"" + (uploads / "pic.png").string() + "\""), 201);
  const auto own = (avatars() / "writer.png").string();
  // Three ways to name the file already in place: its path, its API URL and its file URL. Source
  // and target are the same file here, so removing the old avatar before reading the new one would
  // lose the picture.
  for (const std::string& avatar : {own, std::string("/api/assistants/writer/avatar"), "file://" + own}) {
    const auto reply = request("PUT", "/api/assistants/writer", R"({"avatar":")" + avatar + "\"}");
    ASSERT_EQ(reply.status, 200) << avatar << "\n" << reply.body;
    EXPECT_EQ(read_file(avatars() / "writer.png"), png_bytes()) << avatar;
    EXPECT_EQ(stored("avatar_value"), own) << avatar;
  }
  // Another format of the id's own files replaces the first one.
  write_file(avatars() / "writer.svg", svg_bytes());
  // Both writer.png and writer.svg exist at this point. The named one is kept and the id's other
  // format is removed.
  ASSERT_EQ(
      request("PUT", "/api/assistants/writer", R"({"avatar":")" + (avatars() / "writer.svg").string() + "\"}")
          .status,
      200);
  EXPECT_EQ(avatar_files(), std::vector<std::string>{"writer.svg"});
  EXPECT_EQ(read_file(avatars() / "writer.svg"), svg_bytes());
  // An empty avatar clears it and removes the files.
  ASSERT_EQ(request("PUT", "/api/assistants/writer", R"({"avatar":""})").status, 200);
  EXPECT_TRUE(avatar_files().empty());
  EXPECT_EQ(text("SELECT avatar FROM assistants WHERE id = 'writer'"), std::nullopt);
}

TEST_F(Avatars, TwoSpellingsSideBySideAreEachTheirOwnIdsFiles) {
  write_file(avatars() / "Bot.png", png_bytes());
  // The two names differ only in case, so this needs a file system that tells them apart. JPEG
  // bytes under a .png name show that the lookup goes by name and does not check the content.
  write_file(avatars() / "bot.png", jpeg_bytes());
  EXPECT_EQ(service->find_existing_user_avatar_file("Bot"), avatars() / "Bot.png");
  EXPECT_EQ(service->find_existing_user_avatar_file("bot"), avatars() / "bot.png");
  remove_assistant_avatar_files(avatars(), "bot");
  EXPECT_EQ(avatar_files(), std::vector<std::string>{"Bot.png"});
  EXPECT_EQ(service->find_existing_user_avatar_file("bot"), std::nullopt);
}

TEST(ImageSignatures, NameTheFormatOfTheBytes) {
  EXPECT_EQ(sniff_image_format(png_bytes()), "png");
  EXPECT_EQ(sniff_image_format(jpeg_bytes()), "jpg");
  EXPECT_EQ(sniff_image_format("GIF89a..."), "gif");
  EXPECT_EQ(sniff_image_format(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "webp");
  EXPECT_EQ(sniff_image_format(svg_bytes()), "svg");
  // A comment before the root element is skipped, but an svg element inside another root, as in
  // the next check, does not make the text an SVG.
  EXPECT_EQ(sniff_image_format("<!-- c --><svg>"), "svg");
  EXPECT_EQ(sniff_image_format("<html><svg></svg></html>"), std::nullopt);
  EXPECT_EQ(sniff_image_format("plain text"), std::nullopt);
  // "jpeg" is accepted as another spelling of the "jpg" that sniffing reports.
  EXPECT_TRUE(bytes_match_extension(jpeg_bytes(), "jpeg"));
  EXPECT_FALSE(bytes_match_extension(png_bytes(), "jpg"));
}

}  // namespace
