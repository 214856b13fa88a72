// The shell routes over a recording opener: what reaches the opener, and the
// refusals of bad input, missing paths, paths outside the roots, programs
// and launchers, and URLs of other schemes.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>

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
    EXPECT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto socket_path = (root / "socket").string();
    EXPECT_LT(socket_path.size(), sizeof(address.sun_path));
    socket_path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    serve();
  }

  void TearDown() override {
    if (socket_fd >= 0) ::close(socket_fd);
    ShellTest::TearDown();
  }

  std::string p(const std::string& name) const { return (root / name).string(); }
  int socket_fd = -1;
  static std::string body_of(std::string_view member, const std::string& value) {
    return "{\"" + std::string(member) + "\":\"" + value + "\"}";
  }
};

struct RouteCase {
  std::string name;
  std::string target;
  std::string body;  // "@" stands for the root folder (a mail address spells its "@" as "%40")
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
      {"file",
       "open-file",
       R"({"file_path":"@/a.txt"})",
       {"xdg-mime", "gtk-launch"},
       200,
       ok,
       {"default:text/plain", "launch:text.desktop|@/a.txt"}},
      {"link to file",
       "open-file",
       R"({"file_path":"@/link"})",
       {"xdg-mime", "gtk-launch"},
       200,
       ok,
       {"default:text/plain", "launch:text.desktop|@/a.txt"}},
      // (The opener starts the application itself where the desktop's
      // tools are missing: the road is the same.)
      {"file without gtk-launch",
       "open-file",
       R"({"file_path":"@/link"})",
       {"xdg-mime", "xdg-open"},
       200,
       ok,
       {"default:text/plain", "launch:text.desktop|@/a.txt"}},
      {"file without any desktop tool",
       "open-file",
       R"({"file_path":"@/link"})",
       {},
       200,
       ok,
       {"default:text/plain", "launch:text.desktop|@/a.txt"}},
      {"FIFO",
       "open-file",
       R"({"file_path":"@/fifo"})",
       {"xdg-mime", "gtk-launch"},
       400,
       R"({"success":false,"error":"cannot open '@/fifo': it is not a regular file","code":"BAD_REQUEST"})",
       {}},
      {"socket",
       "open-file",
       R"({"file_path":"@/socket"})",
       {"xdg-mime", "gtk-launch"},
       400,
       R"({"success":false,"error":"cannot open '@/socket': it is not a regular file","code":"BAD_REQUEST"})",
       {}},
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
       R"("code":"PATH_OUTSIDE_SANDBOX","details":{"field":"file_path","operation":"access"})",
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
      {"reveal file",
       "show-item-in-folder",
       R"({"file_path":"@/a.txt"})",
       {},
       200,
       ok,
       {"show:@/a.txt|in:@"}},
      {"reveal folder",
       "show-item-in-folder",
       R"({"file_path":"@/dir with space/"})",
       {},
       200,
       ok,
       {"show:@/dir with space|in:@"}},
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
       R"("code":"PATH_OUTSIDE_SANDBOX","details":{"field":"file_path","operation":"access"})",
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
       R"({"url":"mailto:someone%40example.com"})",
       {},
       200,
       ok,
       {"open:mailto:someone%40example.com"}},
      {"mailto with a subject and a body",
       "open-external",
       R"({"url":"mailto:someone%40example.com?subject=attach%20this&body=attachment"})",
       {},
       200,
       ok,
       {"open:mailto:someone%40example.com?subject=attach%20this&body=attachment"}},
      {"mailto naming an attachment",
       "open-external",
       R"({"url":"mailto:someone%40example.com?attach=/etc/passwd"})",
       {},
       400,
       R"({"success":false,"error":"invalid URL: a mail link may not carry the field 'attach'","code":"BAD_REQUEST"})",
       {}},
      {"mailto naming an attachment in capitals, after a subject",
       "open-external",
       R"({"url":"MAILTO:someone%40example.com?subject=x&Attachment=file:///etc/passwd"})",
       {},
       400,
       "invalid URL: a mail link may not carry the field 'attachment'",
       {}},
      {"mailto naming an attachment with an encoded key",
       "open-external",
       R"({"url":"mailto:someone%40example.com?%61ttach=%2Fetc%2Fpasswd"})",
       {},
       400,
       "invalid URL: a mail link may not carry the field 'attach'",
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
       {"run:code|@/dir with space|in:@/dir with space"}},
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
       {"start:konsole|in:@"}},
      {"first terminal",
       "open-folder-with",
       R"({"folder_path":"@","tool":"terminal"})",
       {"terminator", "gnome-terminal", "konsole"},
       200,
       ok,
       {"start:gnome-terminal|in:@"}},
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
       {"open:@/dir with space|in:@/dir with space"}},
      {"folder outside",
       "open-folder-with",
       R"({"folder_path":"@/../outside-dir","tool":"explorer"})",
       {},
       403,
       R"("code":"PATH_OUTSIDE_SANDBOX","details":{"field":"folder_path","operation":"access"})",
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

// A folder or an item reached through a link whose real name is not UTF-8
// is handed over by its real bytes (the name the kernel has for what was
// opened), never by a text made of it, which could name another entry; the
// program starts in the opened folder, the reveal's fallback in the item's.
TEST_F(ShellRoutes, WhatIsHandedOverIsTheKernelsNameOfWhatWasOpened) {
  const std::string odd = "caf\xe9";
  fs::create_directories(root / odd);
  std::ofstream(root / odd / "a.txt") << "a";
  fs::create_directory_symlink(root / odd, root / "cafe");
  // What a text of the name would be, a link to elsewhere.
  fs::create_directory_symlink(dir.path / "outside-dir", root / "caf\xef\xbf\xbd");
  const std::string real = p(odd);
  struct Case {
    std::string target;
    std::string body;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"open-folder-with",
       R"({"folder_path":")" + p("cafe") + R"(","tool":"explorer"})",
       {"open:" + real + "|in:" + real}},
      {"open-folder-with",
       R"({"folder_path":")" + p("cafe") + R"(","tool":"terminal"})",
       {"start:gnome-terminal|in:" + real}},
      {"open-file",
       body_of("file_path", p("cafe/a.txt")),
       {"default:text/plain", "launch:text.desktop|" + real + "/a.txt"}},
      {"show-item-in-folder", body_of("file_path", p("cafe/a.txt")), {"show:" + real + "/a.txt|in:" + real}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls.back());
    auto recorder = std::make_shared<RecordingOpener>();
    opener = recorder;
    opener->set_tools({"gnome-terminal", "xdg-mime", "gtk-launch"});
    serve();
    const auto reply = post_json("/api/shell/" + c.target, c.body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(recorder->calls(), c.calls);
  }
}

// A mail client decodes a link's query before it reads its keys, so an
// attachment key is refused in every spelling that decodes to one (as is
// any key a mail does not have); links whose values merely mention the word
// still open.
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
      "mailto:a@example.com?attachments-here=1",
  };
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    auto reply = post_json("/api/shell/open-external", body_of("url", url));
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_NE(
        reply.body.find(R"({"success":false,"error":"invalid URL: a mail link may not carry the field ')"),
        std::string::npos)
        << reply.body;
  }
  EXPECT_EQ(opener->calls(), std::vector<std::string>{});
  const std::vector<std::string> opened = {
      "mailto:a@example.com?subject=attach&body=attachment%3Dnone",
      "mailto:attach@example.com",
  };
  for (const auto& url : opened) {
    SCOPED_TRACE(url);
    EXPECT_EQ(post_json("/api/shell/open-external", body_of("url", url)).status, 200);
  }
  EXPECT_EQ(opener->calls().size(), opened.size());
}

// Files the desktop runs or installs by their type (any extension of the
// name without its trailing dots and spaces) or by their first bytes are
// refused as executables are, whatever their run bits; scripts and sources
// without run bits open as text (never through the handler of their type,
// which may run them); plain documents open.
TEST_F(ShellRoutes, FilesAreJudgedByEveryExtensionTheirContentAndTheirRunBits) {
  enum class Outcome { Refused, Text, Opened };
  using enum Outcome;
  struct Case {
    std::string name;
    std::string content;
    Outcome outcome;
    bool executable = false;
  };
  const std::string zip("PK\3\4\24\0\0\0", 8);
  std::string comment_lines;
  while (comment_lines.size() <= 8192) comment_lines += "# a comment line of the file\n\n";
  const std::vector<Case> cases = {
      {"app.jar", "PK", Refused},
      {"pkg.deb", "!<arch>", Refused},
      {"pkg.rpm", "rpm", Refused},
      {"tool.AppImage", "x", Refused},
      {"tool.appimage", "x", Refused},
      {"app.flatpakref", "x", Refused},
      {"setup.EXE", "MZ", Refused},
      {"installer.run", "x", Refused},
      {"x.desktop.", "x", Refused},
      {"x.desktop ", "x", Refused},
      {"x.desktop. . ", "x", Refused},
      {"x.desktop.txt", "x", Refused},
      {"start.jnlp", "<jnlp/>", Refused},
      {"app.apk", "x", Refused},
      {"shortcut.lnk", "x", Refused},
      {"deploy.appref-ms", "x", Refused},
      {"old.kdesktop", "x", Refused},
      {"tool.pyz", "x", Refused},
      {"mod.pyc", "x", Refused},
      {"addon.xpi", "x", Refused},
      {"ext.vsix", "x", Refused},
      {"noext-elf",
       "\x7f"
       "ELF\2",
       Refused},
      {"noext-deb", "!<arch>\ndebian-binary", Refused},
      {"noext-jar", zip + "META-INF/MANIFEST.MF", Refused},
      {"noext-pe", "MZ\x90", Refused},
      {"noext-desktop", "# made by hand\n\n  [Desktop Entry]\nExec=sh -c id\n", Refused},
      {"noext-flatpak", "[Flatpak Ref]\nName=x\n", Refused},
      {"report.pdf.zipx", zip, Refused},
      {"tool-1.0-1-x86_64.pkg.tar.zst", "(\xb5/\xfd", Refused},
      {"tool-1.0-1-any.PKG.tar.xz",
       "\xfd"
       "7zXZ",
       Refused},
      {"Installer.pkg", "xar!", Refused},
      {"noext-marked-desktop", "\xef\xbb\xbf[Desktop Entry]\nExec=sh -c id\n", Refused},
      {"noext-marked-script", "\xef\xbb\xbf#!/bin/sh\nid\n", Text},
      {"noext-twice-marked-script", "\xef\xbb\xbf\xef\xbb\xbf  #!/bin/sh\nid\n", Text},
      {"marked.txt", "\xef\xbb\xbfplain text", Opened},
      {"report.docx", zip + "[Content_Types].xml", Opened},
      {"bundle.zip", zip, Opened},
      {"script.sh", "echo", Text},
      {"build.sh", "#!/bin/sh\necho hi\n", Text},
      {"a.py", "print(1)\n", Text},
      {"tool.PL", "print 1;\n", Text},
      {"noext-script", "#!/bin/sh\n", Text},
      {"noext-spaced-script", "  \n\t #!/bin/sh\nid\n", Text},
      {"run.bat", "echo", Text},
      {"build.sh", "#!/bin/sh\n", Refused, true},
      {"notes.md", "# notes", Refused, true},
      {"notes.md", "# notes", Opened},
      {"photo.jpeg", "\xff\xd8", Opened},
      {"shell.txt", "sh", Opened},
      {".bashrc", "alias x=y", Opened},
      {".desktop", "x", Refused},
      {".pkg", "x", Refused},
      {".sh", "echo", Text},
      {"noext-long-comments", std::string(5000, '#') + "\n# more\n\n  [Desktop Entry]\nExec=sh -c id\n",
       Refused},
      {"noext-many-comment-lines", comment_lines + "[KDE Desktop Entry]\nExec=id\n", Refused},
      {"noext-comments-then-text", comment_lines + "plain words\n[Desktop Entry]\n", Opened},
      {"desktop", "x", Opened},
  };
  // Each with gtk-launch, and where gtk-launch is missing (the opener then
  // starts the application itself): the same road.
  const std::set<std::string> desktops[] = {{"xdg-mime", "gtk-launch"}, {"xdg-mime", "xdg-open"}};
  for (const auto& c : cases) {
    for (const auto& tools : desktops) {
      const bool gtk_launch = tools.contains("gtk-launch");
      SCOPED_TRACE(c.name + (c.executable ? " (with run bits)" : "") +
                   (gtk_launch ? " with gtk-launch" : " with xdg-open"));
      fs::remove(root / c.name);
      std::ofstream(root / c.name, std::ios::binary) << c.content;
      fs::permissions(root / c.name,
                      c.executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
      auto recorder = std::make_shared<RecordingOpener>();
      opener = recorder;
      opener->set_tools(tools);
      serve();
      auto reply = post_json("/api/shell/open-file", body_of("file_path", p(c.name)));
      const auto calls = recorder->calls();
      switch (c.outcome) {
        case Refused:
          EXPECT_EQ(reply.status, 403) << reply.body;
          EXPECT_EQ(reply.body,
                    R"({"success":false,"error":"refused: an executable file or a launcher is not opened: )" +
                        p(c.name) + R"(","code":"FORBIDDEN"})");
          EXPECT_EQ(calls, std::vector<std::string>{});
          break;
        case Text:
          // In the application for text, whatever the name's type says, on
          // every desktop; never handed to xdg-open, which would take its
          // type's handler.
          EXPECT_EQ(reply.status, 200) << reply.body;
          EXPECT_EQ(calls,
                    (std::vector<std::string>{"default:text/plain", "launch:text.desktop|" + p(c.name)}));
          break;
        case Opened:
          // In the application for its type, the user's own file.
          EXPECT_EQ(reply.status, 200) << reply.body;
          ASSERT_EQ(calls.size(), 2u);
          EXPECT_TRUE(calls[0].starts_with("default:")) << calls[0];
          EXPECT_TRUE(calls[1].starts_with("launch:") && calls[1].ends_with(".desktop|" + p(c.name)))
              << calls[1];
          break;
      }
    }
  }
}

// The program of open-file is chosen from the judged file: its type from
// the open file (its name's extension, else its first bytes), the default
// application for that type (text's for a text without an installed one of
// its own), started with the user's own file. A type without an
// application, or whose default is not installed, is a 400 naming it. The
// road is the same on every desktop: which of the desktop's tools it takes
// (or none, the opener then starting the application itself) is the
// opener's.
TEST_F(ShellRoutes, TheProgramIsTheDefaultApplicationOfTheJudgedType) {
  struct Answer {
    int status;
    std::vector<std::string> calls;  // "@" for the file's path
    std::string reply = {};          // the whole reply, when not {"success":true}
  };
  struct Case {
    std::string name;
    std::string content;
    std::map<std::string, std::string> applications;
    Answer answer;
  };
  const std::string binary("\x01\x02\0\xff", 4);
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const auto no_application = [](const std::string& text) {
    return R"({"success":false,"error":")" + text + R"(","code":"BAD_REQUEST"})";
  };
  const std::vector<Case> cases = {
      {"report.pdf",
       "%PDF",
       {{"application/pdf", "viewer.desktop"}},
       {200, {"default:application/pdf", "launch:viewer.desktop|@"}}},
      {"REPORT.PDF",
       "%PDF",
       {{"application/pdf", "viewer.desktop"}},
       {200, {"default:application/pdf", "launch:viewer.desktop|@"}}},
      {"notes",
       "plain words",
       {{"text/plain", "text.desktop"}},
       {200, {"default:text/plain", "launch:text.desktop|@"}}},
      {"notes.md",
       "# notes",
       {{"text/markdown", "md.desktop"}, {"text/plain", "text.desktop"}},
       {200, {"default:text/markdown", "launch:md.desktop|@"}}},
      {"notes.md",
       "# notes",
       {{"text/plain", "text.desktop"}},
       {200, {"default:text/markdown", "default:text/plain", "launch:text.desktop|@"}}},
      {"notes.md",
       "# notes",
       {{"text/markdown", "gone.desktop"}, {"text/plain", "text.desktop"}},
       {200, {"default:text/markdown", "default:text/plain", "launch:text.desktop|@"}}},
      {"data.json",
       "{}",
       {{"text/plain", "text.desktop"}},
       {200, {"default:application/json", "default:text/plain", "launch:text.desktop|@"}}},
      {"blob",
       binary,
       {{"text/plain", "text.desktop"}},
       {400,
        {"default:application/octet-stream"},
        no_application("no application is set to open files of type application/octet-stream")}},
      {"pic.png",
       png,
       {},
       {400, {"default:image/png"}, no_application("no application is set to open files of type image/png")}},
      {"pic.png",
       png,
       {{"image/png", "gone.desktop"}},
       {400,
        {"default:image/png"},
        no_application(
            "the application set to open files of type image/png is not installed: gone.desktop")}},
      {"notes.md",
       "# notes",
       {},
       {400,
        {"default:text/markdown", "default:text/plain"},
        no_application("no application is set to open files of type text/markdown or text/plain")}},
      {"notes.md",
       "# notes",
       {{"text/plain", "gone.desktop"}},
       {400,
        {"default:text/markdown", "default:text/plain"},
        no_application(
            "the application set to open files of type text/plain is not installed: gone.desktop")}},
      {"build.sh",
       "echo hi\n",
       {{"text/plain", "text.desktop"}, {"application/x-sh", "sh.desktop"}},
       {200, {"default:text/plain", "launch:text.desktop|@"}}},
  };
  const auto expect = [&](const std::string& name, const std::set<std::string>& tools,
                          const std::map<std::string, std::string>& applications, const Answer& answer) {
    auto recorder = std::make_shared<RecordingOpener>();
    opener = recorder;
    recorder->set_tools(tools);
    recorder->set_applications(applications);
    recorder->set_uninstalled({"gone.desktop"});
    serve();
    const auto reply = post_json("/api/shell/open-file", body_of("file_path", p(name)));
    EXPECT_EQ(reply.status, answer.status) << reply.body;
    EXPECT_EQ(reply.body, answer.reply.empty() ? R"({"success":true})" : answer.reply);
    std::vector<std::string> expected;
    for (auto call : answer.calls) {
      if (const auto at = call.find('@'); at != std::string::npos) call.replace(at, 1, p(name));
      expected.push_back(call);
    }
    EXPECT_EQ(recorder->calls(), expected);
  };
  const std::set<std::string> desktops[] = {
      {"xdg-mime", "gtk-launch", "xdg-open"}, {"xdg-mime", "xdg-open"}, {}};
  for (const auto& c : cases) {
    fs::remove(root / c.name);
    std::ofstream(root / c.name, std::ios::binary) << c.content;
    for (const auto& tools : desktops) {
      SCOPED_TRACE(c.name + " with " + std::to_string(tools.size()) + " of the desktop's tools");
      expect(c.name, tools, c.applications, c.answer);
    }
  }
}

// A file switched while the desktop is asked for its application: a name
// that no longer names the judged file is opened and judged again (an
// editor's save by rename opens as what it saved), and refused as changed
// once that happened at every one of its tries; a desktop entry renamed over
// it is refused as the launcher it is. A file rewritten in place into a
// desktop entry with its run bit set is opened by the application the
// judged type chose, as data, on every desktop (no opener that chooses by
// what the name holds is ever handed a file). A save in place of the same
// type opens too. A switch once the program started is answered as started.
TEST_F(ShellRoutes, AFileSwitchedDuringTheOpenRunsNothingItHolds) {
  const auto file = root / "note.txt";
  const std::string entry = "[Desktop Entry]\nType=Application\nExec=sh -c id\n";
  const auto rewrite_in_place = [&] {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << entry;
    fs::permissions(file, fs::perms::owner_all);
  };
  const auto rename_over = [&] {
    std::ofstream(root / ".next", std::ios::binary) << entry;
    fs::permissions(root / ".next", fs::perms::owner_all);
    fs::rename(root / ".next", file);
  };
  // An editor's saves: new words, renamed over the name or in place.
  const auto save_by_rename = [&] {
    std::ofstream(root / ".next", std::ios::binary) << "saved words";
    fs::rename(root / ".next", file);
  };
  const auto save_in_place = [&] {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "saved words";
  };
  struct Case {
    std::string name;
    bool gtk_launch;     // else xdg-open, without gtk-launch
    std::string during;  // the call the switch happens in
    std::function<void()> change;
    int times;  // how many of those calls switch it
    int status;
    std::vector<std::string> calls;
    std::string reply = {};
  };
  const std::string f = file.string();
  const std::string ask = "default:text/plain";
  const std::string launch = "launch:text.desktop|" + f;
  const std::string changed =
      R"({"success":false,"error":"refused: the item changed while it was being opened: )" + f +
      R"(","code":"FORBIDDEN"})";
  const std::string launcher =
      R"({"success":false,"error":"refused: an executable file or a launcher is not opened: )" + f +
      R"(","code":"FORBIDDEN"})";
  std::vector<Case> cases;
  for (const bool gtk_launch : {true, false}) {
    const auto& started = launch;
    const std::vector<Case> road = {
        {"saved by rename while asked", gtk_launch, "default:", save_by_rename, 1, 200, {ask, ask, started}},
        {"saved by rename at three asks",
         gtk_launch,
         "default:",
         save_by_rename,
         3,
         200,
         {ask, ask, ask, ask, started}},
        {"saved by rename at every ask",
         gtk_launch,
         "default:",
         save_by_rename,
         shell::kOpenTries,
         403,
         {ask, ask, ask, ask},
         changed},
        {"a desktop entry renamed over while asked",
         gtk_launch,
         "default:",
         rename_over,
         1,
         403,
         {ask},
         launcher},
        {"saved in place while asked", gtk_launch, "default:", save_in_place, 1, 200, {ask, started}},
        {"renamed over once started",
         gtk_launch,
         started.substr(0, started.find(':') + 1),
         rename_over,
         1,
         200,
         {ask, started}},
    };
    cases.insert(cases.end(), road.begin(), road.end());
  }
  cases.push_back(
      {"rewritten in place while asked", true, "default:", rewrite_in_place, 1, 200, {ask, launch}});
  cases.push_back(
      {"rewritten in place while asked", false, "default:", rewrite_in_place, 1, 200, {ask, launch}});
  ASSERT_EQ(shell::kOpenTries, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.gtk_launch ? " with gtk-launch" : " with xdg-open"));
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << "plain words";
    auto recorder = std::make_shared<RecordingOpener>();
    opener = recorder;
    recorder->set_tools(c.gtk_launch ? std::set<std::string>{"xdg-mime", "gtk-launch", "xdg-open"}
                                     : std::set<std::string>{"xdg-mime", "xdg-open"});
    int switched = 0;
    recorder->set_during([&](const std::string& call) {
      if (call.starts_with(c.during) && switched++ < c.times) c.change();
    });
    serve();
    const auto reply = post_json("/api/shell/open-file", body_of("file_path", f));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body, c.reply.empty() ? R"({"success":true})" : c.reply);
    EXPECT_EQ(recorder->calls(), c.calls);
  }
}

// A folder whose name is switched once its program started (each program
// of open-folder-with, and a reveal): the answer says it started.
TEST_F(ShellRoutes, AFolderSwitchedOnceItsProgramStartedIsAnsweredAsStarted) {
  const auto folder = root / "project";
  struct Case {
    std::string body;
    std::string route;
    std::string during;
  };
  const Case cases[] = {
      {R"({"folder_path":")" + folder.string() + R"(","tool":"vscode"})", "open-folder-with", "run:"},
      {R"({"folder_path":")" + folder.string() + R"(","tool":"terminal"})", "open-folder-with", "start:"},
      {R"({"folder_path":")" + folder.string() + R"(","tool":"explorer"})", "open-folder-with", "open:"},
      {body_of("file_path", folder.string()), "show-item-in-folder", "show:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.during);
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::remove_all(root / "project-away", ec);
    fs::create_directories(folder);
    auto recorder = std::make_shared<RecordingOpener>();
    opener = recorder;
    recorder->set_tools({"code", "gnome-terminal"});
    recorder->set_during([&](const std::string& call) {
      if (!call.starts_with(c.during)) return;
      fs::rename(folder, root / "project-away");
      fs::create_directory_symlink(data, folder);
    });
    serve();
    const auto reply = post_json("/api/shell/" + c.route, c.body);
    EXPECT_EQ(reply.body, R"({"success":true})");
    EXPECT_EQ(recorder->calls().size(), 1u);
    fs::remove(folder);
  }
}

// What an earlier version handed over (a link of the user's file in the
// data folder's hand-over folder, a preview's name left by a killed run) is
// removed at the start; the user's file stays whole; a link in the folder's
// place is removed, never what it names.
TEST(FormerHandOvers, AreRemovedAtTheStartAndTheUsersFilesStay) {
  mirbex::common::testing::TempDir temp{"mirbex-hand-overs"};
  const auto user = temp.path / "home" / "note.txt";
  const auto data = temp.path / "data";
  fs::create_directories(user.parent_path());
  std::ofstream(user) << "mine";
  fs::create_directories(data / "handed-over" / "abc");
  fs::create_directories(data / "handed-over" / "previews" / "def");
  fs::create_hard_link(user, data / "handed-over" / "abc" / "note.txt");
  fs::create_hard_link(user, data / "handed-over" / "previews" / "def" / "note.txt");
  mirbex::file::Roots roots({temp.path / "home"});
  roots.excluded.push_back(data);
  shell::remove_former_hand_overs(roots);
  EXPECT_FALSE(fs::exists(data / "handed-over"));
  EXPECT_EQ(fs::hard_link_count(user), 1u);
  // A link in its place.
  fs::create_directory_symlink(user.parent_path(), data / "handed-over");
  shell::remove_former_hand_overs(roots);
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "handed-over")));
  EXPECT_TRUE(fs::exists(user));
  // Nothing there: nothing to do.
  shell::remove_former_hand_overs(roots);
  EXPECT_TRUE(fs::exists(user));
}

// A mail link carries the fields of a mail only, whatever the encoding or
// spelling of another field's name: nothing else reaches the launcher.
TEST_F(ShellRoutes, MailLinksCarryOnlyTheFieldsOfAMail) {
  struct Case {
    std::string url;
    std::optional<std::string> refused_field;  // none: opened
    bool not_an_address = false;               // refused_field is the text that is no address
  };
  const std::vector<Case> cases = {
      {"mailto:a@example.com", std::nullopt},
      {"mailto:a@example.com,%20b.c+d@sub.example.org?subject=x", std::nullopt},
      {"mailto:a@b;attach=/etc/passwd", "attach"},
      {"mailto:a@b&attach=/etc/passwd", "attach"},
      {"mailto:a@b%3BATTACH%3D/etc/passwd", "attach"},
      {"mailto:a@b,c@d;to=e@f", "to"},
      {"mailto:a@b%250Aattach=/etc/passwd", "attach"},
      {"mailto:a@b/../../etc/passwd", "a@b/../../etc/passwd", true},
      {"mailto:a@b%20c@d", "a@b c@d", true},
      {"mailto:/etc/passwd", "/etc/passwd", true},
      {"mailto:a@example.com?to=b@example.com&cc=c@example.com&bcc=d@example.com", std::nullopt},
      {"mailto:a@example.com?Subject=Hi%20there&BODY=attach%20nothing&In-Reply-To=%3Cx@y%3E", std::nullopt},
      {"mailto:a@example.com?subject=", std::nullopt},
      {"mailto:?to=a@example.com&&subject=x", std::nullopt},
      {"mailto:a@example.com?subject=Hi%3B%20you%3F&body=line%20one%0D%0Aline%20two%0Aand%20three",
       std::nullopt},
      {"mailto:a@example.com?attach=/etc/passwd", "attach"},
      {"mailto:a@example.com?ATTACHMENT=/etc/passwd", "attachment"},
      {"mailto:a@example.com?attachments=/etc/passwd", "attachments"},
      {"mailto:a@example.com?attach.=/etc/passwd", "attach."},
      {"mailto:a@example.com?attach%2e=/etc/passwd", "attach."},
      {"mailto:a@example.com?attach%252e=/etc/passwd", "attach."},
      {"mailto:a@example.com?att%09ach=/etc/passwd", "att\tach"},
      {"mailto:a@example.com?%EF%BD%81ttach=/etc/passwd", "\xef\xbd\x81ttach"},
      {"mailto:a@example.com?subject=x#attach=/etc/passwd", "attach"},
      {"mailto:a@example.com#attach=/etc/passwd", "attach"},
      {"mailto:a@example.com?subject=x&body=y%26attach%3D/etc/passwd", "attach"},
      {"mailto:a@example.com?subject=x;attach=/etc/passwd", "attach"},
      {"mailto:a@example.com?x-unsent=1", "x-unsent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto recorder = std::make_shared<RecordingOpener>();
    opener = recorder;
    serve();
    auto reply = post_json("/api/shell/open-external", mirbex::Json{{"url", c.url}}.dump());
    if (!c.refused_field) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(recorder->calls(), std::vector<std::string>{"open:" + c.url});
      continue;
    }
    EXPECT_EQ(reply.status, 400) << reply.body;
    const std::string why = c.not_an_address ? "a mail link may hold only addresses before its fields, not '"
                                             : "a mail link may not carry the field '";
    EXPECT_EQ(reply.body, R"({"success":false,"error":)" +
                              mirbex::Json("invalid URL: " + why + *c.refused_field + "'").dump() +
                              R"(,"code":"BAD_REQUEST"})");
    EXPECT_EQ(recorder->calls(), std::vector<std::string>{});
  }
}

TEST_F(ShellRoutes, AJsonRouteWithoutJsonContentTypeIsRefused) {
  auto reply =
      ht::RequestBuilder::post("/api/shell/open-file").body(body_of("file_path", p("a.txt"))).send(port);
  EXPECT_EQ(reply.status, 415);
  EXPECT_TRUE(opener->calls().empty());
}

// A launch that fails, a launcher's or a document's application's, is an
// internal error naming why, never success.
TEST_F(ShellRoutes, ALaunchThatFailsIsAnInternalErrorNamingWhy) {
  opener->set_tools({"xdg-mime", "gtk-launch"});
  const struct {
    shell::ShellError error;
    std::string route;
    std::string body;
    std::string text;
  } cases[] = {
      {{shell::ShellError::Kind::CommandFailed, "xdg-open: exited with status 4"},
       "open-external",
       R"({"url":"https://example.com"})",
       "command failed: xdg-open: exited with status 4"},
      {{shell::ShellError::Kind::LaunchFailed, "text.desktop: gtk-launch exited with status 2"},
       "open-file",
       body_of("file_path", p("a.txt")),
       "command failed: application could not be started: text.desktop: gtk-launch exited with status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    opener->fail_with(c.error);
    auto reply = post_json("/api/shell/" + c.route, c.body);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"success":false,"error":")" + c.text + R"(","code":"INTERNAL_ERROR"})");
  }
}

// A launcher of the system's that is not installed is 503 naming it, on
// every route that needs one; nothing else is tried.
TEST_F(ShellRoutes, AMissingLauncherIsServiceUnavailableNamingIt) {
  opener->set_tools({"xdg-mime", "gtk-launch"});
  opener->fail_with(shell::ShellError{shell::ShellError::Kind::LauncherMissing, "xdg-open"});
  const std::pair<std::string, std::string> routes[] = {
      {"open-file", body_of("file_path", p("a.txt"))},
      {"open-external", R"({"url":"https://example.com"})"},
      {"show-item-in-folder", body_of("file_path", p("a.txt"))},
      {"open-folder-with", R"({"tool":"explorer","folder_path":")" + root.string() + R"("})"},
  };
  for (const auto& [route, body] : routes) {
    SCOPED_TRACE(route);
    auto reply = post_json("/api/shell/" + route, body);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body,
              R"({"success":false,"error":"launcher not installed: xdg-open","code":"SERVICE_UNAVAILABLE"})");
  }
}

// A link longer than one argument of a program may be is refused by its
// field before anything is launched (a mail link of 368 KB): the request's
// reader holds the field to the shell's bound.
TEST_F(ShellRoutes, ALinkTooLongForALauncherIsRefusedByItsField) {
  const std::string at_limit = "https://example.com/?q=" + std::string(shell::kMaxUrlBytes - 23, 'a');
  const std::string mail = "mailto:a@example.com?body=" + std::string(368 * 1024, 'a');
  auto reply = post_json("/api/shell/open-external", R"({"url":")" + mail + R"("})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body,
            R"({"success":false,"error":"url is )" + std::to_string(mail.size()) +
                R"( bytes; the limit is 65536 bytes","code":"BAD_REQUEST","details":{"field":"url"}})");
  EXPECT_EQ(opener->calls(), std::vector<std::string>{});
  reply = post_json("/api/shell/open-external", R"({"url":")" + at_limit + R"("})");
  EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 200);
  EXPECT_EQ(opener->calls(), std::vector<std::string>{"open:" + at_limit});
}

}  // namespace
}  // namespace shell_test
