#pragma once
// The desktop a process test gives the server: a folder of the test's own
// whose `bin` is the server's whole PATH, never /bin whole, so that the
// host's own desktop tools (xdg-utils' xdg-mime and xdg-open, gtk-launch)
// are never what a test reaches, whatever the machine has installed.
//
//   bin/       stand-ins for the desktop's tools (every one records what it
//              was handed, one line a call, in `record`), and links to the
//              few system programs the stand-ins run by name
//   share/     the desktop's data folder (XDG_DATA_DIRS): the entries of the
//              applications the stand-in xdg-mime names, in applications/
//   config/    its configuration folder (XDG_CONFIG_DIRS)
//
// By default the stand-ins are those of every road of the opener: xdg-mime
// (it names text.desktop for every type, an entry installed in share/ whose
// program is text-app), gtk-launch, xdg-open, gnome-terminal and text-app.
// A test of one road puts its own (put) or hides the others on purpose
// (hide; take(FileRoad::OwnStart) hides gtk-launch, so that the server
// starts a document's application itself from its entry); like_a_desktop()
// makes xdg-mime, gtk-launch and xdg-open read the folders they are given,
// as the desktop's own do.
//
//   DesktopStandIns desktop(base / "desktop", base / "record");
//   desktop.put("xdg-open", "echo \"$1\" >> '" + opened + "'\n");
//   return desktop.env();   // PATH, XDG_DATA_DIRS and XDG_CONFIG_DIRS

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::app::testing {

// The last step of open-file's road on a desktop: gtk-launch, or where
// gtk-launch is missing the server starting the application's program from
// its desktop entry.
enum class FileRoad { GtkLaunch, OwnStart };
// "GtkLaunch" or "OwnStart", for a parameterized test's name and its
// failures.
inline std::string file_road_name(const ::testing::TestParamInfo<FileRoad>& info) {
  return info.param == FileRoad::GtkLaunch ? "GtkLaunch" : "OwnStart";
}
inline void PrintTo(FileRoad road, std::ostream* out) {
  *out << (road == FileRoad::GtkLaunch ? "GtkLaunch" : "OwnStart");
}

// The lines of `file` (a stand-in's record), none when it is not there.
inline std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The system programs a stand-in may run by name.
inline constexpr std::string_view kStandInHelpers[] = {"cat",    "cut", "grep",  "head",  "ln",
                                                       "mktemp", "mv",  "sleep", "touch", "tr"};

class DesktopStandIns {
 public:
  DesktopStandIns(std::filesystem::path folder, std::filesystem::path record)
      : folder_(std::move(folder)), record_(std::move(record)) {
    for (const auto* sub : {"bin", "share/applications", "config"})
      std::filesystem::create_directories(folder_ / sub);
    for (const auto helper : kStandInHelpers) link_system_program(helper);
    put("xdg-mime", "echo text.desktop\n");
    application("text.desktop");
    for (const std::string name : {"gtk-launch", "xdg-open", "gnome-terminal", "text-app"}) records(name);
  }

  // The stand-in `name`: a shell script running `body`, 0700.
  void put(const std::string& name, const std::string& body,
           std::filesystem::perms mode = std::filesystem::perms::owner_all) const {
    const auto path = bin() / name;
    std::filesystem::remove(path);
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, mode);
  }
  // The stand-in `name` that appends "<name> <args...>" to the record.
  void records(const std::string& name) const {
    put(name, "echo " + name + " \"$@\" >> '" + record_.string() + "'\n");
  }
  // No stand-in `name`: the road that needs it finds none.
  void hide(const std::string& name) const { std::filesystem::remove(bin() / name); }
  // The desktop of `road`: without gtk-launch for the server's own start.
  void take(FileRoad road) const {
    if (road == FileRoad::OwnStart) hide("gtk-launch");
  }
  // The stand-in that `road` starts a document's application with, and the
  // argument of it that is the file ("$2" of gtk-launch <id> <file>, "$1"
  // of text-app <file>, the program of text.desktop that the server starts
  // itself).
  static std::string launcher(FileRoad road) {
    return road == FileRoad::GtkLaunch ? "gtk-launch" : "text-app";
  }
  static std::string file_argument(FileRoad road) {
    return road == FileRoad::GtkLaunch ? "\"$2\"" : "\"$1\"";
  }
  // A link to the system's program `name` (from /usr/bin or /bin).
  void link_system_program(std::string_view name) const {
    for (const auto* system : {"/usr/bin", "/bin"}) {
      const auto program = std::filesystem::path(system) / name;
      struct stat st {};
      if (::stat(program.c_str(), &st) != 0) continue;
      std::filesystem::create_symlink(program, bin() / name);
      return;
    }
    throw std::runtime_error("no system program " + std::string(name));
  }
  // An installed desktop entry `id` whose program is `program` (the
  // stand-in gtk-launch only records; the server's own start runs it).
  void application(const std::string& id, const std::string& program = "text-app") const {
    std::ofstream(folder_ / "share" / "applications" / id)
        << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=" << program << " %f\n";
  }

  // xdg-mime, gtk-launch and xdg-open that read the desktop's folders as
  // they are given them: xdg-mime names the first default of the type in
  // the mimeapps.list of the configuration folders (the user's first), then
  // of the data folders' applications folders; gtk-launch finds the entry
  // in the applications folders (the user's first), records "gtk-launch
  // <id> <file> <entry>" and runs the program its Exec line names by its
  // bare name (found on its PATH) with the file; it exits 2 when it finds
  // no entry or no such program, as the desktop's own does. xdg-open takes the file's
  // type from its name's extension (.txt, .md, .pdf, .png, anything else
  // application/octet-stream), asks xdg-mime (by its bare name, from its
  // PATH) for its default, and starts that entry as gtk-launch does,
  // recording "xdg-open <file> <entry>"; it exits 3 when it finds no
  // application. Each runs grep, cut and head by name, from its PATH.
  void like_a_desktop() const {
    put("xdg-mime", R"sh(type=$3
shift 3
IFS=:
for d in $XDG_CONFIG_HOME $XDG_CONFIG_DIRS; do set -- "$@" "$d/mimeapps.list"; done
for d in $XDG_DATA_HOME $XDG_DATA_DIRS; do set -- "$@" "$d/applications/mimeapps.list"; done
for f in "$@"; do
  [ -f "$f" ] || continue
  app=$(grep "^$type=" "$f" | head -n 1 | cut -d= -f2 | cut -d';' -f1)
  [ -n "$app" ] && { echo "$app"; exit 0; }
done
exit 0
)sh");
    put("gtk-launch", R"sh(IFS=:
for d in $XDG_DATA_HOME $XDG_DATA_DIRS; do
  e="$d/applications/$1"
  [ -f "$e" ] || continue
  program=$(grep '^Exec=' "$e" | head -n 1 | cut -d= -f2 | cut -d' ' -f1)
  command -v "$program" > /dev/null || { echo "gtk-launch: no such application $1" >&2; exit 2; }
  echo gtk-launch "$1" "$2" "$e" >> ')sh" +
                          record_.string() + R"sh('
  exec "$program" "$2"
done
exit 2
)sh");
    put("xdg-open", R"sh(case "$1" in
  *.txt) type=text/plain ;;
  *.md) type=text/markdown ;;
  *.pdf) type=application/pdf ;;
  *.png) type=image/png ;;
  *) type=application/octet-stream ;;
esac
id=$(xdg-mime query default "$type")
[ -n "$id" ] || exit 3
IFS=:
for d in $XDG_DATA_HOME $XDG_DATA_DIRS; do
  e="$d/applications/$id"
  [ -f "$e" ] || continue
  program=$(grep '^Exec=' "$e" | head -n 1 | cut -d= -f2 | cut -d' ' -f1)
  echo xdg-open "$1" "$e" >> ')sh" +
                        record_.string() + R"sh('
  exec "$program" "$1"
done
exit 3
)sh");
  }
  // The default application of `type` in the desktop's mimeapps.list.
  void set_default(const std::string& type, const std::string& id) const {
    std::ofstream list(folder_ / "share" / "applications" / "mimeapps.list", std::ios::app);
    if (list.tellp() == 0) list << "[Default Applications]\n";
    list << type << "=" << id << ";\n";
  }

  // The server's environment for this desktop (the user's own data and
  // configuration folders those of its home folder).
  std::vector<std::string> env() const {
    return {"PATH=" + bin().string(), "XDG_DATA_DIRS=" + (folder_ / "share").string(),
            "XDG_CONFIG_DIRS=" + (folder_ / "config").string(), "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
  }
  std::filesystem::path bin() const { return folder_ / "bin"; }
  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& record() const { return record_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path record_;
};

}  // namespace mirbex::app::testing
