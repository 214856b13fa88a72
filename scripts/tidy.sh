#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the top) on the C++ sources changed since a
# commit: by default since the branch left main. A changed header is checked
# through the .cpp of the same name beside it, when there is one, and through
# every changed source that includes it (HeaderFilterRegex).
#
# Before that, the same files of the server's code (src/ and include/ of the
# components; tests and test helpers, which run their own io_context and
# environment, are not held to them, but for GCC 12 rule 2, which reads them
# and the benchmarks too) are checked against the house rules, each a block
# of its own below:
#   - no spawn with asio::detached outside the async toolkit (mirbex-common):
#     a detached task's failure is lost and shutdown cannot stop it;
#     background work goes into a task group (or the toolkit's spawn);
#   - UTF-8 is cut and stepped through the common text helpers only
#     (mirbex/common/text.hpp), so the same bytes give the same text
#     everywhere: no hand-written lead or continuation byte test;
#   - two outgoing HTTP clients, both made by the container: the server's
#     (AppServices::http_client()) and the chat platforms', handed to whoever
#     calls out;
#   - the home folder comes from mirbex/common/user_dirs.hpp: no
#     "HOME" read outside mirbex-common;
#   - folders and files are made by name through the private-file calls
#     only (mirbex/common/private_files.hpp), which reach the data folder
#     by its held descriptor;
#   - libarchive is opened by the runtime's loader
#     (mirbex/runtime/archive_library.hpp) only;
#   - one outgoing WebSocket client (mirbex/http/websocket_client.hpp): no
#     Beast WebSocket stream nor hand-written opening handshake elsewhere;
#   - no dynamic cast from an interface down to its implementation (the
#     ConversationService, the ACP agent manager): what a caller needs is on
#     the interface it holds, or it is handed the implementation;
#   - "run to the end" and "within a limit" written once, in the async
#     toolkit (to_the_end.hpp, within.hpp): no second one, and a race of
#     works or a cancellation slot bound by hand only in the functions
#     listed with their reasons;
#   - a durable write settled by its writer (DurableWriter), never by a
#     destructor of its own;
#   - the application's folders included downwards only;
#   - an index of where things live names the files that define its names;
# and the documentation: README.md under 400 lines, every docs/ page reachable
# from the index, every file, header and BM_ name it names there, and the
# page of every route's body (docs/api/routes.md) what the code gives, with
# every route that takes a body given there or, by hand, on its area's page;
# One rule needs the compiler's view of types and runs on a build instead
# (--stops): whatever holds a task group, by any name or type (an alias, a
# template parameter, a base, a container, a smart pointer), declares a stop
# returning an awaitable (stop, stop_all, shutdown or close) that an owner
# awaits (a stop awaited in a lambda's body counts only where the lambda is
# run); a group held by a local is shut down by its function on every way
# out of the local's block; no task group is made or kept outside a class
# otherwise (scripts/tidy_stops.py).
#
#   scripts/tidy.sh [<commit>]      e.g. scripts/tidy.sh HEAD~3
#   scripts/tidy.sh --all           every source of the tree
#   scripts/tidy.sh --rules         the house rules only, on every source
#                                   (quick, needs no clang: the test command
#                                   runs it)
#   scripts/tidy.sh --stops [<build folder>]
#                                   the stop rule on the server's code of a
#                                   configured build (default: build), with
#                                   clang-query 16 (the test command runs it
#                                   after the build: a few minutes on two
#                                   CPUs the first time on a machine, then
#                                   seconds, only the units whose files
#                                   changed read again, in this clone or in
#                                   another one of the machine)
#
# Sources not yet added to git (and not ignored) count as changed ones: a
# new file is held to the rules before it is added.
#
# MIRBEX_TIDY_JOBS sets the number of parallel runs (default: 2).
#
# clang-tidy 16: clang 14 cannot compile libstdc++ 12's std::expected (it
# lacks conditionally trivial special members), which nearly every source uses.
# The compile commands come from a build folder of their own (build-tidy)
# configured for clang: one entry per source (no unity batches) and no GCC
# precompiled headers. Nothing is compiled there.
set -euo pipefail
cd "$(dirname "$0")/.."
tidy=clang-tidy-16

base=${1:-main}
jobs=${MIRBEX_TIDY_JOBS:-2}
dir=${MIRBEX_TIDY_DIR:-build-tidy}

# Whatever starts tasks stops them, and its owner awaits that stop: judged
# on the types of a build's translation units (scripts/tidy_stops.py says
# what counts). The classes below are passed, each for the reason given
# above it; a new class never joins them.
stop_allowed=(
  # The state of one stdio run, which awaits the shutdown of its calls before it returns.
  components/mirbex-app/src/commands/mcp_stdio_server.cpp:StdioSession
  # The server hands it the container's turn group (awaited in the container's stop); own one only when built without.
  components/mirbex-conversation/include/mirbex/conversation/runtime_state.hpp:ConversationRuntimeStateService
)
# The toolkit's spawn (common::async::spawn) gives a handle that does not
# stop its task when dropped: outside the async toolkit, tasks go into a
# task group whose stop is awaited. The functions below call it, each for
# the reason given above it (FILE:FUNCTION, the function a spawn is written
# in, a lambda's included); a new one joins them only with its reason, and an
# entry that lets no spawn through is refused as out of date.
spawn_allowed=(
  # Held by the store: its shutdown, awaited in the container's stop, cancels and joins it.
  components/mirbex-extension/src/state.cpp:ExtensionStateStore::schedule_write
  # The child's stderr reader and exit watcher: each ends with the child (stderr's end, its exit), which the process's owner ends.
  components/mirbex-ai-agent/src/capability/cli_process/spawn_sdk.cpp:CliAgentProcess::spawn_for_sdk
  # The connection's reader: it ends on the protocol's shutdown signal (sent as the protocol goes) or at the end of the agent's output.
  components/mirbex-ai-agent/src/protocol/acp.cpp:AcpProtocol::connect
  # A conversation's consumer, kept by the service: detach, a later attach and the service's awaited stop end and join it.
  components/mirbex-ai-agent/src/acp_session_sync.cpp:AcpSessionSyncService::attach
  # Handed to the container, whose stop signals it and joins it within its limit.
  components/mirbex-ai-agent/src/idle_scanner.cpp:start_idle_scanner
  # A relay run's watch and writers behind the stream: held by the run, settled or cancelled as it ends.
  components/mirbex-conversation/src/relay/stream_relay_loop.cpp:StreamRelay::Run::loop
  components/mirbex-conversation/src/relay/stream_relay_text_writes.cpp:StreamRelay::Run::flush_behind
  components/mirbex-conversation/src/relay/stream_relay_text_writes.cpp:StreamRelay::Run::hold_tip
  # The container's stop steps, each joined within its limit (one past it is logged by name).
  components/mirbex-app/src/services/service_stops.cpp:ServiceStops::run
  # A module's stop, joined within its limit and cancelled past it.
  components/mirbex-app/src/router/state.cpp:stop_module
  # The process's own start-up tasks (keeper start, orphan reaper, former runs' leftovers): each joined before it returns.
  components/mirbex-app/src/commands/cmd_server.cpp:run_server
  # The audit's writer, held by the audit (it ends when its queues close); a flush's markers, cancelled past the flush's limit.
  components/mirbex-tunnel/src/rpc/audit_db.cpp:DbAudit::spawn_keeping
  components/mirbex-tunnel/src/rpc/audit_db.cpp:DbAudit::flush
  # One clearing at a time, joined by every caller (a cancelled caller leaves it to the next).
  components/mirbex-tunnel/src/rpc/idem_sqlite.cpp:SqliteIdempotency::cleared
  # A commit section runs whole; the tunnel's stop waits for it through the tally.
  components/mirbex-tunnel/src/rpc/commit.cpp:start_section
  # A remote call, held by its session, which cancels it as it stops (a detached call runs on under its work's tally).
  components/mirbex-tunnel/src/rpc/dispatch.cpp:DispatchSession::on_message
  # The socket's reader: it ends with the socket, which the upstream aborts as it goes.
  components/mirbex-shell/src/ws_upstream.cpp:WsUpstream::WsUpstream
  # A provider stream's producer, owned by its receiver, which cancels it as it goes.
  components/mirbex-engine-providers/src/bedrock.cpp:BedrockProvider::stream
  components/mirbex-engine-providers/src/retry.cpp:spawn_stream_task
)
if [[ "$base" == --stops ]]; then
  build=${2:-${MIRBEX_BUILD_DIR:-build}}
  if [[ ! -f "$build/compile_commands.json" ]]; then
    echo "tidy: no compile_commands.json in $build: configure the build first (scripts/build.sh)" >&2
    exit 1
  fi
  command -v clang-query-16 >/dev/null || scripts/setup.sh clang-tools-16
  status=0
  # The findings of each unit are kept by the contents of its files
  # (MIRBEX_TIDY_CACHE, empty: not kept), so that a later run, also of
  # another clone on the machine, reads only the units that changed. A unit
  # the cache has no entry for is looked for in MIRBEX_TIDY_FALLBACK_CACHE
  # (read only; .ci/run names the machine's cache there, for a CI that keeps
  # a cache of its own) and kept in the cache when found.
  cache=${MIRBEX_TIDY_CACHE-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/mirbex-tidy-stops}
  hits=$(python3 scripts/tidy_stops.py --root . --db "$build" --jobs "${MIRBEX_TIDY_JOBS:-$(nproc)}" \
    --cache="$cache" --fallback-cache="${MIRBEX_TIDY_FALLBACK_CACHE-}" \
    "${stop_allowed[@]/#/--allow=}" "${spawn_allowed[@]/#/--allow-spawn=}") || status=$?
  report() {
    local kind=$1 found
    shift
    found=$(grep -P "\t$kind\$" <<<"$hits" | cut -f1 || true)
    [[ -n "$found" ]] || return 0
    printf '%s\n' "$found"
    echo "$@" >&2
  }
  report nostop "tidy: a task group held where nothing stops it: declare a stop (stop, stop_all," \
    "shutdown or close) returning an awaitable that ends its tasks and returns once they have ended," \
    "and have its owner await it before dropping it"
  report unawaited "tidy: a task group held by a class whose awaitable stop no owner awaits:" \
    "await it (co_await x->stop()) where the owner stops, before dropping it"
  report free "tidy: a task group made or kept outside any class that nobody stops, or held by" \
    "value in a function that does not shut it down: make it in the class that stops it (and" \
    "whose owner awaits that), take the owner's group, or await its shutdown in the function" \
    "that holds it"
  report exit "tidy: a way out of a function before its local task group's shutdown (a return, or a" \
    "break or continue that leaves the group's block), or a shutdown awaited on some paths only (in a" \
    "branch, a loop or a lambda): await the shutdown in a statement of the group's own block, and" \
    "before every way out that comes ahead of it, in that way out's own block"
  report spawn "tidy: common::async::spawn outside the async toolkit: its handle does not stop the" \
    "task when dropped; spawn into a task group whose stop is awaited (or list the function" \
    "in tidy.sh's spawn_allowed with its reason)"
  report stale "tidy: an entry of tidy.sh's spawn_allowed that lets no spawn through: remove it"
  if ((status == 2)); then
    echo "tidy: the stop rule judges no unit clang cannot parse: mend the code clang refuses" \
      "(named above with its first errors)" >&2
  fi
  if ((status != 0)); then exit 1; fi
  echo "tidy: every task group is stopped" >&2
  exit 0
fi

if [[ "$base" == --all || "$base" == --rules ]]; then
  changed=$(git ls-files --cached --others --exclude-standard \
    'components/*.cpp' 'components/*.hpp' 'bench/*.cpp' 'bench/*.hpp' | sort -u)
else
  changed=$({
    git diff --name-only --diff-filter=ACMR "$(git merge-base "$base" HEAD)" -- \
      'components/*.cpp' 'components/*.hpp' 'bench/*.cpp' 'bench/*.hpp'
    git ls-files --others --exclude-standard 'components/*.cpp' 'components/*.hpp' 'bench/*.cpp' 'bench/*.hpp'
  } | sort -u)
fi

# The files of the server's code among the files named: src/ and include/
# (tests and test helpers left out), one a line.
server_files() {
  local f
  for f in "$@"; do
    [[ -f "$f" ]] || continue
    case "$f" in
      components/*/tests/* | components/*/testing/* | components/*/test_helpers/*) continue ;;
      components/*/src/* | components/*/include/*) printf '%s\n' "$f" ;;
    esac
  done
}
# shellcheck disable=SC2086 # one file a word
mapfile -t server_code < <(server_files $changed)

# The lines of the server's code that match the extended regular expression
# $1, as file:line:text, leaving out the files whose paths match a pattern
# given after it. One grep for all the files keeps it quick.
server_code_hits() {
  local regex=$1 f pattern
  shift
  local files=()
  for f in "${server_code[@]}"; do
    for pattern in "$@"; do
      # shellcheck disable=SC2053 # the pattern is a glob on purpose
      [[ "$f" == $pattern ]] && continue 2
    done
    files+=("$f")
  done
  ((${#files[@]} > 0)) || return 0
  grep -nHE "$regex" -- "${files[@]}" || true
}

# The server's code spawns no detached task outside the async toolkit.
hits=$(server_code_hits 'asio::detached' 'components/mirbex-common/*')
if [[ -n "$hits" ]]; then
  printf '%s\n' "$hits"
  echo "tidy: asio::detached outside the async toolkit (mirbex-common): use a task group or" \
    "common::async::spawn" >&2
  exit 1
fi
broken=0

# Prints the hits of a rule ($1) and its message (the rest), and marks the
# run broken, when there are any.
report_hits() {
  local hits=$1
  shift
  [[ -n "$hits" ]] || return 0
  printf '%s\n' "$hits"
  echo "$@" >&2
  broken=1
}

# UTF-8 is cut only through the common text helpers: a byte compared with,
# or masked by, a lead byte's bits (0xC0, 0xE0, 0xF0, 0xF8) outside
# mirbex-common is a hand-written cut. Bytes that are no text (a file
# format's markers) are named constants.
hits=$(server_code_hits '(&|[<>]=?|==|!=)[[:space:]]*0[xX]([cC]0|[eE]0|[fF]0|[fF]8)[uU]?\b' \
  'components/mirbex-common/*')
report_hits "$hits" "tidy: a hand-written UTF-8 cut: use the common text helpers (mirbex/common/text.hpp:" \
  "utf8_prefix, utf8_first_chars, utf8_floor, utf8_unfinished_tail, decode_utf8)"

# Outgoing HTTP clients are made by the container
# (services/app_services.cpp): the server's (AppServices::http_client()),
# the chat platforms' with its bound on connections to one platform, and
# the maker of the Weixin QR login's own (one for each login, so that it
# never waits behind the plugins' calls). No other is made there, and none
# elsewhere in the server's code (the client's
# own component aside, and the runtime's downloads when the runtime runs
# without the server: its tests, probes and benchmarks; the server hands it
# its own; and mcp-guide-stdio, a process of its own without the container,
# which makes its one client).
http_client_made='(make_shared|make_unique)<[[:space:]]*(mirbex::)?(http::)?HttpClient[[:space:]]*>|new[[:space:]]+(mirbex::)?(http::)?HttpClient\b|(^|[^:[:alnum:]_])(http::)?HttpClient[[:space:]]+[[:alnum:]_]+[[:space:]]*[;({]'
hits=$(server_code_hits "$http_client_made" \
  'components/mirbex-http/*' components/mirbex-app/src/services/app_services.cpp \
  components/mirbex-runtime/src/http_client.cpp components/mirbex-app/src/commands/cmd_team_guide.cpp)
report_hits "$hits" "tidy: an HTTP client made outside the container: take AppServices::http_client()" \
  "(handed down as a std::shared_ptr<http::HttpClient>), or the chat platforms' (PluginDeps)"
container=components/mirbex-app/src/services/app_services.cpp
if [[ " ${server_code[*]} " == *" $container "* ]]; then
  hits=$(grep -nHE "$http_client_made" -- "$container" || true)
  if [[ -n "$hits" ]] && (($(wc -l <<<"$hits") != 3)); then
    report_hits "$hits" "tidy: the container makes three HTTP clients, the server's, the chat platforms'" \
      "and the QR login's; hand another user one of them"
  fi
fi

# A value a refusal or a log line names is quoted by its start through one
# helper, common::text::quoted_start: no cut of its own to a number of bytes
# and "..." outside mirbex-common.
hits=$(server_code_hits 'truncate_utf8[[:space:]]*\([^;]*,[[:space:]]*[0-9]+,[[:space:]]*"\.\.\."' \
  'components/mirbex-common/*')
report_hits "$hits" "tidy: a value quoted by a cut of its own: use common::text::quoted_start" \
  "(mirbex/common/text.hpp)"

# The home folder is read in one place: common::user_dirs::home(). Any
# "HOME" outside mirbex-common is a second reading (getenv, a copy of the
# environment looked up by name).
hits=$(server_code_hits '"HOME"' 'components/mirbex-common/*')
report_hits "$hits" "tidy: \"HOME\" read outside mirbex-common: use common::user_dirs::home()"

# A write whose writer ended unfinished is settled failed by the writer it
# holds (common::async::DurableWriter), never by a destructor of its own.
hits=$(server_code_hits 'pending\(\)\)[[:space:]]*[[:alnum:]_>.-]*(->|\.)fail\(' \
  components/mirbex-common/include/mirbex/common/async/durable_write.hpp)
report_hits "$hits" "tidy: a durable write settled failed by hand as its writer ends: hold a" \
  "common::async::DurableWriter for as long as the write runs (mirbex/common/async/durable_write.hpp)"

# The application's folders lie one on the other, in this order: a file
# includes its own folder's headers and those of the folders below it,
# never one above (the services do not reach into the start-up, the router
# or the commands).
app_layers=(config services adapters router bootstrap commands)
hits=$(for f in "${server_code[@]}"; do
  [[ "$f" == components/mirbex-app/src/*/* ]] || continue
  own=${f#components/mirbex-app/src/}
  own=${own%%/*}
  above=0
  pattern=""
  for layer in "${app_layers[@]}"; do
    ((above)) && pattern+="${pattern:+|}$layer"
    [[ "$layer" == "$own" ]] && above=1
  done
  ((above)) && [[ -n "$pattern" ]] && grep -nHE "^#include \"($pattern)/" -- "$f"
done || true)
report_hits "$hits" "tidy: an include of a folder above the file's own in the application (${app_layers[*]}," \
  "lowest first): move what both need down, into the lower folder"

# The user's program is handed the user's own file (the opener gives it the
# kernel's path of the file it judged): no hard link of a file is made, but
# the live previews' own name for what their tool reads
# (mirbex-office/src/preview_document.cpp). A link would take the user's
# saves by rename, and give the user's file a name in the data folder.
hits=$(server_code_hits '(^|[^[:alnum:]_])linkat[[:space:]]*\(|create_hard_link[[:space:]]*\(' \
  components/mirbex-office/src/preview_document.cpp)
report_hits "$hits" "tidy: a hard link made outside the live previews' name: hand the user's program the" \
  "user's own file (file::open_user_file, then the path the kernel has for it)"

# A folder or a file the server makes by name is made through the
# private-file calls (mirbex/common/private_files.hpp): below the data folder
# they reach it through the descriptor it is held by, so a folder moved
# while the server runs is written on where it is, and its old path is never
# made again. No create_directories, create_directory, mkdir or ofstream
# elsewhere, but in the files that make the user's own folders and files,
# outside the data folder, with the modes the user's umask gives (the
# prepared bundle's folder, the write tool's, an agent's configuration in
# the home) and the process groups' folders of the cgroup file system.
hits=$(server_code_hits \
  '(^|[^[:alnum:]_])(create_directories|create_directory|mkdir)[[:space:]]*\(|std::(o|)fstream[[:space:]]*[[:alnum:]_({]' \
  components/mirbex-common/src/private_files.cpp \
  components/mirbex-app/src/commands/cmd_prepare_managed_resources.cpp \
  components/mirbex-engine-tools/src/write.cpp \
  components/mirbex-mcp/src/adapters/cli_helpers.cpp \
  components/mirbex-common/src/child_spawner.cpp)
report_hits "$hits" "tidy: a folder or a file made by name outside the private-file calls: take" \
  "common::create_private_directories, make_private_directory, open_private_file or replace_private_file" \
  "(mirbex/common/private_files.hpp), which reach the data folder by what it is wherever it was moved"

# libarchive is opened in one place, the runtime's loader, whose table holds
# every function the unpackers call.
hits=$(server_code_hits '"libarchive\.so' components/mirbex-runtime/src/archive_library.cpp)
report_hits "$hits" "tidy: libarchive opened outside the runtime's loader: take runtime::load_archive()" \
  "(mirbex/runtime/archive_library.hpp), adding the functions it lacks to its table"

# One outgoing WebSocket client: no Beast WebSocket stream and no opening
# handshake by hand (its key header) outside mirbex-http.
hits=$(server_code_hits 'websocket::stream<|[Ss]ec-[Ww]eb[Ss]ocket-Key' 'components/mirbex-http/*')
report_hits "$hits" "tidy: a WebSocket client outside mirbex-http: use http::websocket_connect" \
  "(mirbex/http/websocket_client.hpp)"

# Whether a handed-back mask may become its stored secret again is judged on
# the whole environment (common::env_kept), never on a list of variable names
# that look dangerous: such a list always misses one.
hits=$(server_code_hits '\b(is_launch_env_name|is_target_env_name|env_launch_moved|env_target_moved)\b')
if [[ -n "$hits" ]]; then
  printf '%s\n' "$hits"
  echo "tidy: a list of environment variable names decides where a stored secret goes: compare the" \
    "whole environment with common::env_kept" >&2
  broken=1
fi

# No spawned task whose handle is dropped outside a task group: a spawn (the
# toolkit's spawn or asio::co_spawn) that begins a statement, its handle
# neither kept, returned nor awaited, runs where no shutdown can stop it.
# Spawn into the owner's task group instead (a module's, a service's, the
# turns' of the runtime state, an agent manager's). Outside the rule: the
# async toolkit itself, the HTTP server (its connection tasks are counted,
# cancelled and drained by its own shutdown), tests and test helpers.
spawn_files=()
for f in "${server_code[@]}"; do
  case "$f" in
    components/mirbex-common/* | components/mirbex-http/*) continue ;;
  esac
  spawn_files+=("$f")
done
dropped=()
if ((${#spawn_files[@]} > 0)); then
  while IFS= read -r hit; do dropped+=("$hit"); done < <(perl -e '
    local $/;
    for my $f (@ARGV) {
      open(my $in, "<", $f) or next; my $text = <$in>; close($in);
      $text =~ s{//[^\n]*}{}g;
      while ($text =~ /(?:(?<=[;{})])|\A)(\s*)(?:\(void\)\s*|static_cast<void>\(\s*)?(?:(?:mirbex::)?common::)?(?:async::spawn|(?:boost::)?asio::co_spawn)\(/g) {
        my $line = 1 + (() = substr($text, 0, $+[1]) =~ /\n/g);
        print "$f:$line\n";
      }
    }' "${spawn_files[@]}")
fi
if ((${#dropped[@]} > 0)); then
  printf '%s\n' "${dropped[@]}"
  echo "tidy: a spawned task's handle is dropped outside a task group: spawn it into its owner's" \
    "task group (TaskGroup::spawn), or keep and await its handle" >&2
  broken=1
fi

# No cast from an interface down to what implements it: what a caller
# needs of an agent task, a service or a port is on the interface it holds
# (the conversation service and the ACP agent manager included), and
# whoever needs the implementation is handed it where it is built. The one
# exception is the log's sink, a library type whose structured form is ours.
hits=$(server_code_hits '\bdynamic(_pointer)?_cast\b' 'components/mirbex-common/src/log.cpp')
report_hits "$hits" "tidy: a dynamic cast in the server's code: put what the caller needs on the" \
  "interface it holds (or take the implementation where it is built: AppServices, a promise on the module road)"

# No co_await inside a conditional expression: GCC 12 builds the frame of
# `c ? x : co_await f()` wrongly (the value that comes out is garbage or a
# moved-from one). Await into a variable first, in an if.
awaited=()
if ((${#server_code[@]} > 0)); then
  while IFS= read -r hit; do awaited+=("$hit"); done < <(perl -e '
    local $/;
    for my $f (@ARGV) {
      open(my $in, "<", $f) or next; my $text = <$in>; close($in);
      $text =~ s{//[^\n]*}{}g;
      $text =~ s{"(?:[^"\\\n]|\\.)*"}{""}g;
      while ($text =~ /\?[^;{}?]*\bco_await\b/g) {
        my $line = 1 + (() = substr($text, 0, $-[0]) =~ /\n/g);
        print "$f:$line\n";
      }
    }' "${server_code[@]}")
fi
if ((${#awaited[@]} > 0)); then
  printf '%s\n' "${awaited[@]}"
  echo "tidy: a co_await inside a conditional expression: await into a variable first" >&2
  broken=1
fi

# GCC 12 rule 1 (mirbex/common/async/task.hpp): nothing GCC 12 destroys
# twice in a statement that holds a co_await. Seen here:
#   - a lambda with captures;
#   - a braced temporary handed to a call (`Name{..}` or a bare `{..}`; the
#     standard library's classes, which have constructors, aside);
#   - an aggregate of the server's code made with parentheses and arguments
#     (`Parts(a, b)`): a struct or class defined in src/ or include/ without
#     a constructor, a virtual function or a member that is not public
#     (`Parts()` and an aggregate a call returns are not affected);
#   - a conditional expression with a branch that makes an object of a
#     class (`c ? Owner() : Owner(id)`, `c ? std::string(a) : b`, aggregate
#     or not): its value is a temporary. A branch that calls a function
#     returning a class is the same form, but cannot be told here from one
#     returning a number.
# Name it in a statement of its own first. Lambda bodies inside the
# statement are statements of their own.
# The same pass holds GCC 12 rule 2: no co_await in the condition of an if
# or a switch (`if (!co_await x)`, `if (co_await n == 2)`, `if ((co_await
# o).y())`, `switch (co_await n)`, over as many lines as the condition
# takes). One after && or ||, one whose value is assigned or initialises a
# declaration, and one in a lambda body are not the form; nor is one in
# the condition of a loop or in a branch. scripts/tidy_test.sh holds the
# check to the forms of both rules.
all_server_code=()
while IFS= read -r f; do
  [[ -f "$f" ]] || continue
  case "$f" in
    components/*/tests/* | components/*/testing/* | components/*/test_helpers/*) continue ;;
    components/*/src/* | components/*/include/*) all_server_code+=("$f") ;;
  esac
done < <(git ls-files --cached --others --exclude-standard 'components/*.cpp' 'components/*.hpp')
# Rule 2 reads the tests, the test helpers and the benchmarks as well (a
# test's coroutine is miscompiled alike); the forms program, which runs the
# form on purpose, is left out.
conditions_only=()
for f in $changed; do
  [[ -f "$f" ]] || continue
  case "$f" in
    components/mirbex-common/tests/coroutine_rules/*) continue ;;
    components/*/tests/* | components/*/testing/* | components/*/test_helpers/* | bench/*) conditions_only+=("$f") ;;
  esac
done
awaited_temporaries=()
if ((${#server_code[@]} + ${#conditions_only[@]} > 0)); then
  while IFS= read -r hit; do awaited_temporaries+=("$hit"); done < <(perl -e '
    local $/;
    # The text without comments, strings and character literals; lines kept.
    sub plain {
      my ($f) = @_;
      open(my $in, "<", $f) or return undef; my $text = <$in>; close($in);
      my $lines = sub { "\n" x ($_[0] =~ tr/\n//) };
      $text =~ s{R"([^(\s]*)\((.*?)\)\1"}{"\"\"" . $lines->($2)}gse;
      $text =~ s{/\*(.*?)\*/}{$lines->($1)}gse;
      # A string first, so that the // of a URL in one starts no comment.
      $text =~ s{("(?:[^"\\\n]|\\.)*")|//[^\n]*}{defined $1 ? "\"\"" : ""}ge;
      $text =~ s{(?<![\w\x27])\x27(?:[^\x27\\\n]|\\.)+\x27}{\x27\x27}g;
      return $text;
    }
    # The end of the bracket that opens at `at`.
    sub closing {
      my ($text, $at) = @_;
      my $depth = 0;
      for (my $i = $at; $i < length($text); $i++) {
        my $c = substr($text, $i, 1);
        if ($c =~ /[({\[]/) { $depth++ } elsif ($c =~ /[)}\]]/) { return $i if --$depth == 0 }
      }
      return length($text);
    }
    # The statement without the bodies of the lambdas in it (blanked, its
    # length kept, when $keep is set).
    sub without_lambda_bodies {
      my ($s, $keep) = @_;
      while ($s =~ /(?:^|[(,=])\s*\[[^\[\]]*\]\s*(?:(\((?:[^()]|(?-1))*\))\s*)?(?:mutable\s*)?(?:->[^{;]*)?\{/g) {
        my $open = $+[0] - 1;
        my $end = closing($s, $open);
        my $body = $keep ? "{" . (" " x ($end - $open - 1)) . "}" : "{}";
        substr($s, $open, $end - $open + 1) = $body;
        pos($s) = $open + length($body);
      }
      return $s;
    }
    my $std_class = qr/std::(?:basic_string|string|optional|vector|map|set|unordered_map|unordered_set|deque|list|pair|tuple|variant|function|shared_ptr|unique_ptr|filesystem::path|expected|unexpected)\b(?:\s*<[^<>;{}]*(?:<[^<>;{}]*>[^<>;{}]*)*>)?\s*[({]|std::(?:make_shared|make_unique|make_optional|make_pair|make_tuple|to_string)\b|std::nullopt\b/;
    # Whether a branch of a conditional makes an object of a class.
    sub makes_object {
      my ($branch) = @_;
      $branch =~ s/^\s+//;
      return $branch =~ /^(?:::)?(?:\w+::)*[A-Z]\w*\s*(?:<[^<>;{}]*(?:<[^<>;{}]*>[^<>;{}]*)*>)?\s*[({]/ || $branch =~ /^$std_class/;
    }
    # A nullptr branch makes one too where the other is a smart pointer (the
    # pointer made from it): the text does not say which it is, so it is
    # taken for one unless the other branch is an address (&x, x.get()).
    sub nullptr_makes_object {
      my ($branch, $other) = @_;
      $other =~ s/^\s+|\s+$//g;
      return $branch =~ /^\s*nullptr\s*$/ && $other !~ /^&/ && $other !~ /(?:\.|->)get\s*\(\s*\)$/ && $other !~ /^nullptr$/;
    }
    # Whether a conditional expression in the statement has such a branch.
    sub conditional_makes_object {
      my ($s) = @_;
      while ($s =~ /\?/g) {
        my $q = $-[0];
        my ($depth, $colon, $i) = (0, undef, $q + 1);
        for (; $i < length($s); $i++) {
          my $c = substr($s, $i, 1);
          if ($c =~ /[({\[]/) { $depth++ }
          elsif ($c =~ /[)}\]]/) { last if $depth-- == 0 }
          elsif ($c eq ":" && $depth == 0) {
            if (substr($s, $i + 1, 1) eq ":") { $i++; next }
            $colon = $i;
            last;
          } elsif ($c =~ /[,;]/ && $depth == 0) { last }
        }
        next unless defined $colon;
        $depth = 0;
        for ($i = $colon + 1; $i < length($s); $i++) {
          my $c = substr($s, $i, 1);
          if ($c =~ /[({\[]/) { $depth++ } elsif ($c =~ /[)}\]]/) { last if $depth-- == 0 } elsif ($c =~ /[,;]/ && $depth == 0) { last }
        }
        my ($yes, $no) = (substr($s, $q + 1, $colon - $q - 1), substr($s, $colon + 1, $i - $colon - 1));
        return 1 if makes_object($yes) || makes_object($no) || nullptr_makes_object($yes, $no) ||
                    nullptr_makes_object($no, $yes);
      }
      return 0;
    }
    my (@checked, @conditions_only, @all);
    my $list = \@checked;
    for (@ARGV) {
      if ($_ eq "::conditions::") { $list = \@conditions_only }
      elsif ($_ eq "::all::") { $list = \@all }
      else { push @$list, $_ }
    }
    my %rule_two_only = map { $_ => 1 } @conditions_only;
    # The aggregates of the server code, by name; a name also given to a
    # class that is none is left out.
    my (%aggregate, %other);
    for my $f (@all) {
      my $text = plain($f);
      next unless defined $text;
      while ($text =~ /\b(enum\s+)?(struct|class)\s+(?:alignas\s*\([^()]*\)\s*)?([A-Z]\w*)\s*(?:final\s*)?(?::[^;{}()]*)?\{/g) {
        my ($enum, $kind, $name, $open) = ($1, $2, $3, $+[0] - 1);
        next if $enum;
        my $body = substr($text, $open + 1, closing($text, $open) - $open - 1);
        my $plain = $body !~ /(?<![\w.~>])\Q$name\E\s*\(/ && $body !~ /\bvirtual\b|\b(?:private|protected)\s*:/ &&
                    ($kind eq "struct" || $body =~ /^\s*public\s*:/);
        if ($plain) { $aggregate{$name} = 1 } else { $other{$name} = 1 }
      }
    }
    delete @aggregate{keys %other};
    for my $f (@checked, @conditions_only) {
      my $text = plain($f);
      next unless defined $text;
      my %seen;
      while (!$rule_two_only{$f} && $text =~ /\bco_await\b/g) {
        my $at = $-[0];
        # The statement around it: back to a ; { or } and on to a ; at its
        # own depth.
        my ($start, $end, $depth) = ($at, $at, 0);
        while ($start > 0) {
          my $c = substr($text, $start - 1, 1);
          if ($c =~ /[)\]]/) { $depth++ }
          elsif ($c =~ /[(\[]/) { last if $depth == 0; $depth-- }
          elsif ($c =~ /[;{}]/ && $depth == 0) { last }
          $start--;
        }
        $depth = 0;
        while ($end < length($text)) {
          my $c = substr($text, $end, 1);
          if ($c =~ /[({\[]/) { $depth++ }
          elsif ($c =~ /[)}\]]/) { last if $depth == 0; $depth-- }
          elsif ($c eq ";" && $depth == 0) { last }
          $end++;
        }
        next if $seen{$start}++;
        my $statement = substr($text, $start, $end - $start);
        my $capturing = $statement =~ /[(,=]\s*\[[^\[\]]+\]\s*(?:\([^()]*\)\s*)?(?:mutable\s*)?(?:->\s*[^{]*)?\{/;
        my $braced = 0;
        while ($statement =~ /[(,]\s*((?:[A-Za-z_][\w:]*(?:<[^<>{}]*>)?\s*)?)\{/g) {
          my $name = $1;
          $braced = 1 unless $name =~ /^std::/;
        }
        my $outside = without_lambda_bodies($statement);
        my $made = 0;
        while ($outside =~ /(?<![\w.~>])(?:\w+::)*([A-Z]\w*)\s*(?:<[^<>;{}()]*>)?\s*\(\s*(?!\))/g) {
          $made = 1 if $aggregate{$1};
        }
        my $conditional = conditional_makes_object($outside);
        print "$f:", 1 + (() = substr($text, 0, $at) =~ /\n/g), "\n" if $capturing || $braced || $made || $conditional;
      }
      # GCC 12 rule 2: each co_await of the condition of an if or a switch
      # (over as many lines as it takes) whose value the condition takes
      # on the spot; not the right operand of && or ||, nor the value of an
      # assignment or of a declaration (`=`), nor one in a lambda body.
      while ($text =~ /(?<![\w#.])(if|switch)\s*(?:constexpr\s*)?\(/g) {
        my $open = $+[0] - 1;
        my $close = closing($text, $open);
        my $condition = without_lambda_bodies(substr($text, $open + 1, $close - $open - 1), 1);
        my $from = $open + 1;
        # After an init-statement only the condition is looked at.
        my ($depth, $last) = (0, -1);
        for (my $i = 0; $i < length($condition); $i++) {
          my $c = substr($condition, $i, 1);
          if ($c =~ /[({\[]/) { $depth++ } elsif ($c =~ /[)}\]]/) { $depth-- } elsif ($c eq ";" && $depth == 0) { $last = $i }
        }
        my $tested = substr($condition, $last + 1);
        while ($tested =~ /\bco_await\b/g) {
          my $at = $-[0];
          # Back through the brackets around it: an && or || before it at
          # any of their levels, or an assignment at its own, and the condition
          # does not take its value on the spot.
          my ($level, $spared, $i) = (0, 0, $at - 1);
          my $own = 1;
          for (; $i >= 0; $i--) {
            my $c = substr($tested, $i, 1);
            if ($c =~ /[)}\]]/) { $level++ }
            elsif ($c =~ /[({\[]/) { if ($level == 0) { $own = 0 } else { $level-- } }
            elsif ($level == 0 && $i > 0 && substr($tested, $i - 1, 2) =~ /^(?:&&|\|\|)$/) { $spared = 1; last }
            elsif ($level == 0 && $own && $c eq "=" && substr($tested, $i - 1, 1) !~ /[=!<>]/ &&
                   substr($tested, $i + 1, 1) ne "=") { $spared = 1; last }
          }
          next if $spared;
          my $where = $from + $last + 1 + $at;
          print "2 $f:", 1 + (() = substr($text, 0, $where) =~ /\n/g), "\n";
        }
      }
    }' "${server_code[@]}" ::conditions:: "${conditions_only[@]}" ::all:: "${all_server_code[@]}")
fi
awaited_conditions=()
for hit in "${awaited_temporaries[@]}"; do
  [[ "$hit" == "2 "* ]] && awaited_conditions+=("${hit#2 }")
done
mapfile -t awaited_temporaries < <(printf '%s\n' "${awaited_temporaries[@]}" | grep -v '^2 ' | grep . || true)
if ((${#awaited_conditions[@]} > 0)); then
  printf '%s\n' "${awaited_conditions[@]}"
  echo "tidy: a co_await in the condition of an if or a switch (GCC 12 rule 2 (task.hpp)): name the" \
    "awaited value in a statement of its own first (const bool sent = co_await ...; if (!sent) ...)" >&2
  broken=1
fi
if ((${#awaited_temporaries[@]} > 0)); then
  printf '%s\n' "${awaited_temporaries[@]}"
  echo "tidy: an aggregate temporary (a lambda with captures, a braced temporary, an aggregate made with" \
    "parentheses) or a conditional expression that makes an object, in a statement with a co_await" \
    "(GCC 12 rule 1, task.hpp): name it in a statement of its own first" >&2
  broken=1
fi

# "Path lies under a root" is written once, in mirbex-common
# (common::lies_under, lies_strictly_under, relative_under in
# mirbex/common/confined_path.hpp): no other function of that name, no
# other loop that walks one path's components and skips the empty one a
# trailing separator leaves, and no loop that steps through two paths side
# by side comparing their components (a prefix test by hand).
confined=()
if ((${#server_code[@]} > 0)); then
  while IFS= read -r hit; do confined+=("$hit"); done < <(perl -e '
    local $/;
    for my $f (@ARGV) {
      next if $f =~ m{^components/mirbex-common/};
      open(my $in, "<", $f) or next; my $text = <$in>; close($in);
      $text =~ s{//[^\n]*}{}g;
      while ($text =~ /\bbool\s+(?:lies_under|lies_within|lies_below|is_inside|is_within|is_under|inside_root|under_root)\s*\(\s*(?:const\s+)?(?:std::)?(?:filesystem::|fs::)?(?:path|string_view|string)\b|\bfor\s*\(\s*auto\s+(\w+)\s*=\s*[\w.>-]+\.begin\(\)[^{}]*\{[^{}]*\b\1->empty\(\)|\bfor\s*\([^;]*;\s*\w+\s*!=\s*[\w.>-]+\.end\(\)\s*;\s*\+\+\w+\s*,\s*\+\+\w+\s*\)\s*\{?[^{};]*\*\w+\s*[!=]=\s*\*\w+/g) {
        my $line = 1 + (() = substr($text, 0, $-[0]) =~ /\n/g);
        print "$f:$line\n";
      }
    }' "${server_code[@]}")
fi
if ((${#confined[@]} > 0)); then
  printf '%s\n' "${confined[@]}"
  echo "tidy: a path-under-root test of its own: use common::lies_under (or lies_strictly_under," \
    "relative_under) from mirbex/common/confined_path.hpp" >&2
  broken=1
fi

# A race of awaitables by Asio's `||` is written in mirbex-common only
# (common::async::within, unless_stopped, sleep_or_stop, alongside,
# first_to_end): the side that loses unwinds twice, at every pass of a loop.
# A loop that looks at several sources races their wait sets with
# wait_either or wait_any, a timer among them as an Alarm
# (mirbex/common/async/alarm.hpp).
or_races=()
if ((${#server_code[@]} > 0)); then
  while IFS= read -r hit; do or_races+=("$hit"); done < <(perl -e '
    local $/;
    for my $f (@ARGV) {
      next if $f =~ m{^components/mirbex-common/};
      open(my $in, "<", $f) or next; my $text = <$in>; close($in);
      $text =~ s{//[^\n]*}{}g;
      while ($text =~ /co_await\s*\(((?:[^()]|\((?1)\))*)\)/g) {
        my ($at, $operands) = ($-[0], $1);
        next unless $operands =~ /\|\|/;
        print "$f:", 1 + (() = substr($text, 0, $at) =~ /\n/g), "\n";
      }
    }' "${server_code[@]}")
fi
if ((${#or_races[@]} > 0)); then
  printf '%s\n' "${or_races[@]}"
  echo "tidy: an || race of awaitables outside mirbex-common: race wait sets with wait_either or" \
    "wait_any (a timer as a common::async::Alarm), or take common::async::within / unless_stopped /" \
    "sleep_or_stop / alongside / first_to_end" >&2
  broken=1
fi

# A range of operations awaited together is common::async::every_one's
# (mirbex/common/async/every_one.hpp): Asio's ranged parallel group reads
# its range once more after starting the last operation, and on a context
# of several threads the group could end, and its caller free the range,
# first.
ranged_groups=()
if ((${#server_code[@]} > 0)); then
  while IFS= read -r hit; do ranged_groups+=("$hit"); done < <(
    grep -nE '\bmake_parallel_group\b' "${server_code[@]}" /dev/null | grep -v '^components/mirbex-common/' |
      cut -d: -f1,2)
fi
if ((${#ranged_groups[@]} > 0)); then
  printf '%s\n' "${ranged_groups[@]}"
  echo "tidy: a parallel group outside mirbex-common: await a range of operations with" \
    "common::async::every_one" >&2
  broken=1
fi

# "Run to the end whatever the caller's stop" and "work within a limit" are
# written once, in the async toolkit (common::async::to_the_end, with a write
# gate's hold and an executor, or_taken_back; common::async::within,
# result_within). Outside it, refused:
#   - a cancellation slot cut off by hand (bind_cancellation_slot with an
#     empty cancellation_slot()): the toolkit's to_the_end again;
#   - a task spawned and joined at once (its handle's join the next wait of
#     the function that spawned it): a step run on a task of its own so that
#     its caller's cancel does not reach it, the tunnel's and the assistant's
#     old "to the end";
#   - a task spawned and joined with a limit (join_for as the next wait): a
#     "within" by hand, the tunnel's old within and the conversation's old
#     build_within, which cancelled its task past the limit and never
#     joined it;
#   - first_to_end with a sleep of a clock or the wait of a timer written
#     among its works: a "within" by hand;
#   - any other first_to_end or bind_cancellation_slot outside the functions
#     listed below (first_to_end_allowed, cancel_slot_allowed).
# The functions below spawn and join with a limit on purpose, each for the
# reason above it (FILE:FUNCTION; a member function defined in its class
# as CLASS::FUNCTION; a lambda's code counts as its function's); an entry
# that lets nothing through is refused as out of date.
primitive_allowed=(
  # The container's stop steps: one past its limit is given up (logged by name), never waited for again.
  components/mirbex-app/src/services/service_stops.cpp:ServiceStops::run
  # A module's stop past its limit is cancelled and given up: one that ignores the cancel must not hold the server's stop.
  components/mirbex-app/src/router/state.cpp:stop_module
)
# A race of works (first_to_end) and a cancellation slot bound by hand
# (bind_cancellation_slot) are no text a rule can judge: a sleep behind a
# helper, or made first in a local, races a clock all the same, and a signal
# whose name some other function emits may be one that nothing emits. So,
# outside the async toolkit, each is written only in the functions listed
# here, each for the reason above it (FILE:FUNCTION, as above); a new one
# joins them only with its reason (a race against a clock never: that is
# common::async::within), and an entry that lets nothing through is refused
# as out of date.
first_to_end_allowed=(
  # The SDK's handshake against the agent's output: output that ends first ends the start.
  components/mirbex-ai-agent/src/protocol/acp.cpp:run_sdk_background
  # The server's end: a signal, the parent's exit or a start key's failed write, whichever comes first.
  components/mirbex-app/src/commands/cmd_server.cpp:shutdown_signal
  # A call's end against the input's hang-up, while the most calls run; the reader against a failed write.
  components/mirbex-app/src/commands/mcp_stdio_server.cpp:read_messages
  components/mirbex-app/src/commands/mcp_stdio_server.cpp:serve_mcp_stdio
  # The preparation against the process's stop signal.
  components/mirbex-app/src/commands/cmd_prepare_managed_resources.cpp:run_until_stopped_on_strand
  # The bridge's two directions: one that ends ends the other.
  components/mirbex-app/src/commands/cmd_mcp_bridge.cpp:bridge_stdio
  # A revocation's notice sent against the device's connection gone.
  components/mirbex-tunnel/src/revoke.cpp:Revoker::settle_forgotten
  # The launcher's exit against the end of its output.
  components/mirbex-shell/src/opener.cpp:launcher_ends
  # A platform session's reader against its acknowledgements, keep-alives and watch: one that ends ends the session.
  components/mirbex-channel/src/plugins/discord/gateway.cpp:run_session
  components/mirbex-channel/src/plugins/lark/ws_session.cpp:connect_and_listen
  components/mirbex-channel/src/plugins/dingtalk/stream.cpp:dt_connect_and_listen
  components/mirbex-channel/src/plugins/slack/socket.cpp:run_session
  # A team connection's serving against the watch of its end.
  components/mirbex-team/src/mcp/server.cpp:connection_task
  # A socket's forwarding against its reader; its receiver against its sender and its watch.
  components/mirbex-realtime/src/ws_endpoint.cpp:run_session
  components/mirbex-realtime/src/ws_endpoint.cpp:handle_socket
  # A message's memory grant (itself bounded by its wait) against the connection lost while it waits.
  components/mirbex-http/src/server_websocket.cpp:BeastSession::wait_for_room
  # A streamed reply's pump against the watch of its connection.
  components/mirbex-http/src/server_reply.cpp:write_streamed
)
cancel_slot_allowed=(
  # A captured child's run on its strand, bound to the run's signal, which the caller's cancel emits there.
  components/mirbex-common/src/child_captured.cpp:run_captured
  # A connection's task, bound to the connection's signal, which the server's stop and its memory bound emit.
  components/mirbex-http/src/server_accept.cpp:start_connection
  # A frame's write keeps the cancellation slot of its caller's handler.
  components/mirbex-http/src/server_websocket.cpp:WsSocket::take_turn
  # An operation moved onto the connection's strand, bound to the signal the caller's cancel emits there.
  components/mirbex-http/src/websocket_client.cpp:WebSocketConnection::Impl::on_strand
)
primitives=()
if ((${#server_code[@]} > 0)); then
  while IFS= read -r hit; do primitives+=("$hit"); done < <(perl -e '
    local $/;
    # The lists, each entry with the count of what it let through.
    my %allowed;
    for my $list (qw(within race slot)) {
      $allowed{$list} = { map { $_ => 0 } grep { length } split /\n/, shift @ARGV };
    }
    for my $f (@ARGV) {
      next if $f =~ m{^components/mirbex-common/(?:src|include/mirbex/common)/async/};
      open(my $in, "<", $f) or next; my $text = <$in>; close($in);
      my $lines = sub { "\n" x ($_[0] =~ tr/\n//) };
      $text =~ s{R"([^(\s]*)\((.*?)\)\1"}{"\"\"" . $lines->($2)}gse;
      $text =~ s{/\*(.*?)\*/}{$lines->($1)}gse;
      # A string first, so that the // of a URL in one starts no comment.
      $text =~ s{("(?:[^"\\\n]|\\.)*")|//[^\n]*}{defined $1 ? "\"\"" : ""}ge;
      $text =~ s{(?<![\w\x27])\x27(?:[^\x27\\\n]|\\.)+\x27}{\x27\x27}g;
      $text =~ s{^[ \t]*#[^\n]*}{}mg;
      my $line_of = sub { 1 + (() = substr($text, 0, $_[0]) =~ /\n/g) };
      # The function a place lies in: the outermost block around it that is
      # a function body (a name and its parameters ahead of it), its name
      # with the classes it is defined in ahead of it (a lambda or a local
      # class inside it counts as the function).
      my $function_of = sub {
        my ($at) = @_;
        my @open;
        for (my $i = 0; $i < $at; $i++) {
          my $c = substr($text, $i, 1);
          if ($c eq "{") { push @open, $i } elsif ($c eq "}") { pop @open }
        }
        my @classes;
        for my $o (@open) {
          my $before = substr($text, 0, $o);
          $before =~ /([^;{}]*)\z/;
          my $head = $1;
          $head =~ s/^\s+//;
          $head =~ s/^template\s*<(?:[^<>]|<(?:[^<>]|<[^<>]*>)*>)*>\s*//;
          if ($head =~ /^(?:class|struct)\s+(?:alignas\s*\([^()]*\)\s*)?(\w+(?:::\w+)*)[^()]*$/) {
            push @classes, $1;
          } elsif ($head =~ /^(?:[^=\[\]()]*?[\s*&>])?((?:~?\w+::)*~?\w+)\s*\(/ &&
                   $1 !~ /^(?:if|for|while|switch|catch|return|sizeof|decltype|alignas)$/) {
            my $name = $1;
            return join("::", @classes, $name);
          }
        }
        return "";
      };
      # Counts a call in a listed function, or names it as refused (kind).
      my $judge = sub {
        my ($list, $at, $kind) = @_;
        my $key = "$f:" . $function_of->($at);
        if (exists $allowed{$list}{$key}) { $allowed{$list}{$key}++; return }
        print "$f:", $line_of->($at), "\t$kind\n";
      };
      while ($text =~ /\bbind_cancellation_slot\s*\(/g) {
        my ($at, $from) = ($-[0], $+[0]);
        if (substr($text, $from) =~ /^\s*(?:(?:boost::)?asio::)?cancellation_slot\s*\(\s*\)/) {
          print "$f:", $line_of->($at), "\tend\n";
          next;
        }
        $judge->("slot", $at, "slot");
      }
      # Work raced against a sleep of a clock or the wait of a timer: a
      # "within" by hand, listed or not.
      while ($text =~ /\bfirst_to_end\s*\(/g) {
        my ($at, $from) = ($-[0], $+[0]);
        my ($depth, $i) = (1, $from);
        for (; $i < length($text) && $depth > 0; $i++) {
          my $c = substr($text, $i, 1);
          if ($c eq "(") { $depth++ } elsif ($c eq ")") { $depth-- }
        }
        my $arguments = substr($text, $from, $i - $from);
        if ($arguments =~ /(?:\.|->)\s*(?:sleep|sleep_until|sleep_for|async_wait)\s*\(/) {
          print "$f:", $line_of->($at), "\twithin\n";
          next;
        }
        $judge->("race", $at, "race");
      }
      while ($text =~ /\b(\w+)\s*=\s*(?:(?:mirbex::)?common::)?(?:async::)?spawn\s*\(/g) {
        my ($name, $at, $from) = ($1, $-[0], $+[0]);
        # Past the spawn call (its arguments may await: an executor), then
        # the rest of the block that holds it.
        my ($depth, $i) = (1, $from);
        for (; $i < length($text) && $depth > 0; $i++) {
          my $c = substr($text, $i, 1);
          if ($c eq "(") { $depth++ } elsif ($c eq ")") { $depth-- }
        }
        $from = $i;
        ($depth, $i) = (0, $from);
        for (; $i < length($text); $i++) {
          my $c = substr($text, $i, 1);
          if ($c eq "{") { $depth++ } elsif ($c eq "}") { last if $depth-- == 0 }
        }
        my $rest = substr($text, $from, $i - $from);
        next unless $rest =~ /\bco_await\b\s*([^;]*)/;
        my $next = $1;
        next unless $next =~ /^\s*\Q$name\E\s*(?:\.|->)\s*(join_for|join)\s*\(/;
        if ($1 eq "join_for") { $judge->("within", $at, "within") } else { print "$f:", $line_of->($at), "\tend\n" }
      }
    }
    my %stale = (within => "stale", race => "stale_race", slot => "stale_slot");
    for my $list (sort keys %allowed) {
      for my $key (sort keys %{ $allowed{$list} }) {
        my ($file) = split /:/, $key;
        print "$key\t$stale{$list}\n" if !$allowed{$list}{$key} && grep { $_ eq $file } @ARGV;
      }
    }' "$(printf '%s\n' "${primitive_allowed[@]}")" "$(printf '%s\n' "${first_to_end_allowed[@]}")" \
    "$(printf '%s\n' "${cancel_slot_allowed[@]}")" "${server_code[@]}")
fi
primitive_report() {
  local kind=$1 found
  shift
  found=$(printf '%s\n' "${primitives[@]}" | grep -P "\t$kind\$" | cut -f1 || true)
  [[ -n "$found" ]] || return 0
  printf '%s\n' "$found"
  echo "$@" >&2
  broken=1
}
if ((${#primitives[@]} > 0)); then
  primitive_report end "tidy: a second \"run to the end\": take common::async::to_the_end" \
    "(mirbex/common/async/to_the_end.hpp: with the write gate a stop drains and the executor to run on," \
    "or or_taken_back for what a cut step made)"
  primitive_report within "tidy: a second \"within a limit\": take common::async::within or result_within" \
    "(mirbex/common/async/within.hpp), which cancels the work past the limit and waits for it"
  primitive_report race "tidy: first_to_end outside the async toolkit, in a function not listed in tidy.sh's" \
    "first_to_end_allowed: a race against a clock (a sleep, a timer, a helper or a local that waits on one)" \
    "is a \"within\" by hand: take common::async::within or result_within; list another race with its reason"
  primitive_report slot "tidy: a cancellation slot bound by hand outside the async toolkit, in a function not" \
    "listed in tidy.sh's cancel_slot_allowed: to keep the caller's cancel off a step take" \
    "common::async::to_the_end; list a signal that its owner's stop or the caller's cancel emits with its reason"
  primitive_report stale "tidy: an entry of tidy.sh's primitive_allowed that lets nothing through: remove it"
  primitive_report stale_race "tidy: an entry of tidy.sh's first_to_end_allowed that lets nothing through: remove it"
  primitive_report stale_slot "tidy: an entry of tidy.sh's cancel_slot_allowed that lets nothing through: remove it"
fi

# A header that keeps an index of where things live (the steps of a start,
# the files of a subsystem) is held to it: in its index (the comment from
# the line that begins with the words given, to the comment's end), each
# name in brackets is defined in the file named nearest before it (in its
# brackets, else in its list item: "- file.cpp: ... (name, Name)";
# "(dir/file.cpp, name; other.cpp, name)"), or, with none, in the header
# itself. A file is named from the components folder (mirbex-x/src/f.cpp),
# from the header's folder given below (dir/f.cpp), or bare, in the folder
# of the file named before it. Defined: at the margin, ahead of any
# bracket or "=" of its line, as a function, a member, a type or a constant
# (a call does not count). Listed as
# HEADER:FOLDER:FIRST WORDS.
indexes=(
  "components/mirbex-app/src/bootstrap/former_run.hpp:components/mirbex-app/src:What a start does about a former run"
  "components/mirbex-channel/include/mirbex/channel/bridge/outbox.hpp:components/mirbex-channel/src/bridge:Where it lives"
)
index_hits=$(perl -e '
  local $/;
  my %texts;
  sub text_of {
    my ($f) = @_;
    return $texts{$f} if exists $texts{$f};
    open(my $in, "<", $f) or return $texts{$f} = undef;
    my $t = <$in>; close($in);
    return $texts{$f} = $t;
  }
  sub defines {
    my ($f, $name) = @_;
    my $t = text_of($f);
    return 0 unless defined $t;
    for my $part (split /::/, $name) {
      my $q = quotemeta($part);
      return 0 unless $t =~ /^(?![ \t]|\/\/|#)[^({=;\n]*(?:\b$q\s*(?:\(|::|=|\{|;|\[)|\b(?:class|struct|enum(?:\s+class)?|using|concept)\s+$q\b)/m;
    }
    return 1;
  }
  for my $entry (@ARGV) {
    my ($header, $base, $first) = split /:/, $entry, 3;
    my $t = text_of($header);
    if (!defined $t) { print "$header:1\tgone\n"; next }
    my @lines = split /\n/, $t;
    my $at = 0;
    $at++ while $at < @lines && index($lines[$at], $first) < 0;
    if ($at == @lines) { print "$header:1\tnoindex\n"; next }
    my (@items, $item);
    for (my $n = $at; $n < @lines && $lines[$n] =~ m{^\s*//}; $n++) {
      (my $line = $lines[$n]) =~ s{^\s*//\s?}{};
      if (!$item || $line =~ /^\s*(?:-|\d+\.)\s/) { $item = { line => $n + 1, text => "" }; push @items, $item }
      $item->{text} .= $line . "\n";
    }
    my $folder = $base;
    for my $it (@items) {
      my @paths = (undef);
      my $text = $it->{text};
      while ($text =~ /(\()|(\))|([\w\/-]+(?:\.[\w-]+)*\.(?:cpp|hpp))|((?:[A-Za-z_]\w*::)*[A-Za-z_]\w*)/g) {
        my ($open, $close, $p, $name) = ($1, $2, $3, $4);
        my $line = $it->{line} + (() = substr($text, 0, $-[0]) =~ /\n/g);
        if (defined $open) { push @paths, undef }
        elsif (defined $close) { pop @paths if @paths > 1 }
        elsif (defined $p) {
          my $file = $p =~ m{^mirbex-} ? "components/$p" : $p =~ m{/} ? "$base/$p" : "$folder/$p";
          $file = "$base/$p" if !-f $file && $p !~ m{/};
          if (!-f $file) { print "$header:$line\tnofile\t$p\n"; $paths[-1] = ""; next }
          ($folder = $file) =~ s{/[^/]+$}{};
          $paths[-1] = $file;
        } elsif (@paths > 1) {
          next unless $name =~ /(?:^|::)(?:[a-z][a-z0-9]*(?:_[a-z0-9]+)+|[A-Z][a-z0-9]+(?:[A-Z][a-z0-9]*)+|k[A-Z]\w*)$/;
          my ($file) = grep { defined } reverse @paths;
          $file //= $header;
          next if $file eq "";
          print "$header:$line\tnoname\t$name\t$file\n" unless defines($file, $name);
        }
      }
    }
  }' "${indexes[@]}")
if [[ -n "$index_hits" ]]; then
  while IFS=$'\t' read -r where kind what file; do
    case "$kind" in
      gone) echo "$where: tidy: an index listed in tidy.sh's indexes that is not there" ;;
      noindex) echo "$where: tidy: the header's index does not begin with the words tidy.sh's indexes gives" ;;
      nofile) echo "$where: tidy: the index names $what, which is not there" ;;
      noname) echo "$where: tidy: the index names $what, which $file does not define" ;;
    esac
  done <<<"$index_hits"
  echo "tidy: an index of where things live that is not true: name the file that defines each name" >&2
  broken=1
fi

# A benchmark program is declared through mirbex_bench (bench/CMakeLists.txt):
# no add_executable of a *_bench by hand beside it.
hits=$(grep -nE '^[[:space:]]*add_executable\([[:alnum:]_]*_bench\b' bench/CMakeLists.txt || true)
report_hits "$hits" "tidy: a benchmark added by hand in bench/CMakeLists.txt: declare it with mirbex_bench"

# A benchmark asks whether the smoke run runs through bench/smoke.hpp alone:
# no look of its own at the environment for a size or for the smoke run's
# command-line flag.
hits=$(grep -nE 'getenv\("MIRBEX_(BENCH_SMOKE|[A-Z_]*_SIZE)"\)|"--benchmark_min_time=0"' \
  -- bench/*.cpp bench/*.hpp | grep -v '^bench/smoke\.hpp:' || true)
report_hits "$hits" "tidy: a benchmark that finds the smoke run by itself: use bench/smoke.hpp" \
  "(smoke_run, measured_or_smoke, iterations, repetitions)"

# Tests and benchmarks signal a process only through a pidfd taken while
# the process is known to be theirs (mirbex/common/testing/process.hpp:
# FoundProcess; a benchmark without the test support, mirbex/common/pidfd.hpp):
# a pid or group id read earlier may name another program by the time of a
# bare kill() (another test's server, or a job's reaper, which leads a group
# of its own). The helper itself is the one place that holds one.
signal_files=()
for f in $changed; do
  [[ -f "$f" ]] || continue
  case "$f" in
    components/mirbex-common/testing/src/process.cpp) continue ;;
    components/*/tests/* | components/*/testing/* | components/*/test_helpers/* | bench/*) signal_files+=("$f") ;;
  esac
done
if ((${#signal_files[@]} > 0)); then
  hits=$(grep -nHE '(^|[^[:alnum:]_])::kill(pg)?[[:space:]]*\(|(^|[^[:alnum:]_.>:])killpg[[:space:]]*\(|(^|[^[:alnum:]_.>:])kill[[:space:]]*\([^;]*,[[:space:]]*(SIG[A-Z0-9]+|[0-9]+|sig[[:alnum:]_]*)[[:space:]]*\)' \
    -- "${signal_files[@]}" | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' || true)
  report_hits "$hits" "tidy: a bare kill() in a test or a benchmark: signal through a pidfd taken while the" \
    "process is known to be the test's (mirbex::common::testing::FoundProcess::of right after its start," \
    "or when its pid is learnt; signal_group for its group)"
fi

# The documentation: README.md is a door (under 400 lines; the reference
# lies under docs/), every docs/ page is reachable from the index
# (docs/README.md or docs/index.md) by relative links, every relative link
# leads to a file (and to a heading of it, where it names one), and every
# file path, header and benchmark (BM_) name that the README or a docs/ page
# names exists: a path or header in the tree (one the tree ignores, a run's
# product, aside), a BM_ name in bench/. Names in code examples (fenced, or
# indented four spaces) are not looked at.
if [[ -f README.md || -d docs ]]; then
  docs_hits=$(python3 - <<'PY'
import os, re, subprocess, sys
from collections import deque
limit = 400
hits = []
def say(where, what, kind):
    hits.append(f"{where}: {what}\t{kind}")
listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"],
                        capture_output=True, text=True, check=True).stdout.split("\n")
files = [f for f in listed if f and os.path.exists(f)]
pages = sorted(f for f in files if f.endswith(".md") and (f == "README.md" or f.startswith("docs/")))
if os.path.exists("README.md"):
    n = sum(1 for _ in open("README.md", encoding="utf-8"))
    if n >= limit:
        say("README.md", f"{n} lines; the README holds fewer than {limit} (the reference goes under docs/)", "long")
tops = {f.split("/")[0] for f in files}
wrapped = ["/" + f + "/" for f in files]
stems = ["/" + os.path.splitext(f)[0] for f in files]
def in_tree(token, anchored):
    t = token.rstrip("/")
    if anchored:
        return any(f == t or f.startswith(t + "/") for f in files)
    key = "/" + t + "/"
    return any(key in w for w in wrapped) or any(s.endswith("/" + t) for s in stems)
source = re.compile(r"\.(cpp|hpp|h|sh|py|cmake)$")
def tree_like(token):
    """(anchored, token) for a name of the tree's files, else None."""
    if re.search(r"[<>*{}$|\\?]|\.\.\.|\s", token) or "://" in token:
        return None
    if token.split("/")[0] in tops and ("/" in token or token in files):
        return (True, token)
    if token.startswith(("mirbex/", "src/", "tests/", "include/")) or source.search(token):
        return (False, token)
    return None
bench_text = "".join(open(f, encoding="utf-8", errors="replace").read()
                     for f in files if f.startswith("bench/") and re.search(r"\.(cpp|hpp)$", f))
bench_names = set(re.findall(r"\bBM_[A-Za-z0-9_]+", bench_text))
def anchors_of(path):
    """The anchors of a page's headings, as the Markdown renderers make them
    (lower case, punctuation dropped, spaces as dashes, -1, -2 for repeats)."""
    made, seen, fenced = set(), {}, False
    for line in open(path, encoding="utf-8"):
        if line.lstrip().startswith("```"):
            fenced = not fenced
        heading = None if fenced else re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if heading:
            slug = re.sub(r"[^\w\- ]", "", heading.group(1).lower()).replace(" ", "-")
            n = seen.get(slug, 0)
            seen[slug] = n + 1
            made.add(slug if n == 0 else f"{slug}-{n}")
    return made
links = {}
missing = []
for page in pages:
    text = open(page, encoding="utf-8").read()
    lines = text.split("\n")
    # Fenced and indented code is not prose: its names are examples.
    prose, fenced = [], False
    for line in lines:
        if line.lstrip().startswith("```"):
            fenced = not fenced
            prose.append("")
            continue
        prose.append("" if fenced or line.startswith("    ") else line)
    body = "\n".join(prose)
    line_of = lambda at: body.count("\n", 0, at) + 1
    for m in re.finditer(r"`([^`]+)`", body):
        token = " ".join(m.group(1).split())
        first = token.split(" ")[0]
        found = tree_like(token) or (tree_like(first) if " " in token and tree_like(first) and tree_like(first)[0] else None)
        if found and not in_tree(found[1], found[0]):
            missing.append((f"{page}:{line_of(m.start())}", found[1]))
    for m in re.finditer(r"\bBM_[A-Za-z0-9_]+", body):
        if m.group(0) not in bench_names:
            say(f"{page}:{line_of(m.start())}", m.group(0), "bench")
    targets = []
    for m in re.finditer(r"\]\(([^)\s]+)\)", body):
        target, _, anchor = m.group(1).partition("#")
        if re.match(r"[a-z]+:", target):
            continue
        path = os.path.normpath(os.path.join(os.path.dirname(page), target)) if target else page
        if os.path.isdir(path):
            path = next((os.path.join(path, i) for i in ("README.md", "index.md")
                         if os.path.exists(os.path.join(path, i))), path)
        if not os.path.exists(path):
            say(f"{page}:{line_of(m.start())}", m.group(1), "link")
        elif anchor and path.endswith(".md") and anchor not in anchors_of(path):
            say(f"{page}:{line_of(m.start())}", m.group(1), "link")
        targets.append(path)
    links[page] = targets
# A named path the tree ignores (a build's or a run's product) is no file of the tree.
if missing:
    names = "".join(f"{t}\n{t.rstrip('/')}/\n" for _, t in missing)
    ignored = set(subprocess.run(["git", "check-ignore", "--no-index", "--stdin"], input=names,
                                 capture_output=True, text=True).stdout.split("\n"))
    for where, token in missing:
        if token not in ignored and token.rstrip("/") + "/" not in ignored:
            say(where, token, "path")
docs = [p for p in pages if p.startswith("docs/")]
index = next((p for p in ("docs/README.md", "docs/index.md") if p in pages), None)
if docs:
    if index is None:
        say("docs", "no index page (docs/README.md or docs/index.md)", "unreachable")
    else:
        seen, queue = {index}, deque([index])
        while queue:
            for target in links.get(queue.popleft(), []):
                if target in links and target not in seen:
                    seen.add(target)
                    queue.append(target)
        for page in docs:
            if page not in seen:
                say(page, f"not reachable from {index}", "unreachable")
print("\n".join(hits))
PY
  )
  docs_report() {
    local kind=$1 found
    shift
    found=$(grep -P "\t$kind\$" <<<"$docs_hits" | cut -f1 || true)
    report_hits "$found" "$@"
  }
  docs_report long "tidy: README.md is the door: keep it under 400 lines and move the reference into docs/"
  docs_report unreachable "tidy: a docs/ page no relative link leads to from the index (docs/README.md):" \
    "link it from the index or from a page the index reaches"
  docs_report link "tidy: a relative link in the documentation that leads to no file (or to no heading of it):" \
    "mend or remove it"
  docs_report path "tidy: a file path or header the documentation names that the tree does not hold:" \
    "name the file as it is now, or drop what went with it"
  docs_report bench "tidy: a benchmark (BM_) name the documentation gives that no program in bench/ holds:" \
    "name the benchmark as it is now"
fi
# The page of every route and its body is what the routes' code gives.
if [[ -f scripts/route_bodies.py ]]; then
  hits=$(python3 scripts/route_bodies.py --check || true)
  report_hits "$hits" "tidy: the routes or their bodies changed, or a route's body is given nowhere:" \
    "write docs/api/routes.md again (scripts/route_bodies.py), or give the body by hand on the route's page" \
    "(and only for a route the server has)"
fi

((broken == 0)) || exit 1
if [[ "$base" == --rules ]]; then
  echo "tidy: the house rules hold" >&2
  exit 0
fi

scripts/setup.sh "$tidy"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Test -DMIRBEX_UNITY_BUILD=OFF \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DMIRBEX_BUILD_BENCH=ON -DCMAKE_CXX_COMPILER_LAUNCHER= >/dev/null
# Clang spells C++23 c++2b, and libstdc++ only offers std::expected when the
# concepts feature macro has its C++20 value, which clang 16 does not claim yet.
mkdir -p "$dir/tidy"
sed -e 's/-std=c++23/-std=c++2b -D__cpp_concepts=202002L -Wno-builtin-macro-redefined/g' \
  -e 's/-fdiagnostics-color=[a-z]*//g' "$dir/compile_commands.json" >"$dir/tidy/compile_commands.json"

mapfile -t known < <(sed -n 's/^ *"file": "\(.*\)",\?$/\1/p' "$dir/tidy/compile_commands.json" | sort -u)
is_known() {
  local f
  for f in "${known[@]}"; do [[ "$f" == "$1" ]] && return 0; done
  return 1
}

files=()
for f in $changed; do
  [[ -f "$f" ]] || continue
  case "$f" in
    *.hpp)
      stem=$(basename "${f%.hpp}")
      comp=${f%%/include/*}
      comp=${comp%%/src/*}
      while IFS= read -r c; do files+=("$PWD/$c"); done < <(find "$comp" -name "$stem.cpp")
      ;;
    *) files+=("$PWD/$f") ;;
  esac
done
mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u)

targets=()
for f in "${files[@]}"; do
  [[ -n "$f" ]] && is_known "$f" && targets+=("$f")
done
if ((${#targets[@]} == 0)); then
  echo "tidy: no changed source to check" >&2
  exit 0
fi

echo "tidy: checking ${#targets[@]} file(s) with $jobs job(s)" >&2
report=$(printf '%s\0' "${targets[@]}" |
  xargs -0 -n 1 -P "$jobs" "$tidy" --quiet -p "$dir/tidy" 2>/dev/null || true)
if grep -qE '(warning|error):' <<<"$report"; then
  # A header's findings come once per source that includes it: keep the first.
  report=$(awk '/: (warning|error|note): / { keep = !seen[$0]++ } keep' <<<"$report")
  printf '%s\n' "$report"
  echo "tidy: $(grep -cE '(warning|error):' <<<"$report") finding(s)" >&2
  exit 1
fi
echo "tidy: nothing found" >&2
