# Sourced by setup.sh and test.sh: installs a program that only tests need.
#
#   install_test_tool WHAT SKIPPED COMMAND [ARGS...]
#
# runs COMMAND (an installer of the npm registry's packages). When it fails,
# its tests would skip and a regression in what they cover would pass unseen,
# so under CI (CI=true) the run fails with the installer's own output and the
# reason; elsewhere one line says what could not be installed, why, and which
# tests skip (SKIPPED; ctest lists each of them as skipped).
install_test_tool() {
  local what=$1 skipped=$2 log status=0
  shift 2
  log=$(mktemp)
  "$@" 2>"$log" || status=$?
  if ((status == 0)); then
    cat "$log" >&2
    rm -f "$log"
    return 0
  fi
  # npm's own words for it (e.g. "request to https://registry.npmjs.org/...
  # failed, reason: getaddrinfo EAI_AGAIN registry.npmjs.org"), else the last line.
  local why
  why=$(grep -m1 'reason:' "$log" || grep -m1 -E '^npm (ERR!|error) code' "$log" || tail -n1 "$log")
  why=${why:-"exit status $status"}
  if [[ "${CI:-}" == true ]]; then
    cat "$log" >&2
    rm -f "$log"
    echo "setup: $what could not be installed: $why" >&2
    echo "setup: under CI that fails the run: $skipped would skip and hide what they cover" >&2
    exit 1
  fi
  rm -f "$log"
  echo "setup: $what could not be installed ($why); $skipped skip" >&2
}
