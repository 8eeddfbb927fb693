#!/usr/bin/env bash
# One short pass of the benchmark tools against our relay alone (no peers,
# no iperf3): it proves that the load client, the echo backend and the
# driver still work with the relay, and asserts nothing about speed. The
# small-message groups run once at 10 connections where wrk, nginx and
# redis are installed (scripts/install-deps.sh bench) and say they are
# skipped where not. Bounded well under two minutes on two cores.
set -euo pipefail
cd "$(dirname "$0")/../.."
# The tools come from build/, which the Linux suite builds before the hooks
# run (scripts/test.sh); run alone, this builds it.
[[ -x build/bench/quorvex_bench_client && -x build/bench/quorvex_bench_echo && -x build/quorvex ]] ||
  bash scripts/build.sh
timeout 110 python3 bench/run_bench.py --build build --relays quorvex,direct --reps 1 --seconds 1 \
  --round-trips 2000 --sessions 200 --connections 10 \
  --groups "round trip,connection rate,idle sessions,many connections,many rules"
