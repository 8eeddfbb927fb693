#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
(cd build && ctest -j"$(nproc)" --output-on-failure --timeout 300)
# Further suites (Windows under wine, sanitizers, fuzzing) add a script here.
for suite in scripts/ci.d/*.sh; do
  [[ -e "$suite" ]] || continue
  echo "== $suite"
  bash "$suite"
done
