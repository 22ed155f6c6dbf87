#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job:
#   the HMI (which starts its own hub), against the simulated hand on a
#   pseudo-terminal when no hand is plugged in.
# Until the HMI's window exists, it runs the hub against the simulated hand,
# or, before the hub exists, the simulated hand's own demo.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup.sh
cmake -S "$ROOT" -B build -DKELO_BUILD_TESTS=ON >/dev/null
cmake --build build -j "$(nproc)"

APP=build/app
SIM=build/tests/support/simhand/kelo-simhand
SIM_LINK=${KELO_SIMHAND_LINK:-/tmp/kelo-simhand}

have_hand() { ls /dev/ttyACM* /dev/ttyUSB* >/dev/null 2>&1; }

sim_pid=""
cleanup() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true; }
trap cleanup EXIT

start_sim() {
  if [ -x "$SIM" ]; then
    "$SIM" --link "$SIM_LINK" --quiet &
    sim_pid=$!
    for _ in $(seq 50); do [ -e "$SIM_LINK" ] && break; sleep 0.1; done
    echo "run: simulated hand on $SIM_LINK"
  fi
}

if ! have_hand; then start_sim; fi

if [ -x "$APP/kelo-hand-hmi" ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    exec_cmd=(xvfb-run -a "$APP/kelo-hand-hmi")
    echo "run: no display; running the HMI under Xvfb"
  else
    exec_cmd=("$APP/kelo-hand-hmi")
  fi
  "${exec_cmd[@]}"
elif [ -x "$APP/bin/kelohub" ]; then
  (cd "$APP/bin" && ./kelohub)
elif [ -x "$SIM" ]; then
  "$SIM" --demo
else
  echo "run: nothing to run yet" >&2
  exit 1
fi
