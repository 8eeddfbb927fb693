#!/usr/bin/env bash
# apt-get, with sudo unless run as root, that waits up to 10 minutes for
# the package locks another apt or dpkg holds instead of failing at once.
# apt waits for dpkg's locks itself once told to (DPkg::Lock::Timeout); the
# lock on the package lists that "update" takes it does not wait for, so
# an update that found it held is tried again here until the same bound.
# Usage: apt-get.sh <apt-get arguments...>
set -uo pipefail
wait_seconds=600
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

errors="$(mktemp)"
trap 'rm -f "$errors"' EXIT
deadline=$((SECONDS + wait_seconds))
while :; do
  $SUDO apt-get -o DPkg::Lock::Timeout="$wait_seconds" "$@" 2>"$errors"
  status=$?
  if [[ $status -ne 0 ]] && grep -q "Could not get lock" "$errors" && ((SECONDS < deadline)); then
    sleep 5
    continue
  fi
  cat "$errors" >&2
  exit $status
done
