#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite: the
# Linux ctest run, then each CI hook in scripts/ci.d/. A suite that fails does
# not stop the others; one line per suite tells its outcome and time, and the
# exit code is non-zero when any failed.
set -uo pipefail
cd "$(dirname "$0")/.."

summary=()
failed=0

# Runs one suite: its name, then the command.
run_suite() {
  local name="$1" started=$SECONDS status
  shift
  echo "== $name"
  "$@"
  status=$?
  local outcome="passed"
  if [[ $status -ne 0 ]]; then
    outcome="FAILED (exit $status)"
    failed=1
  fi
  summary+=("$(printf '%-32s %-20s %5d s' "$name" "$outcome" $((SECONDS - started)))")
}

linux_suite() {
  bash scripts/build.sh && (cd build && ctest -j"$(nproc)" --output-on-failure --timeout 300)
}

# The hooks in an order of their own where one uses another's build: the
# Linux suite builds build/ (the benchmark smoke pass runs its tools), the
# Windows hook builds build-win-*/ (the packages hook zips them). Run alone,
# a hook builds what it lacks. Any other hook follows in name order.
ordered_hooks=(windows packages sanitizers fuzz bench-smoke)

run_suite "linux (build and ctest)" linux_suite
hooks=()
for name in "${ordered_hooks[@]}"; do hooks+=("scripts/ci.d/$name.sh"); done
for hook in scripts/ci.d/*.sh; do
  [[ " ${hooks[*]} " == *" $hook "* ]] || hooks+=("$hook")
done
for hook in "${hooks[@]}"; do
  [[ -e "$hook" ]] || continue
  run_suite "$hook" bash "$hook"
done

echo "== summary"
printf '%s\n' "${summary[@]}"
exit $failed
