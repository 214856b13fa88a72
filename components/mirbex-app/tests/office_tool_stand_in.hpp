#pragma once
// A fake office tool of the tests' own, put on a server's PATH: a shell
// script named `quarnix` that answers "--version" and "watch --help",
// converts slides ("ppt2json") and, in watch mode, acts on the document's
// name: "never*" runs without listening, "exit*" ends at once, "stubborn*"
// ignores SIGTERM and leaves a child serving the page, anything else serves
// the page itself. Every watch run appends its arguments (one a line, then
// "--") to argv.log and its process ids to pids.log in its log folder. A
// slide deck named "held*" is converted to what the file it was given
// holds, once the test releases it: the tool makes "held.entered" in its
// log folder, then waits for "held.release" there.
//
//   install_fake_office_tool(bin, logs, site);  // bin/quarnix, site/*
//   ... PATH=<bin> for the server ...

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace mirbex::app::testing::office {

namespace fs = std::filesystem;

inline void put_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The preview pages of the fake tool: files of its folder; /echo answers the
// request's headers as JSON with headers the proxy must drop; /redirect/<to>
// answers 302 to <to> (percent-decoded).
inline constexpr const char* kPageServer = R"py(
import http.server, json, os, sys, urllib.parse
port, site = int(sys.argv[1]), sys.argv[2]
class Page(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def reply(self, code, body, headers):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path == '/echo':
            seen = {k.lower(): v for k, v in self.headers.items()}
            self.reply(200, json.dumps(seen).encode(), [('Content-Type', 'application/json'), ('Set-Cookie', 'a=1'),
                       ('Access-Control-Allow-Origin', '*'), ('X-Frame-Options', 'DENY')])
        elif self.path.startswith('/redirect/'):
            self.reply(302, b'moved', [('Location', urllib.parse.unquote(self.path[len('/redirect/'):]))])
        else:
            name = os.path.join(site, self.path.lstrip('/').split('?')[0] or 'index.html')
            if not os.path.isfile(name):
                self.reply(404, b'', [])
                return
            kind = 'text/html' if name.endswith('.html') else 'application/octet-stream'
            self.reply(200, open(name, 'rb').read(), [('Content-Type', kind)])
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(('127.0.0.1', port), Page).serve_forever()
)py";

// The fake office tool (see the top of this file).
inline std::string fake_quarnix(const fs::path& log_dir, const fs::path& site) {
  return "#!/bin/sh\n"
         "log=" +
         log_dir.string() +
         "\n"
         "case \"$1\" in\n"
         "  --version) echo 'quarnix 1.0.148'; exit 0 ;;\n"
         "  ppt2json) case \"$2\" in *bad*) echo 'not json' ;; *fail*) echo broken >&2; exit 3 ;;"
         " *held*) : > \"$log/held.entered\"; while [ ! -e \"$log/held.release\" ]; do /bin/sleep 0.01; done;"
         " /bin/cat \"$2\" ;;"
         " *) echo '{\"slides\":[{\"title\":\"One\"}]}' ;; esac; exit 0 ;;\n"
         "  watch) [ \"$2\" = --help ] && exit 0 ;;\n"
         "  *) exit 2 ;;\n"
         "esac\n"
         "for a in \"$@\"; do echo \"$a\" >> \"$log/argv.log\"; done; echo -- >> \"$log/argv.log\"\n"
         "serve() { exec /usr/bin/python3 " +
         (site / "serve.py").string() + " \"$4\" " + site.string() +
         " >/dev/null 2>&1; }\n"
         "case \"${2##*/}\" in\n"
         "  never*) echo $$ >> \"$log/pids.log\"; exec /usr/bin/python3 -c 'import time; time.sleep(600)' "
         ";;\n"
         "  exit*) exit 0 ;;\n"
         "  stubborn*) trap '' TERM; serve \"$@\" & echo $$ $! >> \"$log/pids.log\"; wait; wait ;;\n"
         "  *) echo $$ >> \"$log/pids.log\"; serve \"$@\" ;;\n"
         "esac\n";
}

// The tool as `bin`/quarnix, logging into `logs`, its preview pages (an
// index page and a raw asset, img.bin) and their server in `site`.
inline void install_fake_office_tool(const fs::path& bin, const fs::path& logs, const fs::path& site) {
  for (const auto& d : {bin, logs, site}) fs::create_directories(d);
  put_file(site / "index.html",
           "<!doctype html><html><head><title>deck</title></head><body>slide</body></html>");
  put_file(site / "img.bin", "raw-bytes");
  put_file(site / "serve.py", kPageServer);
  put_file(bin / "quarnix", fake_quarnix(logs, site));
  fs::permissions(bin / "quarnix", fs::perms::owner_all);
}

}  // namespace mirbex::app::testing::office
