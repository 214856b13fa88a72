#!/usr/bin/env python3
"""Writes docs/api/routes.md: every route the server registers, with the
fields of the JSON body (or query) its handler takes, read from the code.

A route is a registration `.get("/path", handler)` (`.post`, `.put`,
`.patch`, `.del`; also `->get(...)` and `.route(http::Method::Get, ...)`) in
a component's src/. Its handler is the function of that name in the same
component whose parameters hold a RouteContext or a Request (the file of the
registration first). The body is the parameter whose type is a record
(MIRBEX_RECORD, or a type with a codec of its own that writes it as another
type); a handler that takes the Request itself reads its body by hand, and
its record is the one it reads the bytes into (`body<T>`, `extract_json<T>`,
`read_input_text<T>`). Each field is given with its key (`?` marking one
that may be left out: a modifier that gives a default, or a std::optional
member without one), its type (from the member's C++ type; a record inside
is given in its own table below) and its bounds (`.max_bytes`,
`.max_items`, else the readers' defaults). A query read through
read_query<T> shows T's fields as the query.

A route that takes a body the code shows no record for (a multipart form,
an archive, a reader of its own) has its body given by hand on its area's
page: a table row whose first cell is the method and route in backticks
(`| `POST /api/fs/upload` | ... |`). The page links to it; --check refuses
a route that takes a body and has neither, and such a row for a route the
server does not have.

  scripts/route_bodies.py           write the page
  scripts/route_bodies.py --check   exit 1 when the page is not what the code gives,
                                    or a route's body is given nowhere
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
    text = re.sub(r"\\\n", " ", text)  # macro continuation lines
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


def expand_macros(t):
    """`t` with a file's own macros of record fields put in: `#define M(T)
    MIRBEX_RECORD(T, ...)` (its uses declare records of that shape) and
    `#define FIELDS MIRBEX_FIELD(a), ...` (a list of fields records share)."""
    for d in re.finditer(r"#define\s+(\w+)\(T\)\s+(MIRBEX_RECORD\(\s*T\s*,[^\n]*)", t):
        t = re.sub(r"\b" + d.group(1) + r"\((\w+)\)\s*;",
                   lambda u: re.sub(r"\(\s*T\s*,", "(" + u.group(1) + ",", d.group(2), count=1) + ";", t)
        t = t.replace(d.group(0), "")
    for d in re.finditer(r"#define\s+(\w+)[ \t]+((?:MIRBEX_FIELD|field)\([^\n]*)", t):
        t = t.replace(d.group(0), "")
        t = re.sub(r"\b" + d.group(1) + r"\b", lambda _: d.group(2).strip(), t)
    return t


def records_of(sources, text):
    """Record name -> [(its file, [(key, member, optional or None when the member
    decides, modifiers)])], a definition per file that gives one."""
    records = {}
    for path in sources:
        t = expand_macros(text[path])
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
                fields.append((key, member, optional, mods))
            if fields is not None:
                records.setdefault(args[0], []).append((path, fields))
    return records


def braced(files, text, opening):
    """(file, name, the text between the braces) of each `opening` (a pattern
    whose group 1 is a name, ending at an opening brace) in `files`."""
    for path in files:
        t = text[path]
        for m in re.finditer(opening, t):
            yield path, m.group(1), t[m.end(): closing(t, m.end() - 1, "{", "}")]


def struct_members(files, text):
    """Struct name -> [(its file, {member: its C++ type})]."""
    members = {}
    for path, name, body in braced(files, text, r"\bstruct\s+(\w+)\s*(?:final\s*)?\{"):
        found = {}
        for d in re.finditer(r"^\s*([\w:<>, *&]+?)\s+(\w+)\s*(?:=[^;]*|\{[^;]*\})?;", body, re.M):
            found[d.group(2)] = d.group(1).strip()
        members.setdefault(name, []).append((path, found))
    return members


def own_codecs(files, text):
    """Type -> the type its own codec reads it as: the shape its `sample`
    gives (`detail::sample_of<U>(s)`), the one the bounds of outside input
    are checked on."""
    codecs = {}
    for _, name, body in braced(files, text, r"struct\s+(?:[\w:]+::)?FieldCodec<(?:[\w:]+::)?(\w+)>\s*\{"):
        sample = re.search(r"sample_of<(.+?)>\(\s*s\s*\)", body)
        if sample:
            codecs.setdefault(name, sample.group(1))
    return codecs


def unions_of(sources, text):
    """Tagged union name -> (its tag key, [its tag values in the variant's order])."""
    unions = {}
    for path in sources:
        for m in re.finditer(r'\bMIRBEX_TAGGED_UNION\(\s*(\w+)\s*,\s*"([^"]+)"\s*,([^;]*)\);', text[path]):
            unions.setdefault(m.group(1), (m.group(2), re.findall(r'\{\s*"([^"]+)"', m.group(3))))
    return unions


def enums_of(files, text):
    """Enumeration name -> its JSON strings (aliases left out)."""
    enums = {}
    for _, name, body in braced(files, text, r"struct\s+EnumInfo<(?:[\w:]+::)?(\w+)>\s*\{"):
        names = re.findall(r'\{\s*"([^"]*)"\s*,\s*[\w:]+\s*(,\s*true\s*)?\}', body)
        enums.setdefault(name, [n for n, alias in names if not alias])
    return enums


def constants_of(files, text):
    """Constant name -> its defining expression."""
    constants = {}
    for path in files:
        for m in re.finditer(r"constexpr\s+[\w:]+\s+(k\w+)\s*=\s*([^;]+);", text[path]):
            constants.setdefault(m.group(1), m.group(2))
    return constants


def value_of(expr, constants, depth=0):
    """The number a bound's expression gives, or None."""
    if depth > 8:
        return None
    expr = re.sub(r"(?:std::)?(?:size_t|uintmax_t|uint64_t|int64_t)\{([^{}]*)\}", r"(\1)", expr)
    expr = re.sub(r"(?<=\d)'(?=\d)", "", expr)
    expr = re.sub(r"(?<=\d)(?:ULL|UL|LL|U|L|u|ul|ull)\b", "", expr)

    def constant(m):
        name = m.group(0).split("::")[-1]
        if name not in constants:
            raise KeyError(name)
        inner = value_of(constants[name], constants, depth + 1)
        if inner is None:
            raise KeyError(name)
        return str(inner)
    try:
        expr = re.sub(r"(?:\w+::)*k\w+", constant, expr)
    except KeyError:
        return None
    if not re.fullmatch(r"[\d\s+\-*/()<>]+", expr):
        return None
    try:
        return int(eval(expr, {"__builtins__": {}}))  # digits and operators only
    except Exception:
        return None


def component_of(path):
    return path.split("/")[1] if path.count("/") > 1 else ""


def nearest(defs, component):
    """Of the definitions of one name in several components, the one of
    `component`, else the shared types', else the first."""
    for wanted in (component, "mirbex-api-types", "mirbex-common"):
        for path, value in defs:
            if component_of(path) == wanted:
                return path, value
    return defs[0]


class Shapes:
    """The types of the tree, as the page tells them."""

    def __init__(self, sources, headers, text):
        files = headers + sources
        self.records = records_of(sources, text)
        self.members = struct_members(files, text)
        self.codecs = own_codecs(files, text)
        self.enums = enums_of(files, text)
        self.unions = unions_of(sources, text)
        self.constants = constants_of(files, text)
        self.aliases = {}
        for path in files:
            for m in re.finditer(r"\busing\s+(\w+)\s*=\s*(?:typename\s+)?([\w:]+)\s*(<[^;]*>)?\s*;", text[path]):
                self.aliases.setdefault(m.group(1), (m.group(2).split("::")[-1], m.group(3) or ""))
        record_hpp = text.get("components/mirbex-common/include/mirbex/common/record.hpp", "")
        self.default_text = value_of(re.search(r"kDefaultTextBytes\s*=\s*([^;]+);", record_hpp).group(1), {}) \
            if "kDefaultTextBytes" in record_hpp else None
        self.default_items = value_of(re.search(r"kDefaultItems\s*=\s*([^;]+);", record_hpp).group(1), {}) \
            if "kDefaultItems" in record_hpp else None
        self.near = ""  # the component whose definitions come first
        self.inline = False  # records inside written out in place (else linked)
        self.expanding = []  # the records being written out, outermost first
        self.used = {}  # records inside bodies, each given once: name -> the component it was met from

    def resolve(self, name):
        """A record's name behind an alias (`using A = B;`)."""
        seen = set()
        while name not in self.records and name in self.aliases and name not in seen:
            seen.add(name)
            target, args = self.aliases[name]
            if args:
                break
            name = target
        return name

    def is_body(self, name):
        name = self.resolve(name)
        return name in self.records or name in self.codecs

    def type_text(self, cpp):
        """A C++ member type as the JSON it reads."""
        cpp = re.sub(r"\b(?:const|std::|mirbex::|common::|api_types::|\w+::)", "", cpp).strip(" &*")
        m = re.fullmatch(r"(\w+)\s*(?:<(.*)>)?", cpp)
        if not m:
            return f"`{cpp}`"
        outer, inner = m.group(1), m.group(2)
        if inner is not None:
            args = split_top(inner)
            if outer in ("optional", "TriState"):
                return self.type_text(args[0]) + (" or null" if outer == "TriState" else "")
            if outer in ("vector", "set", "deque", "array"):
                return "list of " + self.type_text(args[0])
            if outer in ("map", "unordered_map"):
                return "object of " + self.type_text(args[-1])
            if outer in ("variant",):
                return " or ".join(self.type_text(a) for a in args)
            if outer in self.aliases or outer in self.records:
                return self.type_text(outer)
            return f"`{cpp}`"
        if outer in ("string", "string_view"):
            return "string"
        if outer == "bool":
            return "bool"
        if re.fullmatch(r"u?int(?:8|16|32|64)?_t|int|long|unsigned|size_t|short", outer):
            return "integer"
        if outer in ("double", "float"):
            return "number"
        if outer == "Json":
            return "any JSON"
        if outer == "UtcTime":
            return "time (RFC 3339)"
        if outer in self.enums:
            return "one of " + ", ".join(f'"{n}"' for n in self.enums[outer])
        if outer in self.unions:
            self.used.setdefault(outer, self.near)
            return self.inside(outer)
        name = self.resolve(outer)
        if name in self.records:
            self.used.setdefault(name, self.near)
            return self.inside(name)
        if name in self.codecs:
            return self.type_text(self.codecs[name])
        if outer in self.aliases:
            target, args = self.aliases[outer]
            return self.type_text(target + args)
        return f"`{outer}`"

    def inside(self, name):
        """A record or tagged union inside a body: its link, or, written out in
        place, its fields in braces (a link where it holds itself)."""
        if not self.inline or name in self.expanding:
            return f"[`{name}`](#{name.lower()})"
        self.expanding.append(name)
        try:
            return "{" + self.fields(name) + "}"
        finally:
            self.expanding.pop()

    def bounds_text(self, mods):
        out = []
        b = re.search(r"\.max_bytes\(([^()]*(?:\([^()]*\))?[^()]*)\)", mods)
        i = re.search(r"\.max_items\(([^()]*(?:\([^()]*\))?[^()]*)\)", mods)
        if b:
            n = value_of(b.group(1), self.constants)
            out.append(f"≤ {n} bytes" if n is not None else f"≤ `{b.group(1)}` bytes")
        if i:
            n = value_of(i.group(1), self.constants)
            out.append(f"≤ {n} entries" if n is not None else f"≤ `{i.group(1)}` entries")
        if ".allow_nul()" in mods:
            out.append("NUL allowed")
        out += [f'also read as `"{a}"`' for a in re.findall(r'\.alias\("([^"]+)"\)', mods)]
        return out

    def fields(self, name):
        """The cell of a record's fields: `"key"?`: type, bounds; or None."""
        if name in self.unions and name in self.aliases:
            tag, values = self.unions[name]
            variant = split_top(self.aliases[name][1][1:-1])
            return "by `\"" + tag + "\"`: " + "; ".join(
                f'`"{v}"`: ' + self.type_text(a) for v, a in zip(values, variant))
        name = self.resolve(name)
        if name not in self.records:
            if name in self.codecs:
                return self.type_text(self.codecs[name])
            return None
        path, record = nearest(self.records[name], self.near)
        struct = name if name in self.members else self.aliases.get(name, ("", ""))[0]
        known = nearest(self.members[struct], component_of(path))[1] if struct in self.members else {}
        out = []
        for key, member, optional, mods in record:
            cpp = known.get(member, "")
            if optional is None:
                optional = "optional<" in cpp or "TriState" in cpp
            kind = self.type_text(cpp) if cpp else "?"
            bounds = self.bounds_text(mods)
            told = f'`"{key}"{"?" if optional else ""}`: {kind}'
            if bounds:
                told += " (" + ", ".join(bounds) + ")"
            out.append(told)
        return "; ".join(out) if out else "`{}`"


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


def handler_shape(reg_path, name, template, sources, text, shapes):
    """(body, query) of the handler `name` (`template`: the template arguments
    the registration gives it): body 'record:T', 'raw', 'json', 'none' or '?';
    query the record read_query reads, or None."""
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
                if shapes.is_body(kind):
                    record = kind
                else:
                    given = [a for a in template if shapes.is_body(a)]
                    if given:
                        record = given[-1]
                    else:
                        other = True
            query = re.search(r"read_query<\s*(?:[\w:]+::)?(\w+)\s*>", body)
            query = query.group(1) if query else None
            if record:
                return "record:" + record, query
            if raw or "request().body" in body or "request.body" in body:
                # A handler that reads the bytes itself into a record.
                read = re.search(r"\b(?:body|extract_json|read_input_text|read_input_json)<\s*(?:[\w:]+::)?(\w+)\s*>\s*\(",
                                 body)
                if read and shapes.is_body(read.group(1)):
                    return "record:" + read.group(1), query
                return "raw", query
            return ("json" if other else "none"), query
    return "?", None


def area_of(route):
    return next((a for a in AREAS if route == a[0] or route.startswith(a[0] + "/")
                 or route.startswith(a[0] + "-")), None)


def slug(heading):
    """A heading's anchor, as the Markdown renderers (and tidy.sh) make it."""
    return re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")


def given_by_hand(page_path):
    """(method, route) -> the anchor of the section whose table gives its body by hand."""
    given = {}
    path = os.path.join(ROOT, "docs/api", page_path)
    if not os.path.exists(path):
        return given
    section = ""
    for line in open(path, encoding="utf-8"):
        h = re.match(r"#+\s+(.*?)\s*$", line)
        if h:
            section = slug(h.group(1))
        m = re.match(r"\|\s*`(GET|POST|PUT|PATCH|DELETE) (/[^`]*)`\s*\|", line)
        if m:
            given.setdefault((m.group(1), m.group(2)), section)
    return given


def page():
    sources, headers, text = read_tree()
    shapes = Shapes(sources, headers, text)
    rows, missing = {}, []
    hand = {}
    for path, verb, route, handler, template in registrations(sources, text):
        if (route, verb) in rows:
            continue
        shapes.near = component_of(path)
        body, query = handler_shape(path, handler, template, sources, text, shapes)
        kind, _, name = body.partition(":")
        area = area_of(route)
        page_path = area[2].partition("#")[0] if area else ""
        if page_path not in hand:
            hand[page_path] = given_by_hand(page_path) if page_path else {}
        told = None
        if verb == "GET":
            told = "—"
        elif kind == "record":
            told = shapes.fields(name)
        elif kind == "none":
            told = "none"
        if told is None:
            section = hand[page_path].get((verb, route))
            if section is not None:
                link = page_path + (f"#{section}" if section else "")
                told = f"given by hand: [{area[1]}]({link})"
            else:
                told = "given nowhere"
                missing.append(f"{verb} {route} ({path}): its body is read by hand; give it on "
                               f"docs/api/{page_path or '<its page>'} as a table row `| `{verb} {route}` | ... |`")
        if query:
            fields = shapes.fields(query)
            q = "query " + (fields if fields else f"`{query}`")
            told = q if told == "—" else q + "; body " + told
        rows[(route, verb)] = told
    # A body given by hand for a route the server no longer has.
    for page_path in sorted({a[2].partition("#")[0] for a in AREAS}):
        for verb, route in sorted(given_by_hand(page_path)):
            if (route, verb) not in rows:
                missing.append(f"docs/api/{page_path}: `{verb} {route}` has its body given by hand, "
                               "and no route of the server is that")
    by_area = {}
    for (route, verb), told in sorted(rows.items()):
        area = area_of(route)
        title, link = (area[1], area[2]) if area else ("Other", "")
        by_area.setdefault((title, link), []).append((verb, route, told))
    bytes_, items = shapes.default_text, shapes.default_items
    lines = [
        "# Every route and its body",
        "",
        "[The documentation](../README.md)",
        "",
        "Written from the code by `scripts/route_bodies.py` (`scripts/tidy.sh --rules`",
        "refuses a page that is no longer what the code gives, and a route that",
        "takes a body given neither here nor on its area's page). The body is the",
        "JSON object a route reads: each top-level field with `?` marking one that",
        "may be left out, its type, and its bounds where the field sets its own;",
        f"every other string (object keys too) is at most {bytes_} bytes without a NUL",
        f"character, and every list and object at most {items} entries. A value past",
        "its bound is refused whole with 400, naming the field. A record ignores",
        "keys it does not have and refuses one given twice; it also reads an array",
        "of its fields' values, in their order here.",
    ] + ([
        "A record inside a body has its own entry under",
        "[the records inside bodies](#the-records-inside-bodies).",
    ] if shapes.used else []) + [
        "\"none\": the route reads no body; \"—\": a GET, whose query parameters,",
        "where the code does not show them, its page tells; \"given by hand\": a",
        "body the route reads itself (a multipart form, an archive), given on the",
        "area's page. Path parameters, answers and errors are on the area's page.",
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
    # The records inside bodies, each once, and those inside them.
    done, nested = set(), []
    while set(shapes.used) - done:
        for name in sorted(set(shapes.used) - done):
            done.add(name)
            shapes.near = shapes.used[name]
            shapes.inline, shapes.expanding = True, [name]
            nested.append((name, shapes.fields(name)))
            shapes.inline = False
    if nested:
        lines += ["## The records inside bodies", ""]
        for name, fields in sorted(nested):
            lines += [f"### `{name}`", "", fields, ""]
    return "\n".join(lines).rstrip() + "\n", missing


def main():
    text, missing = page()
    target = os.path.join(ROOT, PAGE)
    if "--check" in sys.argv[1:]:
        current = open(target, encoding="utf-8").read() if os.path.exists(target) else ""
        status = 0
        for line in missing:
            print(line)
            status = 1
        if current != text:
            print(f"{PAGE}: not what the routes' code gives: run scripts/route_bodies.py")
            status = 1
        return status
    with open(target, "w", encoding="utf-8") as f:
        f.write(text)
    for line in missing:
        print(line, file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
