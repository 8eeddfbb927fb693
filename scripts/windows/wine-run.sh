#!/usr/bin/env bash
# ctest's way into wine: runs one Windows executable with its arguments.
# Now and then wine itself fails to start a program: it prints "Application
# could not be started" and the program never runs, so it printed nothing.
# Only such a start is tried once more, and the output says so; a program
# that ran, whatever its outcome, is never run again.
set -u
out="$(mktemp)"
err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT

wine "$@" >"$out" 2>"$err"
status=$?
if [[ $status -ne 0 && ! -s "$out" ]] && grep -q "Application could not be started" "$err"; then
  echo "wine-run: wine could not start $1 (exit code $status): $(tr -d '\r' <"$err" | head -n 3 | tr '\n' ' ')" >&2
  echo "wine-run: starting it once more" >&2
  wine "$@" >"$out" 2>"$err"
  status=$?
fi
cat "$out"
cat "$err" >&2
exit $status
