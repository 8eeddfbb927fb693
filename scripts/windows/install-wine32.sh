#!/usr/bin/env bash
# Adds the i386 architecture and wine32, so that wine also runs the 32-bit
# executables. Any wine prefix made before this is broken by it: make
# prefixes afterwards. Exits non-zero when wine32 cannot be had.
set -euo pipefail
installed() { dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed"; }
installed && exit 0
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
apt_get="$(dirname "$0")/../apt-get.sh"
dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
bash "$apt_get" update -qq
bash "$apt_get" install -y -qq --no-install-recommends wine32:i386 >/dev/null
installed
