#!/usr/bin/env bash
# Installs every Debian package the build, the runner and the tests need.
# Idempotent: packages already present are left alone; runs without questions.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang clang-format libclang-rt-14-dev
  libjsoncpp-dev libyaml-cpp-dev libboost-dev libboost-context-dev libmodbus-dev libsqlite3-dev
  libzstd-dev zstd zlib1g-dev libcli11-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3-pymodbus python3-serial python3-serial-asyncio binutils socat mbpoll
  libcpp-httplib-dev libjs-chart.js chromium chromium-driver python3-selenium
  python3-prometheus-client fonts-wqy-microhei prometheus libmosquitto-dev mosquitto mosquitto-clients
  python3-paho-mqtt python3-jinja2 sqlite3 lintian
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# axe-core, for the page's accessibility checks in the browser (npm registry).
install_axe() {
  if ! command -v npm > /dev/null; then
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends npm
  fi
  if [ ! -d "$(npm root -g)/axe-core" ]; then
    echo "setup: installing axe-core (npm)"
    "${sudo_cmd[@]}" npm install -g --no-fund --no-audit axe-core@4 > /dev/null
  fi
}

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

if [ ${#missing[@]} -eq 0 ]; then
  install_axe
  exit 0
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
install_axe
