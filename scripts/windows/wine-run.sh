#!/usr/bin/env bash
# ctest's way into wine: runs one Windows executable with its arguments.
# Wine itself fails now and then, in two ways, and only then is the program
# run once more, with a line that says so:
# - it cannot start a program: it prints "Application could not be
#   started" and the program never runs, so it printed nothing;
# - its server dies under a running program: the client prints "wineserver
#   crashed" and the program is left hanging, or ends without its outcome.
# A program that ran and ended on its own, whatever its outcome, is never
# run again.
set -u
out="$(mktemp)"
err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
# Each run is held to less than half of what ctest allows the whole, so that
# a program left hanging by a dead server is ended here, where the reason
# can be read, and the run once more still fits before ctest ends it all.
# ctest allows a test QUORVEX_WINE_TEST_SECONDS (scripts/windows/unit-tests.sh
# passes it with --timeout; no Windows test sets a time-out of its own) and a
# listing of a program's tests 60 s (DISCOVERY_TIMEOUT in tests/). The 5 s
# each run may take to die after its time is up come off first.
budget="${QUORVEX_WINE_TEST_SECONDS:-150}"
for arg in "$@"; do [[ "$arg" == --gtest_list_tests ]] && budget=60; done
limit=$(((budget - 2 * 5 - 4) / 2))

run() {
  timeout --kill-after=5 "$limit" wine "$@" >"$out" 2>"$err"
  status=$?
}

run "$@"
reason=""
if grep -q "wineserver crashed" "$err"; then
  reason="the wine server died under $1 (exit code $status)"
elif [[ $status -ne 0 && ! -s "$out" ]] && grep -q "Application could not be started" "$err"; then
  reason="wine could not start $1 (exit code $status)"
fi
if [[ -n "$reason" ]]; then
  echo "wine-run: $reason: $(tr -d '\r' <"$err" | head -n 3 | tr '\n' ' ')" >&2
  echo "wine-run: starting it once more" >&2
  run "$@"
fi
cat "$out"
cat "$err" >&2
exit $status
