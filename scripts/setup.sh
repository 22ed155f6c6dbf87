#!/usr/bin/env bash
# Installs every Debian package the build, the programs and the tests need.
# Idempotent: packages already present are skipped; apt-get update runs once,
# and only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git python3 ccache clang-format
  lld  # the presets link with it (KELO_LINKER)
  clang libclang-rt-14-dev
  libboost-system-dev libboost-thread-dev libboost-dev
  libreadline-dev
  qt6-base-dev qt6-base-dev-tools qt6-charts-dev libqt6charts6 libqt6opengl6-dev libgl-dev
  libyaml-cpp-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libxlsxwriter-dev
  zlib1g-dev  # libxlsxwriter links with -lz, which libxlsxwriter-dev does not pull in
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth socat procps libxcb1-dev unzip
  locales  # the locale sources a test builds a comma-decimal locale from
  fonts-dejavu-core fonts-wqy-microhei
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
