#!/usr/bin/env bash
# CI hook for what an admin gets: from a fresh configure, cmake --install
# into a scratch prefix, the Debian package installed, run, upgraded and
# purged in a scratch root, and the Windows ZIP of each architecture.
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS

apt_log="$(mktemp /tmp/quorvex-packages-apt-XXXXXX.log)"
trap 'rm -f "$apt_log"' EXIT
bash scripts/install-deps.sh base packages windows >"$apt_log" 2>&1 || { cat "$apt_log"; exit 1; }

status=0
dir="$PWD/build-packages"
rm -rf "$dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target quorvex >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$dir/CMakeCache.txt")
if [[ "$prefix" == /opt/quorvex ]]; then echo "ok   default install prefix /opt/quorvex"; else
  echo "FAIL default install prefix is $prefix"; status=1; fi
echo "== cmake --install"
python3 scripts/package_test.py install "$dir" || status=1
echo "== Debian package"
(cd "$dir" && cpack -G DEB >/dev/null)
python3 scripts/package_test.py deb "$dir"/quorvex_*.deb || status=1

echo "== Windows ZIPs"
# The Windows trees are the Windows hook's, which scripts/test.sh runs
# before this one; run alone, this builds them.
for arch in x86_64 i686; do
  [[ -f "build-win-$arch/quorvex.exe" ]] || bash scripts/windows/build.sh "$arch" >/dev/null
done
for arch in x86_64 i686; do
  (cd "build-win-$arch" && cpack -G ZIP >/dev/null)
  python3 scripts/package_test.py zip "build-win-$arch"/quorvex-*-windows-"$arch".zip "$arch" || status=1
done

echo "== packages done in $((SECONDS - started)) s"
exit $status
