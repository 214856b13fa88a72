// Reading a desktop entry and its Exec line, and the desktop's default
// applications in its mimeapps.list files, as the opener does where the
// desktop's own tools are missing.
#include "mirbex/shell/desktop_entry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mirbex/common/testing/temp_dir.hpp"

namespace shell_test {
namespace {

namespace fs = std::filesystem;
namespace shell = mirbex::shell;

TEST(DesktopEntry, TheKeysOfTheEntryGroupAreReadWithTheirEscapesUndone) {
  const auto entry = shell::parse_desktop_entry(
      "# a comment\n[Other]\nExec=other\n[Desktop Entry]\nName[de]=Bearbeiter\nName = Editor\\sOne\n"
      "Exec=editor %f\nExec=second\nType=Application\nTerminal=true\nPath=/srv/a\\\\b\n[Desktop Action x]\n"
      "Exec=action\n");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->name, "Editor One");
  EXPECT_EQ(entry->exec, "editor %f");
  EXPECT_EQ(entry->type, "Application");
  EXPECT_TRUE(entry->terminal);
  EXPECT_EQ(entry->path, "/srv/a\\b");
  EXPECT_FALSE(shell::parse_desktop_entry("[Desktop Action x]\nExec=x\n"));
}

// Each argument as the program receives it, the file one argument whatever
// it holds, never read by a shell.
TEST(DesktopEntry, ExecIsSplitAndItsFieldCodesExpandedForOneFile) {
  const std::string file = "/home/ann/my notes;$(id) 'x'.md";
  struct Case {
    std::string exec;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"editor %f", {"editor", file}},
      {"editor --new-window %F", {"editor", "--new-window", file}},
      {"viewer %U", {"viewer", "file:///home/ann/my%20notes%3B%24%28id%29%20%27x%27.md"}},
      {"editor", {"editor", file}},
      {"editor --file=%f", {"editor", "--file=" + file}},
      {"\"/opt/My App/run\" \"a \\\"quoted\\\" \\$arg\" %f", {"/opt/My App/run", "a \"quoted\" $arg", file}},
      {"sh -c 'echo $0' %f", {"sh", "-c", "echo $0", file}},
      {"app %i %c %k %f", {"app", "--icon", "ed", "Editor", "/apps/ed.desktop", file}},
      {"app %d %D %n %N %v %m %f", {"app", file}},
      {"app 100%% \"50%%\" %f", {"app", "100%", "50%", file}},
      {"app   %f  ", {"app", file}},
      {"app \"\" %f", {"app", "", file}},
      {"app a\\ b %f", {"app", "a b", file}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    shell::DesktopEntry entry;
    entry.exec = c.exec;
    entry.icon = "ed";
    entry.name = "Editor";
    const auto argv = shell::exec_arguments(entry, file, "/apps/ed.desktop");
    ASSERT_TRUE(argv) << argv.error();
    EXPECT_EQ(*argv, c.argv);
  }
  // Without an icon, %i gives nothing.
  shell::DesktopEntry plain;
  plain.exec = "app %i %f";
  EXPECT_EQ(shell::exec_arguments(plain, file, ""), (std::vector<std::string>{"app", file}));
  for (const std::string bad : {"", "   ", "app \"open", "app 'open", "%i %f", "%f", "%c x", "x%f y"}) {
    SCOPED_TRACE(bad);
    shell::DesktopEntry entry;
    entry.exec = bad;
    EXPECT_FALSE(shell::exec_arguments(entry, file, ""));
  }
}

// The user's configuration first, desktop-specific lists before the plain
// ones, the data folders' lists after; the first installed id of a type
// counts; an untrusted folder's lists and entries are never read.
TEST(DesktopEntry, TheDefaultApplicationIsTheFirstInstalledOneTheListsName) {
  mirbex::common::testing::TempDir dir{"mirbex-shell-mimeapps"};
  const auto at = fs::canonical(dir.path);
  for (const auto* folder :
       {"home-config", "config", "home-data/applications", "data/applications", "shared/applications"})
    fs::create_directories(at / folder);
  const auto write = [](const fs::path& file, const std::string& text) { std::ofstream(file) << text; };
  const auto entry = [&](const fs::path& folder, const std::string& id) {
    write(folder / "applications" / id, "[Desktop Entry]\nType=Application\nExec=x %f\n");
  };
  entry(at / "data", "editor.desktop");
  entry(at / "data", "viewer.desktop");
  entry(at / "home-data", "mine.desktop");
  entry(at / "data", "kde-only.desktop");
  entry(at / "shared", "planted.desktop");
  write(at / "home-config" / "mimeapps.list",
        "[Default Applications]\ntext/plain=gone.desktop;mine.desktop;\nimage/png=gone.desktop\n");
  write(at / "config" / "kde-mimeapps.list", "[Default Applications]\ntext/x-c=kde-only.desktop\n");
  write(at / "config" / "mimeapps.list",
        "[Default Applications]\ntext/x-c=editor.desktop\n[Added "
        "Associations]\napplication/pdf=viewer.desktop;\n");
  write(at / "data" / "applications" / "mimeinfo.cache", "[MIME Cache]\ntext/markdown=editor.desktop;\n");
  write(at / "shared" / "applications" / "mimeapps.list",
        "[Default Applications]\ntext/csv=planted.desktop\n");
  fs::permissions(at / "shared", fs::perms::all);
  shell::DesktopFolders folders;
  folders.config_home = (at / "home-config").string();
  folders.config_dirs = (at / "config").string();
  folders.data_home = (at / "home-data").string();
  folders.data_dirs = (at / "shared").string() + ":" + (at / "data").string();
  struct Case {
    std::string type;
    std::string desktops;
    std::optional<std::string> id;
    bool installed;
  };
  const Case cases[] = {
      {"text/plain", "", "mine.desktop", true},      {"text/x-c", "", "editor.desktop", true},
      {"text/x-c", "KDE", "kde-only.desktop", true}, {"application/pdf", "", "viewer.desktop", true},
      {"text/markdown", "", "editor.desktop", true}, {"image/png", "", "gone.desktop", false},
      {"text/csv", "", std::nullopt, false},         {"image/jpeg", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.desktops);
    const auto found = shell::listed_default(c.type, folders, c.desktops);
    ASSERT_EQ(found.has_value(), c.id.has_value());
    if (!found) continue;
    EXPECT_EQ(found->id, *c.id);
    EXPECT_EQ(found->installed, c.installed);
  }
  fs::permissions(at / "shared", fs::perms::owner_all);
}

// A list one byte over the limit is read up to its last whole line within
// it: the default it names there is found, and a line the limit cuts in two
// (a partial id) names nothing.
TEST(DesktopEntry, AListOverTheLimitIsReadUpToItsLastWholeLine) {
  mirbex::common::testing::TempDir dir{"mirbex-shell-large-list"};
  const auto at = fs::canonical(dir.path);
  fs::create_directories(at / "config");
  fs::create_directories(at / "data" / "applications");
  for (const auto* id : {"editor.desktop", "edit.desktop"})
    std::ofstream(at / "data" / "applications" / id) << "[Desktop Entry]\nType=Application\nExec=x %f\n";
  // The last line begins 21 bytes before the limit: cut there, it would
  // read as "text/x-c=edit.desktop", an installed entry.
  const std::string cut = "text/x-c=edit.desktop";
  std::string text = "[Default Applications]\ntext/plain=editor.desktop\n";
  while (text.size() < shell::kMaxDesktopFileBytes - 200) text += "# " + std::string(60, 'x') + "\n";
  text += std::string(shell::kMaxDesktopFileBytes - cut.size() - text.size() - 1, '#') + "\n";
  text += cut + "2.desktop\n";
  ASSERT_EQ(text.find(cut), shell::kMaxDesktopFileBytes - cut.size());
  std::ofstream(at / "config" / "mimeapps.list") << text;
  shell::DesktopFolders folders;
  folders.config_home = std::string(shell::kNoFolder);
  folders.config_dirs = (at / "config").string();
  folders.data_home = std::string(shell::kNoFolder);
  folders.data_dirs = (at / "data").string();
  const auto plain = shell::listed_default("text/plain", folders, "");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->id, "editor.desktop");
  EXPECT_TRUE(plain->installed);
  EXPECT_FALSE(shell::listed_default("text/x-c", folders, "").has_value());
}

}  // namespace
}  // namespace shell_test
