#!/usr/bin/env bash
# Builds the relay and runs it in the foreground from build/, with the sample
# settings unless build/quorvex.ini exists already. Ctrl-C (SIGINT) or
# SIGTERM stops it; the log is build/quorvex.log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
[[ -f build/quorvex.ini ]] || cp config/quorvex.ini build/quorvex.ini
echo "quorvex: settings build/quorvex.ini, log build/quorvex.log"
exec build/quorvex
