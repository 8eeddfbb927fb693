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
# Below ctest's own time-out (120 s in scripts/windows/unit-tests.sh), so
# that a program left hanging by a dead server is ended here, where the
# reason can be read, rather than by ctest.
limit="${QUORVEX_WINE_RUN_SECONDS:-100}"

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
