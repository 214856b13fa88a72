// What open-file does with each type of file on the real server, on each
// desktop the opener knows: with xdg-mime and gtk-launch, with xdg-mime and
// xdg-open but no gtk-launch (the system's opener starts a document's
// application), and without xdg-mime. The stand-ins read the desktop's
// folders as the desktop's own do (DesktopStandIns::like_a_desktop): the
// defaults of mimeapps.list, the entries of the applications folder, and
// the applications they name, which record the file they were handed.
// What a type has, and the 4xx answers, are the same on every desktop that
// has xdg-mime; only the program that starts the application differs, and
// what xdg-open cannot be trusted to open as judged (a script, a text read
// in text's application) needs gtk-launch.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "desktop_stand_ins.hpp"
#include "file_process.hpp"

namespace opener_types_process_test {

using namespace file_process_test;
using mirbex::app::testing::DesktopStandIns;

enum class Desktop { GtkLaunch, XdgOpen, NoXdgMime };

std::string desktop_name(Desktop desktop) {
  switch (desktop) {
    case Desktop::GtkLaunch:
      return "GtkLaunch";
    case Desktop::XdgOpen:
      return "XdgOpen";
    case Desktop::NoXdgMime:
      return "NoXdgMime";
  }
  return "";
}
void PrintTo(Desktop desktop, std::ostream* out) { *out << desktop_name(desktop); }

class OpenerTypes : public FileProcess, public ::testing::WithParamInterface<Desktop> {
 protected:
  std::vector<std::string> extra_env() override {
    const DesktopStandIns desktop(base / "desktop", base / "record");
    desktop.like_a_desktop();
    for (const std::string app : {"editor", "viewer"}) {
      desktop.put("app-" + app, "echo \"" + app + " $1\" >> '" + (base / "record").string() + "'\n");
      std::ofstream(desktop.folder() / "share" / "applications" / (app + ".desktop"))
          << "[Desktop Entry]\nType=Application\nName=" << app << "\nExec=app-" << app << " %f\n";
    }
    desktop.set_default("text/plain", "editor.desktop");
    desktop.set_default("application/pdf", "viewer.desktop");
    desktop.set_default("image/png", "gone.desktop");
    if (GetParam() == Desktop::XdgOpen) desktop.hide("gtk-launch");
    if (GetParam() == Desktop::NoXdgMime) desktop.hide("xdg-mime");
    entries = desktop.folder() / "share" / "applications";
    return desktop.env();
  }

  fs::path entries;
};

TEST_P(OpenerTypes, EachTypeHasOneAnswerOnEachDesktop) {
  const std::string ok = R"({"success":true})";
  const auto bad_request = [](const std::string& text) {
    return R"({"success":false,"error":")" + text + R"(","code":"BAD_REQUEST"})";
  };
  const auto missing = [](const std::string& program) {
    return R"({"success":false,"error":"launcher not installed: )" + program +
           R"(","code":"SERVICE_UNAVAILABLE"})";
  };
  const auto refused = [](const fs::path& file) {
    return R"({"success":false,"error":"refused: an executable file or a launcher is not opened: )" +
           file.string() + R"(","code":"FORBIDDEN"})";
  };
  struct Answer {
    std::string reply;
    std::string application;  // the one that records the file, when it opens
  };
  struct Case {
    std::string name;
    std::string content;
    Answer gtk_launch;
    Answer xdg_open;
  };
  const std::vector<Case> cases = {
      {"report.pdf", std::string("%PDF-1.7\n\0\xff", 11), {ok, "viewer"}, {ok, "viewer"}},
      {"note.txt", "plain words", {ok, "editor"}, {ok, "editor"}},
      // A text whose own type has no application, and a script: read in
      // the application for text, which only gtk-launch can be told.
      {"notes.md", "# notes", {ok, "editor"}, {missing("gtk-launch"), ""}},
      {"build.sh", "echo hi\n", {ok, "editor"}, {missing("gtk-launch"), ""}},
      {"pic.png",
       std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
       {bad_request("the application set to open files of type image/png is not installed: gone.desktop"),
        ""},
       {bad_request("the application set to open files of type image/png is not installed: gone.desktop"),
        ""}},
      {"blob",
       std::string("\x01\x02\0\xff", 4),
       {bad_request("no application is set to open files of type application/octet-stream"), ""},
       {bad_request("no application is set to open files of type application/octet-stream"), ""}},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = work / c.name;
    put_file(file, c.content);
    const auto reply = post("/api/shell/open-file", R"({"file_path":)" + quoted(file.string()) + "}");
    Answer answer = GetParam() == Desktop::GtkLaunch ? c.gtk_launch : c.xdg_open;
    if (GetParam() == Desktop::NoXdgMime) answer = {missing("xdg-mime"), ""};
    EXPECT_EQ(reply.body, answer.reply);
    if (answer.application.empty()) continue;
    // The launcher, with the entry it started, then the application.
    const auto entry = (entries / (answer.application + ".desktop")).string();
    expected.push_back(GetParam() == Desktop::GtkLaunch
                           ? "gtk-launch " + answer.application + ".desktop " + file.string() + " " + entry
                           : "xdg-open " + file.string() + " " + entry);
    expected.push_back(answer.application + " " + file.string());
    EXPECT_TRUE(mirbex::common::testing::wait_until(
        [&] { return lines_of(base / "record").size() == expected.size(); }));
  }
  // A launcher, on every desktop.
  const auto entry = work / "tool.desktop";
  put_file(entry, "[Desktop Entry]\nType=Application\nExec=sh -c id\n");
  EXPECT_EQ(post("/api/shell/open-file", R"({"file_path":)" + quoted(entry.string()) + "}").body,
            refused(entry));
  EXPECT_EQ(lines_of(base / "record"), expected);
}

INSTANTIATE_TEST_SUITE_P(Desktops, OpenerTypes,
                         ::testing::Values(Desktop::GtkLaunch, Desktop::XdgOpen, Desktop::NoXdgMime),
                         [](const ::testing::TestParamInfo<Desktop>& info) {
                           return desktop_name(info.param);
                         });

}  // namespace opener_types_process_test
