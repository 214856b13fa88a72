#!/usr/bin/env python3
"""Writes docs/api/routes.md: every route the server registers, with the
fields of the JSON body (or query) its handler takes, read from the code.

A route is a registration `.get("/path", handler)` (`.post`, `.put`,
`.patch`, `.del`; also `->get(...)` and `.route(http::Method::Get, ...)`) in
a component's src/. Its handler is the function of that name in the same
component whose parameters hold a RouteContext or a Request (the file of the
registration first). The body is the parameter whose type is a record
(MIRBEX_RECORD); its fields are the record's keys, `?` marking those that
may be left out (a modifier that gives a default, or a std::optional member
without one). A handler that takes no record but reads the query through
read_query<T> shows T's fields as the query; one that takes the Request
itself reads its body by hand (its page tells the shape); one whose
signature is not read here is marked so.

  scripts/route_bodies.py           write the page
  scripts/route_bodies.py --check   exit 1 when the page is not what the code gives
"""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
PAGE = "docs/api/routes.md"

# The area of a route by its first path segments, and the page that tells it.
AREAS = [
    ("/health", "HTTP and the WebSocket", "errors-and-websocket.md"),
    ("/ws", "HTTP and the WebSocket", "errors-and-websocket.md"),
    ("/login", "Logins", "auth.md"),
    ("/logout", "Logins", "auth.md"),
    ("/qr-login", "Logins", "auth.md"),
    ("/api/auth", "Logins", "auth.md"),
    ("/api/webui", "Logins", "auth.md"),
    ("/api/ws-token", "Logins", "auth.md"),
    ("/api/assistants", "Assistants", "assistants.md"),
    ("/api/assistant-packages", "Assistants", "assistants.md"),
    ("/api/market", "Assistants", "assistants.md"),
    ("/api/settings", "Settings and providers", "settings-and-providers.md"),
    ("/api/providers", "Settings and providers", "settings-and-providers.md"),
    ("/api/bedrock", "Settings and providers", "settings-and-providers.md"),
    ("/api/system", "Settings and providers", "settings-and-providers.md"),
    ("/api/assets", "Settings and providers", "settings-and-providers.md"),
    ("/api/mcp", "MCP servers", "mcp.md"),
    ("/api/agents", "Agents", "agents.md"),
    ("/api/remote-agents", "Agents", "agents.md"),
    ("/api/token-usage", "Agents", "agents.md"),
    ("/api/extensions", "Extensions and skills", "extensions-and-skills.md"),
    ("/api/hub", "Extensions and skills", "extensions-and-skills.md"),
    ("/api/skills", "Extensions and skills", "extensions-and-skills.md"),
    ("/api/conversations", "Conversations", "conversations.md"),
    ("/api/messages", "Conversations", "conversations.md"),
    ("/api/fs", "Files", "files.md#the-routes-and-their-bodies"),
    ("/api/word-preview", "Office documents", "office.md"),
    ("/api/excel-preview", "Office documents", "office.md"),
    ("/api/ppt-preview", "Office documents", "office.md"),
    ("/api/ppt-proxy", "Office documents", "office.md"),
    ("/api/office-watch-proxy", "Office documents", "office.md"),
    ("/api/preview-history", "Office documents", "office.md"),
    ("/api/vell-office", "Office documents", "office.md"),
    ("/api/document", "Office documents", "office.md"),
    ("/api/cron", "Scheduled jobs", "cron.md"),
    ("/api/teams", "Teams", "teams.md"),
    ("/tool", "Teams", "teams.md"),
    ("/api/channel", "Chat platforms", "chat-platforms/README.md"),
    ("/api/shell", "The opener and speech", "opener-and-speech.md"),
    ("/api/stt", "The opener and speech", "opener-and-speech.md"),
    ("/api/tunnel", "Remote control", "remote-control.md"),
]


def strip_comments(text):
    return re.sub(r"//[^\n]*", "", text)


def closing(text, at, open_="(", close=")"):
    """The index of the bracket that closes the one at `at`."""
    depth = 0
    for i in range(at, len(text)):
        if text[i] == open_:
            depth += 1
        elif text[i] == close:
            depth -= 1
            if depth == 0:
                return i
    return len(text)


def split_top(text):
    """`text` split at its commas outside brackets."""
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def read_tree():
    sources, headers = [], []
    for base, _, names in os.walk(os.path.join(ROOT, "components")):
        rel = os.path.relpath(base, ROOT)
        if "/tests" in rel or "/testing" in rel or "/test_helpers" in rel:
            continue
        for name in names:
            path = os.path.join(rel, name)
            if name.endswith(".cpp") and "/src" in rel:
                sources.append(path)
            elif name.endswith(".hpp"):
                headers.append(path)
    text = {}
    for path in sources + headers:
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            text[path] = strip_comments(f.read())
    return sorted(sources), sorted(headers), text


def records_of(sources, text):
    """Record name -> [(key, member, optional or None when the member decides)]."""
    records = {}
    for path in sources:
        t = text[path]
        # A file's own macro of one record shape, `#define M(T) MIRBEX_RECORD(T, ...)`:
        # its uses declare records of that shape.
        for d in re.finditer(r"#define\s+(\w+)\(T\)\s+(MIRBEX_RECORD\(T,[^\n]*)", t):
            t = re.sub(r"\b" + d.group(1) + r"\((\w+)\)\s*;", lambda u: d.group(2).replace("(T,", "(" + u.group(1) + ",", 1) + ";", t)
            t = t.replace(d.group(0), "")
        for m in re.finditer(r"\bMIRBEX_RECORD\(", t):
            args = split_top(t[m.end(): closing(t, m.end() - 1)])
            fields = []
            for arg in args[1:]:
                f = re.match(r"MIRBEX_FIELD\((\w+)\)(.*)", arg, re.S)
                if f:
                    key, member, mods = f.group(1), f.group(1), f.group(2)
                else:
                    f = re.match(r'field\("([^"]+)",\s*&Self::(\w+)\)(.*)', arg, re.S)
                    if not f:
                        fields = None
                        break
                    key, member, mods = f.group(1), f.group(2), f.group(3)
                if ".flatten()" in mods:
                    fields = None
                    break
                optional = None
                if re.search(r"\.(default_none|optional|default_value)\(", mods):
                    optional = True
                if ".required()" in mods:
                    optional = False
                fields.append((key, member, optional))
            if fields is not None:
                records.setdefault(args[0], fields)
    return records


def optional_members(files, text):
    """Struct name -> {member: whether it is a std::optional or a TriState}."""
    members = {}
    for path in files:
        t = text[path]
        for m in re.finditer(r"\bstruct\s+(\w+)\s*(?:final\s*)?\{", t):
            body = t[m.end(): closing(t, m.end() - 1, "{", "}")]
            found = {}
            for d in re.finditer(r"^\s*([\w:<>, *&]+?)\s+(\w+)\s*(?:=[^;]*|\{[^;]*\})?;", body, re.M):
                kind = d.group(1)
                found[d.group(2)] = "optional<" in kind or "TriState" in kind
            members.setdefault(m.group(1), found)
    return members


def registrations(sources, text):
    pattern = re.compile(
        r'(?:[.>](get|post|put|patch|del)|\.route)\(\s*(?:http::Method::(\w+)\s*,\s*)?"(/[^"]*)"\s*,\s*([\w:]+)(<[^()]*>)?')
    for path in sources:
        for m in pattern.finditer(text[path]):
            verb = (m.group(1) or m.group(2) or "").upper()
            verb = {"DEL": "DELETE"}.get(verb, verb)
            if not verb or not (m.group(3).startswith(("/api", "/ws", "/health", "/tool")) or
                                m.group(3) in ("/login", "/logout", "/qr-login")):
                continue
            template = re.findall(r"(\w+)\s*(?=[,>])", m.group(5) or "")
            yield path, verb, m.group(3), m.group(4).split("::")[-1], template


def handler_shape(reg_path, name, template, sources, text, records, aliases):
    """'record:T', 'query:T', 'json', 'raw', 'none' or '?' for the handler `name`
    (`template`: the template arguments the registration gives it)."""
    component = reg_path.split("/")[1]
    for path in [reg_path] + [p for p in sources if p != reg_path]:
        if path.split("/")[1] != component:
            continue
        t = text[path]
        for d in re.finditer(r"[\w>]\s+(?:\w+::)*" + re.escape(name) + r"\s*\(", t):
            open_at = d.end() - 1
            close_at = closing(t, open_at)
            params_text = t[open_at + 1: close_at]
            if not t[close_at + 1: close_at + 40].lstrip().startswith(("{", "const {", "noexcept {", "->")):
                continue
            if "RouteContext" not in params_text and "Request" not in params_text:
                continue
            body_start = t.find("{", close_at)
            body = t[body_start: closing(t, body_start, "{", "}")]
            record, other, raw = None, False, False
            for param in split_top(params_text)[1:]:  # the first is the router's state
                p = re.match(r"(?:const\s+)?([\w:<>]+)\s*&?\s*(\w+)?$", re.sub(r"\s*=.*", "", param))
                if not p:
                    other = True
                    continue
                kind = re.sub(r"<.*", "", p.group(1)).split("::")[-1]
                if kind == "Request":
                    raw = True
                if kind in ("RouteContext", "Request"):
                    continue
                if kind in records or kind in aliases:
                    record = kind
                else:
                    given = [a for a in template if a in records]
                    if given:
                        record = given[-1]
                    else:
                        other = True
            if record:
                return "record:" + record
            query = re.search(r"read_query<\s*(?:[\w:]+::)?(\w+)\s*>", body)
            if query:
                return "query:" + query.group(1)
            if raw or "request().body" in body or "request.body" in body:
                return "raw"
            return "json" if other else "none"
    return "?"


def fields_text(name, records, members, aliases):
    if name not in records:
        return None
    known = members.get(name) or members.get(aliases.get(name, ""), {})
    out = []
    for key, member, optional in records[name]:
        if optional is None:
            optional = known.get(member, False)
        out.append(f'`"{key}"{"?" if optional else ""}`')
    return ", ".join(out) if out else "`{}`"


def page():
    sources, headers, text = read_tree()
    records = records_of(sources, text)
    members = optional_members(headers + sources, text)
    aliases = {}
    for path in headers + sources:
        for m in re.finditer(r"\busing\s+(\w+)\s*=\s*(\w+)<", text[path]):
            aliases.setdefault(m.group(1), m.group(2))
    rows = {}
    for path, verb, route, handler, template in registrations(sources, text):
        shape = handler_shape(path, handler, template, sources, text, records, aliases)
        kind, _, name = shape.partition(":")
        if verb == "GET" and kind != "query":
            told = "—"
        elif kind == "record":
            fields = fields_text(name, records, members, aliases)
            told = fields if fields else "a body of its own shape (its page)"
        elif kind == "query":
            fields = fields_text(name, records, members, aliases)
            told = "query " + fields if fields else "a query (its page)"
        elif kind == "json":
            told = "a body of its own shape (its page)"
        elif kind == "raw":
            told = "read by the route itself (its page)"
        elif kind == "none":
            told = "none" if verb != "GET" else "—"
        else:
            told = "not read here (its page)"
        rows.setdefault((route, verb), (told, path))
    by_area = {}
    for (route, verb), (told, path) in sorted(rows.items()):
        area = next((a for a in AREAS if route == a[0] or route.startswith(a[0] + "/")
                     or route.startswith(a[0] + "-")), None)
        title, link = (area[1], area[2]) if area else ("Other", "")
        by_area.setdefault((title, link), []).append((verb, route, told))
    lines = [
        "# Every route and its body",
        "",
        "[The documentation](../README.md)",
        "",
        "Written from the code by `scripts/route_bodies.py` (`scripts/tidy.sh --rules`",
        "refuses a page that is no longer what the code gives). The body is the JSON",
        "object a route reads: its top-level fields, `?` marking one that may be left",
        "out; nested shapes, path and query parameters, answers and errors are told",
        "on the area's page. \"none\": the route reads no body; \"—\": a GET, whose",
        "query parameters, where it has any, its page tells.",
        "",
    ]
    for (title, link), entries in sorted(by_area.items(), key=lambda a: min(e[1] for e in a[1])):
        lines += [f"## {title}", ""]
        if link:
            lines += [f"The page: [{title}]({link}).", ""]
        lines += ["| method | route | body |", "|---|---|---|"]
        for verb, route, told in entries:
            lines.append(f"| {verb} | `{route}` | {told} |")
        lines.append("")
    return "\n".join(lines).rstrip() + "\n"


def main():
    text = page()
    target = os.path.join(ROOT, PAGE)
    if "--check" in sys.argv[1:]:
        current = open(target, encoding="utf-8").read() if os.path.exists(target) else ""
        if current != text:
            print(f"{PAGE}: not what the routes' code gives: run scripts/route_bodies.py")
            return 1
        return 0
    with open(target, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
