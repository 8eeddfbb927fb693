#!/usr/bin/env bash
# Builds the whole test suite twice more, once with AddressSanitizer and
# UndefinedBehaviorSanitizer, once with ThreadSanitizer, and runs it in
# each; the end-to-end tests then run the sanitized executable. Any report,
# from a test or from a relay it started, fails the run. The heavy load
# tests (label "stress") are left out: thousands of threads are more than
# ThreadSanitizer allows and would only slow the others down.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh base

jobs="$(nproc)"
failed=0

run_suite() {
  local name="$1" flags="$2"
  local build="build-$name" reports
  reports="$(mktemp -d)"
  echo "== sanitizers: $name"
  # The run-times keep their own data on every thread's stack and refuse a
  # pre-allocated one below about 900 KiB: the build raises the stacks.
  # Without the hardening flags: the run-times intercept the calls the
  # fortified headers would check, and need no second guard on them.
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_HARDENING=OFF \
    -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DQUORVEX_THREAD_STACK_FLOOR=$((1024 * 1024)) >/dev/null
  cmake --build "$build" -j"$jobs"
  # Reports go to files as well as failing the process, so that one from a
  # relay whose exit code no test looks at still fails the run.
  local common="halt_on_error=1:abort_on_error=1:log_path=$reports/report"
  local suppressions="$PWD/scripts/ci.d/lsan.supp"
  local raceSuppressions="$PWD/scripts/ci.d/tsan.supp"
  # Parked session threads live until the process ends, by design, so
  # ThreadSanitizer's report of threads never joined says nothing here.
  # The later-attempt test lowers the relay's descriptor limit to exactly the
  # numbers it holds, so that the next socket finds none free; the
  # run-times' own descriptors move those numbers now and then (a second
  # socket was had in 2 of 6 runs under ThreadSanitizer, never without
  # it), so it runs in the plain builds only.
  local unsanitized="RemoteWalk\\.ALaterAttemptWithoutASocket"
  local status=0
  (cd "$build" &&
    ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=1" \
    LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0" \
    UBSAN_OPTIONS="$common:print_stacktrace=1" \
    TSAN_OPTIONS="$common:second_deadlock_stack=1:report_thread_leaks=0:suppressions=$raceSuppressions" \
    ctest -j"$jobs" --output-on-failure --timeout 600 -LE stress -E "$unsanitized") || status=$?
  if compgen -G "$reports/report*" >/dev/null; then
    echo "sanitizers: $name reports:"
    cat "$reports"/report*
    status=1
  fi
  rm -rf "$reports"
  [[ $status -eq 0 ]] || { echo "sanitizers: $name FAILED"; failed=1; }
}

# Without the vptr check: it reads the object through a pipe it opens, and
# when a fault test has run the relay out of descriptors on purpose the pipe
# fails and a sound object is reported as one of the wrong type. Objects
# freed too early are AddressSanitizer's to find.
run_suite asan-ubsan "-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all"
run_suite tsan "-fsanitize=thread"
exit "$failed"
