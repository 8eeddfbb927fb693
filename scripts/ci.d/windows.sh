#!/usr/bin/env bash
# CI hook for the Windows side: installs mingw-w64 and wine, cross-builds
# quorvex.exe for 64-bit and 32-bit Windows, runs the Windows unit tests
# under wine and the service's end-to-end cycle under wine's service manager.
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS

# Package output goes to a file, shown only when something fails.
apt_log="$(mktemp /tmp/quorvex-windows-apt-XXXXXX.log)"
trap 'rm -f "$apt_log"' EXIT
bash scripts/install-deps.sh windows >"$apt_log" 2>&1 || { cat "$apt_log"; exit 1; }
arches=(x86_64)
status=0
if bash scripts/windows/install-wine32.sh >>"$apt_log" 2>&1; then
  arches+=(i686)
else
  tail -20 "$apt_log"
  # Passing without the 32-bit tests takes a word from whoever runs it.
  if [[ "${QUORVEX_WAIVE_WINE32:-}" == 1 ]]; then
    echo "WARNING: wine32 could not be installed: the 32-bit exe is built but not run (QUORVEX_WAIVE_WINE32=1)" >&2
  else
    echo "ERROR: wine32 could not be installed, so the 32-bit tests cannot run;" \
      "QUORVEX_WAIVE_WINE32=1 lets the suite pass without them" >&2
    status=1
  fi
fi
echo "== mingw-w64 and wine installed after $((SECONDS - started)) s"

bash scripts/windows/build.sh x86_64 i686
echo "== Windows build done after $((SECONDS - started)) s"

bash scripts/windows/unit-tests.sh "${arches[@]}" || status=1
echo "== Windows unit tests done after $((SECONDS - started)) s"
exes=()
for arch in "${arches[@]}"; do exes+=("build-win-$arch/quorvex.exe"); done
echo "== Windows service cycle under wine: ${arches[*]}"
python3 scripts/windows/service_cycle.py "${exes[@]}" || status=1

echo "== Windows suite done in $((SECONDS - started)) s"
exit $status
