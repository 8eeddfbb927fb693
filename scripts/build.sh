#!/usr/bin/env bash
# Configures and builds the Linux tree in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh base
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
