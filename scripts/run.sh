#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the hub, kelohub,
# on its interactive console, against the simulated hand on a pseudo-terminal
# when no hand is plugged in. The simulated hand's port is listed by `lsport`
# (the shipped kelohub_cfg.ini names it), so at the "> " prompt:
#   bind hand /tmp/kelo-simhand
#   dev hand -o
#   lsdev
# "exit" (or end of input) stops the hub, then the simulated hand.
# The HMI (build/app/kelo-hand-hmi) is built too; its windows come later.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup.sh
cmake -S "$ROOT" -B build >/dev/null
cmake --build build -j "$(nproc)"

HUB_DIR=build/app/bin
SIM=build/tests/support/simhand/kelo-simhand
SIM_LINK=/tmp/kelo-simhand   # the name listed in the shipped kelohub_cfg.ini

have_hand() { compgen -G "/dev/ttyACM*" >/dev/null || compgen -G "/dev/ttyUSB*" >/dev/null; }

sim_pid=""
cleanup() { if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT

if have_hand; then
  echo "run: a hand's serial port is present; not starting the simulated hand"
else
  "$SIM" --link "$SIM_LINK" --quiet &
  sim_pid=$!
  for _ in $(seq 50); do [ -e "$SIM_LINK" ] && break; sleep 0.1; done
  echo "run: simulated hand on $SIM_LINK  (try: bind hand $SIM_LINK / dev hand -o / lsdev / exit)"
fi

cd "$HUB_DIR"
./kelohub
