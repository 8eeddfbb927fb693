#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# from the seed corpus in fuzz/corpus. Any crash, leak, time-out or
# sanitizer report fails the run. FUZZ_SECONDS sets the time per target.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh base fuzz

seconds="${FUZZ_SECONDS:-60}"
targets=(ini_reader setting_integer admission remote_list networks status_request proxy_header)
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DQUORVEX_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
for target in "${targets[@]}"; do
  # New inputs go to a scratch corpus; the seeds in the repository stay as they are.
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  log="$work/$target/log.txt"
  start=$SECONDS
  if ! "$build/fuzz/fuzz_$target" "$work/$target/corpus" "fuzz/corpus/$target" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$target/artifacts/" >"$log" 2>&1; then
    echo "fuzz: $target FAILED"
    tail -n 60 "$log"
    failed=1
  elif [[ -n "$(ls -A "$work/$target/artifacts")" ]]; then
    echo "fuzz: $target left artifacts: $(ls "$work/$target/artifacts")"
    failed=1
  else
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz: $target ok, $runs runs in $((SECONDS - start)) s"
  fi
done
exit "$failed"
