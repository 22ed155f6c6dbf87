#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job against the
# simulated hand on a pseudo-terminal when no hand is plugged in.
#
# It builds only the three programs it runs (the hub, the HMI and the
# simulated hand), optimised, in a build folder of its own, build-run/, which
# scripts/test.sh leaves alone (its stages build in build/ and build-*/ of
# their own presets).
#
# With a display (DISPLAY or WAYLAND_DISPLAY) the main job is the HMI,
# build-run/app/kelo-hand-hmi, which starts its own hub
# (build-run/app/bin/kelohub) and ends it when its window is closed or it
# gets Ctrl+C. Its settings are build-run/app/config/user_params.yaml (device
# port /tmp/kelo-simhand, the simulated hand's link; the shipped
# kelohub_cfg.ini lists it for `lsport`).
#
# Without a display the main job is the hub, kelohub, on its interactive
# console; at the "Kelohub Core: > " prompt:
#   bind hand /tmp/kelo-simhand
#   dev hand -o
#   lsdev
# "exit" (or end of input) stops the hub, then the simulated hand.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup.sh
BUILD=build-run
# Optimised (-O2) with line tables only (-g1: a crash's backtrace names
# functions and lines), the libraries compiled in unity batches. The tests
# stay configured (the simulated hand lives among their support), not built.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELO_LINE_TABLES_ONLY=ON -DKELO_UNITY_BUILD=ON \
  -DKELO_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target kelohub kelo-hand-hmi kelo-simhand

APP_DIR=$BUILD/app
HUB_DIR=$APP_DIR/bin
SIM=$BUILD/tests/support/simhand/kelo-simhand
SIM_LINK=/tmp/kelo-simhand   # the name listed in the shipped kelohub_cfg.ini

have_hand() { compgen -G "/dev/ttyACM*" >/dev/null || compgen -G "/dev/ttyUSB*" >/dev/null; }
have_display() { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }

sim_pid=""
cleanup() { if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT

if have_hand; then
  echo "run: a hand's serial port is present; not starting the simulated hand"
else
  "$SIM" --link "$SIM_LINK" --quiet &
  sim_pid=$!
  for _ in $(seq 50); do [ -e "$SIM_LINK" ] && break; sleep 0.1; done
  echo "run: simulated hand on $SIM_LINK"
fi

if have_display; then
  echo "run: starting the HMI (it starts its own hub); close its window to end"
  # Not exec: the simulated hand is stopped when the HMI has ended.
  "$APP_DIR/kelo-hand-hmi" || status=$?
  exit "${status:-0}"
fi

echo "run: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): running the hub's console instead of the HMI"
echo "run: try: bind hand $SIM_LINK / dev hand -o / lsdev / exit"
cd "$HUB_DIR"
./kelohub
