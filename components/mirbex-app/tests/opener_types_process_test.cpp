// What open-file does with each type of file on the real server, on each
// desktop the opener knows: with xdg-mime and gtk-launch, with xdg-mime but
// no gtk-launch (the server starts a document's application from its
// desktop entry itself), and with neither (the server also reads the
// desktop's mimeapps.list itself). The stand-ins read the desktop's
// folders as the desktop's own do (DesktopStandIns::like_a_desktop): the
// defaults of mimeapps.list, the entries of the applications folder, and
// the applications they name, which record the file they were handed.
// What a type has, and every answer, are the same on every desktop; only
// the program that starts the application differs. An application whose
// program is not installed answers so, naming it, and starts nothing.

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

enum class Desktop { GtkLaunch, NoGtkLaunch, NoDesktopTools };

std::string desktop_name(Desktop desktop) {
  switch (desktop) {
    case Desktop::GtkLaunch:
      return "GtkLaunch";
    case Desktop::NoGtkLaunch:
      return "NoGtkLaunch";
    case Desktop::NoDesktopTools:
      return "NoDesktopTools";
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
    std::ofstream(desktop.folder() / "share" / "applications" / "broken.desktop")
        << "[Desktop Entry]\nType=Application\nName=broken\nExec=not-installed %f\n";
    desktop.set_default("text/csv", "broken.desktop");
    if (GetParam() != Desktop::GtkLaunch) desktop.hide("gtk-launch");
    if (GetParam() == Desktop::NoDesktopTools) desktop.hide("xdg-mime");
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
  const auto not_started = [](const std::string& why) {
    return R"({"success":false,"error":"command failed: application could not be started: )" + why +
           R"(","code":"INTERNAL_ERROR"})";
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
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"report.pdf", std::string("%PDF-1.7\n\0\xff", 11), {ok, "viewer"}},
      {"note.txt", "plain words", {ok, "editor"}},
      // A text whose own type has no application, and a script: read in
      // the application for text.
      {"notes.md", "# notes", {ok, "editor"}},
      {"build.sh", "echo hi\n", {ok, "editor"}},
      {"data.json", "{}", {ok, "editor"}},
      {"table.csv", "a,b\n", {not_started("broken.desktop: its program not-installed is not installed"), ""}},
      {"pic.png",
       std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
       {bad_request("the application set to open files of type image/png is not installed: gone.desktop"),
        ""}},
      {"blob",
       std::string("\x01\x02\0\xff", 4),
       {bad_request("no application is set to open files of type application/octet-stream"), ""}},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = work / c.name;
    put_file(file, c.content);
    const auto reply = post("/api/shell/open-file", R"({"file_path":)" + quoted(file.string()) + "}");
    const Answer& answer = c.answer;
    EXPECT_EQ(reply.body, answer.reply);
    if (answer.application.empty()) continue;
    // gtk-launch, with the entry it started, then the application.
    const auto entry = (entries / (answer.application + ".desktop")).string();
    if (GetParam() == Desktop::GtkLaunch)
      expected.push_back("gtk-launch " + answer.application + ".desktop " + file.string() + " " + entry);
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
                         ::testing::Values(Desktop::GtkLaunch, Desktop::NoGtkLaunch, Desktop::NoDesktopTools),
                         [](const ::testing::TestParamInfo<Desktop>& info) {
                           return desktop_name(info.param);
                         });

}  // namespace opener_types_process_test
