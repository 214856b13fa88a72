# libcurl and libarchive are opened by the first request and the first
# unpacking, ICU by the first case mapping or character property asked for,
# libidn2 (with libunistring) by the first host name outside ASCII in a logged
# URL, never with the program: mirbex-core lists none of them as needed, and a
# server that has printed its ready line (and made no request) has none of
# them mapped.
#
# With -DONLY_GLIBC=ON (the libraries Debian ships as archives linked in) the
# program needs no shared library but glibc's, and defines no dynamic symbol
# but the C library's data it copies (environ, stdout, ...): a library opened
# later binds its own C++ runtime and OpenSSL, never the copies linked into
# the program.
# Run with -DCORE=<mirbex-core> -DWORK=<scratch folder> [-DONLY_GLIBC=ON].
set(absent libcurl libarchive libicu libidn2 libunistring)

execute_process(COMMAND readelf -d "${CORE}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "readelf -d failed on ${CORE}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
if(NOT needed MATCHES "libc\\.so")
  message(FATAL_ERROR "no NEEDED entry read from ${CORE}:\n${dynamic}")
endif()
foreach(lib IN LISTS absent)
  if(needed MATCHES "${lib}")
    message(FATAL_ERROR "${CORE} needs ${lib}:\n${needed}")
  endif()
endforeach()
if(ONLY_GLIBC)
  foreach(entry IN LISTS needed)
    if(NOT entry MATCHES "\\[(libc\\.so\\.6|libm\\.so\\.6|ld-linux-x86-64\\.so\\.2)\\]")
      message(FATAL_ERROR "${CORE} needs more than glibc: ${entry}\n${needed}")
    endif()
  endforeach()
  execute_process(COMMAND nm -D --defined-only "${CORE}" OUTPUT_VARIABLE exported RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "nm -D failed on ${CORE}")
  endif()
  string(REGEX MATCHALL "[^\n]+" exported "${exported}")
  foreach(symbol IN LISTS exported)
    if(NOT symbol MATCHES "@GLIBC_[0-9.]+$")
      message(FATAL_ERROR "${CORE} exports a symbol of its own: ${symbol}")
    endif()
  endforeach()
endif()

# The running server's mappings, read once its ready line is out. A new data
# folder has no managed Node.js, so the server downloads one as soon as it
# serves; the install lock of the runtime folder, held here as another
# process preparing it would hold it, keeps that download waiting until the
# mappings are read (a plain sh as the login shell finds the PATH at once, so
# the download is due at the ready line). Let go, the download (to a port that
# refuses) opens libcurl, which the mappings then show: the check sees what it
# looks for.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(
  COMMAND sh -c [=[
core=$1; work=$2
umask 077
mkdir -p "$work/data/runtime/node" || exit 1
exec 9>"$work/data/runtime/node/node-runtime-install.lock"
flock -x 9 || exit 1
SHELL=/bin/sh MIRBEX_NODE_DIST_BASE=https://127.0.0.1:9 \
  "$core" --port 0 --data-dir "$work/data" >"$work/out" 2>&1 </dev/null 9>&- &
pid=$!
tries=0
until grep -q '^MIRBEX_CORE_LISTENING' "$work/out"; do
  tries=$((tries + 1))
  if [ "$tries" -gt 600 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "no ready line within 30 s"; cat "$work/out"; kill -KILL "$pid" 2>/dev/null; exit 1
  fi
  sleep 0.05
done
cat "/proc/$pid/maps" >"$work/maps"; copied=$?
exec 9>&-
tries=0
until grep -q libcurl "/proc/$pid/maps"; do
  tries=$((tries + 1))
  if [ "$tries" -gt 1200 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "the download let go never opened libcurl"; cat "$work/out"; kill -KILL "$pid" 2>/dev/null; exit 1
  fi
  sleep 0.05
done
kill -TERM "$pid"; wait "$pid"
exit "$copied"
]=] sh "${CORE}" "${WORK}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the server's mappings could not be read (${result}):\n${output}")
endif()
file(READ "${WORK}/maps" maps)
if(NOT maps MATCHES "libc\\.so")
  message(FATAL_ERROR "the mappings read show no libc:\n${maps}")
endif()
foreach(lib IN LISTS absent)
  if(maps MATCHES "${lib}")
    string(REGEX MATCHALL "[^\n]*${lib}[^\n]*" lines "${maps}")
    message(FATAL_ERROR "the ready server has ${lib} loaded:\n${lines}")
  endif()
endforeach()
