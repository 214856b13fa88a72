// The shell routes over a recording opener: what reaches the opener, and the
// refusals of bad input, missing paths, paths outside the roots, programs
// and launchers, and URLs of other schemes.
#include <fstream>

#include "shell_fixture.hpp"

namespace shell_test {
namespace {

namespace fs = std::filesystem;

class ShellRoutes : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    std::ofstream(root / "a.txt") << "a";
    std::ofstream(root / "run.sh") << "#!/bin/sh\n";
    fs::permissions(root / "run.sh", fs::perms::owner_all);
    std::ofstream(root / "app.Desktop") << "[Desktop Entry]\n";
    fs::create_directories(root / "dir with space");
    fs::create_symlink(root / "a.txt", root / "link");
    std::ofstream(dir.path / "outside.txt") << "x";
    fs::create_directories(dir.path / "outside-dir");
    serve();
  }

  std::string p(const std::string& name) const { return (root / name).string(); }
  static std::string body_of(std::string_view member, const std::string& value) {
    return "{\"" + std::string(member) + "\":\"" + value + "\"}";
  }
};

struct RouteCase {
  std::string name;
  std::string target;
  std::string body;  // "@" stands for the root folder
  std::set<std::string> tools;
  int status;
  std::string reply_part;          // a part of the reply's body ("@" as above)
  std::vector<std::string> calls;  // what reached the opener ("@" as above)
};

std::string at_root(std::string text, const fs::path& root) {
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + root.string().size()))
    text.replace(at, 1, root.string());
  return text;
}

TEST_F(ShellRoutes, EachRouteReachesTheOpenerOrRefuses) {
  const std::string ok = R"({"success":true})";
  const std::vector<RouteCase> cases = {
      {"file", "open-file", R"({"file_path":"@/a.txt"})", {}, 200, ok, {"open:@/a.txt"}},
      {"link to file", "open-file", R"({"file_path":"@/link"})", {}, 200, ok, {"open:@/a.txt"}},
      {"folder as file",
       "open-file",
       R"({"file_path":"@/dir with space"})",
       {},
       400,
       R"({"success":false,"error":"file not found: @/dir with space","code":"BAD_REQUEST"})",
       {}},
      {"empty path", "open-file", R"({"file_path":""})", {}, 400, R"("error":"file not found: ")", {}},
      {"missing file",
       "open-file",
       R"({"file_path":"@/nope.txt"})",
       {},
       400,
       "file not found: @/nope.txt",
       {}},
      {"outside the roots",
       "open-file",
       R"({"file_path":"@/../outside.txt"})",
       {},
       403,
       "PATH_OUTSIDE_SANDBOX",
       {}},
      {"executable",
       "open-file",
       R"({"file_path":"@/run.sh"})",
       {},
       403,
       R"({"success":false,"error":"refused: an executable file or a launcher is not opened: @/run.sh","code":"FORBIDDEN"})",
       {}},
      {"launcher",
       "open-file",
       R"({"file_path":"@/app.Desktop"})",
       {},
       403,
       R"({"success":false,"error":"refused: an executable file or a launcher is not opened: @/app.Desktop","code":"FORBIDDEN"})",
       {}},
      {"reveal file", "show-item-in-folder", R"({"file_path":"@/a.txt"})", {}, 200, ok, {"show:@/a.txt"}},
      {"reveal folder",
       "show-item-in-folder",
       R"({"file_path":"@/dir with space/"})",
       {},
       200,
       ok,
       {"show:@/dir with space"}},
      {"reveal missing",
       "show-item-in-folder",
       R"({"file_path":"@/nope"})",
       {},
       400,
       "file not found: @/nope",
       {}},
      {"reveal outside",
       "show-item-in-folder",
       R"({"file_path":"@/../outside.txt"})",
       {},
       403,
       "PATH_OUTSIDE_SANDBOX",
       {}},
      {"https",
       "open-external",
       R"({"url":"HTTPS://Example.com/a?b=1#c"})",
       {},
       200,
       ok,
       {"open:https://Example.com/a?b=1#c"}},
      {"mailto",
       "open-external",
       R"({"url":"mailto:someone@example.com"})",
       {},
       200,
       ok,
       {"open:mailto:someone@example.com"}},
      {"mailto with a subject and a body",
       "open-external",
       R"({"url":"mailto:someone@example.com?subject=attach%20this&body=attachment"})",
       {},
       200,
       ok,
       {"open:mailto:someone@example.com?subject=attach%20this&body=attachment"}},
      {"mailto naming an attachment",
       "open-external",
       R"({"url":"mailto:someone@example.com?attach=/etc/passwd"})",
       {},
       400,
       R"({"success":false,"error":"invalid URL: a mail link that names an attachment is not opened","code":"BAD_REQUEST"})",
       {}},
      {"mailto naming an attachment in capitals, after a subject",
       "open-external",
       R"({"url":"MAILTO:someone@example.com?subject=x&Attachment=file:///etc/passwd"})",
       {},
       400,
       "invalid URL: a mail link that names an attachment is not opened",
       {}},
      {"mailto naming an attachment with an encoded key",
       "open-external",
       R"({"url":"mailto:someone@example.com?%61ttach=%2Fetc%2Fpasswd"})",
       {},
       400,
       "invalid URL: a mail link that names an attachment is not opened",
       {}},
      {"file URL",
       "open-external",
       R"({"url":"file:///etc/passwd"})",
       {},
       400,
       R"({"success":false,"error":"invalid URL: scheme 'file' is not allowed","code":"BAD_REQUEST"})",
       {}},
      {"javascript URL",
       "open-external",
       R"j({"url":"javascript:alert(1)"})j",
       {},
       400,
       "invalid URL: scheme 'javascript' is not allowed",
       {}},
      {"not a URL", "open-external", R"({"url":"not a url"})", {}, 400, "invalid URL: not a url", {}},
      {"option-like text", "open-external", R"({"url":"--help"})", {}, 400, "invalid URL: --help", {}},
      {"vscode missing",
       "check-tool-installed",
       R"({"tool":"vscode"})",
       {},
       200,
       R"({"success":true,"data":{"installed":false}})",
       {}},
      {"vscode present",
       "check-tool-installed",
       R"({"tool":"vscode"})",
       {"code"},
       200,
       R"({"success":true,"data":{"installed":true}})",
       {}},
      {"terminal",
       "check-tool-installed",
       R"({"tool":"terminal"})",
       {},
       200,
       R"({"success":true,"data":{"installed":true}})",
       {}},
      {"explorer",
       "check-tool-installed",
       R"({"tool":"explorer"})",
       {},
       200,
       R"({"success":true,"data":{"installed":true}})",
       {}},
      {"tool in capitals",
       "check-tool-installed",
       R"({"tool":"Terminal"})",
       {},
       400,
       R"({"success":false,"error":"Invalid JSON request body.","code":"BAD_REQUEST",)"
       R"("details":{"expected":"one of `vscode`, `terminal`, `explorer`","field":"tool"}})",
       {}},
      {"unknown tool",
       "check-tool-installed",
       R"({"tool":"finder"})",
       {},
       400,
       "Invalid JSON request body.",
       {}},
      {"vscode folder",
       "open-folder-with",
       R"({"folder_path":"@/dir with space","tool":"vscode"})",
       {"code"},
       200,
       ok,
       {"run:code|@/dir with space"}},
      {"vscode on a file",
       "open-folder-with",
       R"({"folder_path":"@/a.txt","tool":"vscode"})",
       {"code"},
       400,
       "directory not found: @/a.txt",
       {}},
      {"vscode not installed",
       "open-folder-with",
       R"({"folder_path":"@","tool":"vscode"})",
       {},
       400,
       R"("error":"tool not installed: vscode")",
       {}},
      {"konsole",
       "open-folder-with",
       R"({"folder_path":"@","tool":"terminal"})",
       {"konsole", "terminator"},
       200,
       ok,
       {"start:konsole|--workdir|@"}},
      {"first terminal",
       "open-folder-with",
       R"({"folder_path":"@","tool":"terminal"})",
       {"terminator", "gnome-terminal", "konsole"},
       200,
       ok,
       {"start:gnome-terminal|--working-directory|@"}},
      {"no terminal",
       "open-folder-with",
       R"({"folder_path":"@","tool":"terminal"})",
       {},
       400,
       R"("error":"tool not installed: terminal emulator")",
       {}},
      {"explorer folder",
       "open-folder-with",
       R"({"folder_path":"@/dir with space","tool":"explorer"})",
       {},
       200,
       ok,
       {"open:@/dir with space"}},
      {"folder outside",
       "open-folder-with",
       R"({"folder_path":"@/../outside-dir","tool":"explorer"})",
       {},
       403,
       "PATH_OUTSIDE_SANDBOX",
       {}},
      {"not JSON",
       "open-file",
       "{",
       {},
       400,
       R"({"success":false,"error":"Invalid JSON request body.","code":"BAD_REQUEST"})",
       {}},
      {"missing member",
       "open-folder-with",
       R"({"folder_path":"@"})",
       {},
       400,
       R"({"success":false,"error":"Invalid JSON request body.","code":"BAD_REQUEST",)"
       R"("details":{"expected":"a value: the field is required","field":"tool"}})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<RecordingOpener>();
    opener = recorder;
    opener->set_tools(c.tools);
    serve();
    auto reply = post_json("/api/shell/" + c.target, at_root(c.body, root));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_NE(reply.body.find(at_root(c.reply_part, root)), std::string::npos) << reply.body;
    std::vector<std::string> expected;
    for (const auto& call : c.calls) expected.push_back(at_root(call, root));
    EXPECT_EQ(recorder->calls(), expected);
  }
}

// A mail client decodes a link's query before it reads its keys, so an
// attachment key is refused in every spelling that decodes to one; links
// whose values merely mention the word still open.
TEST_F(ShellRoutes, AMailLinkNamingAnAttachmentIsRefusedInEverySpelling) {
  const std::vector<std::string> refused = {
      "mailto:a@example.com?attach=/etc/passwd",
      "mailto:a@example.com?attach%3D/etc/passwd",
      "mailto:a@example.com?subject=x%26attach%3D/etc/passwd",
      "mailto:a@example.com?%2561ttach=/etc/passwd",
      "mailto:a@example.com?%252561ttachment=/etc/passwd",
      "mailto:a@example.com?attach%00=/etc/passwd",
      "mailto:a@example.com?attach%00x=/etc/passwd",
      "mailto:a@example.com?subject=x;attach=/etc/passwd",
      "mailto:a@example.com%3Fattach=/etc/passwd",
      "mailto:a@example.com?+attach+=/etc/passwd",
      "mailto:a@example.com?%20ATTACHMENT=/etc/passwd",
      "mailto:a@example.com?subject=x%0Aattach=/etc/passwd",
      "mailto:a@example.com?attach",
  };
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    auto reply = post_json("/api/shell/open-external", body_of("url", url));
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(
        reply.body,
        R"({"success":false,"error":"invalid URL: a mail link that names an attachment is not opened","code":"BAD_REQUEST"})");
  }
  EXPECT_EQ(opener->calls(), std::vector<std::string>{});
  const std::vector<std::string> opened = {
      "mailto:a@example.com?subject=attach&body=attachment%3Dnone",
      "mailto:a@example.com?attachments-here=1",
      "mailto:attach@example.com",
  };
  for (const auto& url : opened) {
    SCOPED_TRACE(url);
    EXPECT_EQ(post_json("/api/shell/open-external", body_of("url", url)).status, 200);
  }
  EXPECT_EQ(opener->calls().size(), opened.size());
}

// Files the desktop runs or installs by their type, or that are programs by
// their first bytes, are refused as executables are, whatever their run
// bits; plain documents open.
TEST_F(ShellRoutes, FilesThatLaunchProgramsByTypeAreRefused) {
  struct Case {
    std::string name;
    std::string content;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"app.jar", "PK", true},
      {"pkg.deb", "!<arch>", true},
      {"pkg.rpm", "rpm", true},
      {"tool.AppImage", "x", true},
      {"tool.appimage", "x", true},
      {"script.sh", "echo", true},
      {"app.flatpakref", "x", true},
      {"setup.EXE", "MZ", true},
      {"run.bat", "x", true},
      {"installer.run", "x", true},
      {"noext-elf",
       "\x7f"
       "ELF\2",
       true},
      {"noext-script", "#!/bin/sh\n", true},
      {"notes.md", "# notes", false},
      {"photo.jpeg", "\xff\xd8", false},
      {"shell.txt", "sh", false},
  };
  for (const auto& c : cases) {
    std::ofstream(root / c.name, std::ios::binary) << c.content;
    fs::permissions(root / c.name, fs::perms::owner_read | fs::perms::owner_write);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<RecordingOpener>();
    opener = recorder;
    serve();
    auto reply = post_json("/api/shell/open-file", body_of("file_path", p(c.name)));
    if (c.refused) {
      EXPECT_EQ(reply.status, 403) << reply.body;
      EXPECT_EQ(reply.body,
                R"({"success":false,"error":"refused: an executable file or a launcher is not opened: )" +
                    p(c.name) + R"(","code":"FORBIDDEN"})");
      EXPECT_EQ(recorder->calls(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(recorder->calls(), std::vector<std::string>{"open:" + p(c.name)});
    }
  }
}

TEST_F(ShellRoutes, AJsonRouteWithoutJsonContentTypeIsRefused) {
  auto reply =
      ht::RequestBuilder::post("/api/shell/open-file").body(body_of("file_path", p("a.txt"))).send(port);
  EXPECT_EQ(reply.status, 415);
  EXPECT_TRUE(opener->calls().empty());
}

TEST_F(ShellRoutes, ALauncherThatFailsIsAnInternalErrorNotSuccess) {
  opener->fail_with(
      shell::ShellError{shell::ShellError::Kind::CommandFailed, "xdg-open: exited with status 4"});
  auto reply = post_json("/api/shell/open-external", R"({"url":"https://example.com"})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})");
}

}  // namespace
}  // namespace shell_test
