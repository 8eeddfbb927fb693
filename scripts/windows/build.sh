#!/usr/bin/env bash
# Cross-builds quorvex.exe and the Windows unit tests with mingw-w64.
# Usage: scripts/windows/build.sh [x86_64] [i686]     (both when none is named)
# Each target gets build-win-<arch>/ (quorvex.exe, tests/) and, built once
# from Debian's sources with the same toolchain, GoogleTest in
# build-win-<arch>/gtest/.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=${QUORVEX_JOBS:-$(nproc)}
arches=("$@")
[[ ${#arches[@]} -gt 0 ]] || arches=(x86_64 i686)

for arch in "${arches[@]}"; do
  toolchain="$PWD/cmake/toolchains/mingw-$arch.cmake"
  [[ -f "$toolchain" ]] || { echo "build.sh: no toolchain for $arch" >&2; exit 2; }
  dir="$PWD/build-win-$arch"
  if [[ ! -f "$dir/gtest/lib/cmake/GTest/GTestConfig.cmake" ]]; then
    echo "== GoogleTest for $arch"
    cmake -S /usr/src/googletest -B "$dir/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
      -DCMAKE_INSTALL_PREFIX="$dir/gtest" >/dev/null
    cmake --build "$dir/gtest-build" -j"$jobs" >/dev/null
    cmake --install "$dir/gtest-build" >/dev/null
  fi
  echo "== quorvex for $arch"
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DGTest_DIR="$dir/gtest/lib/cmake/GTest" >/dev/null
  cmake --build "$dir" -j"$jobs"
done
