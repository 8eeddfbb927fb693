#!/usr/bin/env bash
# The benchmark's one command: builds the relay and the bench tools, installs
# the peers from Debian's packages when asked (--install), runs every
# measurement interleaved and prints the table.
#
#   bash bench/run.sh [--install] [--save] [run_bench.py options...]
#
# --save writes the table to bench/results/latest.md (and latest.json).
set -euo pipefail
cd "$(dirname "$0")/.."

install=0
save=()
passed=()
for arg in "$@"; do
  case "$arg" in
    --install) install=1 ;;
    --save) save=(--out bench/results/latest.md) ;;
    *) passed+=("$arg") ;;
  esac
done

if [[ $install -eq 1 ]]; then
  bash scripts/install-deps.sh base bench
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-bench -j"$(nproc)" --target quorvex quorvex_bench_client quorvex_bench_echo >/dev/null
# Debian's interpreter, which has Debian's matplotlib for the chart, before
# any other python3 on the path.
python=python3
[[ -x /usr/bin/python3 ]] && python=/usr/bin/python3
exec "$python" bench/run_bench.py --build build-bench "${save[@]}" "${passed[@]}"
