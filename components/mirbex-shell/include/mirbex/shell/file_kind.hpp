#pragma once
// How open-file judges a file from the file it opened: what it is (a
// program or launcher, a script, a document) and its media type.

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace mirbex::shell {

// What open-file does with a file, judged by its run bits, its name (every
// extension, in any case, of the name without trailing dots and spaces) and
// its first bytes:
//   Program   refused: a file with a run bit, a program by its first bytes
//             (ELF, a Windows program, a Java class, an ar or RPM package, a
//             zip archive that is no document, a desktop entry or flatpak
//             reference), or a type of kLauncherTypes anywhere in its name;
//   Script    a script or source (a type of kScriptTypes, or "#!" after
//             leading white space) without run bits: opened as the text it
//             is, through the desktop's handler for text, never run;
//   Document  anything else: handed to the desktop's opener.
//
// A desktop entry is also told by its first line that is neither blank nor
// a "#" comment, however many comments come first (a file of comments alone
// longer than 64 MiB is judged a launcher); a name that starts with a dot
// is judged by what follows it too (".desktop" is a launcher's name).
enum class FileKind { Document, Script, Program };
// The open regular file `fd` whose metadata is `st`, named `name`.
FileKind classify_opened(int fd, const struct stat& st, std::string_view name);

// The media type of the open file `fd` named `name`: the type of its last
// extension (common::media_type_for_extension, any case); for a name
// without a known one, "text/plain" when its first bytes are text (UTF-8
// without NUL bytes) and "application/octet-stream" when they are not.
std::string media_type_of(int fd, std::string_view name);
// Whether the open file's first bytes are text, as media_type_of reads them.
bool looks_like_text(int fd);

// The types the desktop runs or installs (launchers, packages, archives of
// programs, add-ons, shortcuts). A package whose form is a compound
// extension is refused by its first part ("pkg" of "x.pkg.tar.zst").
inline constexpr std::string_view kLauncherTypes[] = {
    "pkg",  "mpkg", "desktop", "kdesktop", "jar",     "jnlp",       "deb",         "udeb",       "rpm",
    "apk",  "xapk", "aab",     "appimage", "flatpak", "flatpakref", "flatpakrepo", "snap",       "run",
    "bin",  "exe",  "msi",     "msp",      "msix",    "msixbundle", "appx",        "appxbundle", "com",
    "scr",  "pif",  "cpl",     "lnk",      "url",     "appref-ms",  "application", "xbap",       "pyz",
    "pyzw", "pyc",  "pyo",     "xpi",      "vsix",    "crx",        "oxt",         "gadget"};
// Scripts and sources an interpreter runs directly: opened as text when
// they have no run bits.
inline constexpr std::string_view kScriptTypes[] = {
    "sh",  "bash", "zsh", "csh", "tcsh", "ksh",     "fish", "dash", "py",  "pyw",  "pl",  "pm",
    "rb",  "php",  "lua", "tcl", "js",   "mjs",     "cjs",  "ts",   "ps1", "psm1", "bat", "cmd",
    "vbs", "vbe",  "jse", "wsf", "wsh",  "command", "awk",  "r",    "jl",  "swift"};
// The zip-based document types, opened as documents although a zip archive
// of another type is refused (a Java, Android or Python archive without its
// extension).
inline constexpr std::string_view kZipDocumentTypes[] = {"zip",  "docx", "xlsx", "pptx", "docm", "xlsm",
                                                         "pptm", "odt",  "ods",  "odp",  "odg",  "odf",
                                                         "epub", "3mf",  "kmz",  "cbz"};

}  // namespace mirbex::shell
