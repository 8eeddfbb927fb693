#!/usr/bin/env bash
# Runs the Windows unit tests of each built target under wine, in a fresh
# prefix of their own that is removed afterwards.
# Usage: scripts/windows/unit-tests.sh [x86_64] [i686]   (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/../.."
arches=("$@")
[[ ${#arches[@]} -gt 0 ]] || arches=(x86_64 i686)

WINEPREFIX="$(mktemp -d /tmp/quorvex-wine-tests-XXXXXX)"
export WINEPREFIX
source scripts/windows/wine-env.sh
cleanup() {
  timeout 60 wineserver -k || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
timeout 180 wineboot -i >/dev/null 2>&1
timeout 60 wineserver -w
# A wineserver that stays up, and the session's own processes started now
# with no terminal: otherwise every test executable pays for a new session
# (seconds each), or the first one leaves processes holding ctest's output.
timeout 60 wineserver -p
timeout 60 wineboot >/dev/null 2>&1

# The one time-out of every Windows test; wine-run.sh fits two runs of a
# program into it.
QUORVEX_WINE_TEST_SECONDS=150
export QUORVEX_WINE_TEST_SECONDS

status=0
for arch in "${arches[@]}"; do
  echo "== Windows unit tests, $arch, under wine"
  # One at a time: the log guard is a named semaphore shared by every
  # process of the wine session, and one test needs it not to exist.
  (cd "build-win-$arch" && ctest --output-on-failure --timeout "$QUORVEX_WINE_TEST_SECONDS") || status=1
done
exit $status
