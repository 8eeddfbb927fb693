#!/usr/bin/env bash
# Installs the Debian packages a task needs, only those missing, waiting
# for the package locks when another apt holds them (scripts/apt-get.sh).
# Usage: install-deps.sh [base] [windows] [packages] [fuzz] [bench]
set -euo pipefail

declare -A PACKAGE_GROUPS=(
  [base]="cmake make g++ libgtest-dev googletest iproute2 util-linux procps locales systemd python3 python3-prometheus-client haproxy nginx libnginx-mod-stream"
  [windows]="g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine wine64"
  [packages]="dpkg-dev lintian devscripts"
  [fuzz]="clang libclang-rt-14-dev"
  [bench]="haproxy nginx libnginx-mod-stream rinetd socat iperf3 python3-matplotlib wrk redis-server redis-tools"
)

wanted=()
for group in "${@:-base}"; do
  [[ -n "${PACKAGE_GROUPS[$group]:-}" ]] || { echo "install-deps: unknown group $group" >&2; exit 2; }
  for package in ${PACKAGE_GROUPS[$group]}; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || wanted+=("$package")
  done
done
[[ ${#wanted[@]} -eq 0 ]] && exit 0

apt_get="$(dirname "$0")/apt-get.sh"
bash "$apt_get" update -qq
bash "$apt_get" install -y -qq --no-install-recommends "${wanted[@]}"
